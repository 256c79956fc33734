// dmi1: a small DMI 1.x management application over Brevik, for tests and
// users: lists components, groups and attributes, gets and sets attribute
// values, walks table rows, adds and deletes rows, installs and uninstalls
// components, languages and groups, and listens for indications. Commands and output are
// described in docs/dmi1-tool.md. The exit status is 0 when the service
// layer answered with success (statuses 0, 1 and 2), 1 with any other DMI
// status (printed on stderr with its name), 2 for a usage error and 3 when
// the service layer cannot be reached, refuses this account its objects, or
// does not answer in time.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "dmi/brevik.h"
#include "dmi/shm_protocol.h"
#include "platform/ipc/object_directory.h"
#include "platform/os/file.h"
#include "platform/os/module.h"
#include "platform/os/program_usage.h"
#include "servicelayer/platform/sl_status.h"
#include "tools/dmi1/dmi1_request.h"
#include "tools/dmi1/dmi1_walk.h"
#include "tools/dmi_printer/dmi_printer.h"

namespace {

// How long the tool waits for one confirm (the library's own waits end
// earlier when the service layer is gone).
constexpr auto kConfirmTimeout = std::chrono::seconds(130);
constexpr uint32_t kConfirmBuffer = 16384;
// How often a listener looks whether its registration still stands, and
// the component it reads for it: the service layer's own, always there.
constexpr auto kListenCheck = std::chrono::seconds(1);
constexpr uint32_t kOwnComponent = 1;
constexpr uint32_t kRegisterBuffer = 512;
constexpr int kExitOk = 0;
constexpr int kExitStatus = 1;
constexpr int kExitUsage = platform::kExitUsage;
constexpr int kExitNoService = 3;
constexpr uint32_t kRegisterCode = 0x100;
constexpr uint32_t kUnregisterCode = 0x101;

struct Brevik {
  platform::Module module;
  uint32_t (*invoke)(void *) = nullptr;
  uint32_t (*tokenCreate)(uint32_t, void *, uint32_t) = nullptr;
  void (*tokenRelease)(uint32_t) = nullptr;
};

// The confirm of the command in flight, handed over by the library's
// dispatcher thread.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};
Waiter &waiter() {
  static Waiter w;
  return w;
}

uint32_t onConfirm(void *) {
  Waiter &w = waiter();
  std::lock_guard<std::mutex> g(w.mu);
  w.done = true;
  w.cv.notify_all();
  return 0;
}
// The listener: each indication is printed at once; `limit` of them (0
// for no limit) end it.
struct Listener {
  std::mutex mu;
  std::condition_variable cv;
  uint32_t seen = 0;
  uint32_t limit = 0;
  bool stop = false;
  std::atomic<bool> active{false};  // only `listen` prints them
};
Listener &listener() {
  static Listener l;
  return l;
}

uint32_t onIndication(void *block) {
  Listener &l = listener();
  if (!l.active.load()) return 0;
  const auto *b = static_cast<const uint8_t *>(block);
  // The library hands over the whole block; its length word is checked
  // against the header before anything else is read.
  uint32_t size = b != nullptr ? bytes::Get32(b + 8) : 0;
  std::string text = Dmi1FormatIndication(b, size);
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  std::lock_guard<std::mutex> g(l.mu);
  ++l.seen;
  if (l.limit != 0 && l.seen >= l.limit) l.stop = true;
  l.cv.notify_all();
  return 0;
}

class Session {
 public:
  bool Open() {
    api_.module = platform::Module::LoadSystemLibrary("Brevik.dll");
    if (!api_.module.loaded()) return false;
    api_.invoke = api_.module.OrdinalAs<decltype(api_.invoke)>(2);
    api_.tokenCreate = api_.module.OrdinalAs<decltype(api_.tokenCreate)>(3);
    api_.tokenRelease = api_.module.OrdinalAs<decltype(api_.tokenRelease)>(4);
    if (api_.invoke == nullptr || api_.tokenCreate == nullptr || api_.tokenRelease == nullptr)
      return false;
    responseToken_ = api_.tokenCreate(kDmiTokenFunction, reinterpret_cast<void *>(&onConfirm), 0);
    indicationToken_ =
        api_.tokenCreate(kDmiTokenFunction, reinterpret_cast<void *>(&onIndication), 0);
    return Register();
  }
  // Registers (again: the service layer drops a registration whose
  // messages it could not deliver in time, and keeps running).
  bool Register() {
    handle_ = 0;
    Dmi1Block reg(kRegisterCode, 0);
    reg.Put(64, responseToken_).Put(68, indicationToken_);
    std::vector<uint8_t> confirm;
    uint32_t status = 0;
    if (!Send(reg, kRegisterBuffer, &confirm, &status) || status != 0 || confirm.size() < 12)
      return false;
    handle_ = bytes::Get32(confirm.data() + 8);
    return handle_ != 0;
  }
  void Close() {
    if (handle_ != 0) {
      std::vector<uint8_t> unused;
      uint32_t status = 0;
      (void)Send(Dmi1Block(kUnregisterCode, handle_), 0, &unused, &status);
      handle_ = 0;
    }
  }
  [[nodiscard]] uint32_t handle() const { return handle_; }

