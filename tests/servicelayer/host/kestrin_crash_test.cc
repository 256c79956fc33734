// Kestrin killed at random moments while a client installs and
// uninstalls in a loop: every install the client saw confirmed is found
// again after the restart, and no scratch file of a killed install is left
// once the next start is up.
#include "tests/servicelayer/host/kestrin_clients.h"

namespace {

using namespace kestrin_test;

// The install scratch files in "mifdb".
std::vector<std::string> ScratchFiles(const std::string& mifdb) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(mifdb)) {
    const std::string name = e.path().filename().string();
    for (const char* prefix : {"mifcopy-", "miftext-", "install-tok-", "install-bif-"})
      if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

constexpr int kCrashRounds = 30;
// The kill comes after up to this many confirmed steps of the churning
// client, then after up to this many milliseconds more.
constexpr int kMaxStepsBeforeKill = 3;
constexpr int kMaxJitterMs = 40;

TEST_F(KestrinEndToEndTest, KilledAtRandomMomentsKeepsEveryConfirmedInstall) {
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  // What the churning client saw confirmed and not undone since.
  std::set<uint32_t> present{1};
  // The component whose uninstall was in flight at the last kill: it may
  // or may not be there.
  uint32_t uncertain = 0;
  for (int round = 0; round <= kCrashRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ChildProcess kestrin, churn;
    ASSERT_TRUE(StartKestrin(&kestrin));
    EXPECT_EQ(std::vector<std::string>{}, ScratchFiles(dmi_ + "/mifdb"));
    ASSERT_TRUE(churn.Start("kestrin_client", {"churn", kSampleMif, "wait", kUpTimeoutMs}));
    std::set<uint32_t> listed;
    std::string bad;
    ASSERT_TRUE(ReadListing(&churn, &listed, &bad))
        << bad << (::waitpid(kestrin.pid(), nullptr, WNOHANG) != 0 ? ", Kestrin ended" : "");
    if (uncertain != 0 && listed.count(uncertain) == 0) present.erase(uncertain);
    std::vector<uint32_t> lost;
    for (uint32_t c : present)
      if (listed.count(c) == 0) lost.push_back(c);
    ASSERT_TRUE(lost.empty()) << lost.size() << " confirmed components lost, the first "
                              << lost.front();
    // At most the one install in flight at the kill is there unseen; it
    // is committed now, so it counts from here on.
    std::vector<uint32_t> unseen;
    for (uint32_t c : listed)
      if (present.count(c) == 0) unseen.push_back(c);
    EXPECT_LE(unseen.size(), 1u);
    present.insert(unseen.begin(), unseen.end());
    if (round == kCrashRounds) {
      ::kill(kestrin.pid(), SIGTERM);
      EXPECT_EQ(0, kestrin.Wait());
      break;
    }

    // The client's steps go install a, install b, uninstall a, uninstall
    // b; the change in flight after "installed b" is the uninstall of a,
    // after "uninstalled a" that of b.
    uncertain = 0;
    std::vector<uint32_t> pair;
    int step = 0;
    auto take = [&](const std::string& line) {
      std::vector<std::string> w = Words(line);
      if (w.size() != 2) return false;
      const uint32_t c = static_cast<uint32_t>(std::stoul(w[1]));
      if (w[0] != (step % 4 < 2 ? "installed" : "uninstalled")) return false;
      if (step % 4 == 0) pair.clear();
      if (step % 4 < 2) {
        present.insert(c);
        pair.push_back(c);
      } else {
        present.erase(c);
      }
      uncertain = step % 4 == 1 ? pair[0] : step % 4 == 2 ? pair[1] : 0;
      ++step;
      return true;
    };
    const int steps = std::uniform_int_distribution<int>(0, kMaxStepsBeforeKill)(random);
    for (int i = 0; i < steps; ++i) ASSERT_TRUE(take(churn.ReadLine()));
    platform::SleepMs(std::uniform_int_distribution<uint32_t>(0, kMaxJitterMs)(random));
    kestrin.Kill();
    // The client ends on its failed step; what it saw before counts.
    for (std::string line = churn.ReadLine(); !line.empty(); line = churn.ReadLine())
      ASSERT_TRUE(take(line)) << line;
    EXPECT_NE(0, churn.Wait());
  }
}

}  // namespace
