// What Kestrin keeps of DMI 2.0 programs that come and go: many short
// sessions of the dmi2 tool one after another give back every thread and
// descriptor Kestrin took for them, and the named objects of clients that
// ended while no Kestrin ran (its own included) are gone once it runs
// again.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "base/bytes.h"
#include "dmi/shm_protocol.h"
#include "platform/ipc/object_directory.h"

#include "tests/servicelayer/host/kestrin_process.h"
#include "tests/servicelayer/host/kestrin_scratch.h"

namespace {

using kestrin_test::dmi2;
using kestrin_test::KestrinProcess;
using kestrin_test::RunResult;

// How long Kestrin is given to notice the end of the last client; far
// above what it takes.
constexpr auto kSettleBound = std::chrono::seconds(20);
constexpr auto kSettlePoll = std::chrono::milliseconds(50);
// What may differ between two looks at an idle Kestrin.
constexpr size_t kIdleSlack = 2;

// The threads and open descriptors of process `pid`.
struct Figures {
  size_t threads = 0, fds = 0;
};
Figures figuresOf(pid_t pid) {
  namespace fs = std::filesystem;
  auto count = [](const std::string& dir) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      ++n;
    }
    return n;
  };
  const std::string proc = "/proc/" + std::to_string(pid);
  return Figures{count(proc + "/task"), count(proc + "/fd")};
}

// Waits until Kestrin's figures are back within the slack of `idle`; the
// last figures seen.
Figures settledNear(pid_t pid, const Figures& idle) {
  const auto deadline = std::chrono::steady_clock::now() + kSettleBound;
  Figures now = figuresOf(pid);
  while ((now.threads > idle.threads + kIdleSlack || now.fds > idle.fds + kIdleSlack) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kSettlePoll);
    now = figuresOf(pid);
  }
  return now;
}

// The creators recorded in the clients' named objects in the object
// folder (the pid at +12 of each object's header).
std::set<uint32_t> clientObjectCreators() {
  namespace fs = std::filesystem;
  constexpr std::streamoff kCreatorAt = 12;
  const char* ns = std::getenv("DMI_IPC_NAMESPACE");
  const std::string prefix = std::string(ns != nullptr ? ns : "") + shm::kShmClientPrefix;
  std::set<uint32_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(platform::IpcObjectDirectory(), ec)) {
    if (e.path().filename().string().rfind(prefix, 0) != 0) continue;
    std::ifstream f(e.path(), std::ios::binary);
    uint8_t pid[4] = {};
    f.seekg(kCreatorAt);
    if (f.read(reinterpret_cast<char*>(pid), sizeof pid)) out.insert(bytes::Get32(pid));
  }
  return out;
}

class LunmarkSessionsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    (void)UseScratchDmiPath();
    kestrin_ = new KestrinProcess;
    ASSERT_TRUE(kestrin_->StartAndWait());
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(kestrin_->Stop(), 0);
    delete kestrin_;
    kestrin_ = nullptr;
  }
  static KestrinProcess* kestrin_;
};
KestrinProcess* LunmarkSessionsTest::kestrin_ = nullptr;

TEST_F(LunmarkSessionsTest, SessionsOneAfterAnotherLeaveKestrinAtItsIdleFigures) {
  constexpr int kSessions = 200;
  // Its own component's first attribute: every session registers, reads
  // and unregisters.
  const std::string get = "get 1 1 1";
  // A first session makes what Kestrin makes once, on first need.
  RunResult first = dmi2(get);
  ASSERT_EQ(first.exit, 0) << first.out;
  const Figures idle = settledNear(kestrin_->pid(), figuresOf(kestrin_->pid()));
  for (int i = 0; i < kSessions; ++i) {
    RunResult r = dmi2(get);
    ASSERT_EQ(r.exit, 0) << "session " << i << ": " << r.out;
  }
  const Figures after = settledNear(kestrin_->pid(), idle);
  EXPECT_LE(after.threads, idle.threads + kIdleSlack) << "idle " << idle.threads;
  EXPECT_LE(after.fds, idle.fds + kIdleSlack) << "idle " << idle.fds;
}

// A client that is killed while no Kestrin runs, and the Kestrin killed
// under it with its own client's objects, leave their names behind;
// Kestrin started again removes them.
TEST_F(LunmarkSessionsTest, ObjectsOfClientsThatEndedUnseenAreGoneAfterARestart) {
  // Objects of clients that ended before (an earlier test's, still being
  // given back) are there already: the listener's are the new ones.
  const std::set<uint32_t> earlier = clientObjectCreators();
  FILE* listen = ::popen((platform::ProgramDirectory() + "/dmi2 listen").c_str(), "r");
  ASSERT_NE(listen, nullptr);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, listen), nullptr);
  ASSERT_EQ(std::string(line), "listening\n");
  const pid_t killed = kestrin_->pid();
  kestrin_->Kill();
  std::set<uint32_t> before = clientObjectCreators();
  // The listener is the only dmi2 of this test's namespace: its objects are
  // the new ones whose creator is neither this test nor a Kestrin.
  uint32_t listener = 0;
  for (uint32_t pid : before) {
    if (earlier.count(pid) == 0 && pid != static_cast<uint32_t>(::getpid()) &&
        pid != static_cast<uint32_t>(killed)) {
      listener = pid;
    }
  }
  ASSERT_NE(listener, 0u) << "the listener made no objects";
  ASSERT_EQ(0, ::kill(static_cast<pid_t>(listener), SIGKILL));
  (void)::pclose(listen);

  ASSERT_TRUE(kestrin_->StartAndWait());
  const std::set<uint32_t> after = clientObjectCreators();
  EXPECT_EQ(after.count(listener), 0u) << "the killed client's objects are left";
  EXPECT_EQ(after.count(static_cast<uint32_t>(killed)), 0u)
      << "the killed Kestrin's own client's objects are left";
}

// A DMI 1.x listener whose service layer is killed is not left silent: it
// ends, saying the service layer went away.
TEST_F(LunmarkSessionsTest, Dmi1ListenEndsWhenItsServiceLayerGoes) {
  constexpr int kLineBoundMs = 20000;
  // Bounded by timeout(1), so a listener that never ends cannot hold the
  // test.
  FILE* listen = ::popen(
      ("timeout 60 " + platform::ProgramDirectory() + "/dmi1 listen 2>&1").c_str(), "r");
  ASSERT_NE(listen, nullptr);
  auto nextLine = [&]() -> std::string {
    pollfd p{::fileno(listen), POLLIN, 0};
    char line[256] = {};
    if (::poll(&p, 1, kLineBoundMs) <= 0 || std::fgets(line, sizeof line, listen) == nullptr) {
      return "";
    }
    return line;
  };
  ASSERT_EQ(nextLine(), "listening\n");
  kestrin_->Kill();
  EXPECT_EQ(nextLine(), "dmi1: the service layer went away\n");
  ASSERT_TRUE(kestrin_->StartAndWait());
  const int status = ::pclose(listen);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
}

}  // namespace
