// Shared pieces of the command handlers' tests: a database with the two
// components of handler_fixture_mif.h installed through the MIF compiler
// and the BIF loader, a builder of command blocks, and runners for handler
// 0: directly, one step after another, or as a task of the task manager
// with a caller.
#ifndef TESTS_SERVICELAYER_RUNTIME_HANDLERS_HANDLER_TEST_UTIL_H_
#define TESTS_SERVICELAYER_RUNTIME_HANDLERS_HANDLER_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/runtime/command/caller_info.h"
#include "servicelayer/runtime/dispatch/registrations.h"
#include "servicelayer/runtime/dispatch/reservations.h"
#include "servicelayer/runtime/handlers/cmd_db_handler.h"
#include "servicelayer/runtime/handlers/cmd_settings.h"
#include "servicelayer/runtime/response/language_state.h"
#include "servicelayer/runtime/statistics/ma_cursors.h"
#include "servicelayer/runtime/tasks/task_manager.h"
#include "tests/servicelayer/db/db_test_util.h"
#include "tests/servicelayer/dbfiles/dbfiles_test_util.h"
#include "tests/servicelayer/runtime/handlers/handler_fixture_mif.h"

namespace handlertest {

inline constexpr uint32_t kLevel = 0x444D4931;
inline constexpr uint32_t kSl = 1;       // the service layer's own component
inline constexpr uint32_t kFix = 2;      // the fixture component
inline constexpr uint32_t kIdGroup = 1;  // ComponentID
inline constexpr uint32_t kScalars = 2;  // scalar attributes
inline constexpr uint32_t kStamps = 3;   // table keyed by a date
inline constexpr uint32_t kNotes = 4;    // table whose Text has no default
inline constexpr uint32_t kDate = 11;
inline constexpr uint32_t kInt = 5;
inline constexpr uint32_t kString = 8;

// A 28-byte date value.
inline std::vector<uint8_t> Date(const std::string &text) {
  std::vector<uint8_t> d(28, 0);
  std::memcpy(d.data(), text.data(), std::min<size_t>(text.size(), 28));
  return d;
}
inline std::vector<uint8_t> Int(uint32_t v) {
  std::vector<uint8_t> d(4);
  bytes::Put32(d.data(), v);
  return d;
}
// A counted string {length, text} without terminator, or with one.
inline std::vector<uint8_t> Str(const std::string &text, bool nul = false) {
  return dbtest::Counted(text, nul);
}

struct Key {
  uint32_t attribute;
  uint32_t type;
  std::vector<uint8_t> value;
};

// Builds a command block: the fixed fields, then data appended behind the
// request fields (from +96 unless more are asked for), then the confirm
// area.
class Block {
 public:
  // `fixed`: the bytes of request fields before the appended data.
  explicit Block(uint32_t code, uint32_t handle = 1, size_t fixed = kData) : b_(fixed, 0) {
    Put(0, kLevel);
    Put(4, code);
    Put(12, handle);
  }
  Block &Put(uint32_t off, uint32_t v) {
    bytes::Put32(b_.data() + off, v);
    return *this;
  }
  // Appends bytes (4-aligned) and returns their offset.
  uint32_t Add(const std::vector<uint8_t> &data) {
    while (b_.size() % 4 != 0) b_.push_back(0);
    uint32_t at = static_cast<uint32_t>(b_.size());
    b_.insert(b_.end(), data.begin(), data.end());
    return at;
  }
  uint32_t AddKeys(const std::vector<Key> &keys) {
    std::vector<uint32_t> values;
    for (const Key &k : keys) values.push_back(Add(k.value));
    std::vector<uint8_t> list(12 * keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      bytes::Put32(list.data() + 12 * i, keys[i].attribute);
      bytes::Put32(list.data() + 12 * i + 4, keys[i].type);
      bytes::Put32(list.data() + 12 * i + 8, values[i]);
    }
    return Add(list);
  }
  // The whole message part: block (length at +8) then `confirm` bytes.
  std::vector<uint8_t> Bytes(uint32_t confirm) const {
    std::vector<uint8_t> out = b_;
    while (out.size() % 4 != 0) out.push_back(0);
    bytes::Put32(out.data() + 8, static_cast<uint32_t>(out.size()));
    bytes::Put32(out.data() + 28, confirm);
    out.resize(out.size() + confirm, 0);
    return out;
  }

