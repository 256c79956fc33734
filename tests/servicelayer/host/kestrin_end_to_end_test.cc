// Kestrin in process mode on a scratch DMI path, with DMI 1.x programs
// (kestrin_client, each its own process over Brevik) talking to it: one
// installs, lists, reads, sets, walks and changes rows and uninstalls while
// a second listens for the indications and a third is killed mid-command;
// and Kestrin killed at random moments while a client installs and
// uninstalls in a loop, every install the client saw confirmed found again
// after the restart.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "platform/os/thread.h"
#include "platform/service/window.h"
#include "servicelayer/platform/sl_status.h"
#include "tests/platform/ipc/child_process.h"
#include "tests/support/indication_decoder.h"
#include "tests/servicelayer/host/kestrin_scratch.h"

namespace {


// Bound of a client's wait for a just started Kestrin to take clients (a
// client prints its first line within kChildLineTimeoutMs of finding it).
const std::string kUpTimeoutMs = "20000";
// Bound of the wait for a started Kestrin's window, and the pause between
// two looks.
constexpr auto kWindowTimeout = std::chrono::seconds(20);
constexpr uint32_t kWindowPollMs = 5;
constexpr int kCrashRounds = 30;
// The kill comes after up to this many confirmed steps of the churning
// client, then after up to this many milliseconds more.
constexpr int kMaxStepsBeforeKill = 1;
constexpr int kMaxJitterMs = 60;

const std::string kSampleMif =
    std::string(DMI_SOURCE_DIR) + "/tests/servicelayer/host/kestrin_sample.mif";

// A line's words.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

class KestrinEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override { dmi_ = UseScratchDmiPath(); }

  // Starts Kestrin and waits for its window, which it makes once its
  // shared memory is there: a client that looked earlier could find the
  // objects a killed Kestrin left behind.
  static bool StartKestrin(ChildProcess* kestrin) {
    if (!kestrin->Start("Kestrin", {"-c", "-i"})) return false;
    const auto deadline = std::chrono::steady_clock::now() + kWindowTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (platform::FindWindow("Kestrin_CLASS", "KestrinWindow") != 0) return true;
      if (::waitpid(kestrin->pid(), nullptr, WNOHANG) != 0) return false;
      platform::SleepMs(kWindowPollMs);
    }
    return false;
  }

  // Reads the component list a client prints once it found the service
  // layer; false when it printed something else (in *bad).
  static bool ReadListing(ChildProcess* client, std::set<uint32_t>* components,
                          std::string* bad) {
    components->clear();
    for (std::string line = client->ReadLine(); !line.empty(); line = client->ReadLine()) {
      if (line == "end") return true;
      std::vector<std::string> w = Words(line);
      if (w.size() != 2 || w[0] != "component") {
        *bad = line;
        return false;
      }
      components->insert(static_cast<uint32_t>(std::stoul(w[1])));
    }
    *bad = "no listing";
    return false;
  }

  std::string dmi_;
};

TEST_F(KestrinEndToEndTest, TwoClientsInstallUseAndUninstallWhileAThirdDies) {
  ChildProcess kestrin, first;
  ASSERT_TRUE(StartKestrin(&kestrin));
  ASSERT_TRUE(first.Start("kestrin_client", {"list", "wait", kUpTimeoutMs}));
  std::set<uint32_t> before;
  std::string bad;
  ASSERT_TRUE(ReadListing(&first, &before, &bad)) << bad;
  EXPECT_EQ(std::set<uint32_t>{1}, before);
  EXPECT_EQ(0, first.Wait());

  ChildProcess listener, victim, worker;
  ASSERT_TRUE(listener.Start("kestrin_client", {"listen"}));
  ASSERT_EQ("ready", listener.ReadLine());
  ASSERT_TRUE(victim.Start("kestrin_client", {"busy"}));
  ASSERT_EQ("ready", victim.ReadLine());

  ASSERT_TRUE(worker.Start("kestrin_client", {"work", kSampleMif}));
  std::vector<std::string> install = Words(worker.ReadLine());
  ASSERT_EQ(3u, install.size());
  ASSERT_EQ("install", install[1]) << install[0];
  ASSERT_EQ("ok", install[0]);
  const uint32_t c = std::stoul(install[2]);
  EXPECT_EQ(2u, c);
  // The busy client dies with its get in flight; the worker goes on.
  victim.Kill();

  const std::vector<std::string> want = {
      "ok list 1," + std::to_string(c),
      "ok get group 2 attribute 2 = 32",
      "ok first-row",
      "ok next-row",
      "ok rows row 1=1 : 1=1 2=16;row 1=2 : 1=2 2=32;",
      "ok add-row",
      "ok get-added group 2 attribute 2 = 64",
      "ok delete-row",
      "get-deleted " + std::to_string(DBERR_ROW_NOT_FOUND),
      "ok set",
      "ok get-set group 1 attribute 2 = 41",
      "ok uninstall " + std::to_string(c),
  };
  std::vector<std::string> got;
  for (std::string line = worker.ReadLine(); !line.empty(); line = worker.ReadLine())
    got.push_back(line);
  EXPECT_EQ(want, got);
  EXPECT_EQ(0, worker.Wait());

  // The listener saw the component come and go, each block whole.
  std::vector<std::vector<uint8_t>> blocks;
  while (blocks.size() < 2) {
    std::vector<std::string> w = Words(listener.ReadLine());
    ASSERT_EQ(4u, w.size()) << "indication missing";
    ASSERT_EQ("indication", w[0]);
    std::vector<uint8_t> b = FromHex(w[3]);
    ASSERT_EQ(std::stoul(w[2]), b.size());
    if (w[1] == "2" || w[1] == "3") blocks.push_back(b);
  }
  indtest::Header added, deleted;
  ASSERT_TRUE(indtest::Reader(blocks[0].data(), blocks[0].size()).ReadHeader(&added));
  ASSERT_TRUE(indtest::Reader(blocks[1].data(), blocks[1].size()).ReadHeader(&deleted));
  EXPECT_EQ(kIndicationMagic, added.magic);
  EXPECT_EQ(2u, added.type);
  EXPECT_EQ(blocks[0].size(), added.total);
  // The list answer of the added component, then that of the deleted one.
  uint32_t id = 0;
  ASSERT_TRUE(indtest::Reader(blocks[0].data(), blocks[0].size()).U32(added.body, &id));
  EXPECT_EQ(c, id);
  EXPECT_EQ(3u, deleted.type);
  EXPECT_EQ(80u, deleted.body);
  ASSERT_TRUE(indtest::Reader(blocks[1].data(), blocks[1].size()).U32(deleted.body, &id));
  EXPECT_EQ(c, id);

  ChildProcess lister;
  ASSERT_TRUE(lister.Start("kestrin_client", {"list"}));
  EXPECT_EQ("component 1", lister.ReadLine());
  EXPECT_EQ("end", lister.ReadLine());
  EXPECT_EQ(0, lister.Wait());

  ::kill(kestrin.pid(), SIGTERM);
  EXPECT_EQ(0, kestrin.Wait());
}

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

    uncertain = 0;
    auto take = [&](const std::string& line) {
      std::vector<std::string> w = Words(line);
      if (w.size() != 2) return false;
      const uint32_t c = static_cast<uint32_t>(std::stoul(w[1]));
      if (w[0] == "installed") present.insert(c);
      if (w[0] == "uninstalled") present.erase(c);
      uncertain = w[0] == "installed" ? c : 0;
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
