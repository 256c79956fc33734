// Kestrin and its DMI 1.x clients (kestrin_client over Brevik, each its
// own process) against other local accounts: a member of the DMI users'
// group served beside root in either order, names taken by others before
// the start, a mapping cut short, and a client that keeps the send mutex.
// The tests run as root; the other accounts are uids switched to by
// as_account.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ipc/object_directory.h"
#include "platform/os/registry.h"
#include "servicelayer/runtime/server/client_limits.h"
#include "servicelayer/runtime/server/shm_server.h"
#include "tests/servicelayer/host/kestrin_clients.h"

namespace {

using namespace kestrin_test;

// A member of the users' group, and an account outside it.
constexpr uid_t kMemberUid = 54321;
constexpr uid_t kStrangerUid = 65534;
constexpr const char kUsersGroup[] = "daemon";
// The shortened exchange time-out of the wedge case (a client's own wait
// stays 120 s, so being served at all shows the wedge ended).
constexpr const char kShortExchangeMs[] = "1000";

class KestrinIpcTest : public KestrinEndToEndTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to other accounts";
    KestrinEndToEndTest::SetUp();
    const struct group* g = ::getgrnam(kUsersGroup);
    ASSERT_NE(nullptr, g);
    gid_ = g->gr_gid;
    ASSERT_EQ(0u, platform::RegSetString(platform::kRegLocalMachine, kShmSecurityKey,
                                         "DmiUsersGroup", kUsersGroup));
    // Kestrin makes "bin", where clients of any account put their marker
    // files, with the users' group named above.
  }
  void TearDown() override { ::unsetenv(kShmTestWaitVariable); }

  // Runs `kestrin_client list` as root (uid 0) or as another account and
  // tells whether it got the component list.
  bool Lists(uid_t uid, std::string* why) {
    ChildProcess client;
    const bool started =
        uid == 0 ? client.Start("kestrin_client", {"list", "wait", kUpTimeoutMs})
                 : client.Start("as_account", {std::to_string(uid), std::to_string(gid_),
                                               "kestrin_client", "list", "wait", kUpTimeoutMs});
    if (!started) {
      *why = "not started";
      return false;
    }
    std::set<uint32_t> components;
    if (!ReadListing(&client, &components, why)) return false;
    if (client.Wait() != 0) {
      *why = "exit status";
      return false;
    }
    return components.count(1) == 1;
  }

  // Runs a shell command as another account; true when it exits 0.
  bool Shell(uid_t uid, gid_t gid, const std::string& command) {
    ChildProcess sh;
    if (!sh.Start("as_account", {std::to_string(uid), std::to_string(gid), "/bin/sh", "-c",
                                 command})) {
      return false;
    }
    return sh.Wait() == 0;
  }

  static std::string Stop(ChildProcess* kestrin) {
    ::kill(kestrin->pid(), SIGTERM);
    return kestrin->Wait() == 0 ? "" : "Kestrin's exit status";
  }

  gid_t gid_ = 0;
};

TEST_F(KestrinIpcTest, AMemberOfTheUsersGroupIsServedBesideRootInEitherOrder) {
  for (bool rootFirst : {true, false}) {
    SCOPED_TRACE(rootFirst ? "root first" : "member first");
    ChildProcess kestrin;
    ASSERT_TRUE(StartKestrin(&kestrin));
    std::string why;
    for (uid_t uid : rootFirst ? std::vector<uid_t>{0, kMemberUid}
                               : std::vector<uid_t>{kMemberUid, 0}) {
      EXPECT_TRUE(Lists(uid, &why)) << "uid " << uid << ": " << why;
    }
    // Both again: the first one's names stand in no one's way.
    EXPECT_TRUE(Lists(kMemberUid, &why)) << why;
    EXPECT_TRUE(Lists(0, &why)) << why;
    EXPECT_EQ("", Stop(&kestrin));
  }
}

