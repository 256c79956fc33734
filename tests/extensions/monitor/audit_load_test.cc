// The audit trail under load and kills: 32 clients set attributes of a
// component of their own (client i sets attribute i) while Kestrin is
// killed and started again 10 times, the clients going on through every
// restart. A logging row logs every successful set. Each client's
// confirmed sets are each in the trail once: no fewer entries (a set
// answered before the monitor was up, or whose entry was lost), and at
// most one more a kill (an entry written for a confirm the kill lost).
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/eventlog.h"
#include "platform/os/registry.h"
#include "platform/os/thread.h"
#include "tests/extensions/monitor/audit_kestrin_util.h"
#include "tests/platform/ipc/child_process.h"
#include "tests/servicelayer/host/kestrin_clients.h"

namespace {

using audittest::auditEntries;
using audittest::dmi1As;
using audittest::RunResult;

constexpr uint32_t kClients = 32;
constexpr int kKills = 10;
constexpr uint32_t kLoadGroup = 2;

// A component whose group 2 has one settable attribute per client.
std::string loadMif() {
  std::ostringstream m;
  m << "Start Component\n  Name = \"Audit load\"\n"
       "  Start Group\n    Name = \"ComponentID\"\n    Class = \"DMTF|ComponentID|1.0\"\n"
       "    Id = 1\n    Start Attribute\n      Name = \"Manufacturer\"\n      Id = 1\n"
       "      Type = String(16)\n      Value = \"Load maker\"\n    End Attribute\n  End Group\n"
       "  Start Group\n    Name = \"Load\"\n    Class = \"Sample|Load|1\"\n    Id = 2\n";
  for (uint32_t a = 1; a <= kClients; ++a) {
    m << "    Start Attribute\n      Name = \"Client " << a << "\"\n      Id = " << a
      << "\n      Access = Read-Write\n      Type = Int\n      Value = 0\n    End Attribute\n";
  }
  m << "  End Group\nEnd Component\n";
  return m.str();
}

// Under this load a start takes far longer than a quiet one: Kestrin's
// window, made once the monitor is up, is waited for this long.
constexpr auto kLoadedStartTimeout = std::chrono::seconds(240);

class AuditLoadTest : public kestrin_test::KestrinEndToEndTest {};

TEST_F(AuditLoadTest, EveryConfirmedSetIsAuditedOnceThroughKills) {
  ChildProcess kestrin;
  ASSERT_TRUE(StartKestrin(&kestrin));
  const std::string mif = dmi_ + "/audit_load.mif";
  std::ofstream(mif) << loadMif();
  RunResult r = dmi1As(0, {"install", mif});
  ASSERT_EQ(0, r.exit) << r.out;
  const std::string component = "2";  // the first component installed
  r = dmi1As(0, {"get", component, std::to_string(kLoadGroup), "1"});
  ASSERT_EQ(0, r.exit) << r.out;
  // Successful sets (command kind 4, status mask 1) are logged (action 1).
  r = dmi1As(0, {"add-row", "1", "6", "--key", "1=integer:4", "--key", "2=integer:1", "--key",
                 "3=integer:1", "--key", "4=string:||"});
  ASSERT_EQ(0, r.exit) << r.out;

  std::atomic<bool> stop{false};
  std::vector<uint64_t> confirmed(kClients + 1, 0);
  std::vector<std::thread> clients;
  // Every path out of the test, a failed restart's too, ends the clients.
  struct Joiner {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Joiner() {
      stop = true;
      for (std::thread& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } joiner{stop, clients};
  for (uint32_t a = 1; a <= kClients; ++a) {
    clients.emplace_back([&, a] {
      for (uint32_t n = 1; !stop; ++n) {
        const RunResult set = dmi1As(0, {"set", component, std::to_string(kLoadGroup),
                                         std::to_string(a), "integer:" + std::to_string(n)});
        if (set.exit == 0) ++confirmed[a];
      }
    });
  }
  std::mt19937 random(57);  // fixed: a failure can be run again
  std::uniform_int_distribution<uint32_t> runMs(300, 1500);
  for (int kill = 0; kill < kKills; ++kill) {
    platform::SleepMs(runMs(random));
    ::kill(kestrin.pid(), SIGKILL);
    ::waitpid(kestrin.pid(), nullptr, 0);
    ASSERT_TRUE(StartKestrin(&kestrin, kLoadedStartTimeout)) << "restart " << kill;
  }
  platform::SleepMs(runMs(random));
  stop = true;
  for (std::thread& t : clients) t.join();

  std::map<uint32_t, uint64_t> entries;
  for (const platform::EventRecord& e : auditEntries()) {
    if (e.strings.size() < 13 || e.strings[0] != "DmiSetAttribute" ||
        e.strings[1] != "DMIERR_NO_ERROR" || e.strings[7] != component ||
        e.strings[9] != std::to_string(kLoadGroup)) {
      continue;
    }
    ++entries[static_cast<uint32_t>(std::stoul(e.strings[11]))];
  }
  uint64_t total = 0;
  for (uint32_t a = 1; a <= kClients; ++a) {
    SCOPED_TRACE("client " + std::to_string(a));
    total += confirmed[a];
    EXPECT_GE(entries[a], confirmed[a]) << "confirmed sets without their entry";
    EXPECT_LE(entries[a], confirmed[a] + kKills) << "sets audited twice";
  }
  EXPECT_GT(total, uint64_t{kClients});
}

}  // namespace