  // Sends a block and waits for its confirm: false when it cannot be sent
  // or no confirm came. *status is the block's status, *confirm its data
  // (entries counted in *count).
  bool Send(const Dmi1Block &b, uint32_t confirmLength, std::vector<uint8_t> *confirm,
            uint32_t *status, uint32_t *count = nullptr) {
    std::vector<uint8_t> block = b.Bytes(confirmLength);
    confirm->assign(confirmLength, 0);
    uint32_t token = confirmLength != 0
                         ? api_.tokenCreate(kDmiTokenConfirmBuffer, confirm->data(), confirmLength)
                         : 0;
    bytes::Put32(block.data() + 32, token);
    Waiter &w = waiter();
    {
      std::lock_guard<std::mutex> g(w.mu);
      w.done = false;
    }
    // The install family's invoke returns once the confirm came. Read
    // before sending: the confirm is copied into the block while it comes.
    const bool waits = shm::CodeWaits(bytes::Get32(block.data() + 4) & shm::kCodeMask);
    uint32_t sent = api_.invoke(block.data());
    bool answered = sent == 0;
    if (answered && !waits) {
      std::unique_lock<std::mutex> g(w.mu);
      answered = w.cv.wait_for(g, kConfirmTimeout, [&] { return w.done; });
    }
    if (token != 0) api_.tokenRelease(token);
    *status = sent != 0 ? sent : bytes::Get32(block.data() + 44);
    if (count != nullptr) *count = bytes::Get32(block.data() + 40);
    return answered || sent != 0;
  }

