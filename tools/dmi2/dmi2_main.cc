// dmi2: a DMI 2.0 management application over Coldra, for tests and
// users: the version and configuration, the transports, the lists of
// components, languages, class names, groups and attributes, gets and
// sets, row reads and changes, installs and uninstalls, listening,
// events, and the indication forwarder. Commands and
// output are described in docs/dmi2-tool.md; lines print as in dmi1. The
// exit status is 0 on success (statuses 0, 1 and 2), 1 with any other
// status (printed on stderr with its name), 2 for a usage error and 3 when
// no registration could be made.
#include <pthread.h>
#include <strings.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "dmi/coldra.h"
#include "platform/os/file.h"
#include "platform/os/program_usage.h"
#include "platform/os/secret_input.h"
#include "tools/dmi1/dmi1_request.h"
#include "tools/dmi2/dmi2_forward.h"
#include "tools/dmi2/dmi2_instrument.h"
#include "tools/dmi2/dmi2_values.h"
#include "tools/dmi_printer/dmi_printer.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitStatus = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoService = 3;
// Once the walk is asking for next rows, this status ends it quietly instead of being reported.
constexpr uint32_t kRowNotFound = 266;
// The most rows a walk prints before it stops (a service layer that does
// not move on).
constexpr size_t kMaxRows = 1048576;
// Used when --transport is not given, and compared as-is by listensOverDce.
constexpr const char kDefaultTransport[] = "local";
// What the remote server answers a caller it does not admit.
constexpr uint32_t kCallerRefused = 523;
// A date's text: yyyymmddhhmmss.uuuuuu+ooo.
constexpr size_t kDateChars = 25;

// Shown by --help, and after the reason line on any usage error.
const char kUsage[] =
    "usage: dmi2 [--transport NAME] [--protocol PROTSEQ] [--node ADDRESS] [--language LANG] "
    "[--user NAME [--password-file FILE]] COMMAND ...\n"
    "  version | config | transports\n"
    "  components [--id ID|--after ID] [--max N] [--class CLASS] [--key K ...] [--descriptions] "
    "[--pragmas]\n"
    "  languages C | classes C\n"
    "  groups C [--id ID|--after ID] [--max N]\n"
    "  attributes C G [--id ID|--after ID] [--max N]\n"
    "  get C G A [--key K ...] [--repeat N --interval MS]\n"
    "  set C G A TYPE:VALUE [--key K ...] [--mode set|reserve|release]\n"
    "  rows C G [--ids A,B] | row C G --key K ... [--ids A,B]\n"
    "  set-row C G --key K ... --value V ... | add-row C G --key K ... [--value V ...]\n"
    "  delete-row C G --key K ...\n"
    "  install [--text] FILE... | install-language [--text] C FILE... | install-group [--text] C "
    "FILE...\n"
    "  uninstall C | uninstall-language C LANG | uninstall-group C G\n"
    "  listen [--count N]\n"
    "  event C G --value V ... [--class CLASS] [--key K ...] [--language LANG] [--time DATE]\n"
    "  forward [--rpc NAME ...] [--result STATUS]\n"
    "  instrument C G [--value V ...] [--delay-ms N]\n"
    "keys and values are ATTRIBUTE=TYPE:TEXT (TYPE integer, counter, gauge, counter64,\n"
    "integer64, string, octetstring, date)\n"
    "--user registers with that account (NAME or DOMAIN\\NAME) on a secure transport; the\n"
    "password is read from the terminal, or from FILE (the caller's own, mode 0600)\n";

using dmi2_values::printed;
using dmi2_values::printRow;
using dmi2_values::text;
using dmi2_values::Values;

// What was wrong with the command line: the line before the usage.
std::string gUsageWhy = "no command";

// Records the reason and returns false, so each parse branch can end with `return refuse(...)`.
bool refuse(std::string why) {
  gUsageWhy = std::move(why);
  return false;
}

// Prints gUsageWhy. main resets it to "wrong arguments for <command>" once parsing succeeds, so
// later usage errors name the command.
int usage() { return platform::UsageError("dmi2", kUsage, gUsageWhy.c_str()); }

// The parsed command line. mode starts as kDmiRequestFirst and id as 0 until --id or --after sets
// both. repeat starts at 1, so a get runs once.
struct Args {
  std::string transport = kDefaultTransport;
  std::string protocol, node, language;
  std::string command;
  std::vector<std::string> positional;
  std::vector<Dmi1Key> keys, values;
  std::string classFilter;
  bool haveClass = false, text = false, descriptions = false, pragmas = false;
  uint32_t mode = kDmiRequestFirst, id = 0, max = 0, repeat = 1, intervalMs = 0, count = 0,
           delayMs = 0;
  std::string time;
  bool haveTime = false;
  DmiSetMode setMode = kDmiSet;
  std::vector<uint32_t> ids;
  bool haveIds = false;
  std::vector<std::string> rpcs;
  uint32_t result = 0;
  std::string user, passwordFile;
};

