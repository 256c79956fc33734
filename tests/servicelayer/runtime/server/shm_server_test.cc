// The service layer's side of the shared-memory transport, driven by the
// client transport in this process (and in a helper process for crashes),
// with a test dispatcher in place of the command entry.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "clients/dmi1/shm_transport.h"
#include "platform/ipc/named_mapping.h"
#include "platform/ipc/named_sync.h"
#include "platform/ipc/object_directory.h"
#include "platform/os/ipc_name.h"
#include "platform/os/registry.h"
#include "platform/os/thread.h"
#include "servicelayer/runtime/server/client_limits.h"
#include "servicelayer/runtime/server/shm_server.h"
#include "tests/servicelayer/runtime/server/test_server.h"
#include "tests/support/shm_service_objects.h"
#include "tests/platform/ipc/child_process.h"

namespace {

// Shortened time-outs of both sides.
constexpr uint32_t kTestChunkMs = 300;
constexpr uint32_t kTestClientWaitMs = 2000;
// Bound of a wait for something the test caused.
constexpr int kSettleMs = 10000;
constexpr uint32_t kDispatchResult = 0x77;

struct Dispatcher {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> messages;
  std::vector<size_t> sizes;
  std::vector<std::string> dropped;
  std::vector<uint32_t> clientEvents;
};
Dispatcher gDispatcher;

uint32_t testDispMessage(ShmMessage m, const ShmClientRef& client, void*) {
  std::lock_guard<std::mutex> g(gDispatcher.mu);
  gDispatcher.messages.emplace_back(m.bytes.get(), m.bytes.get() + m.length);
  gDispatcher.sizes.push_back(m.size);
  gDispatcher.cv.notify_all();
  return kDispatchResult;
}

void testClientEvent(uint32_t id, const char*) {
  std::lock_guard<std::mutex> g(gDispatcher.mu);
  gDispatcher.clientEvents.push_back(id);
  gDispatcher.cv.notify_all();
}

void testDrop(const ShmClientRef& client, void*) {
  std::lock_guard<std::mutex> g(gDispatcher.mu);
  gDispatcher.dropped.push_back(client->name);
  gDispatcher.cv.notify_all();
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> out;
  for (size_t at = 0; at < line.size();) {
    const size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::vector<uint8_t> Pattern(size_t n, uint32_t kind = shm::SHMMSG_COMMAND) {
  std::vector<uint8_t> m(n);
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i * 7 + 3);
  if (n >= 4) bytes::Put32(m.data(), kind);
  if (n >= shm::kShmHeaderSize) {
    bytes::Put32(m.data() + shm::kHdrOffConfirmLength, 0);
    bytes::Put32(m.data() + shm::kHdrOff40, 0);
  }
  return m;
}

class ShmServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> g(gDispatcher.mu);
      gDispatcher.messages.clear();
      gDispatcher.sizes.clear();
      gDispatcher.dropped.clear();
      gDispatcher.clientEvents.clear();
    }
    ShmSetTimeoutsForTest({kTestChunkMs, kTestChunkMs, 100});
    ::mkdir("dmi", 0755);
    ::mkdir("dmi/bin", 0755);
    StartServer(1);
  }
  void TearDown() override { StopServer(); }

  void StartServer(uint32_t seconds, uint32_t usersGid = platform::kIpcNoGroup) {
    ShmConfig cfg;
    cfg.usersGid = usersGid;
    cfg.instance = {seconds, 5, static_cast<uint32_t>(getpid())};
    char cwd[4096];
    ASSERT_NE(nullptr, ::getcwd(cwd, sizeof(cwd)));
    cfg.dmiPath = std::string(cwd) + "/dmi";
    cfg.hooks.pfnDispMessage = testDispMessage;
    cfg.hooks.pfnDispDropConnection = testDrop;
    cfg.hooks.pfnReportClientEvent = testClientEvent;
    ASSERT_TRUE(server_.Start(cfg));
  }
  void StopServer() { server_.Stop(); }

  std::unique_ptr<ShmClientTransport> NewClient(uint32_t uniquifier) {
    auto t = std::make_unique<ShmClientTransport>();
    EXPECT_TRUE(t->Create(static_cast<uint32_t>(getpid()), uniquifier));
    t->SetTimeoutsForTest({kTestClientWaitMs});
    return t;
  }

  // The record of `client` once a first message made it known.
  static ShmClientRef Known(ShmClientTransport& client) {
    std::vector<uint8_t> m = Pattern(60);
    uint8_t reply[shm::kShmReplySize];
    EXPECT_EQ(0u, client.Send(m.data(), 60, reply));
    return ShmClientFind(static_cast<uint32_t>(getpid()), client.uniquifier());
  }

  static std::vector<uint8_t> LastMessage() {
    std::lock_guard<std::mutex> g(gDispatcher.mu);
    return gDispatcher.messages.empty() ? std::vector<uint8_t>() : gDispatcher.messages.back();
  }
  static size_t MessageCount() {
    std::lock_guard<std::mutex> g(gDispatcher.mu);
    return gDispatcher.messages.size();
  }

  TestServer server_;
};

