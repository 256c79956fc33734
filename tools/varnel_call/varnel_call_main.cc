// varnel-call: one DMI 2.0 call through the secure provider "Varnel.dll",
// made as a given caller, to observe its decisions (docs/varnel-call.md).
// The tool starts the provider in its own process, registers through it,
// records the caller as the remote server would, makes exactly one call and
// prints the answer as dmi1 does. It grants nothing: the provider reaches the
// service layer as this process's account.
//
// Exit status: 0 for statuses 0, 1 and 2; 1 for any other status (printed on
// stderr with its name); 2 for a usage error; 3 when the provider could not
// be loaded, started or registered with.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "dmi/dmi_api.h"
#include "dmi/ma_groups_entry.h"
#include "dmi/secure_provider.h"
#include "extensions/security/provider_state.h"
#include "platform/os/account.h"
#include "platform/os/module.h"
#include "platform/os/program_usage.h"
#include "platform/os/registry.h"
#include "platform/os/text.h"
#include "tools/dmi1/dmi1_request.h"
#include "tools/dmi2/dmi2_values.h"
#include "tools/dmi_printer/dmi_printer.h"

namespace {

using dmi2_values::printed;
using dmi2_values::printRow;
using dmi2_values::text;
using dmi2_values::Values;

constexpr int kExitOk = 0;
constexpr int kExitStatus = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoProvider = 3;
constexpr const char kTool[] = "varnel-call";
constexpr const char kLocalTransport[] = "ncalrpc";
constexpr const char kRemoteTransport[] = "ncacn_ip_tcp";
constexpr const char kRpcName[] = "DCE";

const char kUsage[] =
    "usage: varnel-call [--caller uid:UID | --caller remote:ADDRESS] COMMAND ARGS\n"
    "  components | groups C | attributes C G\n"
    "  get C G A [--key K ...] | set C G A TYPE:VALUE [--key K ...]\n"
    "  get-multiple C G [A ...] [--key K ...]\n"
    "  set-multiple C G ID=TYPE:VALUE ... [--key K ...]\n"
    "  add-row C G --key K ... [--value V ...] | delete-row C G --key K ...\n"
    "  delete-component C\n"
    "keys and values are ATTRIBUTE=TYPE:TEXT (TYPE integer, counter, gauge, counter64,\n"
    "integer64, string, octetstring, date)\n";

// What was wrong with the command line: the line before the usage.
std::string gUsageWhy = "no command";

// Stores the reason for the usage error and returns false, so a parser can `return refuse(...)`.
// usage() later prints the stored reason as the line before the usage text.
bool refuse(std::string why) {
  gUsageWhy = std::move(why);
  return false;
}

// Prints gUsageWhy before kUsage. main replaces "no command" with "wrong arguments for COMMAND"
// once a command has been parsed.
int usage() { return platform::UsageError(kTool, kUsage, gUsageWhy.c_str()); }

// Who the call is made as.
struct Caller {
  // kSelf makes newEntry use platform::CurrentUid(). kUid uses `uid`, and kRemote uses only
  // `address`.
  enum class Kind { kSelf, kUid, kRemote } kind = Kind::kSelf;
  uint32_t uid = 0;
  std::string address;
};

struct Args {
  Caller caller;
  std::string command;
  std::vector<std::string> positional;
  // Filled from --key and --value options in command-line order. `values` is read only by add-row
  // and delete-row.
  std::vector<Dmi1Key> keys, values;
};

bool parseCaller(const std::string& text, Caller* out) {
  if (text.rfind("uid:", 0) == 0) {
    out->kind = Caller::Kind::kUid;
    return Dmi1ParseId(text.substr(4), &out->uid);
  }
  if (text.rfind("remote:", 0) == 0 && text.size() > 7) {
    out->kind = Caller::Kind::kRemote;
    out->address = text.substr(7);
    return true;
  }
  return false;
}

// False for a usage error (the message printed when there is one).
bool parseArgs(int argc, char** argv, Args* a) {
  // Options may come anywhere. The first word not starting with "--" is the command, and later
  // such words are positional. A trailing --key, --value or --caller with no word after it fails
  // `more`, reaches the "--" branch and is refused with the "or no value after it" message.
  for (int i = 1; i < argc; ++i) {
    const std::string s = argv[i];
    const bool more = i + 1 < argc;
    if ((s == "--key" || s == "--value") && more) {
      Dmi1Key k;
      std::string error;
      if (!Dmi1ParseKey(argv[++i], &k, &error)) {
        return refuse(error);
      }
      (s == "--key" ? a->keys : a->values).push_back(std::move(k));
    } else if (s == "--caller" && more) {
      if (!parseCaller(argv[++i], &a->caller)) return refuse("bad value after " + s);
    } else if (s.rfind("--", 0) == 0) {
      return refuse(platform::UnknownOption(argv[i]) + " or no value after it");
    } else if (a->command.empty()) {
      a->command = s;
    } else {
      a->positional.push_back(s);
    }
  }
  // With no command word this returns false while gUsageWhy still reads "no command".
  return !a->command.empty();
}

// Statuses up to DMIERR_DEFAULT_LANGUAGE_RETURNED count as answers. These are the statuses that
// map to exit status 0.
bool isSuccess(uint32_t status) { return status <= DMIERR_DEFAULT_LANGUAGE_RETURNED; }

// The provider's refusal, under its DMI 2.0 name.
constexpr uint32_t kInsufficientPrivileges = 523;

// Status 523 gets its name printed here. Every other failing status is named through
// DmiPrintStatus. Both return kExitStatus.
int report(uint32_t status) {
  if (isSuccess(status)) return kExitOk;
  if (status == kInsufficientPrivileges) {
    std::fprintf(stderr, "%s: status 0x%X (%u) DMIERR_INSUFFICIENT_PRIVILEGES\n", kTool, status,
                 status);
  } else {
    std::fputs(DmiPrintStatus(kTool, status).c_str(), stderr);
  }
  return kExitStatus;
}

// Whether the command has the arguments it needs: checked before the
// provider is loaded, so a usage error touches nothing.
bool wellFormed(const Args& a) {
  // ids is how many leading positional words must parse as numeric ids, and minArgs/maxArgs bound
  // the positional count. needsKeys demands at least one --key.
  struct Shape {
    const char* name;
    size_t ids, minArgs, maxArgs;
    bool needsKeys;
  };
  static constexpr size_t kAny = ~size_t{0};
  // For example, "set 1 2 3 integer:5" has n = 4 within [4, 4], parses 1, 2 and 3 as ids, then
  // parses word 3 as a value. get-multiple uses kAny, so every positional word must be an id.
  static constexpr Shape kShapes[] = {
      {"components", 0, 0, 0, false},   {"groups", 1, 1, 1, false},
      {"attributes", 2, 2, 2, false},   {"get", 3, 3, 3, false},
      {"set", 3, 4, 4, false},          {"get-multiple", kAny, 2, kAny, false},
      {"set-multiple", 2, 3, kAny, false}, {"add-row", 2, 2, 2, true},
      {"delete-row", 2, 2, 2, true},    {"delete-component", 1, 1, 1, false},
  };
  for (const Shape& s : kShapes) {
    if (a.command != s.name) continue;
    const size_t n = a.positional.size();
    if (n < s.minArgs || n > s.maxArgs || (s.needsKeys && a.keys.empty())) return false;
    // Bounded by n as well as s.ids, so with kAny only the words present are checked.
    for (size_t i = 0; i < n && i < s.ids; ++i) {
      uint32_t id = 0;
      if (!Dmi1ParseId(a.positional[i], &id)) return false;
    }
    // The values of set and set-multiple.
    for (size_t i = s.ids; s.ids != kAny && i < n; ++i) {
      Dmi1Key key;
      Dmi1Value value;
      std::string error;
      const bool ok = a.command == "set" ? Dmi1ParseValue(a.positional[i], &value, &error)
                                         : Dmi1ParseKey(a.positional[i], &key, &error);
      if (!ok) {
        std::fprintf(stderr, "%s: %s\n", kTool, error.c_str());
        return false;
      }
    }
    return true;
  }
  // An unknown command matches no shape and is reported as a usage error.
  return false;
}

// `out` must have room for n ids. run passes its three-element array.
bool ids(const Args& a, size_t n, uint32_t* out) {
  return dmi2_values::parseIds(a.positional, n, out);
}

// The registry value wins unless it is missing or empty. In that case the built-in default group
// name is used.
std::string adminGroupName() {
  auto name = platform::RegGetString(platform::kRegLocalMachine, varnel::kSecurityKey,
                                     varnel::kAdminGroupNameValue);
  return name && !name->empty() ? *name : varnel::kDefaultAdminGroupName;
}

// The caller's record as the remote server builds it: a local (ncalrpc)
// caller with its principal "HOST\user", names and SID; a remote one with
// only its transport and address.
MAGroupsEntry* newEntry(DmiHandle handle, const Caller& c) {
  // Every piece of the entry comes from the system memory descriptor, and the whole entry is then
  // handed to the provider's table by InsertMAGroupsIntoTable.
  DmiMemDsc* sys = DmiGetSysMemDsc(nullptr);
  auto* e = static_cast<MAGroupsEntry*>(DmiAlloc(sizeof(MAGroupsEntry), sys, nullptr));
  if (e == nullptr) return nullptr;
  *e = MAGroupsEntry{};
  e->handle = handle;
  e->rpc = DmiNewString(kRpcName, sys, nullptr);
  if (c.kind == Caller::Kind::kRemote) {
    e->transport = DmiNewString(kRemoteTransport, sys, nullptr);
    e->address = DmiNewString(c.address.c_str(), sys, nullptr);
    return e;
  }
  const uint32_t uid = c.kind == Caller::Kind::kUid ? c.uid : platform::CurrentUid();
  e->transport = DmiNewString(kLocalTransport, sys, nullptr);
  e->address = DmiNewString(platform::DomainName().c_str(), sys, nullptr);
  std::vector<uint32_t> gids;
  // A failed group lookup yields no groups at all rather than a partial list.
  if (!platform::GroupsOfUser(uid, &gids)) gids.clear();
  const auto names = platform::CallerAccountNames(uid, gids, adminGroupName());
  // The list has one slot per returned name. Names that are absent stay null, and if the list
  // itself is not allocated no slot is filled.
  e->names = DmiNewStringList(static_cast<uint32_t>(names.size()), sys, nullptr);
  for (size_t i = 0; e->names != nullptr && i < names.size(); ++i)
    e->names->list[i] = names[i] ? DmiNewString(names[i]->c_str(), sys, nullptr) : nullptr;
  if (names.front()) {
    const std::u16string principal =
        platform::U16FromUtf8(platform::DomainName() + "\\" + *names.front());
    // The terminator is counted both in the allocation and in the copy below.
    const size_t bytes = (principal.size() + 1) * sizeof(char16_t);
    e->principal = static_cast<char16_t*>(DmiAlloc(static_cast<uint32_t>(bytes), sys, nullptr));
    if (e->principal != nullptr)
      std::char_traits<char16_t>::copy(e->principal, principal.c_str(), principal.size() + 1);
  }
  const std::vector<uint8_t> sid = platform::SidToBytes(platform::SidOfUser(uid));
  e->sid = DmiNewOctetString(static_cast<uint32_t>(sid.size()), sid.data(), sys, nullptr);
  return e;
}

// The provider's functions, bound by ordinal.
struct Provider {
  platform::Module module;
// Expands to one pointer field per management function, each named like the function it holds.
#define VARNEL_CALL_FN_(ordinal, name, params, args) name##Fn name = nullptr;
  DMI_MANAGEMENT_FUNCTIONS(VARNEL_CALL_FN_)
#undef VARNEL_CALL_FN_
  DmiRegisterFn DmiRegister = nullptr;
  DmiUnregisterFn DmiUnregister = nullptr;
  InitilaizeZellFn InitilaizeZell = nullptr;
  InsertMAGroupsIntoTableFn InsertMAGroupsIntoTable = nullptr;
  DeleteMAGroupsFromTableFn DeleteMAGroupsFromTable = nullptr;

