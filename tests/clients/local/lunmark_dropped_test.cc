// Registrations of the local DMI 2.0 library that Kestrin drops while the
// library's process keeps running: Kestrin (started in process mode with
// short transport waits) gives up on a client that does not take a message
// in time and drops its registrations of that kind. A program stopped
// (SIGSTOP) and continued (SIGCONT) is such a client: once it runs again the
// library registers again by itself and the program is served again, each
// time it is stopped. A registration whose confirm is lost is made again
// within the look's bound.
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

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "clients/local/instrumentation.h"
#include "clients/local/listener.h"
#include "clients/local/session.h"
#include "dmi/dmi_api.h"
#include "platform/os/module.h"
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
// A stop long enough for Kestrin to give up on a stopped client (several
// waits) and for the library to see it did not run (kLunmarkCiStallMs past
// a look): 3 s, the most a user would not call a hang.
constexpr uint32_t kGiveUpMs = 3000;
static_assert(kGiveUpMs >= lunmark::kLunmarkCiStallMs + lunmark::kLunmarkReconnectMs);
constexpr auto kWaitBound = std::chrono::seconds(20);
constexpr int kLineWaitMs = 500;

// A tool's command in a process of its own, its output read line by line.
class ToolProcess {
 public:
  explicit ToolProcess(std::vector<std::string> args, const std::string& name = "dmi2") {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      const std::string tool = platform::ProgramDirectory() + "/" + name;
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
  // True while the process has not ended.
  [[nodiscard]] bool Running() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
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
// continued, it listens again and the events that follow reach it, each
// time it is stopped; `dmi1 listen` registers again and does not end as
// if the service layer had gone.
class LunmarkDroppedListenerTest : public LunmarkDroppedTest,
                                   public ::testing::WithParamInterface<const char*> {};

TEST_P(LunmarkDroppedListenerTest, ADroppedListenerGetsTheNextEventsEachTime) {
  ToolProcess listener({"listen"}, GetParam());
  ASSERT_EQ(listener.Line(static_cast<int>(kWaitBound.count() * 1000)), "listening\n");
  Originate(1);
  std::string first;
  for (std::string l = listener.Line(kLineWaitMs); !l.empty(); l = listener.Line(kLineWaitMs)) {
    first += l;
  }
  ASSERT_NE(first.find("indication"), std::string::npos) << first;

  for (int round = 0; round < 2; ++round) {
    listener.Signal(SIGSTOP);
    Originate(2);
    platform::SleepMs(kGiveUpMs);
    listener.Signal(SIGCONT);
    // What Kestrin gave up on is lost; events until one sent after the
    // continue arrives.
    bool arrived = false;
    std::string seen;
    const auto continued = Clock::now();
    for (int n = 100; !arrived && Clock::now() - continued < kWaitBound; ++n) {
      platform::SleepMs(kLineWaitMs);  // the lines of the stop's events go first
      for (std::string l = listener.Line(kLineWaitMs); !l.empty(); l = listener.Line(kLineWaitMs)) {
        seen += l;
      }
      Originate(n);
      for (std::string l = listener.Line(kLineWaitMs); !l.empty(); l = listener.Line(kLineWaitMs)) {
        seen += l;
        arrived = arrived || l.find("indication") != std::string::npos;
      }
    }
    EXPECT_TRUE(arrived) << "round " << round << ": " << seen;
    EXPECT_TRUE(listener.Running()) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, LunmarkDroppedListenerTest, ::testing::Values("dmi2", "dmi1"));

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

  for (int round = 0; round < 2; ++round) {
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
    EXPECT_TRUE(again) << "round " << round << ": " << seen;
  }
}

// An instrumentation of this process whose get holds until released.
struct HeldGet {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = true;
  int running = 0;
};
HeldGet& held() {
  static HeldGet h;
  return h;
}

uint32_t heldGet(DmiId, DmiId, DmiId attribute, DmiString*, DmiAttributeValues*,
                 DmiAttributeData** data) {
  HeldGet& h = held();
  {
    std::unique_lock<std::mutex> g(h.mu);
    ++h.running;
    h.cv.notify_all();
    h.cv.wait(g, [&] { return !h.hold; });
  }
  *data = DmiNewAttributeData(nullptr, nullptr);
  if (*data == nullptr) return 516;
  (*data)->id = attribute;
  (*data)->data.type = kDmiTypeInteger;
  (*data)->data.value.integer = 88;
  return 0;
}

// The registration made again over one that still stands (as after a
// stall of the program) ends no call: neither the one in flight on the old
// one nor the one Kestrin holds back behind it (one call a component at a
// time) is answered from the database; both get the callback's value.
TEST_F(LunmarkDroppedTest, MadeAgainOverAStandingRegistrationEndsNoCall) {
  // Long enough for the second get to reach Kestrin and wait there.
  constexpr uint32_t kQueuedMs = 1500;
  DmiAccessData item{2, 4};
  DmiAccessDataList access{1, &item};
  DmiRegisterInfo info{};
  info.compId = component_;
  info.getAttribute = &heldGet;
  info.accessData = &access;
  DmiHandle ci = 0;
  DmiString* level = nullptr;
  ASSERT_EQ(lunmark::RegisterCi(&info, &ci, &level), 0u);
  DmiFreeString(level, nullptr);
  const std::string c = std::to_string(component_);
  auto first = std::async(std::launch::async, [&] { return dmi1("get " + c + " 2 4"); });
  {
    std::unique_lock<std::mutex> g(held().mu);
    ASSERT_TRUE(held().cv.wait_for(g, kWaitBound, [] { return held().running == 1; }));
  }
  auto second = std::async(std::launch::async, [&] { return dmi1("get " + c + " 2 4"); });
  platform::SleepMs(kQueuedMs);
  const uint64_t looks = lunmark::CiSupervisorLooksForTest();
  lunmark::RecheckCiRegistrationsForTest();
  const auto asked = Clock::now();
  while (lunmark::CiSupervisorLooksForTest() < looks + 2 && Clock::now() - asked < kWaitBound) {
    platform::SleepMs(kLineWaitMs);
  }
  {
    std::lock_guard<std::mutex> g(held().mu);
    held().hold = false;
    held().cv.notify_all();
  }
  for (auto* call : {&first, &second}) {
    const RunResult answered = call->get();
    EXPECT_EQ(answered.exit, 0) << answered.out;
    EXPECT_NE(answered.out.find("= 88"), std::string::npos) << answered.out;
  }
  const RunResult again = dmi1("get " + c + " 2 4");
  EXPECT_NE(again.out.find("= 88"), std::string::npos) << again.out;
  EXPECT_EQ(lunmark::UnregisterCi(ci), 0u);
}

// Counts the events of the fixture's component by their first value.
struct EventCounts {
  std::atomic<int> byValue[32] = {};
};
EventCounts& counts() {
  static EventCounts c;
  return c;
}

uint32_t countEvent(DmiHandle, DmiNodeAddress*, DmiString*, DmiId, DmiTimestamp*,
                    DmiMultiRowData* rows) {
  if (rows == nullptr || rows->size == 0 || rows->list[0].values == nullptr ||
      rows->list[0].values->size == 0) {
    return 0;
  }
  const DmiAttributeData& v = rows->list[0].values->list[0];
  if (v.data.type == kDmiTypeInteger && v.data.value.integer >= 0 && v.data.value.integer < 32) {
    ++counts().byValue[v.data.value.integer];
  }
  return 0;
}

// Last (it restarts Kestrin): the confirm of the listener's registration
// made again with the new Kestrin comes only after the look gave up on it.
// The listener makes it again at a later look, takes back the one made all
// the same, and each of the next 20 events arrives once.
TEST_F(LunmarkDroppedTest, ZzAListenerWhoseRegistrationConfirmIsLostListensAgain) {
  DmiIndicationCallbacks forwarders{};
  forwarders.deliverEvent = &countEvent;
  char name[] = "lost-confirm";
  DmiString transport{sizeof name, name};
  ASSERT_EQ(lunmark::IndicationListen(&transport, nullptr, &forwarders), 0u);
  lunmark::Session* s = lunmark::Session::Get();
  ASSERT_NE(s, nullptr);
  kestrin_->Kill();
  s->DelayNextConfirmForTest(lunmark::kRegister);
  ASSERT_TRUE(kestrin_->StartAndWait());
  const auto restarted = Clock::now();
  while (!lunmark::ListenerRegisteredForTest() && Clock::now() - restarted < kWaitBound) {
    platform::SleepMs(kLineWaitMs);
  }
  ASSERT_TRUE(lunmark::ListenerRegisteredForTest());
  // The registration made all the same is taken back at a look.
  platform::SleepMs(2 * lunmark::kLunmarkReconnectMs);
  for (int n = 0; n < 20; ++n) Originate(n);
  const auto sent = Clock::now();
  auto all = [] {
    for (int n = 0; n < 20; ++n) {
      if (counts().byValue[n] == 0) return false;
    }
    return true;
  };
  while (!all() && Clock::now() - sent < kWaitBound) platform::SleepMs(kLineWaitMs);
  platform::SleepMs(kLineWaitMs);  // a second copy would come meanwhile
  for (int n = 0; n < 20; ++n) EXPECT_EQ(counts().byValue[n].load(), 1) << n;
  EXPECT_EQ(lunmark::StopIndicationListening(&transport), 0u);
}

}  // namespace