// A member of the users' group in processes of its own (the tests run as
// root), each running the client helper, against the service restarted
// with that group; the bounds are made small and put back after.
class ShmMemberTest : public ShmServerTest {
 protected:
  static constexpr uid_t kMemberUid = 54321;
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another account";
    ShmServerTest::SetUp();
    const struct group* g = ::getgrnam("daemon");
    ASSERT_NE(nullptr, g);
    gid_ = g->gr_gid;
    StopServer();
    StartServer(1, gid_);
  }
  void TearDown() override {
    ShmSetClientLimitsForTest(ShmClientLimits{});
    ShmServerTest::TearDown();
  }
  // Starts the helper with `args` as the member.
  bool StartMember(ChildProcess* child, const std::vector<std::string>& args) {
    std::vector<std::string> all{std::to_string(kMemberUid), std::to_string(gid_),
                                 "sl_server_client_helper"};
    all.insert(all.end(), args.begin(), args.end());
    return child->Start("as_account", all);
  }
  // An in-process client's command is answered.
  bool GoodServed() {
    auto good = NewClient(nextGood_++);
    std::vector<uint8_t> m = Pattern(64);
    uint8_t reply[shm::kShmReplySize];
    return good->Send(m.data(), 64, reply) == 0 &&
           bytes::Get32(reply + shm::kReplyOffValue) == kDispatchResult;
  }
  static size_t EventsOf(uint32_t id) {
    std::lock_guard<std::mutex> g(gDispatcher.mu);
    return static_cast<size_t>(
        std::count(gDispatcher.clientEvents.begin(), gDispatcher.clientEvents.end(), id));
  }
  gid_t gid_ = 0;
  uint32_t nextGood_ = 100;
};

TEST_F(ShmServerTest, ClientMessagesOfEverySizeArriveByteExact) {
  auto client = NewClient(1);
  const struct {
    size_t size;
    uint32_t chunks;
  } cases[] = {{52, 1}, {10239, 1}, {10240, 1}, {10241, 2}, {3 * 10240 + 5, 4}, {200000, 20}};
  for (const auto& c : cases) {
    std::vector<uint8_t> m = Pattern(c.size);
    uint8_t reply[shm::kShmReplySize] = {};
    ASSERT_EQ(0u, client->Send(m.data(), static_cast<uint32_t>(m.size()), reply)) << c.size;
    EXPECT_EQ(c.chunks, client->chunksSent()) << c.size;
    EXPECT_EQ(shm::SHMMSG_RETURN, bytes::Get32(reply + shm::kReplyOffKind));
    EXPECT_EQ(kDispatchResult, bytes::Get32(reply + shm::kReplyOffValue));
    EXPECT_EQ(1u, bytes::Get32(reply + shm::kReplyOffInstance));
    EXPECT_EQ(m, LastMessage()) << c.size;
  }
  // The copy has room for the confirm data the header asks for.
  std::vector<uint8_t> m = Pattern(300);
  bytes::Put32(m.data() + shm::kHdrOffConfirmLength, 2048);
  uint8_t reply[shm::kShmReplySize];
  ASSERT_EQ(0u, client->Send(m.data(), 300, reply));
  std::lock_guard<std::mutex> g(gDispatcher.mu);
  EXPECT_EQ(300u + 2048u, gDispatcher.sizes.back());
}

TEST_F(ShmServerTest, ServiceMessagesOfEverySizeArriveByteExact) {
  auto client = NewClient(2);
  ShmClientRef record = Known(*client);
  ASSERT_NE(nullptr, record);
  const struct {
    size_t size;
    uint32_t chunks;
  } cases[] = {{52, 1}, {10239, 1}, {10240, 1}, {10241, 2}, {3 * 10240 + 5, 4}, {200000, 20}};
  for (const auto& c : cases) {
    std::vector<uint8_t> m = Pattern(c.size, shm::SHMMSG_CI_ACCESS);
    std::vector<uint8_t> got;
    std::jthread receiver([&] {
      EXPECT_EQ(ShmClientTransport::Received::kMessage, client->Receive(&got, kSettleMs));
      client->PutReply(0x1234);
    });
    uint8_t r[shm::kShmReplySize] = {};
    EXPECT_EQ(1, ShmSend(record, m.data(), static_cast<uint32_t>(m.size()), r, sizeof(r)));
    receiver.join();
    EXPECT_EQ(0x1234u, bytes::Get32(r + shm::kReplyOffValue));
    EXPECT_EQ(c.chunks, client->chunksReceived()) << c.size;
    EXPECT_EQ(m, got) << c.size;
  }
}

// A message sent at once (ShmTrySend) is not waited for: the next send
// waits for its "taken" and never writes over it, and settling it
// (ShmSettle) reports whether the client took it in time.
TEST_F(ShmServerTest, AMessageSentAtOnceIsNeverWrittenOver) {
  auto client = NewClient(3);
  ShmClientRef record = Known(*client);
  ASSERT_NE(nullptr, record);
  auto confirm = [](uint8_t id) {
    std::vector<uint8_t> m = Pattern(100, shm::SHMMSG_CONFIRM);
    m[60] = id;
    return m;
  };
  std::vector<uint8_t> m1 = confirm(1), m2 = confirm(2), m3 = confirm(3);
  std::vector<uint8_t> got;
  // Nobody receives: in the area all the same; the next finds it there.
  EXPECT_EQ(1, ShmTrySend(record, m1.data(), 100));
  EXPECT_EQ(0, ShmTrySend(record, m2.data(), 100));
  ASSERT_EQ(ShmClientTransport::Received::kMessage, client->Receive(&got, kSettleMs));
  EXPECT_EQ(m1, got);
  // Taken: the next goes, and is seen taken.
  EXPECT_EQ(1, ShmTrySend(record, m2.data(), 100));
  ASSERT_EQ(ShmClientTransport::Received::kMessage, client->Receive(&got, kSettleMs));
  EXPECT_EQ(m2, got);
  EXPECT_EQ(1, ShmSettle(record));
  EXPECT_EQ(1, ShmSettle(record)) << "nothing owed";
  // Not taken within the chunk time-out: given up.
  EXPECT_EQ(1, ShmTrySend(record, m3.data(), 100));
  EXPECT_EQ(0, ShmSettle(record));
  ASSERT_EQ(ShmClientTransport::Received::kMessage, client->Receive(&got, kSettleMs));
  EXPECT_EQ(m3, got) << "taken late, whole";
  EXPECT_EQ(ShmClientTransport::Received::kTimeout, client->Receive(&got, 50));
  // Given up by another send's wait: its settling still reports it.
  EXPECT_EQ(1, ShmTrySend(record, m1.data(), 100));
  EXPECT_EQ(0, ShmSend(record, m2.data(), 100, nullptr, 0)) << "nobody receives";
  EXPECT_EQ(0, ShmSettle(record));
  EXPECT_EQ(1, ShmSettle(record)) << "reported once";
  while (client->Receive(&got, 50) == ShmClientTransport::Received::kMessage) {
  }
  // Nor is a message of several chunks ever sent without a wait.
  std::vector<uint8_t> big = Pattern(20000, shm::SHMMSG_CONFIRM);
  EXPECT_EQ(0, ShmTrySend(record, big.data(), 20000));
  EXPECT_EQ(ShmClientTransport::Received::kTimeout, client->Receive(&got, 50));
}

