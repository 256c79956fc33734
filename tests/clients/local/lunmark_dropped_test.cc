// Registrations of the local DMI 2.0 library that Kestrin drops while the
// library's process keeps running: Kestrin (started in process mode with
// short transport waits) gives up on a client that does not take a message
// in time and drops its registrations of that kind. A program stopped
// (SIGSTOP) and continued (SIGCONT) is such a client: once it runs again the
// library registers again by itself and the program is served again.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/os/module.h"
#include "clients/local/instrumentation.h"
#include "platform/os/thread.h"
#include "tests/servicelayer/host/kestrin_process.h"
#include "tests/servicelayer/host/kestrin_scratch.h"

namespace {

using kestrin_test::dmi1;
using kestrin_test::dmi2;
using kestrin_test::KestrinProcess;
using kestrin_test::RunResult;
using Clock = std::chrono::steady_clock;

const std::string kFixture = std::string(DMI_SOURCE_DIR) + "/tests/clients/local/lunmark_fixture.mif";
// Kestrin's waits on a client: short, so that a stopped one is given up soon.
constexpr const char kShmWaitMs[] = "300";
// Long enough for Kestrin to give up on a stopped client (several waits),
// and for the library to see it did not run (kLunmarkCiStallMs).
constexpr uint32_t kGiveUpMs = lunmark::kLunmarkCiStallMs + 2000;
constexpr auto kWaitBound = std::chrono::seconds(20);
constexpr int kLineWaitMs = 500;

// A `dmi2` command in a process of its own, its output read line by line.
class ToolProcess {
 public:
  explicit ToolProcess(std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      const std::string tool = platform::ProgramDirectory() + "/dmi2";
      args.insert(args.begin(), tool);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(tool.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~ToolProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  void Signal(int sig) const { ::kill(pid_, sig); }
  // The next line (with its newline), or "" when none came within `ms`.
  std::string Line(int ms) {
    for (;;) {
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string l = buffer_.substr(0, end + 1);
        buffer_.erase(0, end + 1);
        return l;
      }
      pollfd p{fd_, POLLIN, 0};
      if (fd_ < 0 || ::poll(&p, 1, ms) <= 0) return "";
      char chunk[1024];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
};

class LunmarkDroppedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    (void)UseScratchDmiPath();
    setenv("DMI_TEST_SHM_WAIT_MS", kShmWaitMs, 1);
    kestrin_ = new KestrinProcess;
    ASSERT_TRUE(kestrin_->StartAndWait());
    RunResult r = dmi1("install --text " + kFixture);
    ASSERT_EQ(r.exit, 0) << r.out;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "component %u", &component_), 1) << r.out;
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(kestrin_->Stop(), 0);
    delete kestrin_;
    kestrin_ = nullptr;
  }

  // Originates an event of the fixture's component whose first value is `n`.
  static void Originate(int n) {
    const RunResult ev = dmi2("event " + std::to_string(component_) +
                              " 2 --class 'Acme|Event|1' --key 1=integer:3 --value 1=integer:" +
                              std::to_string(n));
    ASSERT_EQ(ev.exit, 0) << ev.out;
  }

  static KestrinProcess* kestrin_;
  static uint32_t component_;
};

KestrinProcess* LunmarkDroppedTest::kestrin_ = nullptr;
uint32_t LunmarkDroppedTest::component_ = 0;

// A listener that did not take an event in time is dropped by Kestrin;
// continued, it listens again and the events that follow reach it.
TEST_F(LunmarkDroppedTest, AListenerDroppedWhileStoppedGetsTheNextEvents) {
  ToolProcess listener({"listen"});
  ASSERT_EQ(listener.Line(static_cast<int>(kWaitBound.count() * 1000)), "listening\n");
  Originate(1);
  std::string first;
  for (std::string l = listener.Line(kLineWaitMs); !l.empty(); l = listener.Line(kLineWaitMs)) {
    first += l;
  }
  ASSERT_NE(first.find(" : 1=1\n"), std::string::npos) << first;

  listener.Signal(SIGSTOP);
  Originate(2);
  platform::SleepMs(kGiveUpMs);
  listener.Signal(SIGCONT);

  // Events until one after the stop arrives (what Kestrin gave up on is lost).
  bool arrived = false;
  std::string seen;
  const auto continued = Clock::now();
  for (int n = 100; !arrived && Clock::now() - continued < kWaitBound; ++n) {
    Originate(n);
    for (std::string l = listener.Line(kLineWaitMs); !l.empty(); l = listener.Line(kLineWaitMs)) {
      seen += l;
      arrived = arrived || l.find(" : 1=" + std::to_string(n) + "\n") != std::string::npos;
    }
  }
  EXPECT_TRUE(arrived) << seen;
}

// An instrumentation that did not take a call in time is dropped by
// Kestrin, which answers from the database meanwhile; continued, it serves
// the attribute again.
TEST_F(LunmarkDroppedTest, AnInstrumentationDroppedWhileStoppedServesAgain) {
  const std::string c = std::to_string(component_);
  ASSERT_EQ(dmi1("set " + c + " 2 4 integer:5").exit, 0);
  ToolProcess ci({"instrument", c, "2", "--value", "4=integer:77"});
  ASSERT_EQ(ci.Line(static_cast<int>(kWaitBound.count() * 1000)), "registered\n");
  RunResult served = dmi1("get " + c + " 2 4");
  ASSERT_NE(served.out.find("77"), std::string::npos) << served.out;

  ci.Signal(SIGSTOP);
  RunResult stopped = dmi1("get " + c + " 2 4");
  EXPECT_EQ(stopped.out.find("77"), std::string::npos) << stopped.out;
  platform::SleepMs(kGiveUpMs);
  ci.Signal(SIGCONT);

  bool again = false;
  std::string seen;
  const auto continued = Clock::now();
  while (!again && Clock::now() - continued < kWaitBound) {
    RunResult get = dmi1("get " + c + " 2 4");
    seen = get.out;
    again = get.out.find("77") != std::string::npos;
    if (!again) platform::SleepMs(kLineWaitMs);
  }
  EXPECT_TRUE(again) << seen;
}

}  // namespace
