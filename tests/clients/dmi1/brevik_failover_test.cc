// Brevik when the service layer's process ends with calls pending: a
// waiting DmiInvoke returns 529 and a pending call's response function
// sees 529 in its block. The transport under it when the service layer
// died and started again: the dead one's mapping is never used.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "clients/dmi1/shm_transport.h"
#include "platform/ipc/object_directory.h"
#include "tests/clients/dmi1/brevik_client.h"
#include "tests/platform/ipc/child_process.h"

namespace {

constexpr auto kSettle = std::chrono::seconds(10);
// The transport's waits in the restart case: far longer than the answers
// it must give at once.
constexpr uint32_t kLongClientWaitMs = 10000;
constexpr uint32_t kNoticeEndMs = 5000;
// A process of another uid, and how long a send may wait on it.
constexpr uid_t kStrangerUid = 65534;
constexpr uint32_t kStrangerWaitMs = 1000;
// Where a named object's file records its creator's pid.
constexpr off_t kCreatorAt = 12;

std::mutex g_mu;
std::condition_variable g_cv;
uint32_t g_responseStatus = 0;
bool g_responded = false;

uint32_t onResponse(void* block) {
  std::lock_guard<std::mutex> l(g_mu);
  g_responseStatus = bytes::Get32(static_cast<uint8_t*>(block) + shm::kBlkOffStatus);
  g_responded = true;
  g_cv.notify_all();
  return 0;
}

// The DMI folder in the scratch folder, named to the library.
std::string scratchDmi() {
  char cwd[4096];
  if (::getcwd(cwd, sizeof(cwd)) == nullptr) return {};
  const std::string dmi = std::string(cwd) + "/dmi";
  ::mkdir(dmi.c_str(), 0755);
  ::setenv("WIN32DMIPATH", dmi.c_str(), 1);
  return dmi;
}

// Starts a server helper and waits for it to accept messages.
void startServer(ChildProcess& server) {
  const std::string dmi = scratchDmi();
  ASSERT_FALSE(dmi.empty());
  ASSERT_TRUE(server.Start("dmi1_server_helper", {dmi}));
  ASSERT_EQ("ready", server.ReadLine());
}

TEST(BrevikFailoverTest, PendingCallsEndWith529WhenTheServiceLayerDies) {
  ChildProcess server;
  ASSERT_NO_FATAL_FAILURE(startServer(server));

  BrevikApi api;
  ASSERT_TRUE(api.Load());
  std::vector<uint8_t> pending = CommandBlock(0x300);
  bytes::Put32(pending.data() + shm::kBlkOffMgmtHandle, 0);
  // The response function of a call without a registered handle is the
  // one its own block names only for a registration; register one.
  std::vector<uint8_t> reg = CommandBlock(shm::kCodeRegisterMgmt);
  bytes::Put32(reg.data() + shm::kBlkOffRequests,
               api.tokenCreate(kDmiTokenFunction, reinterpret_cast<void*>(&onResponse), 0));
  ASSERT_EQ(0u, api.invoke(reg.data()));  // confirmed never: it stays pending

  uint32_t waitingStatus = 0;
  std::thread waiter([&] {
    std::vector<uint8_t> b = CommandBlock(0x400);
    waitingStatus = api.invoke(b.data());
  });
  // The waiting call is sent (or refused) by the time the server is gone;
  // either way it must end.
  server.Kill();
  waiter.join();
  EXPECT_EQ(shm::kStatusServiceGone, waitingStatus);
  std::unique_lock<std::mutex> l(g_mu);
  ASSERT_TRUE(g_cv.wait_for(l, kSettle, [] { return g_responded; }));
  EXPECT_EQ(shm::kStatusServiceGone, g_responseStatus);
  EXPECT_EQ(shm::kStatusServiceGone, bytes::Get32(reg.data() + shm::kBlkOffStatus));
  l.unlock();
  std::vector<uint8_t> later = CommandBlock(0x300);
  EXPECT_EQ(shm::kStatusServiceGone, api.invoke(later.data()));
}

// A command message of the transport: the header and a small block.
std::vector<uint8_t> transportCommand() {
  std::vector<uint8_t> m(shm::kShmHeaderSize + 64, 0);
  bytes::Put32(m.data() + shm::kHdrOffKind, shm::SHMMSG_COMMAND);
  return m;
}

// The dead service layer's mapping stays behind, still saying "ready": a
// send after the receiver saw the end answers 529 at once (it does not wait
// for an answer nobody gives), as it does while a new start has made its
// mapping but not yet its semaphore; once the new service layer is up the
// next send reaches it.
// A send under way when the receiver, having seen the end of the service
// layer, forgets its processes still watches the service layer it started
// with: killed during the send, that one ends the send with 529, not with
// the transport's time-out.
TEST(ShmTransportRestartTest, ASendForgottenByTheReceiverStillSeesItsServiceLayerEnd) {
  const std::string dmi = scratchDmi();
  ASSERT_FALSE(dmi.empty());
  ChildProcess server;
  ASSERT_TRUE(server.Start("dmi1_server_helper", {dmi, "stall"}));
  ASSERT_EQ("ready", server.ReadLine());

  ShmClientTransport t;
  ASSERT_TRUE(t.Create(static_cast<uint32_t>(::getpid()), 9));
  t.SetTimeoutsForTest({kLongClientWaitMs});
  const uint64_t generation = t.LiveGeneration();
  ASSERT_NE(0u, generation);
  // Another client's send holds the clients' send mutex, so ours waits
  // for it after it found the service layer.
  platform::IpcOpenOptions svc;
  svc.folderOwner = true;
  platform::NamedMutex sendMutex;
  ASSERT_TRUE(platform::NamedMutex::Open(shm::kShmClientSendMutex, false,
                                         platform::IpcDisposition::kOpenExisting, svc,
                                         &sendMutex));
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  std::thread other([&] {
    ASSERT_EQ(platform::kWaitObject0, sendMutex.Wait(platform::kInfinite));
    std::unique_lock<std::mutex> l(mu);
    held = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    (void)sendMutex.Release();
  });
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, kSettle, [&] { return held; }));
  }
  std::vector<uint8_t> m = transportCommand();
  uint8_t reply[shm::kShmReplySize] = {};
  uint32_t rc = 0;
  std::thread sender([&] { rc = t.Send(m.data(), static_cast<uint32_t>(m.size()), reply); });
  // The send is in its wait for the mutex once the mutex counts a waiter;
  // there is no such count to look at, so the receiver's forgetting and
  // the release simply follow the start of the send.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  t.ForgetService(generation);
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  other.join();
  // The stalled server took the message and never answers; its end must.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  server.Kill();
  sender.join();
  EXPECT_EQ(shm::kStatusServiceGone, rc);
}