// A sender takes a message in the receiver's place only when it is a
// confirm of one chunk and the receiver is not handing one on; whatever
// it leaves, the receiver gets whole.
TEST_F(ShmServerTest, ASenderTakesOnlyAWholeConfirmInTheReceiversPlace) {
  auto client = NewClient(4);
  ShmClientRef record = Known(*client);
  ASSERT_NE(nullptr, record);
  // The looks below take their time: the chunks' wait must outlast them.
  ShmSetTimeoutsForTest({static_cast<uint32_t>(kSettleMs), kTestChunkMs, 100});
  const struct {
    uint32_t kind;
    size_t size;
    bool taken;
  } cases[] = {
      {shm::SHMMSG_CONFIRM, 100, true},
      {shm::SHMMSG_CONFIRM, 10240, true},
      {shm::SHMMSG_EVENT, 100, false},
      {shm::SHMMSG_INDICATE_CONFIRM, 100, false},
      {shm::SHMMSG_CONFIRM, 3 * 10240 + 5, false},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> m = Pattern(c.size, c.kind);
    const bool chunked = c.size > shm::kShmChunkSize;
    // One chunk goes at once; several are waited for, each.
    std::jthread sender;
    if (chunked) {
      sender = std::jthread([&] {
        EXPECT_EQ(1, ShmSend(record, m.data(), static_cast<uint32_t>(c.size), nullptr, 0));
      });
    } else {
      ASSERT_EQ(1, ShmTrySend(record, m.data(), static_cast<uint32_t>(c.size)));
    }
    std::vector<uint8_t> got;
    std::unique_lock<std::mutex> role;
    bool taken = client->TryReceiveConfirm(&got, &role);
    // Several chunks: every look made while the first is in the area
    // leaves it there.
    for (int i = 0; chunked && !taken && i < 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      taken = client->TryReceiveConfirm(&got, &role);
    }
    EXPECT_EQ(c.taken, taken) << c.kind << " " << c.size;
    role = {};
    if (!taken) {
      ASSERT_EQ(ShmClientTransport::Received::kMessage, client->Receive(&got, kSettleMs));
    }
    if (sender.joinable()) sender.join();
    EXPECT_EQ(m, got) << c.kind << " " << c.size;
    EXPECT_EQ(ShmClientTransport::Received::kTimeout, client->Receive(&got, 20));
  }

  // The receiver handing a message on holds the role: a confirm that
  // comes meanwhile is left to it.
  std::vector<uint8_t> event = Pattern(100, shm::SHMMSG_EVENT);
  std::vector<uint8_t> conf = Pattern(100, shm::SHMMSG_CONFIRM);
  std::vector<uint8_t> got;
  std::unique_lock<std::mutex> receiving;
  ASSERT_EQ(1, ShmTrySend(record, event.data(), 100));
  ASSERT_EQ(ShmClientTransport::Received::kMessage, client->Receive(&got, kSettleMs, &receiving));
  EXPECT_TRUE(receiving.owns_lock());
  ASSERT_EQ(1, ShmTrySend(record, conf.data(), 100));
  std::unique_lock<std::mutex> role;
  std::thread([&] { EXPECT_FALSE(client->TryReceiveConfirm(&got, &role)); }).join();
  receiving = {};
  ASSERT_TRUE(client->TryReceiveConfirm(&got, &role));
  EXPECT_EQ(conf, got);
  role = {};

  // The wake-up of a receiver being stopped is not taken for a message.
  client->Stop();
  EXPECT_FALSE(client->TryReceiveConfirm(&got, &role));
  EXPECT_EQ(ShmClientTransport::Received::kStopped, client->Receive(&got, kSettleMs));
}