// Splits on commas, and every piece must parse. For example, "3,5" appends 3 and then 5. On the
// last piece comma is npos, so substr takes the rest of the string.
bool parseIds(const std::string& list, std::vector<uint32_t>* out) {
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    uint32_t id = 0;
    if (!Dmi1ParseId(list.substr(start, comma - start), &id)) return false;
    out->push_back(id);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// False for a usage error (the message printed when there is one).
bool parseArgs(int argc, char** argv, Args* a) {
  // A flag that takes a value but is the last word fails its `more` test and falls to the "--"
  // branch. So "get 1 2 3 --key" is refused as an unknown option or one with no value.
  for (int i = 1; i < argc; ++i) {
    const std::string s = argv[i];
    const bool more = i + 1 < argc;
    std::string error;
    if ((s == "--key" || s == "--value") && more) {
      Dmi1Key k;
      if (!Dmi1ParseKey(argv[++i], &k, &error)) {
        return refuse(error);
      }
      (s == "--key" ? a->keys : a->values).push_back(std::move(k));
    } else if (s == "--transport" && more) {
      a->transport = argv[++i];
    } else if (s == "--protocol" && more) {
      a->protocol = argv[++i];
    } else if (s == "--node" && more) {
      a->node = argv[++i];
    } else if (s == "--language" && more) {
      a->language = argv[++i];
    } else if (s == "--user" && more) {
      a->user = argv[++i];
    } else if (s == "--password-file" && more) {
      a->passwordFile = argv[++i];
    } else if (s == "--class" && more) {
      a->classFilter = argv[++i];
      a->haveClass = true;
    } else if ((s == "--id" || s == "--after") && more) {
      a->mode = s == "--id" ? kDmiRequestUnique : kDmiRequestNext;
      if (!Dmi1ParseId(argv[++i], &a->id)) return refuse("bad value after " + s);
    } else if (s == "--max" && more) {
      if (!Dmi1ParseId(argv[++i], &a->max)) return refuse("bad value after " + s);
    } else if (s == "--count" && more) {
      if (!Dmi1ParseId(argv[++i], &a->count)) return refuse("bad value after " + s);
    } else if (s == "--rpc" && more) {
      a->rpcs.push_back(argv[++i]);
    } else if (s == "--result" && more) {
      if (!Dmi1ParseId(argv[++i], &a->result)) return refuse("bad value after " + s);
    } else if (s == "--time" && more) {
      a->time = argv[++i];
      a->haveTime = true;
    } else if (s == "--repeat" && more) {
      // A repeat of 0 is refused here, so the get loop in run always makes at least one call.
      if (!Dmi1ParseId(argv[++i], &a->repeat) || a->repeat == 0) return refuse("bad value after " + s);
    } else if (s == "--interval" && more) {
      if (!Dmi1ParseId(argv[++i], &a->intervalMs)) return refuse("bad value after " + s);
    } else if (s == "--delay-ms" && more) {
      if (!Dmi1ParseId(argv[++i], &a->delayMs)) return refuse("bad value after " + s);
    } else if (s == "--ids" && more) {
      a->haveIds = true;
      if (!parseIds(argv[++i], &a->ids)) return refuse("bad value after " + s);
    } else if (s == "--mode" && more) {
      const std::string m = argv[++i];
      if (m == "set") {
        a->setMode = kDmiSet;
      } else if (m == "reserve") {
        a->setMode = kDmiReserve;
      } else if (m == "release") {
        a->setMode = kDmiRelease;
      } else {
        return refuse("bad value after " + s);
      }
    } else if (s == "--text") {
      a->text = true;
    } else if (s == "--descriptions") {
      a->descriptions = true;
    } else if (s == "--pragmas") {
      a->pragmas = true;
    } else if (s.rfind("--", 0) == 0) {
      return refuse(platform::UnknownOption(argv[i]) + " or no value after it");
    } else if (a->command.empty()) {
      a->command = s;
    } else {
      a->positional.push_back(s);
    }
  }
  // With no plain word, gUsageWhy still says "no command".
  return !a->command.empty();
}

// Every status numerically at or below DMIERR_DEFAULT_LANGUAGE_RETURNED counts as success.
bool isSuccess(uint32_t status) { return status <= DMIERR_DEFAULT_LANGUAGE_RETURNED; }

int report(uint32_t status) {
  if (isSuccess(status)) return kExitOk;
  std::fputs(DmiPrintStatus("dmi2", status).c_str(), stderr);
  return kExitStatus;
}

// Callers pass an n no larger than their own array: 3 in run, 2 in event and instrument.
bool ids(const Args& a, size_t n, uint32_t* out) {
  return dmi2_values::parseIds(a.positional, n, out);
}

int listComponents(DmiHandle h, const Args& a) {
  Values keys(a.keys);
  DmiComponentList* list = nullptr;
  uint32_t st;
  // The by-class listing is used as soon as --class or any --key is given. A missing --class then
  // sends an empty class filter.
  if (a.haveClass || !a.keys.empty()) {
    DmiString filter{static_cast<uint32_t>(a.classFilter.size()),
                     const_cast<char*>(a.classFilter.data())};
    st = DmiListComponentsByClass(h, a.mode, a.max, a.pragmas, a.descriptions, a.id, &filter,
                                  keys.list(), &list);
  } else {
    st = DmiListComponents(h, a.mode, a.max, a.pragmas, a.descriptions, a.id, &list);
  }
  if (!isSuccess(st)) return report(st);
  for (uint32_t i = 0; i < list->size; ++i) {
    const DmiComponentInfo& c = list->list[i];
    std::fputs(DmiPrintComponent(c.id, text(c.name)).c_str(), stdout);
    const std::string d = text(c.description), p = text(c.pragma);
    std::fputs(DmiPrintTexts(c.description != nullptr ? &d : nullptr,
                             c.pragma != nullptr ? &p : nullptr)
                   .c_str(),
               stdout);
  }
  DmiFreeComponentList(list, nullptr);
  return kExitOk;
}

int listGroups(DmiHandle h, const Args& a, uint32_t component) {
  DmiGroupList* list = nullptr;
  const uint32_t st = DmiListGroups(h, a.mode, a.max, 0, 0, component, a.id, &list);
  if (!isSuccess(st)) return report(st);
  dmi2_values::printGroups(*list);
  DmiFreeGroupList(list, nullptr);
  return kExitOk;
}

int listAttributes(DmiHandle h, const Args& a, uint32_t component, uint32_t group) {
  DmiAttributeList* list = nullptr;
  const uint32_t st = DmiListAttributes(h, a.mode, a.max, 0, 0, component, group, a.id, &list);
  if (!isSuccess(st)) return report(st);
  dmi2_values::printAttributes(*list);
  DmiFreeAttributeList(list, nullptr);
  return kExitOk;
}

// The keys as component `c` stores them: the string keys of a component
// whose language is unicode go as UCS-2 (*wide then true). False when they
// cannot, with the message printed and the exit status in *exit.
bool storedKeys(DmiHandle h, uint32_t c, const std::vector<Dmi1Key>& given,
                std::vector<Dmi1Key>* keys, bool* wide, int* exit) {
  *keys = given;
  *wide = false;
  // Keys without a display-string value need no conversion, so the service is not asked about
  // languages.
  const bool texts = std::any_of(given.begin(), given.end(),
                                 [](const Dmi1Key& k) { return k.value.type == kDmiTypeDisplayString; });
  if (!texts) return true;
  DmiStringList* languages = nullptr;
  // A component that is not there is said so by the command itself.
  if (!isSuccess(DmiListLanguages(h, 1, c, &languages)) || languages == nullptr) return true;
  // Only the component's first language decides. An empty list gives an empty name.
  const std::string first = languages->size != 0 ? text(languages->list[0]) : "";
  DmiFreeStringList(languages, nullptr);
  if (!Dmi1IsUnicodeLanguage(first)) return true;
  std::string error;
  // Widening can fail for a given text. That is treated as a usage error with exit status 2.
  if (!Dmi1WidenTexts(keys, &error)) {
    std::fprintf(stderr, "dmi2: %s\n", error.c_str());
    *exit = kExitUsage;
    return false;
  }
  *wide = true;
  return true;
}

// Reads rows: one with `keys` (mode 0), or every row from the first.
int readRows(DmiHandle h, const Args& a, uint32_t c, uint32_t g, bool walk) {
  std::vector<Dmi1Key> stored;
  bool wide = false;
  int failed = 0;
  // A walk sends no keys, so the conversion is done only for a single-row read.
  if (!walk && !storedKeys(h, c, a.keys, &stored, &wide, &failed)) return failed;
  Values keys(stored, wide);
  // Points into a.ids, which outlives the request. The const_cast only fits the struct's field
  // type.
  DmiAttributeIds ids{static_cast<uint32_t>(a.ids.size()), const_cast<uint32_t*>(a.ids.data())};
  DmiRowRequest req{c, g, walk ? kDmiRequestFirst : kDmiRequestUnique, walk ? nullptr : keys.list(),
                    a.haveIds ? &ids : nullptr};
  DmiMultiRowRequest request{1, &req};
  DmiAttributeValues* next = nullptr;
  std::set<std::string> seen;
  int rc = kExitOk;
  for (;;) {
    DmiMultiRowData* rows = nullptr;
    const uint32_t st = DmiGetMultiple(h, &request, &rows);
    if (walk && st == kRowNotFound && req.requestMode == kDmiRequestNext) break;
    if (!isSuccess(st)) {
      rc = report(st);
      break;
    }
    // The request holds one row request, so only the first answer is read.
    const DmiRowData& row = rows->list[0];
    std::vector<std::pair<uint32_t, std::string>> keyTexts;
    std::string rowKeys;
    // Builds the row's identity text, such as "1=3 ". seen uses it to notice a row answered twice.
    for (uint32_t i = 0; row.keyList != nullptr && i < row.keyList->size; ++i)
      rowKeys += std::to_string(row.keyList->list[i].id) + "=" + printed(row.keyList->list[i].data) + " ";
    const bool again = !seen.insert(rowKeys).second;
    if (!again) printRow(row);
    // "More data" on a row: values that did not fit are missing. The row
    // is named with its status and the walk fails, after the rows that
    // follow it.
    if (!again && st == DMIERR_NO_ERROR_MORE_DATA) {
      std::fflush(stdout);
      std::fputs(DmiPrintStatus("dmi2: the row above lacks values", st).c_str(), stderr);
      rc = kExitStatus;
    }
    // A table's next row comes from this one's keys; a group without keys
    // has the one row.
    const bool more = walk && !again && row.keyList != nullptr && seen.size() < kMaxRows;
    if (more) {
      // The keys must be copied before rows is freed, because row.keyList points into rows. The
      // previous copy has served its request by now.
      DmiFreeAttributeValues(next, nullptr);
      next = nullptr;
      (void)DmiDupAttributeValues(&next, row.keyList, nullptr);
    }
    DmiFreeMultiRowData(rows, nullptr);
    if (again) {
      std::fprintf(stderr, "dmi2: the service layer answered the row %s again; the walk stops\n",
                   rowKeys.c_str());
      rc = kExitStatus;
      break;
    }
    if (!more) break;
    req.keyList = next;
    req.requestMode = kDmiRequestNext;
  }
  DmiFreeAttributeValues(next, nullptr);
  return rc;
}

// The files of an install: names made absolute, or their text.
// False for a usage error; *unreadable is set for a file that cannot be
// read (named on stderr).
bool installFiles(const Args& a, size_t first, bool group, std::vector<std::string>* bytes,
                  std::vector<DmiFileDataInfo>* infos, std::vector<DmiOctetString>* octets,
                  bool* unreadable) {
  if (a.positional.size() <= first) return false;
  const size_t n = a.positional.size() - first;
  bytes->resize(n);
  octets->resize(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string& path = a.positional[first + i];
    if (path.empty()) return false;
    // The file type sent depends on whether a group is installed and on whether --text is given.
    uint32_t type = group ? 6 : 2;
    if (!DmiReadMifFile("dmi2", path, a.text, &(*bytes)[i])) {
      *unreadable = true;
      return true;
    }
    // Without --text, the file is still read, which proves it is readable. Its contents are then
    // replaced by its absolute path, for example "mif/a.mif" in /work becomes "/work/mif/a.mif".
    if (a.text) {
      type = group ? 7 : 3;
    } else {
      char cwd[4096];
      if (path[0] == '/') {
        (*bytes)[i] = path;
      } else if (::getcwd(cwd, sizeof cwd) != nullptr) {
        (*bytes)[i] = std::string(cwd) + "/" + path;
      } else {
        std::fputs("dmi2: cannot read the current folder\n", stderr);
        *unreadable = true;
        return true;
      }
    }
    (*octets)[i] = DmiOctetString{static_cast<uint32_t>((*bytes)[i].size()), (*bytes)[i].data()};
    infos->push_back(DmiFileDataInfo{type, &(*octets)[i]});
  }
  return true;
}

// The new id is printed only on success and when one exists; a language install passes none. The
// MIF messages are printed whatever the status.
int printInstall(uint32_t st, bool component, const DmiId* id, DmiStringList* errors) {
  if (isSuccess(st) && id != nullptr) std::fputs(DmiPrintInstalled(component, *id).c_str(), stdout);
  for (uint32_t i = 0; errors != nullptr && i < errors->size; ++i)
    std::fputs(DmiPrintMifMessage(text(errors->list[i])).c_str(), stdout);
  DmiFreeStringList(errors, nullptr);
  return report(st);
}

// n receives up to three positional ids. A branch whose ids or word count do not fit falls through
// to the later tests and finally to usage(). For example, "groups" with no C ends as "wrong
// arguments for groups".
int run(DmiHandle h, const Args& a) {
  const std::string& cmd = a.command;
  uint32_t n[3] = {};
  if (cmd == "version") {
    DmiString* specLevel = nullptr;
    DmiString* description = nullptr;
    DmiFileTypeList* types = nullptr;
    const uint32_t st = DmiGetVersion(h, &specLevel, &description, &types);
    if (!isSuccess(st)) return report(st);
    std::string line = "version " + DmiPrintText(text(specLevel)) + " " +
                       DmiPrintText(text(description)) + " file-types";
    for (uint32_t i = 0; i < types->size; ++i) line += " " + std::to_string(types->list[i]);
    std::puts(line.c_str());
    DmiFreeString(specLevel, nullptr);
    DmiFreeString(description, nullptr);
    DmiFreeFileTypeList(types, nullptr);
    return kExitOk;
  }
  if (cmd == "config") {
    DmiString* language = nullptr;
    const uint32_t st = DmiGetConfig(h, &language);
    if (!isSuccess(st)) return report(st);
    std::printf("language %s\n", DmiPrintText(text(language)).c_str());
    DmiFreeString(language, nullptr);
    return kExitOk;
  }
  if (cmd == "components") return listComponents(h, a);
  // Both commands take only C. --max bounds the list size.
  if ((cmd == "languages" || cmd == "classes") && ids(a, 1, n)) {
    if (cmd == "languages") {
      DmiStringList* list = nullptr;
      const uint32_t st = DmiListLanguages(h, a.max, n[0], &list);
      if (!isSuccess(st)) return report(st);
      for (uint32_t i = 0; i < list->size; ++i)
        std::printf("language %s\n", DmiPrintText(text(list->list[i])).c_str());
      DmiFreeStringList(list, nullptr);
      return kExitOk;
    }
    DmiClassNameList* list = nullptr;
    const uint32_t st = DmiListClassNames(h, a.max, n[0], &list);
    if (!isSuccess(st)) return report(st);
    for (uint32_t i = 0; i < list->size; ++i)
      std::printf("group %u class %s\n", list->list[i].id,
                  DmiPrintText(text(list->list[i].className)).c_str());
    DmiFreeClassNameList(list, nullptr);
    return kExitOk;
  }
  if (cmd == "groups" && ids(a, 1, n)) return listGroups(h, a, n[0]);
  if (cmd == "attributes" && ids(a, 2, n)) return listAttributes(h, a, n[0], n[1]);
  std::vector<Dmi1Key> stored;
  bool wide = false;
  int failed = 0;
  // The keys are converted once and reused for every reading. The sleep comes only between calls,
  // so "--repeat 3 --interval 500" makes three gets with two pauses. The first failure stops the
  // loop and sets the exit status.
  if (cmd == "get" && ids(a, 3, n)) {
    if (!storedKeys(h, n[0], a.keys, &stored, &wide, &failed)) return failed;
    Values keys(stored, wide);
    for (uint32_t i = 0; i < a.repeat; ++i) {
      if (i != 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.intervalMs));
      DmiDataUnion* value = nullptr;
      const uint32_t st = DmiGetAttribute(h, n[0], n[1], n[2], keys.list(), &value);
      if (!isSuccess(st)) return report(st);
      std::fputs(DmiPrintGet(n[1], n[2], printed(*value)).c_str(), stdout);
      // Each reading is flushed at once, so a reader of a pipe sees it before the next pause.
      std::fflush(stdout);
      DmiFreeDataUnion(value, nullptr);
    }
    return kExitOk;
  }
  // Needs exactly C G A TYPE:VALUE. A bad value exits with status 2 before the service is asked
  // about languages.
  if (cmd == "set" && ids(a, 3, n) && a.positional.size() == 4) {
    Dmi1Value v;
    std::string error;
    if (!Dmi1ParseValue(a.positional[3], &v, &error)) {
      std::fprintf(stderr, "dmi2: %s\n", error.c_str());
      return kExitUsage;
    }
    if (!storedKeys(h, n[0], a.keys, &stored, &wide, &failed)) return failed;
    Values keys(stored, wide);
    DmiDataUnion u = keys.Union(v);
    return report(DmiSetAttribute(h, n[0], n[1], n[2], keys.list(), a.setMode, &u));
  }
  if (cmd == "rows" && ids(a, 2, n)) return readRows(h, a, n[0], n[1], true);
  if (cmd == "row" && ids(a, 2, n) && !a.keys.empty()) return readRows(h, a, n[0], n[1], false);
  // All three commands need at least one --key. Only set-row also needs a --value, and that is
  // checked after the keys were converted.
  if ((cmd == "set-row" || cmd == "add-row" || cmd == "delete-row") && ids(a, 2, n) &&
      !a.keys.empty()) {
    if (!storedKeys(h, n[0], a.keys, &stored, &wide, &failed)) return failed;
    Values keys(stored, wide), values(a.values);
    DmiRowData row{n[0], n[1], nullptr, keys.list(), values.all()};
    if (cmd == "add-row") return report(DmiAddRow(h, &row));
    if (cmd == "delete-row") return report(DmiDeleteRow(h, &row));
    if (a.values.empty()) return usage();
    DmiMultiRowData rows{1, &row};
    return report(DmiSetMultiple(h, kDmiSet, &rows));
  }
  const bool install = cmd == "install", language = cmd == "install-language",
             group = cmd == "install-group";
  if (install || language || group) {
    // install takes every positional word as a file. The language and group installs take C first.
    const size_t first = install ? 0 : 1;
    if (!install && !ids(a, 1, n)) return usage();
    std::vector<std::string> bytes;
    std::vector<DmiFileDataInfo> infos;
    std::vector<DmiOctetString> octets;
    bool unreadable = false;
    if (!installFiles(a, first, group, &bytes, &infos, &octets, &unreadable)) return usage();
    // The unreadable file was already named on stderr.
    if (unreadable) return kExitStatus;
    DmiFileDataList files{static_cast<uint32_t>(infos.size()), infos.data()};
    DmiStringList* errors = nullptr;
    DmiId id = 0;
    const uint32_t st = install ? DmiAddComponent(h, &files, &id, &errors)
                        : group ? DmiAddGroup(h, &files, n[0], &id, &errors)
                                : DmiAddLanguage(h, &files, n[0], &errors);
    // A language install yields no id, so none is printed for it.
    return printInstall(st, install, language ? nullptr : &id, errors);
  }
  if (cmd == "uninstall" && ids(a, 1, n)) return report(DmiDeleteComponent(h, n[0]));
  if (cmd == "uninstall-group" && ids(a, 2, n)) return report(DmiDeleteGroup(h, n[0], n[1]));
  // Needs exactly C and LANG.
  if (cmd == "uninstall-language" && ids(a, 1, n) && a.positional.size() == 2) {
    const std::string& l = a.positional[1];
    DmiString s{static_cast<uint32_t>(l.size()), const_cast<char*>(l.data())};
    return report(DmiDeleteLanguage(h, &s, n[0]));
  }
  return usage();
}

