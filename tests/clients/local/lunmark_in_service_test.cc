// The local DMI 2.0 API inside a process that runs the service layer's
// transport (its instance names this process): a dispatcher of the test
// answers every command and records its code, so what the library sends
// from the service layer's own process is seen: the internal get and set,
// the plain sets of 221 and of the other set modes, installs by file name
// refused before anything is sent, and calls on a thread holding the
// global lock refused at once (the program exports the global-lock probe
// as Kestrin does).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "clients/local/management.h"
#include "clients/local/session.h"
#include "datatypes/dmi_records.h"
#include "dmi/command_block_layout.h"
#include "dmi/shm_protocol.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/runtime/server/shm_message.h"
#include "servicelayer/runtime/server/shm_server.h"
#include "tests/servicelayer/host/kestrin_scratch.h"
#include "tests/servicelayer/runtime/server/test_server.h"

namespace {

constexpr uint32_t kMgmtHandle = 7;
constexpr DmiId kComponent = 4, kGroup = 2, kAttribute = 3;
constexpr uint32_t kMifRefused = 527;

std::mutex g_mu;
std::vector<uint32_t> g_codes;  // guarded by g_mu
uint32_t g_responseFn = 0;      // guarded by g_mu
bool g_holdSets = false;        // guarded by g_mu: sets taken, never confirmed
std::vector<bool> g_getLanguages;  // guarded by g_mu: whether each get named a language

std::vector<uint32_t> codesSent() {
  std::lock_guard<std::mutex> g(g_mu);
  std::vector<uint32_t> out;
  out.swap(g_codes);
  return out;
}

void confirm(const ShmClientRef& client, uint8_t* blk, uint32_t blen, uint32_t conf, uint32_t tag,
             uint32_t responseFn) {
  uint8_t* h = blk - shm::kMsgOffBlock;
  std::memset(h, 0, shm::kShmHeaderSize);
  bytes::Put32(h, shm::SHMMSG_CONFIRM);
  bytes::Put32(h + shm::kHdrOffTag, tag);
  bytes::Put32(h + shm::kHdrOff40, responseFn);
  (void)ShmSend(client, h, static_cast<uint32_t>(shm::kMsgOffBlock + blen + conf), nullptr, 0);
}

// Registers one management application; every attribute is a read-write
// integer; an install is refused as a MIF the compiler rejects; every
// other command succeeds with nothing in its confirm.
uint32_t dispatch(ShmMessage m, const ShmClientRef& client, void*) {
  uint8_t* msg = m.bytes.get();
  if (bytes::Get32(msg) != shm::SHMMSG_COMMAND) return shm::kStatusRefused;
  size_t off = 0;
  uint32_t blen = 0, nameLen = 0;
  if (!ShmCommandBlock(msg, m.length, &off, &blen, &nameLen)) return shm::kStatusRefused;
  uint8_t* blk = msg + off;
  const uint32_t conf = bytes::Get32(msg + shm::kHdrOffConfirmLength);
  if (static_cast<size_t>(blen) + conf > m.size - off) return shm::kStatusRefused;
  const uint32_t code = bytes::Get32(blk + shm::kBlkOffCode);
  uint8_t* answer = blk + blen;
  std::memset(answer, 0, conf);
  bytes::Put32(blk + shm::kBlkOffStatus, 0);
  bytes::Put32(blk + 40, 0);
  uint32_t responseFn;
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_codes.push_back(code);
    if (code == dmiblock::kRegisterMgmt) g_responseFn = bytes::Get32(blk + 64);
    responseFn = g_responseFn;
    if (g_holdSets && code == dmiblock::kSetAttribute) return 0;
  }
  if (code == dmiblock::kRegisterMgmt && conf >= 12) {
    bytes::Put32(answer + 8, kMgmtHandle);
    bytes::Put32(blk + 40, 1);
  } else if (code == dmiblock::kListAttribute && conf >= 16) {
    bytes::Put32(answer, bytes::Get32(blk + 72));
    bytes::Put32(answer + 8, kDmiAccessReadWrite);
    bytes::Put32(answer + 12, kDmiTypeInteger);
    bytes::Put32(blk + 40, 1);
  } else if ((code == dmiblock::kGetAttribute || code == dmiblock::kInternalGetAttribute) &&
             conf >= 20) {
    // One integer entry {group, attribute, type, value at +16}.
    {
      std::lock_guard<std::mutex> g(g_mu);
      g_getLanguages.push_back(bytes::Get32(blk + dmiblock::kOffLanguage) != 0);
    }
    bytes::Put32(answer, bytes::Get32(blk + 68));
    bytes::Put32(answer + 4, bytes::Get32(blk + 80));
    bytes::Put32(answer + 8, kDmiTypeInteger);
    bytes::Put32(answer + 12, 16);
    bytes::Put32(answer + 16, 42);
    bytes::Put32(blk + 40, 1);
  } else if (code == dmiblock::kAddComponent) {
    bytes::Put32(blk + shm::kBlkOffStatus, kMifRefused);
  }
  confirm(client, blk, blen, conf, bytes::Get32(msg + shm::kHdrOffTag), responseFn);
  return 0;
}

class LunmarkInServiceTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new TestServer;
    ASSERT_TRUE(StartServer());
  }
  // Starts the service layer again, a new instance of this process.
  static bool StartServer() {
    static uint32_t started = 0;
    ShmConfig cfg;
    cfg.instance = {static_cast<uint32_t>(std::time(nullptr)), started++,
                    static_cast<uint32_t>(::getpid())};
    cfg.dmiPath = UseScratchDmiPath();
    cfg.hooks.pfnDispMessage = dispatch;
    return server_->Start(cfg);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(lunmark::Register(&handle_), 0u);
    (void)codesSent();
  }
  void TearDown() override { EXPECT_EQ(lunmark::Unregister(handle_), 0u); }

  static TestServer* server_;
  DmiHandle handle_ = 0;
};
TestServer* LunmarkInServiceTest::server_ = nullptr;

TEST_F(LunmarkInServiceTest, SetsGoAsTheInternalSetOnlyFromSetMultipleInSetMode) {
  DmiAttributeData value{kAttribute, {}};
  value.data.type = kDmiTypeInteger;
  value.data.value.integer = 5;
  DmiAttributeValues values{1, &value};
  DmiRowData row{kComponent, kGroup, nullptr, nullptr, &values};
  DmiMultiRowData rows{1, &row};
  struct Case {
    bool multiple;
    DmiSetMode mode;
    uint32_t code;
  };
  const Case cases[] = {
      {true, kDmiSet, dmiblock::kInternalSetAttribute},
      {true, kDmiReserve, dmiblock::kSetReserveAttribute},
      {true, kDmiRelease, dmiblock::kSetReleaseAttribute},
      {false, kDmiSet, dmiblock::kSetAttribute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.multiple) + " " + std::to_string(c.mode));
    const uint32_t st = c.multiple ? lunmark::DmiSetMultiple(handle_, c.mode, &rows)
                                   : lunmark::DmiSetAttribute(handle_, kComponent, kGroup, kAttribute,
                                                              nullptr, c.mode, &value.data);
    EXPECT_EQ(st, 0u);
    // The attribute's type is looked up first.
    EXPECT_EQ(codesSent(), (std::vector<uint32_t>{dmiblock::kListAttribute, c.code}));
  }
}

// The database-only get goes as the internal get without a language, so
// the service layer answers in the component's first-installed language;
// the plain get names the registration's language.
TEST_F(LunmarkInServiceTest, TheStoredGetGoesAsTheInternalGetWithoutALanguage) {
  struct Case {
    bool stored;
    uint32_t code;
    bool language;
  };
  const Case cases[] = {
      {true, dmiblock::kInternalGetAttribute, false},
      {false, dmiblock::kGetAttribute, true},
  };
  char language[] = "en|US|iso8859-1";
  DmiString text{sizeof language, language};
  ASSERT_EQ(lunmark::DmiSetConfig(handle_, &text), 0u);
  (void)codesSent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    {
      std::lock_guard<std::mutex> g(g_mu);
      g_getLanguages.clear();
    }
    DmiDataUnion* value = nullptr;
    const uint32_t st =
        c.stored ? lunmark::DmiGetStoredAttribute(handle_, kComponent, kGroup, kAttribute, nullptr, &value)
                 : lunmark::DmiGetAttribute(handle_, kComponent, kGroup, kAttribute, nullptr, &value);
    ASSERT_EQ(st, 0u);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->value.integer, 42);
    DmiFreeDataUnion(value, nullptr);
    EXPECT_EQ(codesSent(), (std::vector<uint32_t>{c.code}));
    std::lock_guard<std::mutex> g(g_mu);
    EXPECT_EQ(g_getLanguages, (std::vector<bool>{c.language}));
  }
}