TEST(ShmTransportRestartTest, TheMappingOfADeadServiceLayerIsNotUsed) {
  ChildProcess first;
  ASSERT_NO_FATAL_FAILURE(startServer(first));

  ShmClientTransport t;
  ASSERT_TRUE(t.Create(static_cast<uint32_t>(::getpid()), 7));
  t.SetTimeoutsForTest({kLongClientWaitMs});
  std::vector<uint8_t> m = transportCommand();
  uint8_t reply[shm::kShmReplySize] = {};
  ASSERT_EQ(0u, t.Send(m.data(), static_cast<uint32_t>(m.size()), reply));

  first.Kill();
  std::vector<uint8_t> in;
  ASSERT_EQ(ShmClientTransport::Received::kServiceEnded, t.Receive(&in, kNoticeEndMs));
  // The next receive still watches the ended process, not its own
  // semaphore alone.
  EXPECT_EQ(ShmClientTransport::Received::kServiceEnded, t.Receive(&in, kNoticeEndMs));
  EXPECT_EQ(shm::kStatusServiceGone, t.Send(m.data(), static_cast<uint32_t>(m.size()), reply));

  {
    // A start under way: its mapping made and ready, the semaphore beside
    // it still the dead one's.
    platform::IpcOpenOptions o;
    o.replaceStale = true;
    platform::NamedMapping starting;
    ASSERT_TRUE(platform::NamedMapping::Open(shm::kShmServiceMapping, shm::kShmAreaSize,
                                             platform::IpcDisposition::kCreateOrOpen, o,
                                             &starting));
    ASSERT_TRUE(starting.created());
    bytes::Put32(starting.data() + shm::kShmOffReady, 1);
    EXPECT_EQ(shm::kStatusServiceGone,
              t.Send(m.data(), static_cast<uint32_t>(m.size()), reply));
  }

  ChildProcess second;
  ASSERT_NO_FATAL_FAILURE(startServer(second));
  EXPECT_EQ(0u, t.Send(m.data(), static_cast<uint32_t>(m.size()), reply));
  uint32_t id[3];
  t.instance(id);
  EXPECT_EQ(static_cast<uint32_t>(second.pid()), id[2]);
  second.Kill();
}