// --- listen and event ------------------------------------------------------------

// Each indication's lines are printed at once; `limit` of them (0 for no
// limit) end the listening.
struct Listening {
  std::mutex mu;
  std::condition_variable cv;
  uint32_t seen = 0;
  uint32_t limit = 0;
  bool stop = false;
};
Listening& listening() {
  static Listening l;
  return l;
}

// Prints under the lock, so the lines of concurrent indications never interleave. With --count 2,
// the second indication sets stop and wakes listen. It answers 0 to the service.
uint32_t show(const std::string& lines) {
  Listening& l = listening();
  std::lock_guard<std::mutex> g(l.mu);
  std::fputs(lines.c_str(), stdout);
  std::fflush(stdout);
  ++l.seen;
  if (l.limit != 0 && l.seen >= l.limit) {
    l.stop = true;
    l.cv.notify_all();
  }
  return 0;
}

std::string quoted(const DmiString* s) { return DmiPrintText(text(s)); }
std::string componentText(DmiId c) { return " component " + std::to_string(c); }

uint32_t onEvent(DmiHandle, DmiNodeAddress*, DmiString* language, DmiId compId,
                 DmiTimestamp* time, DmiMultiRowData* rows) {
  std::string out = "indication event" + componentText(compId);
  if (language != nullptr) out += " language " + quoted(language);
  // The timestamp is printed as its raw 25 characters, the same bytes that event copies in.
  if (time != nullptr) out += " at " + std::string(reinterpret_cast<const char*>(time), kDateChars);
  out += "\n";
  for (uint32_t i = 0; rows != nullptr && i < rows->size; ++i) {
    const DmiRowData& r = rows->list[i];
    std::vector<std::pair<uint32_t, std::string>> keys, values;
    for (uint32_t k = 0; r.keyList != nullptr && k < r.keyList->size; ++k)
      keys.emplace_back(r.keyList->list[k].id, printed(r.keyList->list[k].data));
    for (uint32_t k = 0; r.values != nullptr && k < r.values->size; ++k)
      values.emplace_back(r.values->list[k].id, printed(r.values->list[k].data));
    // "row 1=3 : 1=5" as the row printer gives it, after the row's names.
    out += "  row" + componentText(r.compId) + " group " + std::to_string(r.groupId) + " class " +
           quoted(r.className) + " keys" + DmiPrintRow(keys, values).substr(3);
  }
  return show(out);
}
uint32_t onComponentAdded(DmiHandle, DmiNodeAddress*, DmiComponentInfo* info) {
  return show("indication component-added" + componentText(info->id) + " " +
                 quoted(info->name) + "\n");
}
uint32_t onComponentDeleted(DmiHandle, DmiNodeAddress*, DmiId compId) {
  return show("indication component-deleted" + componentText(compId) + "\n");
}
// Shared by the language-added and language-deleted indications, which differ only in their word.
uint32_t onLanguage(const char* what, DmiId compId, DmiString* language) {
  return show(std::string("indication ") + what + componentText(compId) + " language " +
                 quoted(language) + "\n");
}
uint32_t onLanguageAdded(DmiHandle, DmiNodeAddress*, DmiId compId, DmiString* language) {
  return onLanguage("language-added", compId, language);
}
uint32_t onLanguageDeleted(DmiHandle, DmiNodeAddress*, DmiId compId, DmiString* language) {
  return onLanguage("language-deleted", compId, language);
}
uint32_t onGroupAdded(DmiHandle, DmiNodeAddress*, DmiId compId, DmiGroupInfo* info) {
  return show("indication group-added" + componentText(compId) + " group " +
                 std::to_string(info->id) + " " + quoted(info->name) + " class " +
                 quoted(info->className) + "\n");
}
uint32_t onGroupDeleted(DmiHandle, DmiNodeAddress*, DmiId compId, DmiId groupId) {
  return show("indication group-deleted" + componentText(compId) + " group " +
                 std::to_string(groupId) + "\n");
}