 private:
  Brevik api_;
  uint32_t responseToken_ = 0;
  uint32_t indicationToken_ = 0;
  uint32_t handle_ = 0;
};

constexpr char kUsage[] =
    "usage: dmi1 COMMAND ...\n"
    "  components [--class FILTER] [--key ATTR=TYPE:VALUE ...]\n"
    "  groups COMPONENT\n"
    "  attributes COMPONENT GROUP\n"
    "  get COMPONENT GROUP ATTRIBUTE [--key ATTR=TYPE:VALUE ...]\n"
    "  set COMPONENT GROUP ATTRIBUTE TYPE:VALUE [--key ATTR=TYPE:VALUE ...]\n"
    "  rows COMPONENT GROUP\n"
    "  add-row COMPONENT GROUP --key ATTR=TYPE:VALUE ... [--value "
    "ATTR=TYPE:VALUE ...]\n"
    "  delete-row COMPONENT GROUP --key ATTR=TYPE:VALUE ...\n"
    "  install [--text] FILE...\n"
    "  install-language [--text] COMPONENT FILE...\n"
    "  install-group [--text] COMPONENT FILE...\n"
    "  uninstall COMPONENT\n"
    "  uninstall-language COMPONENT LANGUAGE\n"
    "  uninstall-group COMPONENT GROUP\n"
    "  listen [--count N]\n";

// The commands of kUsage: any other first word is a usage error, found
// before the service layer is reached.
constexpr const char *kCommands[] = {
    "components", "groups", "attributes", "get", "set", "rows", "add-row", "delete-row", "install",
    "install-language", "install-group", "uninstall", "uninstall-language", "uninstall-group",
    "listen"};

// What was wrong with the command line: the line before the usage.
std::string gUsageWhy = "no command";

bool refuse(std::string why) {
  gUsageWhy = std::move(why);
  return false;
}

int usage() { return platform::UsageError("dmi1", kUsage, gUsageWhy.c_str()); }

bool isCommand(const char *word) {
  for (const char *c : kCommands) {
    if (std::strcmp(c, word) == 0) return true;
  }
  return false;
}

// Success for the tool: 0, more data (1) and a default-language text (2).
bool isSuccess(uint32_t status) {
  return status == SLERR_NO_ERROR || status == SLERR_NO_ERROR_MORE_DATA ||
         status == SLERR_DEFAULT_LANGUAGE_RETURNED;
}

int report(uint32_t status) {
  if (isSuccess(status)) return kExitOk;
  std::fputs(DmiPrintStatus("dmi1", status).c_str(), stderr);
  return kExitStatus;
}

struct Args {
  std::vector<std::string> positional;
  std::vector<Dmi1Key> keys;
  std::vector<Dmi1Key> values;
  std::string classFilter;
  bool text = false;
  uint32_t count = 0;
};

bool parseArgs(int argc, char **argv, Args *out) {
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    std::string error;
    if ((a == "--key" || a == "--value") && i + 1 < argc) {
      Dmi1Key k;
      if (!Dmi1ParseKey(argv[++i], &k, &error)) {
        return refuse(error);
      }
      (a == "--key" ? out->keys : out->values).push_back(std::move(k));
    } else if (a == "--class" && i + 1 < argc) {
      out->classFilter = argv[++i];
    } else if (a == "--text") {
      out->text = true;
    } else if (a == "--count" && i + 1 < argc) {
      if (!Dmi1ParseId(argv[++i], &out->count)) return refuse("bad value after " + a);
    } else if (a.rfind("--", 0) == 0) {
      return refuse(platform::UnknownOption(argv[i]) + " or no value after it");
    } else {
      out->positional.push_back(a);
    }
  }
  return true;
}

