// dmi1: a small DMI 1.x management application over Brevik, for tests and
// users: lists components, groups and attributes, gets and sets attribute
// values, walks table rows, adds and deletes rows. Commands and output are
// described in docs/dmi1-tool.md. The exit status is 0 when the service
// layer answered with success (statuses 0, 1 and 2), 1 with any other DMI
// status (printed on stderr with its name), 2 for a usage error and 3 when
// the service layer cannot be reached or does not answer in time.
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "dmi/brevik.h"
#include "platform/os/module.h"
#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/trace/name_tables.h"
#include "tools/dmi1/dmi1_request.h"

namespace {

// How long the tool waits for one confirm (the library's own waits end
// earlier when the service layer is gone).
constexpr auto kConfirmTimeout = std::chrono::seconds(130);
constexpr uint32_t kConfirmBuffer = 16384;
constexpr uint32_t kRegisterBuffer = 512;
constexpr int kExitOk = 0;
constexpr int kExitStatus = 1;
constexpr int kExitUsage = 2;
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
uint32_t onIndication(void *) { return 0; }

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
    uint32_t sent = api_.invoke(block.data());
    bool answered = sent == 0;
    if (answered) {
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

int usage() {
  std::fputs(
      "usage: dmi1 COMMAND ...\n"
      "  components [--class FILTER] [--key ATTR=TYPE:VALUE ...]\n"
      "  groups COMPONENT\n"
      "  attributes COMPONENT GROUP\n"
      "  get COMPONENT GROUP ATTRIBUTE [--key ATTR=TYPE:VALUE ...]\n"
      "  set COMPONENT GROUP ATTRIBUTE TYPE:VALUE [--key ATTR=TYPE:VALUE ...]\n"
      "  rows COMPONENT GROUP\n"
      "  add-row COMPONENT GROUP --key ATTR=TYPE:VALUE ... [--value "
      "ATTR=TYPE:VALUE ...]\n"
      "  delete-row COMPONENT GROUP --key ATTR=TYPE:VALUE ...\n",
      stderr);
  return kExitUsage;
}

// Success for the tool: 0, more data (1) and a default-language text (2).
bool isSuccess(uint32_t status) {
  return status == SLERR_NO_ERROR || status == SLERR_NO_ERROR_MORE_DATA ||
         status == SLERR_DEFAULT_LANGUAGE_RETURNED;
}

int report(uint32_t status) {
  if (isSuccess(status)) return kExitOk;
  const char *name = TraceStatusName(status);
  std::fprintf(stderr, "dmi1: status 0x%X (%u) %s\n", status, status, name ? name : "");
  return kExitStatus;
}

struct Args {
  std::vector<std::string> positional;
  std::vector<Dmi1Key> keys;
  std::vector<Dmi1Key> values;
  std::string classFilter;
};

bool parseArgs(int argc, char **argv, Args *out) {
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    std::string error;
    if ((a == "--key" || a == "--value") && i + 1 < argc) {
      Dmi1Key k;
      if (!Dmi1ParseKey(argv[++i], &k, &error)) {
        std::fprintf(stderr, "dmi1: %s\n", error.c_str());
        return false;
      }
      (a == "--key" ? out->keys : out->values).push_back(std::move(k));
    } else if (a == "--class" && i + 1 < argc) {
      out->classFilter = argv[++i];
    } else if (a.rfind("--", 0) == 0) {
      return false;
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

// A list walked with the first and next codes until the objects end.
template <typename Make, typename Format>
int walkList(Session &s, uint32_t firstCode, uint32_t nextCode, Make make, Format format) {
  uint32_t code = firstCode;
  uint32_t after = 0;
  for (;;) {
    std::vector<uint8_t> confirm;
    uint32_t status = 0;
    uint32_t count = 0;
    if (!s.Send(make(code, after), kConfirmBuffer, &confirm, &status, &count))
      return kExitNoService;
    if (!isSuccess(status)) return report(status);
    Dmi1Listing l = format(confirm.data(), kConfirmBuffer, count);
    std::fputs(l.text.c_str(), stdout);
    if (status != SLERR_NO_ERROR_MORE_DATA || l.entries == 0) return kExitOk;
    code = nextCode;
    after = l.lastId;
  }
}

int run(Session &s, const std::string &command, const Args &a) {
  uint32_t id[3] = {};
  uint32_t h = s.handle();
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
    if (!s.Send(Dmi1Get(h, id[0], id[1], id[2], a.keys), kConfirmBuffer, &confirm, &status, &count))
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
    if (!s.Send(Dmi1Set(h, id[0], id[1], id[2], v, a.keys), 0, &confirm, &status))
      return kExitNoService;
    return report(status);
  }
  if (command == "rows" && ids(a, 2, id)) {
    std::vector<Dmi1Key> keys;
    uint32_t code = 0x305;
    for (;;) {
      if (!s.Send(Dmi1Row(h, code, id[0], id[1], keys), kConfirmBuffer, &confirm, &status))
        return kExitNoService;
      if (status == DBERR_ROW_NOT_FOUND && code == 0x306) return kExitOk;
      if (!isSuccess(status)) return report(status);
      std::string text;
      if (!Dmi1FormatRow(confirm.data(), kConfirmBuffer, &text, &keys)) {
        std::fputs("<bad confirm>\n", stdout);
        return kExitStatus;
      }
      std::fputs(text.c_str(), stdout);
      if (keys.empty()) return kExitOk;
      code = 0x306;
    }
  }
  if ((command == "add-row" || command == "delete-row") && ids(a, 2, id) && !a.keys.empty()) {
    uint32_t code = command == "add-row" ? 0x500 : 0x501;
    if (!s.Send(Dmi1RowChange(h, code, id[0], id[1], a.keys, a.values), 0, &confirm, &status))
      return kExitNoService;
    return report(status);
  }
  return usage();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  Args args;
  if (!parseArgs(argc, argv, &args)) return usage();
  Session s;
  if (!s.Open()) {
    std::fputs("dmi1: the service layer cannot be reached\n", stderr);
    return kExitNoService;
  }
  int rc = run(s, argv[1], args);
  s.Close();
  return rc;
}