// Case-insensitive, so "DCE", "dce" and "Dce" all select the DCE listening path.
bool listensOverDce(const Args& a) { return strcasecmp(a.transport.c_str(), "dce") == 0; }

// Listens on the transport, printing indications until --count of them
// came or a SIGINT or SIGTERM arrived (both blocked in every thread, taken
// here). Over "dce" it listens on --protocol (ncalrpc by default) and
// prints the address to subscribe with after "listening".
int listen(const Args& a, bool dce) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before the signal thread starts and before listening begins, so every thread inherits
  // the mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Listening& l = listening();
  l.limit = a.count;
  DmiIndicationCallbacks callbacks{onEvent,         onComponentAdded, onComponentDeleted,
                                   onLanguageAdded, onLanguageDeleted, onGroupAdded,
                                   onGroupDeleted,  nullptr};
  (void)DmiSetIndicationCallbacks(&callbacks, nullptr);
  // These strings are sized with their terminating NUL, unlike the ones built for the other
  // commands.
  DmiString rpc{static_cast<uint32_t>(a.transport.size() + 1), const_cast<char*>(a.transport.c_str())};
  const std::string protseq = a.protocol.empty() ? "ncalrpc" : a.protocol;
  DmiString seq{static_cast<uint32_t>(protseq.size() + 1), const_cast<char*>(protseq.c_str())};
  DmiString* seqs[] = {&seq};
  DmiStringList on{1, seqs};
  // The protocol list is passed only over dce; other transports get none.
  const uint32_t st = DmiIndicationListenExt(&rpc, dce ? &on : nullptr);
  if (st != 0) {
    std::fputs(DmiPrintStatus("dmi2", st).c_str(), stderr);
    // The hint is added only when a non-local protocol was asked for.
    if (st == kCallerRefused && !a.protocol.empty() && a.protocol != "ncalrpc") {
      std::fputs("dmi2: the remote server admits remote callers only once they authenticate\n", stderr);
    }
    return kExitNoService;
  }
  // Turns SIGINT or SIGTERM into the same stop that the count gives, so the wait below has one way
  // to end.
  std::thread signals([&] {
    int sig = 0;
    (void)sigwait(&set, &sig);
    std::lock_guard<std::mutex> g(l.mu);
    l.stop = true;
    l.cv.notify_all();
  });
  std::string line = "listening";
  if (dce) {
    DmiNodeAddress* at = nullptr;
    const uint32_t as = DmiGetSubscriptionAddress(&rpc, &seq, &at);
    if (as != 0) {
      std::fputs(DmiPrintStatus("dmi2", as).c_str(), stderr);
      (void)DmiStopIndicationListeningExt(&rpc);
      return kExitStatus;
    }
    line += " " + text(at->address);
    (void)DmiFreeNodeAddress(at, nullptr);
  }
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
  {
    std::unique_lock<std::mutex> g(l.mu);
    // The predicate also covers a stop set before the wait began, such as one from indications
    // arriving right after "listening" was printed.
    l.cv.wait(g, [&] { return l.stop; });
  }
  // Ends the signal thread if the count ended the wait.
  pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  // The exit status comes from stopping the listening.
  return report(DmiStopIndicationListeningExt(&rpc));
}