bool ids(const Args &a, size_t n, uint32_t *out) {
  if (a.positional.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (!Dmi1ParseId(a.positional[i], &out[i])) return false;
  return true;
}

// The end of a walk the guard stopped: its reason on stderr.
int walkStopped(const std::string &why) {
  std::fprintf(stderr, "dmi1: %s\n", why.c_str());
  return kExitStatus;
}

// A list walked with the first and next codes until the objects end, or
// until the guard stops a service layer that does not move on.
template <typename Make, typename Format>
int walkList(Session &s, uint32_t firstCode, uint32_t nextCode, Make make, Format format) {
  uint32_t code = firstCode;
  uint32_t after = 0;
  Dmi1Walk walk;
  std::string why;
  for (;;) {
    std::vector<uint8_t> confirm;
    uint32_t status = 0;
    uint32_t count = 0;
    if (!s.Send(make(code, after), kConfirmBuffer, &confirm, &status, &count))
      return kExitNoService;
    if (!isSuccess(status)) return report(status);
    Dmi1Listing l = format(confirm.data(), kConfirmBuffer, count);
    if (l.entries != 0 && !walk.ListPage(l.lastId, l.entries, &why)) return walkStopped(why);
    std::fputs(l.text.c_str(), stdout);
    if (status != SLERR_NO_ERROR_MORE_DATA || l.entries == 0) return kExitOk;
    code = nextCode;
    after = l.lastId;
  }
}

// The files of an install: each path made absolute (the service layer
// opens it from its own folder), or its text read here with --text. False
// for a usage error; *unreadable is set for a file that cannot be read
// (named on stderr).
bool installFiles(const Args &a, size_t first, bool group, std::vector<Dmi1File> *out,
                  bool *unreadable) {
  if (a.positional.size() <= first) return false;
  for (size_t i = first; i < a.positional.size(); ++i) {
    const std::string &path = a.positional[i];
    if (path.empty()) return false;
    Dmi1File f;
    std::string bytes;
    if (!DmiReadMifFile("dmi1", path, a.text, &bytes)) {
      *unreadable = true;
      return true;
    }
    if (a.text) {
      f.type = group ? kDmi1GroupFileText : kDmi1FileText;
      f.bytes = std::move(bytes);
    } else {
      f.type = group ? kDmi1GroupFileName : kDmi1FileName;
      char cwd[4096];
      if (path[0] == '/') {
        f.bytes = path;
      } else if (::getcwd(cwd, sizeof cwd) != nullptr) {
        f.bytes = std::string(cwd) + "/" + path;
      } else {
        std::fputs("dmi1: cannot read the current folder\n", stderr);
        *unreadable = true;
        return true;
      }
    }
    out->push_back(std::move(f));
  }
  return true;
}

int install(Session &s, uint32_t code, uint32_t component, const std::vector<Dmi1File> &files) {
  std::vector<uint8_t> confirm;
  uint32_t status = 0;
  uint32_t count = 0;
  if (!s.Send(Dmi1Install(code, component, files), kConfirmBuffer, &confirm, &status, &count))
    return kExitNoService;
  std::fputs(Dmi1FormatInstall(code, isSuccess(status), confirm.data(), kConfirmBuffer, count).c_str(),
             stdout);
  return report(status);
}

// The service layer could not be registered with: said as access refused
// when its objects exist but this account may not open them.
int noService() {
  std::fputs(platform::IpcObjectDirectoryRefused()
                 ? "dmi1: access refused to the service layer's objects\n"
                 : "dmi1: the service layer cannot be reached\n",
             stderr);
  return kExitNoService;
}

// Registers, then prints indications until --count of them came or a
// SIGINT or SIGTERM arrived (both blocked in every thread, taken here).
int listen(const Args &a) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Listener &l = listener();
  l.active = true;
  Session s;
  if (!s.Open()) return noService();
  {
    std::lock_guard<std::mutex> g(l.mu);
    l.limit = a.count;
  }
  std::thread signals([&] {
    int sig = 0;
    (void)sigwait(&set, &sig);
    std::lock_guard<std::mutex> g(l.mu);
    l.stop = true;
    l.cv.notify_all();
  });
  std::fputs("listening\n", stdout);
  std::fflush(stdout);
  bool gone = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> g(l.mu);
      if (l.cv.wait_for(g, kListenCheck, [&] { return l.stop; })) break;
    }
    // Nothing tells a registration that its service layer stopped or was
    // started again: a read through it says whether it still stands. One
    // the service layer dropped (it had not taken an indication in time)
    // is made again while that service layer runs.
    std::vector<uint8_t> confirm;
    uint32_t status = 0;
    if (!s.Send(Dmi1Get(s.handle(), kOwnComponent, 1, 1, {}), kConfirmBuffer, &confirm, &status) ||
        status == shm::kStatusServiceGone ||
        (status == SLERR_ILLEGAL_HANDLE && !s.Register())) {
      gone = true;
      break;
    }
  }

  // Ends the signal thread if the count ended the wait.
  pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  s.Close();
  if (gone) {
    std::fputs("dmi1: the service layer went away\n", stderr);
    return kExitNoService;
  }
  return kExitOk;
}