TEST_F(LunmarkInServiceTest, InstallsByFileNameAreRefusedUnsentAndMifTextGoes) {
  const std::string path = std::string(DMI_SOURCE_DIR) + "/tests/clients/local/contract_other.mif";
  struct Case {
    uint32_t type;
    std::string bytes;
    uint32_t status;
    std::vector<uint32_t> sent;
  };
  const Case cases[] = {
      {2, path, 513, {}},
      {3, "Start Component\nEnd Component\n", kMifRefused, {dmiblock::kAddComponent}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    DmiOctetString data{static_cast<uint32_t>(c.bytes.size()), const_cast<char*>(c.bytes.data())};
    DmiFileDataInfo file{c.type, &data};
    DmiFileDataList files{1, &file};
    DmiId id = 99;
    DmiStringList* errors = nullptr;
    EXPECT_EQ(lunmark::DmiAddComponent(handle_, &files, &id, &errors), c.status);
    EXPECT_EQ(codesSent(), c.sent);
    EXPECT_EQ(id, 0u);
    DmiFreeStringList(errors, nullptr);
  }
}

TEST_F(LunmarkInServiceTest, CallsOnAThreadHoldingTheGlobalLockAreRefusedUnsent) {
  constexpr uint32_t kUnderGlobalLock = 0x20001;
  DmiDataUnion value{};
  value.type = kDmiTypeInteger;
  OsEnterGlobalLock();
  DmiDataUnion* got = nullptr;
  DmiHandle other = 99;
  EXPECT_EQ(lunmark::DmiGetAttribute(handle_, kComponent, kGroup, kAttribute, nullptr, &got),
            kUnderGlobalLock);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(lunmark::Register(&other), kUnderGlobalLock);
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(lunmark::Unregister(handle_), kUnderGlobalLock);
  EXPECT_EQ(codesSent(), std::vector<uint32_t>{});
  // Another thread's call goes while this one holds the lock.
  uint32_t st = 0;
  std::thread([&] {
    st = lunmark::DmiSetAttribute(handle_, kComponent, kGroup, kAttribute, nullptr, kDmiSet, &value);
  }).join();
  OsLeaveGlobalLock();
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(codesSent(), (std::vector<uint32_t>{dmiblock::kListAttribute, dmiblock::kSetAttribute}));
}

void holdSets(bool on) {
  std::lock_guard<std::mutex> g(g_mu);
  g_holdSets = on;
}

// Once the service layer of this process stopped serving, a call gets 529
// at once, the one waiting for a confirm too: nothing can answer it, and
// waiting for this process to end would last the whole confirm wait.
// Started again, the handle registers again and works.
TEST_F(LunmarkInServiceTest, CallsAfterTheServiceLayerStoppedServingGet529AtOnce) {
  constexpr uint32_t kServiceGone = 529;
  // Short, so a call that waits shows as 0x6081 rather than a hang.
  constexpr uint32_t kShortConfirmWaitMs = 5000;
  constexpr auto kPoll = std::chrono::milliseconds(5);
  lunmark::Session* session = lunmark::Session::Get();
  ASSERT_NE(session, nullptr);
  session->SetConfirmWaitForTest(kShortConfirmWaitMs);
  DmiDataUnion value{};
  value.type = kDmiTypeInteger;
  const auto set = [&] {
    return lunmark::DmiSetAttribute(handle_, kComponent, kGroup, kAttribute, nullptr, kDmiSet, &value);
  };
  struct Stage {
    const char* name;
    void (*stop)(TestServer*);
  };
  const Stage stages[] = {
      {"listener ended", [](TestServer* s) { s->StopListening(); }},
      {"objects closed", [](TestServer* s) { s->Stop(); }},
  };
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.name);
    ASSERT_EQ(set(), 0u);
    (void)codesSent();
    // A set whose command was taken but is never confirmed.
    holdSets(true);
    uint32_t held = 0;
    std::thread waiting([&] { held = set(); });
    std::vector<uint32_t> taken;
    while (taken.size() < 2) {
      std::this_thread::sleep_for(kPoll);
      for (uint32_t code : codesSent()) taken.push_back(code);
    }
    EXPECT_EQ(taken, (std::vector<uint32_t>{dmiblock::kListAttribute, dmiblock::kSetAttribute}));
    stage.stop(server_);
    waiting.join();
    holdSets(false);
    EXPECT_EQ(held, kServiceGone);
    EXPECT_EQ(set(), kServiceGone);
    DmiHandle other = 99;
    EXPECT_EQ(lunmark::Register(&other), kServiceGone);
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(codesSent(), std::vector<uint32_t>{});
    server_->Stop();
    ASSERT_TRUE(StartServer());
    EXPECT_EQ(set(), 0u);
  }
  session->SetConfirmWaitForTest(lunmark::kLunmarkConfirmWaitMs);
}

}  // namespace