// Originates a one-row event of component C, group G.
int event(const Args& a) {
  uint32_t n[2] = {};
  // Needs exactly C and G, and at least one --value.
  if (!ids(a, 2, n) || a.positional.size() != 2 || a.values.empty()) return usage();
  DmiTimestamp stamp{};
  if (a.haveTime) {
    // The text must have exactly 25 characters. It is copied raw into the timestamp, and without
    // --time no timestamp is sent.
    if (a.time.size() != kDateChars) {
      std::fputs("dmi2: a date is 25 characters: yyyymmddhhmmss.uuuuuu+ooo\n", stderr);
      return kExitUsage;
    }
    std::memcpy(&stamp, a.time.data(), kDateChars);
  }
  Values keys(a.keys), values(a.values);
  // --class is optional here. The row carries a class name only when one was given.
  DmiString klass{static_cast<uint32_t>(a.classFilter.size() + 1),
                  const_cast<char*>(a.classFilter.c_str())};
  DmiRowData row{n[0], n[1], a.haveClass ? &klass : nullptr, keys.list(), values.all()};
  DmiMultiRowData rows{1, &row};
  DmiString language{static_cast<uint32_t>(a.language.size() + 1),
                     const_cast<char*>(a.language.c_str())};
  // An empty --language sends no language at all.
  return report(DmiOriginateEvent(n[0], a.language.empty() ? nullptr : &language,
                                  a.haveTime ? &stamp : nullptr, &rows));
}

}  // namespace

