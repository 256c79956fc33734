// Test helper: a DMI 1.x management application over Brevik, run as its
// own process against a running Kestrin, that reports what it saw on
// stdout, one line a step, flushed at once (a test may kill it any time).
//
//   kestrin_client listen        registers, prints "ready", then one line
//                                "indication TYPE TOTAL HEX" per indication
//   kestrin_client work MIF      install (the MIF's text in the block), list,
//                                get, set, row walk, add and delete a row,
//                                uninstall; "ok STEP ..." or "fail STEP STATUS"
//   kestrin_client busy          prints "ready", then gets attributes for ever
//   kestrin_client list          "component C" per component, then "end"
//   kestrin_client churn MIF     lists as "list" does, then installs a and b
//                                and uninstalls a and b in a loop:
//                                "installed C" / "uninstalled C" once confirmed
// Any mode may end in "wait MS": the client looks for the service layer
// for up to MS milliseconds before it gives up.
//
// Exit: 0 when every step succeeded, 1 at the first failed step, 3 when the
// service layer cannot be reached.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "dmi/brevik.h"
#include "dmi/shm_protocol.h"
#include "platform/os/module.h"
#include "platform/os/thread.h"
#include "servicelayer/platform/sl_status.h"
#include "tools/dmi1/dmi1_request.h"