// The pid a mapping's creator had, taken again by a process of another
// uid, is not the creator: the mapping is stale and a send answers 529 at
// once instead of waiting on a stranger.
TEST(ShmTransportRestartTest, ACreatorPidNowOfAnotherUidIsNotTheServiceLayer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to start a process of another uid";
  // The stranger says when it has taken the other uid, so that the check
  // below never sees it while it is still ours.
  int ready[2];
  ASSERT_EQ(0, ::pipe(ready));
  const pid_t stranger = ::fork();
  ASSERT_LE(0, stranger);
  if (stranger == 0) {
    ::close(ready[0]);
    if (::setuid(kStrangerUid) == 0) {
      const char one = '1';
      if (::write(ready[1], &one, 1) == 1) ::pause();
    }
    ::_exit(1);
  }
  ::close(ready[1]);
  char took = 0;
  const bool tookUid = ::read(ready[0], &took, 1) == 1;
  ::close(ready[0]);
  if (!tookUid) {
    ::waitpid(stranger, nullptr, 0);
    FAIL() << "the stranger could not take uid " << kStrangerUid;
  }
  platform::IpcOpenOptions o;
  o.replaceStale = true;
  platform::NamedMapping mapping;
  ASSERT_TRUE(platform::NamedMapping::Open(shm::kShmServiceMapping, shm::kShmAreaSize,
                                           platform::IpcDisposition::kCreateOrOpen, o, &mapping));
  bytes::Put32(mapping.data() + shm::kShmOffReady, 1);
  platform::NamedSemaphore hasMsg;
  ASSERT_TRUE(platform::NamedSemaphore::Open(shm::kShmServiceHasMsgSem, 0, 1,
                                             platform::IpcDisposition::kCreateOrOpen, o, &hasMsg));
  // Both name the stranger as their creator.
  for (const std::string& name : {mapping.name(), hasMsg.name()}) {
    const int fd = ::open((platform::IpcObjectDirectory() + "/" + name).c_str(), O_WRONLY);
    ASSERT_LE(0, fd) << name;
    uint8_t pid[4];
    bytes::Put32(pid, static_cast<uint32_t>(stranger));
    EXPECT_EQ(4, ::pwrite(fd, pid, 4, kCreatorAt));
    ::close(fd);
  }
  {
    ShmClientTransport t;
    ASSERT_TRUE(t.Create(static_cast<uint32_t>(::getpid()), 8));
    t.SetTimeoutsForTest({kStrangerWaitMs});
    std::vector<uint8_t> m = transportCommand();
    uint8_t reply[shm::kShmReplySize] = {};
    EXPECT_EQ(shm::kStatusServiceGone, t.Send(m.data(), static_cast<uint32_t>(m.size()), reply));
  }
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

}  // namespace