  // Every management function must resolve, or binding stops with false. Registration,
  // unregistration and the three table functions are then bound by their own ordinals, and any one
  // missing also makes bind false. On false, main reports Module::LastLoadError().
  bool bind() {
    module = platform::Module::LoadSystemLibrary(kSecureProviderLibrary);
    if (!module.loaded()) return false;
#define VARNEL_CALL_BIND_(ordinal, name, params, args) \
  name = module.OrdinalAs<name##Fn>(ordinal);          \
  if (name == nullptr) return false;
    DMI_MANAGEMENT_FUNCTIONS(VARNEL_CALL_BIND_)
#undef VARNEL_CALL_BIND_
    DmiRegister = module.OrdinalAs<DmiRegisterFn>(200);
    DmiUnregister = module.OrdinalAs<DmiUnregisterFn>(201);
    InitilaizeZell = module.OrdinalAs<InitilaizeZellFn>(kOrdinalInitilaizeZell);
    InsertMAGroupsIntoTable =
        module.OrdinalAs<InsertMAGroupsIntoTableFn>(kOrdinalInsertMAGroupsIntoTable);
    DeleteMAGroupsFromTable =
        module.OrdinalAs<DeleteMAGroupsFromTableFn>(kOrdinalDeleteMAGroupsFromTable);
    return DmiRegister != nullptr && DmiUnregister != nullptr && InitilaizeZell != nullptr &&
           InsertMAGroupsIntoTable != nullptr && DeleteMAGroupsFromTable != nullptr;
  }
};

// Re-checks each command's word count and ids even after wellFormed, and falls back to usage()
// when no branch matches. `n` holds up to three ids: component, group and attribute.
int run(Provider& p, DmiHandle h, const Args& a) {
  const std::string& cmd = a.command;
  uint32_t n[3] = {};
  if (cmd == "components" && a.positional.empty()) {
    DmiComponentList* list = nullptr;
    const uint32_t st = p.DmiListComponents(h, kDmiRequestFirst, 0, 0, 0, 0, &list);
    if (!isSuccess(st)) return report(st);
    // A returned list is printed, then freed with the matching DmiFree call before returning.
    for (uint32_t i = 0; i < list->size; ++i)
      std::fputs(DmiPrintComponent(list->list[i].id, text(list->list[i].name)).c_str(), stdout);
    DmiFreeComponentList(list, nullptr);
    return kExitOk;
  }
  if (cmd == "groups" && a.positional.size() == 1 && ids(a, 1, n)) {
    DmiGroupList* list = nullptr;
    const uint32_t st = p.DmiListGroups(h, kDmiRequestFirst, 0, 0, 0, n[0], 0, &list);
    if (!isSuccess(st)) return report(st);
    dmi2_values::printGroups(*list);
    DmiFreeGroupList(list, nullptr);
    return kExitOk;
  }
  if (cmd == "attributes" && a.positional.size() == 2 && ids(a, 2, n)) {
    DmiAttributeList* list = nullptr;
    const uint32_t st = p.DmiListAttributes(h, kDmiRequestFirst, 0, 0, 0, n[0], n[1], 0, &list);
    if (!isSuccess(st)) return report(st);
    dmi2_values::printAttributes(*list);
    DmiFreeAttributeList(list, nullptr);
    return kExitOk;
  }
  if (cmd == "get" && a.positional.size() == 3 && ids(a, 3, n)) {
    Values keys(a.keys);
    DmiDataUnion* value = nullptr;
    const uint32_t st = p.DmiGetAttribute(h, n[0], n[1], n[2], keys.list(), &value);
    if (!isSuccess(st)) return report(st);
    std::fputs(DmiPrintGet(n[1], n[2], printed(*value)).c_str(), stdout);
    DmiFreeDataUnion(value, nullptr);
    return kExitOk;
  }
  if (cmd == "set" && a.positional.size() == 4 && ids(a, 3, n)) {
    Dmi1Value v;
    std::string error;
    // The value is parsed again here because wellFormed discards what it parsed.
    if (!Dmi1ParseValue(a.positional[3], &v, &error)) {
      std::fprintf(stderr, "%s: %s\n", kTool, error.c_str());
      return kExitUsage;
    }
    Values keys(a.keys);
    DmiDataUnion u = keys.Union(v);
    return report(p.DmiSetAttribute(h, n[0], n[1], n[2], keys.list(), kDmiSet, &u));
  }
  // Words after the component and group are attribute ids. With none, the request passes a null id
  // list instead of an empty one. Keys switch the request from kDmiRequestFirst to
  // kDmiRequestUnique.
  if (cmd == "get-multiple" && ids(a, 2, n)) {
    std::vector<uint32_t> wanted(a.positional.size() - 2);
    for (size_t i = 2; i < a.positional.size(); ++i)
      if (!Dmi1ParseId(a.positional[i], &wanted[i - 2])) return usage();
    Values keys(a.keys);
    DmiAttributeIds attrIds{static_cast<uint32_t>(wanted.size()), wanted.data()};
    DmiRowRequest req{n[0], n[1], a.keys.empty() ? kDmiRequestFirst : kDmiRequestUnique,
                      keys.list(), wanted.empty() ? nullptr : &attrIds};
    DmiMultiRowRequest request{1, &req};
    DmiMultiRowData* rows = nullptr;
    const uint32_t st = p.DmiGetMultiple(h, &request, &rows);
    if (!isSuccess(st)) return report(st);
    for (uint32_t i = 0; rows != nullptr && i < rows->size; ++i) printRow(rows->list[i]);
    DmiFreeMultiRowData(rows, nullptr);
    // The status is already a success at this point, so this returns kExitOk.
    return report(st);
  }
  // Each ID=TYPE:VALUE word is parsed as a key, so it names an attribute and its value in the
  // single row sent.
  if (cmd == "set-multiple" && a.positional.size() > 2 && ids(a, 2, n)) {
    std::vector<Dmi1Key> parsed;
    for (size_t i = 2; i < a.positional.size(); ++i) {
      Dmi1Key k;
      std::string error;
      if (!Dmi1ParseKey(a.positional[i], &k, &error)) {
        std::fprintf(stderr, "%s: %s\n", kTool, error.c_str());
        return kExitUsage;
      }
      parsed.push_back(std::move(k));
    }
    Values keys(a.keys), values(parsed);
    DmiRowData row{n[0], n[1], nullptr, keys.list(), values.all()};
    DmiMultiRowData rows{1, &row};
    return report(p.DmiSetMultiple(h, kDmiSet, &rows));
  }
  // Both commands send one row identified by the --key pairs. Any --value pairs travel as the
  // row's values.
  if ((cmd == "add-row" || cmd == "delete-row") && a.positional.size() == 2 && ids(a, 2, n) &&
      !a.keys.empty()) {
    Values keys(a.keys), values(a.values);
    DmiRowData row{n[0], n[1], nullptr, keys.list(), values.all()};
    return report(cmd == "add-row" ? p.DmiAddRow(h, &row) : p.DmiDeleteRow(h, &row));
  }
  if (cmd == "delete-component" && a.positional.size() == 1 && ids(a, 1, n))
    return report(p.DmiDeleteComponent(h, n[0]));
  return usage();
}

// A zero status means there is no DMI status to name, as when the caller's entry cannot be
// recorded.
int failed(const char* what, uint32_t status) {
  std::fprintf(stderr, "%s: %s failed\n", kTool, what);
  if (status != 0) std::fputs(DmiPrintStatus(kTool, status).c_str(), stderr);
  return kExitNoProvider;
}

}  // namespace