// The writes go through a volatile pointer, so the compiler may not drop them as dead stores
// before clear.
void wipe(std::string* s) {
  volatile char* p = s->data();
  for (size_t i = 0; i < s->size(); ++i) p[i] = 0;
  s->clear();
}

// Registers with --user's account: the password from --password-file or
// the terminal, handed to the transport as the second octet string of a
// DmiSecurityInfo and wiped here once the call returned. False (with a
// message) when no password could be had; otherwise *status is the
// registration's.
bool registerAs(const Args& a, DmiNodeAddress* node, DmiHandle* h, uint32_t* status) {
  std::string password, why;
  // why is filled only by the file reader. A failed terminal read gets the generic message.
  bool read = a.passwordFile.empty() ? platform::ReadSecretLine("Password: ", &password)
                                     : platform::ReadSecretFile(a.passwordFile, &password, &why);
  if (!read) {
    std::fprintf(stderr, "dmi2: %s; refused\n", why.empty() ? "no password read" : why.c_str());
    return false;
  }
  uint32_t st = 0;
  DmiSecurityInfo* info = DmiNewSecurityInfo(nullptr, &st);
  if (info != nullptr) {
    info->octets1 = DmiNewOctetString(static_cast<uint32_t>(a.user.size()), a.user.data(), nullptr, &st);
    info->octets2 = DmiNewOctetString(static_cast<uint32_t>(password.size()), password.data(), nullptr, &st);
  }
  // The local copy is wiped as soon as the octet strings exist, before the registration call.
  wipe(&password);
  *status = info == nullptr || info->octets1 == nullptr || info->octets2 == nullptr
                ? (st != 0 ? st : kExitNoService)
                : DmiRemoteRegisterEx(h, node, info);
  if (info == nullptr) return true;
  // The password copy in the security info is zeroed before the info is freed.
  if (DmiOctetString* secret = info->octets2; secret != nullptr && secret->body != nullptr) {
    volatile char* p = secret->body;
    for (uint32_t i = 0; i < secret->size; ++i) p[i] = 0;
  }
  (void)DmiFreeSecurityInfo(info, nullptr);  // with its two octet strings
  return true;
}