TEST_F(KestrinIpcTest, NamesTakenBeforeTheStartAndBeforeTheFirstClientChangeNothing) {
  // A first run makes the folder; it is what a member finds afterwards.
  {
    ChildProcess kestrin;
    ASSERT_TRUE(StartKestrin(&kestrin));
    EXPECT_EQ("", Stop(&kestrin));
  }
  const std::string dir = platform::IpcObjectDirectory();
  std::string names;
  for (const char* n : {shm::kShmServiceMapping, shm::kShmServiceHasMsgSem,
                        shm::kShmClientSendMutex, shm::kShmClientNameMutex, "VexaGuiSharedMem",
                        "VexaGuiSharedSem"}) {
    names += " '" + platform::IpcObjectPath(n) + "'";
  }
  // An account outside the group cannot even enter; a member plants files
  // and links open to all under every name.
  EXPECT_FALSE(Shell(kStrangerUid, kStrangerUid, "echo x > '" + dir + "/probe'"));
  ASSERT_TRUE(Shell(kMemberUid, gid_, "umask 0; for n in" + names +
                                          "; do echo squat > \"$n\" || exit 1; done; "
                                          "ln -s /etc/passwd '" +
                                          platform::IpcObjectPath("VexaClientSquat") + "'"));

  ChildProcess kestrin;
  ASSERT_TRUE(StartKestrin(&kestrin));
  // Before the first client: the service's names can be neither removed
  // nor replaced by a member.
  EXPECT_TRUE(Shell(kMemberUid, gid_, "rm -f" + names + " 2>/dev/null; ls" + names + " >/dev/null"));
  std::string why;
  EXPECT_TRUE(Lists(0, &why)) << why;
  EXPECT_TRUE(Lists(kMemberUid, &why)) << why;
  EXPECT_EQ("", Stop(&kestrin));
  ::unlink(platform::IpcObjectPath("VexaClientSquat").c_str());
}

TEST_F(KestrinIpcTest, AMappingCutShortDoesNotBlockTheNextStart) {
  ChildProcess kestrin;
  ASSERT_TRUE(StartKestrin(&kestrin));
  std::string why;
  ASSERT_TRUE(Lists(0, &why)) << why;
  ASSERT_EQ(0, ::truncate(platform::IpcObjectPath(shm::kShmServiceMapping).c_str(), 4096));
  // It dies of it at its next look at the area (SIGBUS), or is killed.
  kestrin.Kill();
  ChildProcess again;
  ASSERT_TRUE(StartKestrin(&again));
  EXPECT_TRUE(Lists(0, &why)) << why;
  EXPECT_TRUE(Lists(kMemberUid, &why)) << why;
  EXPECT_EQ("", Stop(&again));
}

TEST_F(KestrinIpcTest, AClientKeepingTheSendMutexCostsOthersOneTimeout) {
  ::setenv(kShmTestWaitVariable, kShortExchangeMs, 1);
  ChildProcess kestrin;
  ASSERT_TRUE(StartKestrin(&kestrin));
  std::string why;
  ASSERT_TRUE(Lists(0, &why)) << why;
  ChildProcess wedge;
  ASSERT_TRUE(wedge.Start("platform_ipc_helper", {"hold-mutex", shm::kShmClientSendMutex}));
  ASSERT_EQ("held", wedge.ReadLine());
  EXPECT_TRUE(Lists(0, &why)) << why;
  EXPECT_TRUE(Lists(kMemberUid, &why)) << why;

  // The wedge still holds the old mutex across a restart: the new run
  // made its own, so the first client is served at once.
  EXPECT_EQ("", Stop(&kestrin));
  ::unsetenv(kShmTestWaitVariable);
  ChildProcess again;
  ASSERT_TRUE(StartKestrin(&again));
  EXPECT_TRUE(Lists(0, &why)) << why;
  EXPECT_EQ("", Stop(&again));
}

// A member who opens more client identities in one process than its share
// gets the rest refused (515), and root and other members are served
// meanwhile and after.
TEST_F(KestrinIpcTest, AMemberHoldsNoMoreIdentitiesThanItsShare) {
  ChildProcess kestrin;
  ASSERT_TRUE(StartKestrin(&kestrin));
  std::string why;
  ASSERT_TRUE(Lists(0, &why)) << why;
  constexpr uint32_t kMore = 8;
  ChildProcess member;
  ASSERT_TRUE(member.Start("as_account",
                           {std::to_string(kMemberUid), std::to_string(gid_),
                            "sl_server_client_helper", "identities",
                            std::to_string(kShmMaxClientsPerProcess + kMore)}));
  const std::vector<std::string> words = Words(member.ReadLine());
  ASSERT_EQ(kShmMaxClientsPerProcess + kMore + 1, words.size());
  uint32_t refused = 0;
  for (size_t i = 1; i < words.size(); ++i) refused += words[i] == "515";
  EXPECT_EQ(kMore, refused);
  EXPECT_TRUE(Lists(0, &why)) << why;
  EXPECT_TRUE(Lists(kMemberUid, &why)) << why;
  member.Kill();
  EXPECT_EQ("", Stop(&kestrin));
}

}  // namespace