namespace {

constexpr auto kConfirmTimeout = std::chrono::seconds(30);
constexpr uint32_t kConfirmBuffer = 16384;
constexpr uint32_t kRegisterBuffer = 512;
constexpr uint32_t kFileTypeMifText = 3;
constexpr uint32_t kAttachPollMs = 20;  // between two looks for the service layer
constexpr int kExitFailed = 1;
constexpr int kExitNoService = 3;

std::mutex g_mu;
std::condition_variable g_cv;
bool g_done = false;
std::mutex g_outMu;
std::atomic<bool> g_printIndications{false};  // only the listener reports them

void say(const std::string& line) {
  std::lock_guard<std::mutex> g(g_outMu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

uint32_t onConfirm(void*) {
  std::lock_guard<std::mutex> g(g_mu);
  g_done = true;
  g_cv.notify_all();
  return 0;
}

uint32_t onIndication(void* block) {
  if (!g_printIndications) return 0;
  const uint8_t* b = static_cast<const uint8_t*>(block);
  const uint32_t total = bytes::Get32(b + 8);
  std::string hex;
  static const char kDigits[] = "0123456789abcdef";
  for (uint32_t i = 0; i < total; ++i) {
    hex += kDigits[b[i] >> 4];
    hex += kDigits[b[i] & 15];
  }
  say("indication " + std::to_string(bytes::Get32(b + 4)) + " " + std::to_string(total) + " " +
      hex);
  return 0;
}

class Session {
 public:
  bool TryOpen() {
    module_ = platform::Module::LoadSystemLibrary("Brevik.dll");
    if (!module_.loaded()) return false;
    invoke_ = module_.OrdinalAs<decltype(invoke_)>(2);
    tokenCreate_ = module_.OrdinalAs<decltype(tokenCreate_)>(3);
    tokenRelease_ = module_.OrdinalAs<decltype(tokenRelease_)>(4);
    if (invoke_ == nullptr || tokenCreate_ == nullptr || tokenRelease_ == nullptr) return false;
    Dmi1Block reg(0x100, 0);
    reg.Put(64, tokenCreate_(kDmiTokenFunction, reinterpret_cast<void*>(&onConfirm), 0))
        .Put(68, tokenCreate_(kDmiTokenFunction, reinterpret_cast<void*>(&onIndication), 0));
    std::vector<uint8_t> confirm;
    if (Send(reg, kRegisterBuffer, &confirm) != 0 || confirm.size() < 12) return false;
    handle_ = bytes::Get32(confirm.data() + 8);
    return handle_ != 0;
  }
  // Loads Brevik and registers, again and again for at most `waitMs`
  // while the service layer is not there (Brevik looks for it when it is
  // loaded).
  bool Open(uint32_t waitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
      if (TryOpen()) return true;
      module_ = platform::Module();
      if (std::chrono::steady_clock::now() >= deadline) return false;
      platform::SleepMs(kAttachPollMs);
    }
  }
  [[nodiscard]] uint32_t handle() const { return handle_; }

  // Sends a block and waits for its confirm; the block's status (529 when
  // the service layer went away, 0x6081 when no confirm came in time).
  // *block holds the block as the confirm left it.
  uint32_t Send(const Dmi1Block& b, uint32_t confirmLength, std::vector<uint8_t>* confirm,
                std::vector<uint8_t>* block = nullptr) {
    std::vector<uint8_t> blk = b.Bytes(confirmLength);
    confirm->assign(confirmLength, 0);
    const uint32_t token =
        confirmLength != 0 ? tokenCreate_(kDmiTokenConfirmBuffer, confirm->data(), confirmLength)
                           : 0;
    bytes::Put32(blk.data() + shm::kBlkOffConfirmBuffer, token);
    {
      std::lock_guard<std::mutex> g(g_mu);
      g_done = false;
    }
    // Read before the send: a code that does not wait has its confirm
    // written into the block by the library's thread while invoke returns.
    const uint32_t code = bytes::Get32(blk.data() + shm::kBlkOffCode) & shm::kCodeMask;
    uint32_t status = invoke_(blk.data());
    // A waiting code's DmiInvoke returns once its confirm is in.
    if (status == 0 && !shm::CodeWaits(code)) {
      std::unique_lock<std::mutex> g(g_mu);
      status = g_cv.wait_for(g, kConfirmTimeout, [] { return g_done; })
                   ? bytes::Get32(blk.data() + shm::kBlkOffStatus)
                   : shm::kStatusTimedOut;
    }
    if (token != 0) tokenRelease_(token);
    if (block != nullptr) *block = blk;
    return status;
  }

 private:
  platform::Module module_;
  uint32_t (*invoke_)(void*) = nullptr;
  uint32_t (*tokenCreate_)(uint32_t, void*, uint32_t) = nullptr;
  void (*tokenRelease_)(uint32_t) = nullptr;
  uint32_t handle_ = 0;
};

bool isSuccess(uint32_t status) { return status <= 2; }

// Reports a step; false when it failed.
bool step(const std::string& name, uint32_t status, const std::string& detail = "") {
  if (!isSuccess(status)) {
    say("fail " + name + " " + std::to_string(status));
    return false;
  }
  say("ok " + name + (detail.empty() ? "" : " " + detail));
  return true;
}

Dmi1Key intKey(uint32_t attribute, uint32_t value) {
  Dmi1Key k;
  k.attribute = attribute;
  std::string error;
  (void)Dmi1ParseValue("integer:" + std::to_string(value), &k.value, &error);
  return k;
}

// Installs the MIF text; the new component's id in *component.
uint32_t install(Session& s, const std::string& text, uint32_t* component) {
  // The component instrumentation's install: no management handle.
  Dmi1Block b(0x402, 0);
  std::vector<uint8_t> counted(4 + text.size());
  bytes::Put32(counted.data(), static_cast<uint32_t>(text.size()));
  std::copy(text.begin(), text.end(), counted.begin() + 4);
  b.Put(64, 0).Put(68, 1).Put(72, kFileTypeMifText).Put(76, b.Add(counted));
  std::vector<uint8_t> confirm, block;
  const uint32_t status = s.Send(b, 0, &confirm, &block);
  *component = bytes::Get32(block.data() + 64);
  return status;
}

uint32_t uninstall(Session& s, uint32_t component) {
  std::vector<uint8_t> confirm;
  return s.Send(Dmi1Block(0x403, 0).Put(64, component), 0, &confirm);
}

// Every component id, walked with the first and next list codes.
uint32_t listComponents(Session& s, std::vector<uint32_t>* ids) {
  uint32_t code = 0x201, after = 0;
  for (;;) {
    std::vector<uint8_t> confirm, block;
    const uint32_t status = s.Send(Dmi1ListComponents(s.handle(), code, after, "", {}),
                                   kConfirmBuffer, &confirm, &block);
    if (!isSuccess(status)) return status;
    Dmi1Listing l =
        Dmi1FormatComponents(confirm.data(), kConfirmBuffer, bytes::Get32(block.data() + 40));
    std::istringstream in(l.text);
    std::string word;
    uint32_t id = 0;
    for (std::string line; std::getline(in, line);) {
      std::istringstream ls(line);
      if (ls >> word >> id && word == "component") ids->push_back(id);
    }
    if (status != 1 || l.entries == 0) return 0;
    code = 0x202;
    after = l.lastId;
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The text of a get confirm.
std::string got(const std::vector<uint8_t>& confirm, const std::vector<uint8_t>& block) {
  std::string t = Dmi1FormatGet(confirm.data(), kConfirmBuffer, bytes::Get32(block.data() + 40));
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

int work(Session& s, const std::string& mif) {
  const uint32_t h = s.handle();
  uint32_t c = 0;
  std::vector<uint8_t> confirm, block;
  uint32_t status = install(s, readFile(mif), &c);
  if (!step("install", status, std::to_string(c))) return kExitFailed;
  std::vector<uint32_t> ids;
  std::string listed;
  status = listComponents(s, &ids);
  for (uint32_t id : ids) listed += (listed.empty() ? "" : ",") + std::to_string(id);
  if (!step("list", status, listed)) return kExitFailed;
  // Group 2 of the sample is a table keyed by attribute 1, rows 1 and 2.
  status = s.Send(Dmi1Get(h, c, 2, 2, {intKey(1, 2)}), kConfirmBuffer, &confirm, &block);
  if (!step("get", status, got(confirm, block))) return kExitFailed;
  std::string rows;
  std::vector<Dmi1Key> keys;
  for (uint32_t code = 0x305;; code = 0x306) {
    status = s.Send(Dmi1Row(h, code, c, 2, keys), kConfirmBuffer, &confirm);
    if (code == 0x306 && status == DBERR_ROW_NOT_FOUND) break;
    std::string text;
    if (!step(code == 0x305 ? "first-row" : "next-row", status)) return kExitFailed;
    if (!Dmi1FormatRow(confirm.data(), kConfirmBuffer, &text, &keys))
    {
      say("fail rows bad-confirm");
      return kExitFailed;
    }
    rows += text.substr(0, text.find('\n')) + ";";
    if (keys.empty()) break;
  }
  if (!step("rows", 0, rows)) return kExitFailed;
  status = s.Send(Dmi1RowChange(h, 0x500, c, 2, {intKey(1, 7)}, {intKey(2, 64)}), 0, &confirm);
  if (!step("add-row", status)) return kExitFailed;
  status = s.Send(Dmi1Get(h, c, 2, 2, {intKey(1, 7)}), kConfirmBuffer, &confirm, &block);
  if (!step("get-added", status, got(confirm, block))) return kExitFailed;
  status = s.Send(Dmi1RowChange(h, 0x501, c, 2, {intKey(1, 7)}, {}), 0, &confirm);
  if (!step("delete-row", status)) return kExitFailed;
  status = s.Send(Dmi1Get(h, c, 2, 2, {intKey(1, 7)}), kConfirmBuffer, &confirm);
  say("get-deleted " + std::to_string(status));
  Dmi1Value v;
  std::string error;
  (void)Dmi1ParseValue("integer:41", &v, &error);
  if (!step("set", s.Send(Dmi1Set(h, c, 1, 2, v, {}), 0, &confirm))) return kExitFailed;
  status = s.Send(Dmi1Get(h, c, 1, 2, {}), kConfirmBuffer, &confirm, &block);
  if (!step("get-set", status, got(confirm, block))) return kExitFailed;
  return step("uninstall", uninstall(s, c), std::to_string(c)) ? 0 : kExitFailed;
}

// Installs a and b, then uninstalls a and b, over and over: while one
// change is in flight the one confirmed before it cannot be what it undoes.
int churn(Session& s, const std::string& mif) {
  const std::string text = readFile(mif);
  for (;;) {
    uint32_t a = 0, b = 0;
    if (install(s, text, &a) != 0) return kExitFailed;
    say("installed " + std::to_string(a));
    if (install(s, text, &b) != 0) return kExitFailed;
    say("installed " + std::to_string(b));
    for (uint32_t c : {a, b}) {
      if (uninstall(s, c) != 0) return kExitFailed;
      say("uninstalled " + std::to_string(c));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return kExitFailed;
  const std::string mode = argv[1];
  Session s;
  // "wait MS" first: look for the service layer that long.
  uint32_t waitMs = 0;
  if (argc >= 4 && std::string(argv[argc - 2]) == "wait") {
    waitMs = static_cast<uint32_t>(std::stoul(argv[argc - 1]));
    argc -= 2;
  }
  if (!s.Open(waitMs)) {
    say("no service");
    return kExitNoService;
  }
  if (mode == "listen") {
    g_printIndications = true;
    say("ready");
    for (;;) {
      std::unique_lock<std::mutex> g(g_mu);
      g_cv.wait(g, [] { return false; });  // indications come on Brevik's thread
    }
  }
  if (mode == "busy") {
    say("ready");
    std::vector<uint8_t> confirm;
    for (;;) (void)s.Send(Dmi1Get(s.handle(), 1, 1, 3, {}), kConfirmBuffer, &confirm);
  }
  if (mode == "work" && argc == 3) return work(s, argv[2]);
  if (mode == "list" || (mode == "churn" && argc == 3)) {
    std::vector<uint32_t> ids;
    const uint32_t status = listComponents(s, &ids);
    for (uint32_t id : ids) say("component " + std::to_string(id));
    say(isSuccess(status) ? "end" : "fail list " + std::to_string(status));
    if (!isSuccess(status)) return kExitFailed;
    return mode == "list" ? 0 : churn(s, argv[2]);
  }
  return kExitFailed;
}
