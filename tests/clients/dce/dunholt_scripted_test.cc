// The "dce" transport against a scripted stand-in server (scripted_server.h)
// on an ncalrpc endpoint given in the node: refusals that never reach the
// server, hostile reply stubs (truncated, counts beyond the stub, a data
// union of tag 4) answering 0x506 with nothing allocated, and 8 threads
// sharing one handle while a ninth sits in a latched call, and a server of
// another account on the local RPC folder's endpoint, never sent a byte.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "dmi/mip_entry_table.h"
#include "platform/os/module.h"
#include "tests/clients/dce/scripted_server.h"
#include "tests/platform/rpc/test_interface.h"

namespace {

constexpr char kEndpoint[] = "dunholt-scripted";
constexpr uint32_t kServerHandle = 41;
constexpr int kThreads = 8;
constexpr int kCallsPerThread = 200;
constexpr uid_t kOtherUid = 65534;
constexpr int kImpostorWaitMs = 5000;

// A descriptor that counts its live blocks.
std::atomic<int64_t> gLive{0};
void* countingAlloc(uint32_t size, void*, uint32_t* status) {
  *status = 0;
  ++gLive;
  return std::malloc(size == 0 ? 1 : size);
}
uint32_t countingFree(void* p, void*) {
  if (p != nullptr) --gLive;
  std::free(p);
  return 0;
}

std::vector<uint8_t> le32s(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  return out;
}

// Replies of DmiGetAttribute (opnum 19): a full pointer to the data
// union structure (tag +0, arm +8), then the status.
std::vector<uint8_t> valueReply(uint32_t tag, uint32_t value) {
  return le32s({0x20000, 0, tag, 0, value, 0});
}

class DunholtScriptedTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    (void)rpctest::UseScratchRpcFolder();
    module_ = new platform::Module(platform::Module::LoadSystemLibrary("Dunholt.DLL"));
    auto info = module_->SymbolAs<MipGetInfoFn>(kMipGetInfoSymbol);
    ASSERT_NE(nullptr, info);
    uint16_t major = 2, minor = 2;
    ASSERT_EQ(0u, info("dce", &major, &minor, &table_));
    EXPECT_EQ(2, major);
    EXPECT_EQ(2, minor);  // a secure transport
  }
  void SetUp() override {
    server_ = std::make_unique<dcetest::ScriptedServer>(kEndpoint);
    ASSERT_TRUE(server_->ok());
    server_->Script(0, le32s({kServerHandle, 0}));
    server_->Script(19, valueReply(kDmiTypeInteger, 7));
    dsc_ = DmiCreateMemDsc(countingAlloc, countingFree, nullptr, nullptr, nullptr);
    ASSERT_EQ(0u, DmiSetMemDsc(dsc_, 0));
    DmiNodeAddress* node = DmiNewNodeAddress("[dunholt-scripted]", "dce", "ncalrpc", nullptr, nullptr);
    ASSERT_EQ(0u, reinterpret_cast<MipRemoteRegisterFn>(table_.slot[kMipRemoteRegister])(&handle_, node));
    (void)DmiFreeNodeAddress(node, nullptr);
    gLive = 0;
  }
  void TearDown() override {
    server_->Script(1, le32s({0}));
    EXPECT_EQ(0u, reinterpret_cast<MipUnregisterFn>(table_.slot[kMipUnregister])(handle_));
    server_.reset();
    EXPECT_EQ(0u, DmiSetMemDsc(nullptr, 0));
    (void)DmiDestroyMemDsc(dsc_);
  }
  static uint32_t get(DmiHandle h, DmiDataUnion** v) {
    return reinterpret_cast<DmiGetAttributeFn>(table_.slot[MipSlotOfOrdinal(219)])(h, 1, 2, 3, nullptr, v);
  }
  static uint32_t set(DmiHandle h, DmiSetMode mode, DmiDataUnion* v) {
    return reinterpret_cast<DmiSetAttributeFn>(table_.slot[MipSlotOfOrdinal(221)])(h, 1, 2, 3, nullptr, mode, v);
  }

  static platform::Module* module_;
  static MipEntryTable table_;
  std::unique_ptr<dcetest::ScriptedServer> server_;
  DmiMemDsc* dsc_ = nullptr;
  DmiHandle handle_ = 0;
};
platform::Module* DunholtScriptedTest::module_ = nullptr;
MipEntryTable DunholtScriptedTest::table_{};