// Registers at --node over --transport and --protocol (with --user's
// account when given); kExitOk and *h, or the exit status after a message.
int registerAtNode(const Args& a, DmiHandle* h) {
  // An empty --node or --protocol is passed as null.
  DmiNodeAddress* node =
      DmiNewNodeAddress(a.node.empty() ? nullptr : a.node.c_str(), a.transport.c_str(),
                        a.protocol.empty() ? nullptr : a.protocol.c_str(), nullptr, nullptr);
  // Stays 3 when no node address could be made, so that case also ends with exit status 3.
  uint32_t st = kExitNoService;
  if (node != nullptr && !a.user.empty()) {
    if (!registerAs(a, node, h, &st)) {
      DmiFreeNodeAddress(node, nullptr);
      return kExitNoService;
    }
  } else if (node != nullptr) {
    st = DmiRemoteRegister(h, node);
  }
  DmiFreeNodeAddress(node, nullptr);
  if (st != 0) {
    std::fputs(DmiPrintStatus("dmi2", st).c_str(), stderr);
    // The same hint that listen gives, for a refused caller on a non-local protocol.
    if (st == kCallerRefused && !a.protocol.empty() && a.protocol != "ncalrpc") {
      std::fputs("dmi2: the remote server admits remote callers only once they authenticate\n", stderr);
    }
    return kExitNoService;
  }
  return kExitOk;
}