 private:
  static constexpr size_t kData = 96;
  std::vector<uint8_t> b_;
};

// A block and its confirm area in one buffer, with its view.
struct Cmd {
  std::vector<uint8_t> bytes;
  uint32_t length = 0;
  BlockView view;
  Cmd(const Block &b, uint32_t confirm) : bytes(b.Bytes(confirm)) {
    length = static_cast<uint32_t>(bytes.size() - confirm);
    view = BlockView(bytes.data(), length, confirm);
  }
  Cmd(const Cmd &) = delete;
  uint32_t Get(uint32_t off) const { return bytes::Get32(bytes.data() + off); }
  uint32_t C(uint32_t off) const { return bytes::Get32(bytes.data() + length + off); }
  const uint8_t *Confirm() const { return bytes.data() + length; }
  // The counted string whose offset is at confirm +slot.
  std::string CText(uint32_t slot) const {
    uint32_t at = C(slot);
    uint32_t n = C(at);
    std::string s(reinterpret_cast<const char *>(Confirm() + at + 4), n);
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
  }
  uint32_t status() const { return Get(44); }
  uint32_t count() const { return Get(40); }
};

// Runs handler 0 step after step (outside the task manager) until it
// leaves the handler; the last result.
inline uint32_t RunSteps(Cmd &c, int maxSteps = 1000) {
  TmData data;
  uint32_t r = kTmContinue;
  for (int i = 0; i < maxSteps && r == kTmContinue; ++i) r = CmdDbHandler(c.view, data);
  return r;
}

// The task manager's completion step, caught: the bytes of the block and
// its confirm as the task left them (count 0 when the command did not
// complete).
struct Completed {
  std::vector<uint8_t> bytes;
  uint32_t length = 0;
  int count = 0;
};
inline Completed &LastCompleted() {
  static Completed c;
  return c;
}
inline uint32_t CatchCompletion(BlockView &block, TmData &) {
  // As the completion step does: the command's reservation ends.
  uint32_t code = block.code();
  if ((code >= 0x300 && code <= 0x3FF) || code == 0x500 || code == 0x501)
    CmdReleaseReservation(block.component(), block.mgmtHandle());
  Completed &c = LastCompleted();
  c.bytes.assign(block.data(), block.data() + block.totalSize());
  c.length = block.length();
  ++c.count;
  return kTmFinished;
}

// Runs one command as a task of `uid` (ownProcess false) through the task
// manager until its completion step; the completed bytes. `internalGet`
// leaves the mark of the internal attribute code on the caller.
inline Completed RunAsTask(const Block &b, uint32_t confirm, uint32_t uid, bool ownProcess = false,
                           int maxSteps = 1000, bool internalGet = false,
                           uint32_t handler = kTmHandlerDb) {
  std::vector<uint8_t> bytes = b.Bytes(confirm);
  auto caller = std::make_unique<CallerInfo>();
  caller->uid = uid;
  caller->ownProcess = ownProcess;
  caller->internalAttribute = internalGet;
  caller->message.bytes = std::make_unique<uint8_t[]>(bytes.size());
  std::memcpy(caller->message.bytes.get(), bytes.data(), bytes.size());
  caller->message.size = bytes.size();
  caller->message.length = static_cast<uint32_t>(bytes.size());
  caller->blockOffset = 0;
  caller->block = BlockView(caller->message.bytes.get(),
                            static_cast<uint32_t>(bytes.size() - confirm), confirm);
  LastCompleted() = Completed{};
  CallerInfoPtr p = std::move(caller);
  EXPECT_TRUE(TmAddTask(handler, &p, TmData{}));
  OsEnterGlobalLock();
  for (int i = 0; i < maxSteps && LastCompleted().count == 0; ++i) TmRunOne();
  OsLeaveGlobalLock();
  return LastCompleted();
}

// The text value of the fixture's scalars attribute 2 (the label) as the
// open database holds it, "<none>" when it cannot be read.
inline std::string ReadLabel() {
  const uint8_t *attr = DbFindAttribute(kFix, kScalars, 2);
  const uint8_t *value = attr == nullptr ? nullptr : DbGetAttributeValue(attr, kPfRead);
  if (value == nullptr) return "<none>";
  uint8_t copy[kDbValueSize];
  std::memcpy(copy, value, kDbValueSize);
  const uint8_t *d = DbGetValueData(copy, kPfRead);
  if (d == nullptr) return "<none>";
  std::string s(reinterpret_cast<const char *>(d) + 4, bytes::Get32(d));
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// Engine state of a fresh process, the two components installed, handler
// 0 and the completion catcher in the task table.
class HandlerTest : public dbtest::EngineTest {
 protected:
  void SetUp() override {
    OsGlobalLockGuard lock;
    EngineTest::SetUp();
    MifCompilerReset();
    CreateDb();
    LangInstallDbHooks();
    ASSERT_EQ(kSl, InstallText("sl.mif", SlMif()));
    ASSERT_EQ(kFix, InstallText("fixture.mif", FixtureMif()));
    CmdInstallDbHandler();
    TmSetHandler(kTmHandlerComplete, CatchCompletion);
    CmdSetAllowReadOnlySet(false);
    MaResetAll();
  }
  void TearDown() override {
    OsGlobalLockGuard lock;
    TmReset();
    TmSetHandler(kTmHandlerComplete, nullptr);
    ReservationsReset();
    RegistrationsReset();
    MaResetAll();
    CmdSetAllowReadOnlySet(false);
    MifCompilerReset();
    EngineTest::TearDown();
  }
  uint32_t InstallText(const std::string &name, const std::string &text) {
    std::string path = Path(name);
    std::ofstream(path) << text;
    EXPECT_EQ(0, MifErrFileOpen(Path("install.err").c_str()));
    EXPECT_EQ(0u, dbfilestest::CompileAndLoad(path.c_str(), dir_.string())) << name;
    MifErrFileClose();
    return DbGetHighestComponentId();
  }
};

}  // namespace handlertest

#endif  // TESTS_SERVICELAYER_RUNTIME_HANDLERS_HANDLER_TEST_UTIL_H_