TEST_F(DunholtScriptedTest, ResultsThroughTheThreadsDescriptor) {
  DmiDataUnion* v = nullptr;
  ASSERT_EQ(0u, get(handle_, &v));
  EXPECT_EQ(kDmiTypeInteger, v->type);
  EXPECT_EQ(7, v->value.integer);
  EXPECT_GT(gLive.load(), 0);
  (void)DmiFreeDataUnion(v, dsc_);
  EXPECT_EQ(0, gLive.load());
  // A server status passes unchanged, and the out pointer stays null.
  server_->Script(19, le32s({0, 0x105}));
  EXPECT_EQ(0x105u, get(handle_, &v));
  EXPECT_EQ(nullptr, v);
}

TEST_F(DunholtScriptedTest, RefusalsSendNothing) {
  const uint32_t before = server_->requests();
  DmiDataUnion tag4{};
  tag4.type = static_cast<DmiDataType>(4);
  DmiDataUnion good{};
  good.type = kDmiTypeInteger;
  DmiString noBody{5, nullptr};
  DmiDataUnion nullString{};
  nullString.type = kDmiTypeDisplayString;
  nullString.value.str = &noBody;
  EXPECT_EQ(0x501u, set(handle_, kDmiSet, &tag4));
  EXPECT_EQ(0x501u, set(handle_, kDmiSet, nullptr));
  EXPECT_EQ(0x501u, set(handle_, static_cast<DmiSetMode>(0x8000), &good));
  EXPECT_EQ(0x501u, set(handle_, kDmiSet, &nullString));
  EXPECT_EQ(0x501u, get(handle_, nullptr));
  EXPECT_EQ(0x501u, reinterpret_cast<DmiSetConfigFn>(table_.slot[MipSlotOfOrdinal(204)])(handle_, nullptr));
  EXPECT_EQ(0x501u, reinterpret_cast<DmiAddRowFn>(table_.slot[MipSlotOfOrdinal(217)])(handle_, nullptr));
  EXPECT_EQ(0x501u, reinterpret_cast<DmiAddComponentFn>(table_.slot[MipSlotOfOrdinal(211)])(
                        handle_, nullptr, nullptr, nullptr));
  EXPECT_EQ(before, server_->requests());
  EXPECT_EQ(0, gLive.load());
}

TEST_F(DunholtScriptedTest, HostileRepliesAnswer0x506WithNothingAllocated) {
  const std::vector<uint8_t> full = valueReply(kDmiTypeInteger, 7);
  // GetConfig (opnum 3): a string of 1000 bytes in a stub of a few.
  const std::vector<uint8_t> longString = le32s({0x20000, 1000, 0x20004, 1000, 0x41414141, 0});
  // A list count beyond its array: GetVersion's file types (opnum 2).
  struct Case {
    const char* what;
    uint16_t opnum;
    std::vector<uint8_t> stub;
  } const kCases[] = {
      {"truncated", 19, std::vector<uint8_t>(full.begin(), full.begin() + 10)},
      {"empty", 19, {}},
      {"tag 4", 19, valueReply(4, 7)},
      {"string beyond the stub", 3, longString},
      {"list beyond the stub", 2, le32s({0, 0, 0x20000, 0x7FFFFFFF, 0x20004, 0x7FFFFFFF, 0})},
  };
  for (const Case& c : kCases) {
    server_->Script(c.opnum, c.stub);
    gLive = 0;
    if (c.opnum == 19) {
      DmiDataUnion* v = nullptr;
      EXPECT_EQ(0x506u, get(handle_, &v)) << c.what;
      EXPECT_EQ(nullptr, v) << c.what;
    } else if (c.opnum == 3) {
      DmiString* lang = nullptr;
      EXPECT_EQ(0x506u, reinterpret_cast<DmiGetConfigFn>(table_.slot[MipSlotOfOrdinal(203)])(handle_, &lang))
          << c.what;
      EXPECT_EQ(nullptr, lang);
    } else {
      DmiString *a = nullptr, *b = nullptr;
      DmiFileTypeList* f = nullptr;
      EXPECT_EQ(0x506u, reinterpret_cast<DmiGetVersionFn>(table_.slot[MipSlotOfOrdinal(202)])(handle_, &a, &b, &f))
          << c.what;
      EXPECT_EQ(nullptr, f);
    }
    EXPECT_EQ(0, gLive.load()) << c.what;
  }
}