TEST_F(ShmServerTest, IdentityOfClients) {
  auto client = NewClient(3);
  const uint32_t pid = static_cast<uint32_t>(getpid());
  std::vector<uint8_t> m = Pattern(64);
  uint8_t reply[shm::kShmReplySize];
  EXPECT_EQ(nullptr, ShmClientFind(pid, 3));
  ASSERT_EQ(0u, client->Send(m.data(), 64, reply));
  EXPECT_NE(nullptr, ShmClientFind(pid, 3));
  EXPECT_EQ(1u, MessageCount());

  // A repeated sequence number is answered, not dispatched.
  client->RepeatSequenceForTest();
  ASSERT_EQ(0u, client->Send(m.data(), 64, reply));
  EXPECT_EQ(shm::kStatusRefused, bytes::Get32(reply + shm::kReplyOffValue));
  EXPECT_EQ(1u, MessageCount());

  // A client that claims the pid of another live process is refused: no
  // record, no dispatch.
  ChildProcess other;
  ASSERT_TRUE(other.Start("platform_ipc_helper", {"pause"}));
  ASSERT_EQ("up", other.ReadLine());
  ShmClientTransport liar;
  ASSERT_TRUE(liar.Create(static_cast<uint32_t>(other.pid()), 9));
  liar.SetTimeoutsForTest({kTestChunkMs});
  EXPECT_EQ(shm::kStatusTimedOut, liar.Send(m.data(), 64, reply));
  EXPECT_EQ(nullptr, ShmClientFind(static_cast<uint32_t>(other.pid()), 9));
  EXPECT_EQ(1u, MessageCount());

  // After a restart the old identity is a new client.
  StopServer();
  EXPECT_EQ(nullptr, ShmClientFind(pid, 3));
  StartServer(2);
  ASSERT_EQ(0u, client->Send(m.data(), 64, reply));
  EXPECT_EQ(kDispatchResult, bytes::Get32(reply + shm::kReplyOffValue));
  EXPECT_EQ(2u, bytes::Get32(reply + shm::kReplyOffInstance));
  EXPECT_NE(nullptr, ShmClientFind(pid, 3));
}

// What a sender of this process that holds the clients' send mutex and
// writes `m` into the service area is answered: the reply's value, or
// kNoReply when none comes within `ms` of the listener's wake-up.
constexpr uint32_t kNoReply = 0xFFFFFFFF;
constexpr uint32_t kUnansweredMs = 2 * kTestChunkMs;
uint32_t forgedReply(const std::vector<uint8_t>& m, uint32_t ms) {
  testsupport::ShmServiceObjects svc;
  const bool opened = svc.Open();
  EXPECT_TRUE(opened);
  if (!opened) return kNoReply;
  EXPECT_EQ(platform::kWaitObject0, svc.sendMutex.Wait(kSettleMs));
  uint8_t* r = svc.area.data() + shm::kShmOffReply;
  bytes::Put32(r + shm::kReplyOffValue, kNoReply);
  std::memcpy(svc.area.data(), m.data(), m.size());
  const uint32_t loops = ShmLoopCount();
  (void)svc.hasMsg.Release();
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettleMs);
  while (ShmLoopCount() == loops && std::chrono::steady_clock::now() < until) {
    platform::SleepMs(10);
  }
  until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (bytes::Get32(r + shm::kReplyOffValue) == kNoReply &&
         std::chrono::steady_clock::now() < until) {
    platform::SleepMs(10);
  }
  const uint32_t value = bytes::Get32(r + shm::kReplyOffValue);
  (void)svc.sendMutex.Release();
  return value;
}

// The send mutex's owner word and the header can be written by any member
// of the group: a message is taken in a client's name only when the
// client's own area names its sequence number, and a number that client
// sent already is refused whatever identity the header claims.
TEST_F(ShmServerTest, OnlyAMessageItsClientsAreaNamesIsTaken) {
  const uint32_t pid = static_cast<uint32_t>(getpid());
  auto client = NewClient(12);
  std::vector<uint8_t> m = Pattern(64);
  uint8_t reply[shm::kShmReplySize];
  ASSERT_EQ(0u, client->Send(m.data(), 64, reply));
  ASSERT_EQ(1u, MessageCount());
  platform::NamedMapping own;
  ASSERT_TRUE(platform::NamedMapping::Open(client->name() + shm::kShmSufMapping, shm::kShmAreaSize,
                                           platform::IpcDisposition::kOpenExisting, {}, &own));
  uint8_t* sending = own.data() + shm::kShmOffSending;
  EXPECT_EQ(0u, bytes::Get32(sending)) << "cleared when the send is over";

  constexpr uint32_t kForged = 7;
  bytes::Put32(m.data() + shm::kHdrOffPid, pid);
  bytes::Put32(m.data() + shm::kHdrOffUniquifier, 12);
  bytes::Put32(m.data() + shm::kHdrOffSequence, kForged);
  const uint32_t current[3] = {1, 5, pid};
  for (int i = 0; i < 3; ++i) bytes::Put32(m.data() + shm::kHdrOffInstance + 4 * i, current[i]);
  EXPECT_EQ(kNoReply, forgedReply(m, kUnansweredMs));
  EXPECT_EQ(1u, MessageCount());

  bytes::Put32(sending, kForged);
  EXPECT_EQ(kDispatchResult, forgedReply(m, kSettleMs));
  EXPECT_EQ(2u, MessageCount());
  // The area names it still; another identity does not make it new.
  for (int i = 0; i < 3; ++i) bytes::Put32(m.data() + shm::kHdrOffInstance + 4 * i, 0);
  EXPECT_EQ(shm::kStatusRefused, forgedReply(m, kSettleMs));
  EXPECT_EQ(2u, MessageCount());
  bytes::Put32(sending, 0);

  std::vector<uint8_t> next = Pattern(64);
  ASSERT_EQ(0u, client->Send(next.data(), 64, reply));
  EXPECT_EQ(kDispatchResult, bytes::Get32(reply + shm::kReplyOffValue));
  EXPECT_EQ(3u, MessageCount());
}