// The keys as `component` stores them: the string keys of a component
// whose language is unicode go as UCS-2. False when they cannot (the
// message printed, the exit status in *exit).
bool storedKeys(Session &s, uint32_t component, const std::vector<Dmi1Key> &given,
                std::vector<Dmi1Key> *keys, int *exit) {
  *keys = given;
  const bool texts = std::any_of(given.begin(), given.end(),
                                 [](const Dmi1Key &k) { return k.value.type == 8; });
  if (!texts) return true;
  std::vector<uint8_t> confirm;
  uint32_t status = 0;
  uint32_t count = 0;
  if (!s.Send(Dmi1ListFirstLanguage(s.handle(), component), kConfirmBuffer, &confirm, &status,
              &count)) {
    *exit = kExitNoService;
    return false;
  }
  // A component that is not there is said so by the command itself.
  if (!isSuccess(status) || !Dmi1FirstLanguageIsUnicode(confirm.data(), kConfirmBuffer, count))
    return true;
  std::string error;
  if (!Dmi1WidenTexts(keys, &error)) {
    std::fprintf(stderr, "dmi1: %s\n", error.c_str());
    *exit = kExitUsage;
    return false;
  }
  return true;
}

int run(Session &s, const std::string &command, const Args &a) {
  uint32_t id[3] = {};
  uint32_t h = s.handle();
  std::vector<Dmi1Key> keys;
  int failed = 0;
  std::vector<uint8_t> confirm;
  uint32_t status = 0;
  uint32_t count = 0;
  if (command == "components") {
    return walkList(
        s, 0x201, 0x202,
        [&](uint32_t code, uint32_t after) {
          return Dmi1ListComponents(h, code, after, a.classFilter, a.keys);
        },
        Dmi1FormatComponents);
  }
  if (command == "groups" && ids(a, 1, id)) {
    return walkList(
        s, 0x205, 0x206,
        [&](uint32_t code, uint32_t after) { return Dmi1ListGroups(h, code, id[0], after); },
        Dmi1FormatGroups);
  }
  if (command == "attributes" && ids(a, 2, id)) {
    return walkList(
        s, 0x209, 0x20A,
        [&](uint32_t code, uint32_t after) {
          return Dmi1ListAttributes(h, code, id[0], id[1], after);
        },
        Dmi1FormatAttributes);
  }
  if (command == "get" && ids(a, 3, id)) {
    if (!storedKeys(s, id[0], a.keys, &keys, &failed)) return failed;
    if (!s.Send(Dmi1Get(h, id[0], id[1], id[2], keys), kConfirmBuffer, &confirm, &status, &count))
      return kExitNoService;
    if (isSuccess(status))
      std::fputs(Dmi1FormatGet(confirm.data(), kConfirmBuffer, count).c_str(), stdout);
    return report(status);
  }
  if (command == "set" && ids(a, 3, id) && a.positional.size() == 4) {
    Dmi1Value v;
    std::string error;
    if (!Dmi1ParseValue(a.positional[3], &v, &error)) {
      std::fprintf(stderr, "dmi1: %s\n", error.c_str());
      return kExitUsage;
    }
    // The service layer stores what it is sent whatever its type: the
    // attribute's own type is asked first.
    if (!s.Send(Dmi1ListAttributes(h, 0x208, id[0], id[1], id[2]), kConfirmBuffer, &confirm,
                &status, &count))
      return kExitNoService;
    if (!isSuccess(status)) return report(status);
    uint32_t type = 0;
    if (!Dmi1AttributeType(confirm.data(), kConfirmBuffer, count, id[2], &type)) {
      std::fputs("dmi1: <bad confirm>\n", stderr);
      return kExitStatus;
    }
    if (!Dmi1CheckSetType(type, v, &error)) {
      std::fprintf(stderr, "dmi1: %s\n", error.c_str());
      return kExitUsage;
    }
    if (!storedKeys(s, id[0], a.keys, &keys, &failed)) return failed;
    if (!s.Send(Dmi1Set(h, id[0], id[1], id[2], v, keys), 0, &confirm, &status))
      return kExitNoService;
    return report(status);
  }
  if (command == "rows" && ids(a, 2, id)) {
    uint32_t code = 0x305;
    Dmi1Walk walk;
    std::string why;
    int exit = kExitOk;
    for (;;) {
      if (!s.Send(Dmi1Row(h, code, id[0], id[1], keys), kConfirmBuffer, &confirm, &status))
        return kExitNoService;
      if (status == DBERR_ROW_NOT_FOUND && code == 0x306) return exit;
      if (!isSuccess(status)) return report(status);
      std::string text;
      if (!Dmi1FormatRow(confirm.data(), kConfirmBuffer, &text, &keys)) {
        std::fputs("<bad confirm>\n", stdout);
        return kExitStatus;
      }
      if (!keys.empty() && !walk.Row(keys, &why)) return walkStopped(why);
      std::fputs(text.c_str(), stdout);
      // "More data" on a row: the values that did not fit are missing. The
      // row is named with its status; the walk goes on from its keys, which
      // come before any value.
      if (status == SLERR_NO_ERROR_MORE_DATA) {
        std::fflush(stdout);
        std::fputs(DmiPrintStatus("dmi1: the row above lacks values", status).c_str(), stderr);
        exit = kExitStatus;
      }
      if (keys.empty()) return exit;
      code = 0x306;
    }
  }
  if ((command == "add-row" || command == "delete-row") && ids(a, 2, id) && !a.keys.empty()) {
    uint32_t code = command == "add-row" ? 0x500 : 0x501;
    if (!storedKeys(s, id[0], a.keys, &keys, &failed)) return failed;
    if (!s.Send(Dmi1RowChange(h, code, id[0], id[1], keys, a.values), 0, &confirm, &status))
      return kExitNoService;
    return report(status);
  }
  std::vector<Dmi1File> files;
  bool unreadable = false;
  if (command == "install" && installFiles(a, 0, false, &files, &unreadable))
    return unreadable ? kExitStatus : install(s, 0x50A, 0, files);
  if ((command == "install-language" || command == "install-group") && ids(a, 1, id) &&
      installFiles(a, 1, command == "install-group", &files, &unreadable)) {
    if (unreadable) return kExitStatus;
    return install(s, command == "install-group" ? 0x504 : 0x502, id[0], files);
  }
  uint32_t uninstallCode = command == "uninstall"            ? 0x50B
                           : command == "uninstall-language" ? 0x503
                           : command == "uninstall-group"    ? 0x505
                                                             : 0;
  size_t need = uninstallCode == 0x50B ? 1 : 2;
  if (uninstallCode != 0 && a.positional.size() == need && ids(a, 1, id) &&
      (uninstallCode != 0x505 || ids(a, 2, id))) {
    std::string language = uninstallCode == 0x503 ? a.positional[1] : std::string();
    if (!s.Send(Dmi1Uninstall(uninstallCode, id[0], id[1], language), kConfirmBuffer, &confirm,
                &status))
      return kExitNoService;
    return report(status);
  }
  return usage();
}

}  // namespace

int main(int argc, char **argv) {
  if (platform::AsksForHelp(argc, argv)) return platform::ShowHelp(kUsage);
  if (platform::AsksForVersion(argc, argv)) return platform::ShowVersion("dmi1");
  if (argc >= 2 && !isCommand(argv[1])) gUsageWhy = std::string("unknown command ") + argv[1];
  if (argc < 2 || !isCommand(argv[1])) return usage();
  Args args;
  if (!parseArgs(argc, argv, &args)) return usage();
  gUsageWhy = std::string("wrong arguments for ") + argv[1];
  if (std::string(argv[1]) == "listen") return args.positional.empty() ? listen(args) : usage();
  Session s;
  if (!s.Open()) return noService();
  int rc = run(s, argv[1], args);
  s.Close();
  return rc;
}