TEST_F(DunholtScriptedTest, EightThreadsShareAHandleBesideALatchedCall) {
  server_->Script(3, le32s({0, 0x105}));
  server_->Latch(3);
  std::thread latched([&] {
    DmiString* lang = nullptr;
    EXPECT_EQ(0x105u, reinterpret_cast<DmiGetConfigFn>(table_.slot[MipSlotOfOrdinal(203)])(handle_, &lang));
  });
  server_->WaitLatched();
  std::atomic<int> done{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        DmiDataUnion* v = nullptr;
        if (get(handle_, &v) == 0 && v != nullptr && v->value.integer == 7) ++done;
        (void)DmiFreeDataUnion(v, nullptr);
      }
    });
  }
  for (std::thread& w : workers) w.join();
  server_->Unlatch();
  latched.join();
  EXPECT_EQ(kThreads * kCallsPerThread, done.load());
  // The registration's connection and at most 3 more.
  EXPECT_LE(server_->connections(), 4u);
  EXPECT_GE(server_->connections(), 2u);
}

TEST_F(DunholtScriptedTest, ALostConnectionEndsTheRegistration) {
  server_.reset();
  server_ = std::make_unique<dcetest::ScriptedServer>(kEndpoint);
  server_->Script(19, valueReply(kDmiTypeInteger, 7));
  DmiDataUnion* v = nullptr;
  EXPECT_EQ(DMIERR_ILLEGAL_HANDLE, get(handle_, &v));
  EXPECT_EQ(nullptr, v);
  EXPECT_EQ(0u, server_->requests());
  // Gone: the record went with it; TearDown registers nothing more.
  EXPECT_EQ(DMIERR_ILLEGAL_HANDLE, reinterpret_cast<MipUnregisterFn>(table_.slot[kMipUnregister])(handle_));
  server_->Script(0, le32s({kServerHandle, 0}));
  DmiNodeAddress* node = DmiNewNodeAddress("[dunholt-scripted]", "dce", "ncalrpc", nullptr, nullptr);
  ASSERT_EQ(0u, reinterpret_cast<MipRemoteRegisterFn>(table_.slot[kMipRemoteRegister])(&handle_, node));
  (void)DmiFreeNodeAddress(node, nullptr);
}

// Another account's server at an endpoint of the folder (the socket is
// made as root, then served as uid 65534: the kernel's word on the peer is
// who listened). It exits with the count of bytes it was sent (at most 100).
pid_t startImpostor(const std::string& endpoint, int readyFd) {
  const std::string path = platform::rpc::LocalRpcFolder() + "/" + endpoint;
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  (void)::unlink(path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(200);
  (void)::chmod(path.c_str(), 0666);
  if (::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0 || ::listen(fd, 4) != 0) ::_exit(201);
  (void)!::write(readyFd, "r", 1);
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, kImpostorWaitMs) != 1) ::_exit(0);
  const int c = ::accept(fd, nullptr, nullptr);
  int total = 0;
  char buf[256];
  pollfd q{c, POLLIN, 0};
  while (total < 100 && ::poll(&q, 1, kImpostorWaitMs / 5) == 1) {
    const ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) break;
    total += static_cast<int>(n);
  }
  ::_exit(total > 100 ? 100 : total);
}

TEST_F(DunholtScriptedTest, AServerOfAnotherAccountIsNeverSentAByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as uid 65534";
  int ready[2];
  ASSERT_EQ(0, ::pipe(ready));
  const pid_t pid = startImpostor("impostor", ready[1]);
  ASSERT_GT(pid, 0);
  char r = 0;
  ASSERT_EQ(1, ::read(ready[0], &r, 1));
  DmiNodeAddress* node = DmiNewNodeAddress("[impostor]", "dce", "ncalrpc", nullptr, nullptr);
  DmiHandle h = 0;
  EXPECT_EQ(0x505u, reinterpret_cast<MipRemoteRegisterFn>(table_.slot[kMipRemoteRegister])(&h, node));
  EXPECT_EQ(0u, h);
  (void)DmiFreeNodeAddress(node, nullptr);
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