TEST_F(ShmServerTest, ClientKilledAfterItsFirstChunkIsRemoved) {
  auto bystander = NewClient(4);
  ChildProcess child;
  ASSERT_TRUE(child.Start("sl_server_client_helper", {"first-chunk", "30000"}));
  std::string line = child.ReadLine();
  ASSERT_EQ(0u, line.rfind("sent ", 0)) << line;
  const std::string name = line.substr(5);
  const std::string marker = "dmi/bin/" + name;
  FILE* f = std::fopen(marker.c_str(), "w");
  ASSERT_NE(nullptr, f);
  std::fclose(f);
  // Kill it while the listener waits for its second chunk.
  child.Kill();
  {
    std::unique_lock<std::mutex> g(gDispatcher.mu);
    ASSERT_TRUE(gDispatcher.cv.wait_for(g, std::chrono::milliseconds(kSettleMs),
                                        [] { return !gDispatcher.dropped.empty(); }));
    EXPECT_EQ(name, gDispatcher.dropped[0]);
    EXPECT_TRUE(gDispatcher.messages.empty());
  }
  EXPECT_EQ(nullptr, ShmClientFindByPid(static_cast<uint32_t>(child.pid())));
  struct stat st;
  EXPECT_NE(0, ::stat(marker.c_str(), &st));
  EXPECT_NE(0, ::stat(platform::IpcObjectPath(name + shm::kShmSufMapping).c_str(), &st));
  // Others are still served.
  std::vector<uint8_t> m = Pattern(64);
  uint8_t reply[shm::kShmReplySize];
  ASSERT_EQ(0u, bystander->Send(m.data(), 64, reply));
  EXPECT_EQ(kDispatchResult, bytes::Get32(reply + shm::kReplyOffValue));
}

// The objects of a client that ended go as it ends, before its parent
// reaps it.
TEST_F(ShmServerTest, AZombieClientsObjectsGoAtItsEnd) {
  ChildProcess child;
  ASSERT_TRUE(child.Start("sl_server_client_helper", {"first-chunk", "30000"}));
  std::string line = child.ReadLine();
  ASSERT_EQ(0u, line.rfind("sent ", 0)) << line;
  const std::string name = line.substr(5);
  child.Signal();  // not reaped: a zombie from here on
  {
    std::unique_lock<std::mutex> g(gDispatcher.mu);
    EXPECT_TRUE(gDispatcher.cv.wait_for(g, std::chrono::milliseconds(kSettleMs),
                                        [] { return !gDispatcher.dropped.empty(); }));
  }
  siginfo_t info{};
  ASSERT_EQ(0, ::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT |
                                                                        WNOHANG));
  EXPECT_EQ(child.pid(), info.si_pid);  // still there, unreaped
  // The service's own object of it goes with the listener's last hold.
  const std::string path = platform::IpcObjectPath(name);
  const std::string dir = path.substr(0, path.rfind('/'));
  const std::string prefix = path.substr(path.rfind('/') + 1);
  std::vector<std::string> left;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettleMs);
  do {
    left.clear();
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string file = e.path().filename().string();
      if (file.rfind(prefix, 0) == 0) left.push_back(file);
    }
  } while (!left.empty() && std::chrono::steady_clock::now() < deadline &&
           (std::this_thread::sleep_for(std::chrono::milliseconds(10)), true));
  EXPECT_TRUE(left.empty()) << left.size() << " objects left, the first " << left.front();
  EXPECT_EQ(-1, child.Wait());
}