int main(int argc, char** argv) {
  // --help and --version are checked before any parsing, so they work whatever else is on the
  // line.
  if (platform::AsksForHelp(argc, argv)) return platform::ShowHelp(kUsage);
  if (platform::AsksForVersion(argc, argv)) return platform::ShowVersion("dmi2");
  Args a;
  if (!parseArgs(argc, argv, &a)) return usage();
  if (!a.passwordFile.empty() && a.user.empty()) {
    gUsageWhy = "--password-file needs --user";
    return usage();
  }
  // From here on, a usage error names the command.
  gUsageWhy = "wrong arguments for " + a.command;
  // Lists the transports with no registration.
  if (a.command == "transports") {
    DmiStringList* list = nullptr;
    const uint32_t st = DmiListRpcTypes(&list);
    if (!isSuccess(st)) return report(st);
    for (uint32_t i = 0; i < list->size; ++i)
      std::printf("transport %s\n", DmiPrintText(text(list->list[i])).c_str());
    DmiFreeStringList(list, nullptr);
    return kExitOk;
  }
  if (a.command == "listen") {
    if (!a.positional.empty()) return usage();
    // Over "dce" the program holds a registration while it listens: the
    // listener answers only servers it deals with, and subscribes with the
    // address it reaches its server from. On this machine (no --node) it
    // registers over ncalrpc, which stands for every local address.
    DmiHandle h = 0;
    const bool dce = listensOverDce(a);
    if (dce) {
      Args at = a;
      // --protocol still chooses what listen() listens on. Only the registration drops it when
      // neither --node nor --user is given.
      if (at.node.empty() && at.user.empty()) at.protocol.clear();
      if (const int registered = registerAtNode(at, &h); registered != kExitOk) return registered;
    }
    const int rc = listen(a, dce);
    // h stays 0 unless the dce path registered, so only a real registration is undone.
    if (h != 0) (void)DmiUnregister(h);
    return rc;
  }
  // event, forward and instrument run without a registration of their own.
  if (a.command == "event") return event(a);
  if (a.command == "forward") {
    if (!a.positional.empty()) return usage();
    // With no --rpc, the printing senders go under "DCE" alone.
    return Dmi2Forward(a.rpcs.empty() ? std::vector<std::string>{"DCE"} : a.rpcs, a.result);
  }
  if (a.command == "instrument") {
    uint32_t n[2] = {};
    if (!ids(a, 2, n) || a.positional.size() != 2) return usage();
    return dmi2_instrument::Run(n[0], n[1], a.values, a.delayMs);
  }
  DmiHandle h = 0;
  if (const int registered = registerAtNode(a, &h); registered != kExitOk) return registered;
  int rc = kExitOk;
  // --language is set for this registration before the command runs. If that fails, the command is
  // skipped but the registration is still undone.
  if (!a.language.empty()) {
    DmiString language{static_cast<uint32_t>(a.language.size()), const_cast<char*>(a.language.data())};
    const uint32_t ls = DmiSetConfig(h, &language);
    if (ls != 0) rc = report(ls);
  }
  if (rc == kExitOk) rc = run(h, a);
  (void)DmiUnregister(h);
  return rc;
}