int main(int argc, char** argv) {
  if (platform::AsksForHelp(argc, argv)) return platform::ShowHelp(kUsage);
  if (platform::AsksForVersion(argc, argv)) return platform::ShowVersion(kTool);
  Args a;
  if (!parseArgs(argc, argv, &a)) return usage();
  // Set only after parsing succeeds, so any later usage() names the command whose arguments were
  // wrong.
  gUsageWhy = "wrong arguments for " + a.command;
  if (!wellFormed(a)) return usage();
  // Loading happens only after wellFormed, so a usage error never touches the provider.
  Provider p;
  if (!p.bind()) {
    std::fprintf(stderr, "%s: cannot load %s: %s\n", kTool, kSecureProviderLibrary,
                 platform::Module::LastLoadError().c_str());
    return kExitNoProvider;
  }
  if (const uint32_t st = p.module.AttachStatus(); st != 0) return failed("attaching the provider", st);
  uint32_t policyGroup = 0;
  // A zero result from InitilaizeZell is treated as failure and reported with DMIERR_SP_INACTIVE.
  if (p.InitilaizeZell(&policyGroup) == 0) return failed("InitilaizeZell", DMIERR_SP_INACTIVE);
  DmiHandle h = 0;
  if (const uint32_t st = p.DmiRegister(&h); st != 0) return failed("DmiRegister", st);
  MAGroupsEntry* entry = newEntry(h, a.caller);
  // If the entry cannot be built or inserted, the handle registered above is unregistered before
  // exiting with kExitNoProvider.
  if (entry == nullptr || p.InsertMAGroupsIntoTable(entry) == 0) {
    (void)p.DmiUnregister(h);
    return failed("recording the caller", 0);
  }
  // run's exit code is kept. The results of unregistering and of removing the caller's entry by
  // handle are ignored, so only the call itself decides the exit status.
  const int rc = run(p, h, a);
  (void)p.DmiUnregister(h);
  (void)p.DeleteMAGroupsFromTable(h);
  return rc;
}