// One process, or one account in several processes, holds no more client
// identities than its share: the next are refused, one event each, and a
// good client is served all along.
TEST_F(ShmMemberTest, IdentitiesPastTheBoundsAreRefused) {
  struct Case {
    const char* what;
    uint32_t perProcess, perAccount, processes, each, served;
  } const cases[] = {
      {"one process", 4, 100, 1, 8, 4},
      {"one account in two processes", 100, 6, 2, 4, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShmClientLimits limits;
    limits.clientsPerProcess = c.perProcess;
    limits.clientsPerAccount = c.perAccount;
    ShmSetClientLimitsForTest(limits);
    const size_t eventsBefore = EventsOf(kShmEventClientBound);
    std::vector<std::unique_ptr<ChildProcess>> members;
    uint32_t served = 0, refused = 0;
    for (uint32_t p = 0; p < c.processes; ++p) {
      members.push_back(std::make_unique<ChildProcess>());
      ASSERT_TRUE(StartMember(members.back().get(), {"identities", std::to_string(c.each)}));
      const std::vector<std::string> words = Words(members.back()->ReadLine());
      ASSERT_EQ(c.each + 1, words.size());
      for (size_t i = 1; i < words.size(); ++i) {
        const uint32_t value = static_cast<uint32_t>(std::stoul(words[i]));
        served += value == kDispatchResult;
        refused += value == shm::kStatusRefused;
      }
      EXPECT_TRUE(GoodServed());
    }
    EXPECT_EQ(c.served, served);
    EXPECT_EQ(c.processes * c.each - c.served, refused);
    EXPECT_EQ(refused, EventsOf(kShmEventClientBound) - eventsBefore);
    for (auto& m : members) m->Kill();
    EXPECT_TRUE(GoodServed());
    // Their identities go as they end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettleMs);
    uint32_t ofProcess = 0, ofAccount = 1;
    while (ofAccount != 0 && std::chrono::steady_clock::now() < deadline) {
      ShmClientCounts(0, kMemberUid, &ofProcess, &ofAccount);
      if (ofAccount != 0) platform::SleepMs(10);
    }
    EXPECT_EQ(0u, ofAccount);
  }
}

// A member whose messages declare more chunks than they send is dropped
// after stalling the listener a few times in a row, and its process gets
// no more of the listener's time.
TEST_F(ShmMemberTest, AClientThatStallsTheListenerIsDroppedAndWaitedForNoMore) {
  ShmClientLimits limits;
  limits.stallBudgetMs = 3 * kTestChunkMs;
  limits.stallRefillPerSecondMs = 0;
  limits.stallsToDrop = 3;
  ShmSetClientLimitsForTest(limits);
  ChildProcess member;
  ASSERT_TRUE(StartMember(&member, {"stall", "4"}));
  const std::vector<std::string> words = Words(member.ReadLine());
  ASSERT_EQ(2u, words.size());
  EXPECT_EQ("stalled", words[0]);
  {
    std::lock_guard<std::mutex> g(gDispatcher.mu);
    EXPECT_EQ(1, std::count(gDispatcher.dropped.begin(), gDispatcher.dropped.end(), words[1]));
  }
  EXPECT_EQ(1u, EventsOf(kShmEventClientStalled));
  EXPECT_EQ(0u, ShmStallAllowanceMs(kMemberUid, static_cast<uint32_t>(member.pid()),
                                    kTestChunkMs));
  EXPECT_TRUE(GoodServed());
  // Another account's wait is its own.
  EXPECT_EQ(kTestChunkMs, ShmStallAllowanceMs(kMemberUid + 1, 1, kTestChunkMs));
}

TEST_F(ShmServerTest, TimeoutsLeaveTheNextExchangeItsOwnReply) {
  auto client = NewClient(5);
  std::vector<uint8_t> m = Pattern(64);
  uint8_t reply[shm::kShmReplySize];
  ASSERT_EQ(0u, client->Send(m.data(), 64, reply));
  ShmClientRef record = ShmClientFind(static_cast<uint32_t>(getpid()), 5);
  ASSERT_NE(nullptr, record);

  auto normalExchange = [&](uint32_t value) {
    std::vector<uint8_t> out = Pattern(100, shm::SHMMSG_CI_ACCESS);
    std::vector<uint8_t> got;
    std::jthread receiver([&] {
      EXPECT_EQ(ShmClientTransport::Received::kMessage, client->Receive(&got, kSettleMs));
      client->PutReply(value);
    });
    uint8_t r[shm::kShmReplySize] = {};
    EXPECT_EQ(1, ShmSend(record, out.data(), 100, r, sizeof(r)));
    receiver.join();
    EXPECT_EQ(value, bytes::Get32(r + shm::kReplyOffValue));
  };

  // A chunk never taken: nobody receives.
  std::vector<uint8_t> out = Pattern(100, shm::SHMMSG_CI_ACCESS);
  uint8_t r[shm::kShmReplySize];
  EXPECT_EQ(0, ShmSend(record, out.data(), 100, r, sizeof(r)));
  EXPECT_EQ(shm::SHMMSG_REFUSED, bytes::Get32(r + shm::kReplyOffValue));
  // The message left behind is taken now and never answered; the next
  // exchange must not take its count for its own.
  std::vector<uint8_t> stale;
  ASSERT_EQ(ShmClientTransport::Received::kMessage, client->Receive(&stale, kSettleMs));
  normalExchange(11);

  // A reply never written.
  std::jthread silent([&] {
    std::vector<uint8_t> got;
    EXPECT_EQ(ShmClientTransport::Received::kMessage, client->Receive(&got, kSettleMs));
  });
  EXPECT_EQ(0, ShmSend(record, out.data(), 100, r, sizeof(r)));
  silent.join();
  normalExchange(12);

  // The client's mutex held elsewhere.
  platform::NamedMutex held;
  ASSERT_TRUE(platform::NamedMutex::Open(record->name + shm::kShmSufMutex, false,
                                         platform::IpcDisposition::kOpenExisting, {}, &held));
  std::atomic<bool> release{false};
  std::atomic<bool> holding{false};
  std::jthread holder([&] {
    const bool took = held.Wait(0) == platform::kWaitObject0;
    EXPECT_TRUE(took);
    holding = true;
    while (!release) std::this_thread::yield();
    if (took) {
      EXPECT_TRUE(held.Release());
    }
  });
  while (!holding) std::this_thread::yield();
  EXPECT_EQ(0, ShmSend(record, out.data(), 100, r, sizeof(r)));
  release = true;
  holder.join();
  normalExchange(13);

  // A further chunk never sent to the listener.
  std::vector<uint8_t> big = Pattern(30000);
  client->SetStopAfterChunksForTest(1);
  EXPECT_NE(0u, client->Send(big.data(), 30000, reply));
  client->SetStopAfterChunksForTest(0);
  const size_t before = MessageCount();
  ASSERT_EQ(0u, client->Send(m.data(), 64, reply));
  EXPECT_EQ(kDispatchResult, bytes::Get32(reply + shm::kReplyOffValue));
  EXPECT_EQ(before + 1, MessageCount());
  EXPECT_EQ(m, LastMessage());
}

TEST_F(ShmServerTest, MalformedHeadersAreRefused) {
  auto client = NewClient(6);
  uint8_t reply[shm::kShmReplySize];
  std::vector<uint8_t> m = Pattern(100);
  ASSERT_EQ(0u, client->Send(m.data(), 100, reply));
  const size_t before = MessageCount();

  client->DeclareLengthForTest(20);  // below the minimum
  ASSERT_EQ(0u, client->Send(m.data(), 100, reply));
  EXPECT_EQ(shm::kStatusRefused, bytes::Get32(reply + shm::kReplyOffValue));

  // Far beyond the cap, and its chunks never come: refused once the next
  // chunk is late, not left to the client's own time-out.
  client->DeclareLengthForTest(0xFFFFFFF0);
  ASSERT_EQ(0u, client->Send(m.data(), 100, reply));
  EXPECT_EQ(shm::kStatusRefused, bytes::Get32(reply + shm::kReplyOffValue));

  client->DeclareLengthForTest(0);
  bytes::Put32(m.data() + shm::kHdrOffConfirmLength, 0xFFFFFFFF);  // overflowing confirm
  ASSERT_EQ(0u, client->Send(m.data(), 100, reply));
  EXPECT_EQ(shm::kStatusNoMemory, bytes::Get32(reply + shm::kReplyOffValue));
  EXPECT_EQ(before, MessageCount());

  bytes::Put32(m.data() + shm::kHdrOffConfirmLength, 0);
  ASSERT_EQ(0u, client->Send(m.data(), 100, reply));
  EXPECT_EQ(kDispatchResult, bytes::Get32(reply + shm::kReplyOffValue));
}

// Writes `value` at `offset` of the file of object `name`, as any member
// of the group that may open it can.
void Scribble(const std::string& name, off_t offset, uint32_t value) {
  const int fd = ::open(platform::IpcObjectPath(name).c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_LE(0, fd) << name;
  uint8_t b[4];
  bytes::Put32(b, value);
  EXPECT_EQ(4, ::pwrite(fd, b, 4, offset));
  ::close(fd);
}
constexpr off_t kMagicAt = 0;
constexpr off_t kWordAt = 64;  // a semaphore's count, a mutex's owner
constexpr off_t kReadyAt = platform::kIpcHeaderSize + shm::kShmOffReady;

// Whatever another account left under the service's names before the
// start is replaced; the start and the clients after it do not notice.
TEST_F(ShmServerTest, NamesSquattedBeforeTheStartAreReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of another account";
  constexpr uid_t kSquatter = 54321;
  StopServer();
  ChildProcess live;  // a squatter still running
  ASSERT_TRUE(live.Start("platform_ipc_helper", {"hold-mutex", shm::kShmClientSendMutex}));
  ASSERT_EQ("held", live.ReadLine());
  const std::string mapping = SquatServiceMapping(kSquatter);
  ASSERT_FALSE(mapping.empty());
  // Cut short, as by a member of the group (which kills a running
  // service with SIGBUS): no later start may stumble on it.
  ASSERT_EQ(0, ::truncate(mapping.c_str(), 4096));
  // A file of no layout at all, and a folder.
  const std::string sem = platform::IpcObjectPath(shm::kShmServiceHasMsgSem);
  FILE* f = std::fopen(sem.c_str(), "w");
  ASSERT_NE(nullptr, f);
  std::fputs("squat", f);
  std::fclose(f);
  ASSERT_EQ(0, ::chown(sem.c_str(), kSquatter, static_cast<gid_t>(-1)));
  ASSERT_EQ(0, ::mkdir(platform::IpcObjectPath(shm::kShmClientNameMutex).c_str(), 0700));
  ASSERT_EQ(0, ::chown(platform::IpcObjectPath(shm::kShmClientSendMutex).c_str(), kSquatter,
                       static_cast<gid_t>(-1)));

  StartServer(3);
  for (const char* name : {shm::kShmServiceMapping, shm::kShmServiceHasMsgSem,
                           shm::kShmClientSendMutex, shm::kShmClientNameMutex}) {
    struct stat st;
    ASSERT_EQ(0, ::lstat(platform::IpcObjectPath(name).c_str(), &st)) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(geteuid(), st.st_uid) << name;
  }
  auto client = NewClient(7);
  std::vector<uint8_t> m = Pattern(64);
  uint8_t reply[shm::kShmReplySize];
  ASSERT_EQ(0u, client->Send(m.data(), 64, reply));
  EXPECT_EQ(kDispatchResult, bytes::Get32(reply + shm::kReplyOffValue));
  platform::NamedMutex naming;
  EXPECT_TRUE(ShmOpenNameMutex(&naming));
}

// One client, or four bytes written into a shared word, cannot keep the
// others out for longer than one exchange time-out.
TEST_F(ShmServerTest, WedgesEndWithinOneTimeout) {
  std::vector<uint8_t> m = Pattern(64);
  uint8_t reply[shm::kShmReplySize];
  auto served = [&](ShmClientTransport& c) {
    return c.Send(m.data(), 64, reply) == 0 &&
           bytes::Get32(reply + shm::kReplyOffValue) == kDispatchResult;
  };
  auto good = NewClient(8);
  ASSERT_TRUE(served(*good));

  // The send mutex held by a process that never lets go.
  ChildProcess holder;
  ASSERT_TRUE(holder.Start("platform_ipc_helper", {"hold-mutex", shm::kShmClientSendMutex}));
  ASSERT_EQ("held", holder.ReadLine());
  EXPECT_TRUE(served(*good));
  // The owner word set to a thread that lives for ever (init's).
  Scribble(shm::kShmClientSendMutex, kWordAt, 1);
  EXPECT_TRUE(served(*good));

  // The ready word cleared: put back within one watchdog period.
  Scribble(shm::kShmServiceMapping, kReadyAt, 0);
  platform::SleepMs(kTestChunkMs);
  EXPECT_TRUE(served(*good));

  // Magics overwritten: a client that opens the objects now still finds
  // them.
  Scribble(shm::kShmServiceMapping, kMagicAt, 0);
  Scribble(shm::kShmServiceHasMsgSem, kMagicAt, 0);
  Scribble(shm::kShmClientSendMutex, kMagicAt, 0);
  platform::SleepMs(kTestChunkMs);
  auto fresh = NewClient(9);
  EXPECT_TRUE(served(*fresh));

  // A has-message count far above the maximum wakes the listener at most
  // once, not four billion times.
  const uint32_t loops = ShmLoopCount();
  Scribble(shm::kShmServiceHasMsgSem, kWordAt, 0xFFFFFFFF);
  platform::SleepMs(kTestChunkMs);
  EXPECT_LE(ShmLoopCount(), loops + 1);
  EXPECT_TRUE(served(*good));
}

// A client loaded before any service layer started (no object folder yet)
// makes its objects at its first send and is served.
TEST(ShmClientBeforeServiceTest, AClientMadeBeforeTheFolderIsServedOnceItExists) {
  char cwd[4096];
  ASSERT_NE(nullptr, ::getcwd(cwd, sizeof(cwd)));
  const std::string base = std::string(cwd) + "/ipc-late";
  std::filesystem::remove_all(base);
  ::setenv(platform::kIpcDirectoryVariable, base.c_str(), 1);
  ShmClientTransport client;
  ASSERT_TRUE(client.Create(static_cast<uint32_t>(getpid()), 1));
  client.SetTimeoutsForTest({kTestClientWaitMs});
  std::vector<uint8_t> m = Pattern(64);
  uint8_t reply[shm::kShmReplySize];
  EXPECT_EQ(shm::kStatusServiceGone, client.Send(m.data(), 64, reply));
  {
    TestServer server;
    ShmConfig cfg;
    cfg.instance = {9, 9, static_cast<uint32_t>(getpid())};
    cfg.hooks.pfnDispMessage = testDispMessage;
    ASSERT_TRUE(server.Start(cfg));
    ASSERT_EQ(0u, client.Send(m.data(), 64, reply));
    EXPECT_EQ(kDispatchResult, bytes::Get32(reply + shm::kReplyOffValue));
  }
  ::unsetenv(platform::kIpcDirectoryVariable);
}

void countEvent(uint32_t id, void* context) {
  if (id == shm::kEventSharedMemory) ++*static_cast<int*>(context);
}

TEST_F(ShmServerTest, ObjectsGetTheGroupsOfTheSettings) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other groups";
  StopServer();
  ASSERT_EQ(0u, platform::RegSetString(platform::kRegLocalMachine, kShmSecurityKey,
                                       "DmiUsersGroup", "daemon"));
  auto statOf = [](const char* name, struct stat* st) {
    return ::stat(platform::IpcObjectPath(name).c_str(), st) == 0;
  };
  const struct {
    const char* adminGroup;  // nullptr: not set
    bool restricted;
    uint32_t mappingMode, mappingGid;
    int events;
  } cases[] = {
      {nullptr, false, 0660, 1, 0},          // the users' group
      {"bin", true, 0660, 2, 0},             // restricted: the admin group
      {"no-such-group-here", true, 0600, 0, 1},  // unresolved: fail closed
  };
  for (const auto& c : cases) {
    if (c.adminGroup != nullptr) {
      ASSERT_EQ(0u, platform::RegSetString(platform::kRegLocalMachine, kShmSecurityKey,
                                           "AdminGroupName", c.adminGroup));
    }
    int events = 0;
    ShmConfig cfg;
    ShmAccessFromSettings(c.restricted, &cfg);
    cfg.hooks.pfnReportEvent = countEvent;
    cfg.hooks.context = &events;
    ASSERT_TRUE(ShmInit(cfg)) << c.mappingGid;
    struct stat st;
    ASSERT_TRUE(statOf(shm::kShmServiceMapping, &st));
    EXPECT_EQ(c.mappingMode, st.st_mode & 0777) << c.mappingGid;
    if (c.mappingGid != 0) {
      EXPECT_EQ(c.mappingGid, st.st_gid);
    }
    ASSERT_TRUE(statOf(shm::kShmServiceHasMsgSem, &st));
    EXPECT_EQ(0660u, st.st_mode & 0777);
    EXPECT_EQ(1u, st.st_gid);
    EXPECT_EQ(c.events, events);
    ShmTerm();
  }
  StartServer(4);
}

// A wait on more handles than one wait takes looks at every group even
// when its time is shorter than a group's slice: an end among the last
// handles (the oldest clients) is seen, not starved by the first groups.
TEST(ShmWaitAnyTest, AHandleInTheLastGroupIsSeenWithinAShortWait) {
  constexpr size_t kHandles = 5 * platform::kMaxWaitObjects;
  // The listener's wait between looks after the shared words: two of the
  // six groups' slices.
  constexpr uint32_t kShortMs = 2 * shm::kWaitGroupSliceMs;
  ASSERT_TRUE(platform::IpcCreateObjectDirectory(platform::kIpcNoGroup));
  std::vector<platform::NamedSemaphore> sems(kHandles);
  std::vector<platform::IpcWaitable*> list;
  platform::IpcOpenOptions o;
  o.replaceStale = true;
  for (size_t i = 0; i < kHandles; ++i) {
    ASSERT_TRUE(platform::NamedSemaphore::Open("WaitAnyGroup" + std::to_string(i), 0, 1,
                                               platform::IpcDisposition::kCreateOrOpen, o,
                                               &sems[i]));
    list.push_back(&sems[i]);
  }
  ASSERT_TRUE(sems.back().Release());
  EXPECT_EQ(kHandles - 1, ShmWaitAny(list, kShortMs));
}

}  // namespace
