// The audit end to end: Kestrin with the monitor and its shipped logging
// rows, the real local API and the audit writer. Refused commands leave one
// "KestrinAudit" entry each, named with the caller's verified account and
// SID, and one security indication at a listening dmi1; commands that
// succeed leave none; a logging row added with dmi1 acts on the next
// command; an entry is on disk before its confirm leaves.
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/account.h"
#include "platform/os/eventlog.h"
#include "platform/os/module.h"
#include "platform/os/registry.h"
#include "platform/os/thread.h"
#include "tests/platform/ipc/child_process.h"
#include "tests/extensions/monitor/audit_kestrin_util.h"
#include "tests/servicelayer/host/kestrin_clients.h"

namespace {

using audittest::auditEntries;
using audittest::dmi1As;
using audittest::RunResult;
using audittest::runAs;

constexpr uint32_t kNobody = 65534;
constexpr uint16_t kAuditFailure = 16;
constexpr size_t kEntryStrings = 11;  // at least: the set's entry has 13
constexpr uint32_t kRefusedSetEventId = 0x40020001;
constexpr const char kSecurityKey[] =
    "SOFTWARE\\Ombrel\\Halvard\\Current Version\\Service Provider\\Security";

// The refused entries of the set of the command security group by nobody.
size_t refusedSetsOfNobody() {
  size_t n = 0;
  for (const platform::EventRecord& e : auditEntries()) {
    if (e.eventId == kRefusedSetEventId && e.userSid == "S-1-22-1-65534") ++n;
  }
  return n;
}

// The lines of the trail's files, each as written.
std::vector<std::string> trailLines() {
  std::vector<std::string> out;
  const std::string dir = std::getenv("DMI_EVENTLOG_DIR") != nullptr ? std::getenv("DMI_EVENTLOG_DIR") : "";
  for (const char* file : {"/Application.1.jsonl", "/Application.jsonl"}) {
    std::ifstream in(dir + file, std::ios::binary);
    for (std::string line; std::getline(in, line);) out.push_back(line);
  }
  return out;
}

class AuditKestrinTest : public kestrin_test::KestrinEndToEndTest {
 protected:
  void SetUp() override {
    KestrinEndToEndTest::SetUp();
    // The unprivileged caller reaches the service through the users'
    // group ("nogroup", its primary group).
    ::chmod(dmi_.c_str(), 0755);
    ASSERT_EQ(0u, platform::RegSetString(platform::kRegLocalMachine, kSecurityKey, "DmiUsersGroup",
                                         "nogroup"));
    ASSERT_TRUE(StartKestrin(&kestrin_));
  }
  ChildProcess kestrin_;
};

TEST_F(AuditKestrinTest, RefusedCommandsLeaveOneEntryAndOneIndicationEach) {
  ChildProcess listener;
  ASSERT_TRUE(listener.Start("dmi1", {"listen", "--count", "2"}));
  ASSERT_EQ("listening", listener.ReadLine());
  const size_t before = auditEntries().size();

  // Allowed (also root's set of a plain setting): nothing logged.
  for (uint32_t uid : {0u, kNobody}) {
    EXPECT_EQ(0, dmi1As(uid, {"get", "1", "1", "3"}).exit) << uid;
    EXPECT_EQ(0, dmi1As(uid, {"components"}).exit) << uid;
  }
  EXPECT_EQ(0, dmi1As(0, {"set", "1", "2", "2", "integer:300"}).exit);
  EXPECT_EQ(before, auditEntries().size());

  // Refused to nobody (the command security and the policy are the
  // administrators'): one entry per command.
  RunResult r = dmi1As(kNobody, {"set", "1", "3", "1", "string:x"});
  EXPECT_NE(0, r.exit) << r.out;
  r = dmi1As(kNobody, {"add-row", "1", "5", "--key", "1=string:x", "--key", "2=integer:1",
                       "--key", "3=integer:1", "--key", "4=string:||", "--key", "5=integer:0",
                       "--key", "6=string:", "--key", "7=integer:0", "--key", "8=string:"});
  EXPECT_NE(0, r.exit) << r.out;
  const std::vector<platform::EventRecord> entries = auditEntries();
  ASSERT_EQ(before + 2, entries.size());
  std::string account;
  ASSERT_TRUE(platform::AccountNameOfUid(kNobody, &account));
  for (size_t i = before; i < entries.size(); ++i) {
    const platform::EventRecord& e = entries[i];
    EXPECT_EQ(kAuditFailure, e.type);
    EXPECT_EQ("S-1-22-1-65534", e.userSid);
    ASSERT_LE(kEntryStrings, e.strings.size());
    bool named = false;
    for (const std::string& s : e.strings) named = named || s == platform::DomainName() + "\\" + account;
    EXPECT_TRUE(named);
  }
  EXPECT_EQ(kRefusedSetEventId, entries[before].eventId);

  // The listener saw one security indication per refusal.
  int indications = 0;
  for (std::string line = listener.ReadLine(); !line.empty(); line = listener.ReadLine()) {
    if (line.rfind("indication ", 0) == 0) ++indications;
  }
  EXPECT_EQ(2, indications);
}

TEST_F(AuditKestrinTest, ALoggingRowAddedWithDmi1ActsAtOnce) {
  const std::vector<std::string> row = {"--key", "1=integer:4", "--key", "2=integer:1",
                                        "--key", "3=integer:1", "--key", "4=string:||"};
  std::vector<std::string> add = {"add-row", "1", "6"};
  add.insert(add.end(), row.begin(), row.end());
  std::vector<std::string> del = {"delete-row", "1", "6"};
  del.insert(del.end(), row.begin(), row.end());
  const size_t before = auditEntries().size();
  RunResult r = dmi1As(0, add);
  ASSERT_EQ(0, r.exit) << r.out;
  EXPECT_EQ(0, dmi1As(0, {"set", "1", "2", "2", "integer:301"}).exit);
  EXPECT_EQ(before + 1, auditEntries().size());
  r = dmi1As(0, del);
  ASSERT_EQ(0, r.exit) << r.out;
  EXPECT_EQ(0, dmi1As(0, {"set", "1", "2", "2", "integer:302"}).exit);
  EXPECT_EQ(before + 1, auditEntries().size());
}

TEST_F(AuditKestrinTest, AnEntryIsOnDiskBeforeItsConfirm) {
  const size_t before = auditEntries().size();
  const RunResult r = dmi1As(kNobody, {"set", "1", "3", "1", "string:x"});
  ASSERT_NE(0, r.exit) << r.out;
  ::kill(kestrin_.pid(), SIGKILL);
  ::waitpid(kestrin_.pid(), nullptr, 0);
  EXPECT_EQ(before + 1, auditEntries().size());
}

// Kills during a loop of refusals: Kestrin is killed 30 times while nobody
// sets the command security group again and again. Each refusal the
// client saw has its entry (it is on disk before its confirm), at most one
// more a kill was written for a confirm the kill lost, and every line of
// the trail is a whole record.
TEST_F(AuditKestrinTest, KillsDuringALoopOfRefusalsLoseNoSeenEntry) {
  constexpr int kKills = 30;
  constexpr uint32_t kMinRunMs = 100, kMaxRunMs = 600;
  std::mt19937 random(20011);  // fixed: a failure can be run again
  std::uniform_int_distribution<uint32_t> runMs(kMinRunMs, kMaxRunMs);
  const size_t before = refusedSetsOfNobody();
  size_t seen = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE(kill);
    if (kill != 0) {
      ASSERT_TRUE(StartKestrin(&kestrin_));
    }
    std::atomic<bool> stop{false};
    size_t refusals = 0;
    std::thread loop([&] {
      while (!stop) {
        const RunResult r = dmi1As(kNobody, {"set", "1", "3", "1", "string:x"});
        if (r.out.find("(523)") != std::string::npos) ++refusals;
      }
    });
    platform::SleepMs(runMs(random));
    ::kill(kestrin_.pid(), SIGKILL);
    ::waitpid(kestrin_.pid(), nullptr, 0);
    stop = true;
    loop.join();
    seen += refusals;
  }
  EXPECT_GT(seen, 0u);
  const size_t entries = refusedSetsOfNobody() - before;
  EXPECT_GE(entries, seen);
  EXPECT_LE(entries, seen + kKills);
  const std::vector<std::string> lines = trailLines();
  EXPECT_EQ(lines.size(), platform::EventLogRead(platform::kDefaultEventLog).size())
      << "a line of the trail is no record";
}

// The callers side by side, with the shipped rules: root, a member of the
// "AdminGroupName" group (an account whose own group that is; it reaches
// the service through the users' group) and nobody run get, set 1 2 2,
// add-row on the policy group and components. Only nobody's set and
// add-row are refused: one entry and one indication each.
class AuditKestrinAccountsTest : public AuditKestrinTest {
 protected:
  static constexpr const char kAdminAccount[] = "daemon";

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run callers as other accounts";
    // (getpwnam and getgrgid answer in static storage: each id is taken
    // at once.)
    const struct passwd* admin = ::getpwnam(kAdminAccount);
    if (admin == nullptr) GTEST_SKIP() << "needs the account " << kAdminAccount;
    adminUid_ = admin->pw_uid;
    const gid_t adminGid = admin->pw_gid;
    const struct group* adminGroup = ::getgrgid(adminGid);
    if (adminGroup == nullptr) GTEST_SKIP() << "needs a named group for " << kAdminAccount;
    const std::string adminGroupName = adminGroup->gr_name;
    const struct group* users = ::getgrnam("nogroup");
    if (users == nullptr || users->gr_gid == adminGid) GTEST_SKIP() << "needs group nogroup";
    usersGid_ = users->gr_gid;
    ASSERT_EQ(0u, platform::RegSetString(platform::kRegLocalMachine, kSecurityKey,
                                         "AdminGroupName", adminGroupName));
    AuditKestrinTest::SetUp();
  }

  uid_t adminUid_ = 0;
  gid_t usersGid_ = 0;
};

TEST_F(AuditKestrinAccountsTest, OnlyThePlainCallersRefusalsAreLogged) {
  ChildProcess listener;
  ASSERT_TRUE(listener.Start("dmi1", {"listen", "--count", "2"}));
  ASSERT_EQ("listening", listener.ReadLine());
  const size_t before = auditEntries().size();
  struct Caller {
    const char* who;
    uint32_t uid, gid;
    bool refused;  // the set of component 1 and the add-row on the policy group
  } const callers[] = {
      {"root", 0, 0, false},
      {"a member of the AdminGroupName group", adminUid_, usersGid_, false},
      {"nobody", kNobody, usersGid_, true},
  };
  for (const Caller& c : callers) {
    SCOPED_TRACE(c.who);
    EXPECT_EQ(0, dmi1As(c.uid, {"get", "1", "1", "3"}, c.gid).exit);
    const RunResult set = dmi1As(c.uid, {"set", "1", "2", "2", "integer:300"}, c.gid);
    EXPECT_EQ(c.refused ? 1 : 0, set.exit) << set.out;
    if (c.refused) {
      EXPECT_NE(set.out.find("(523)"), std::string::npos) << set.out;
    }
    EXPECT_EQ(0, dmi1As(c.uid, {"components"}, c.gid).exit);
    const std::string account = "1=string:row-of-" + std::to_string(c.uid);
    const RunResult r = dmi1As(c.uid,
                               {"add-row", "1", "5", "--key", account, "--key", "2=integer:1",
                                "--key", "3=integer:1", "--key", "4=string:||", "--key",
                                "5=integer:0", "--key", "6=string:", "--key", "7=integer:0",
                                "--key", "8=octetstring:"},
                               c.gid);
    EXPECT_EQ(c.refused ? 1 : 0, r.exit) << r.out;
    if (c.refused) {
      EXPECT_NE(r.out.find("(523)"), std::string::npos) << r.out;
    }
  }
  const std::vector<platform::EventRecord> entries = auditEntries();
  ASSERT_EQ(before + 2, entries.size());
  for (size_t i = before; i < entries.size(); ++i) {
    EXPECT_EQ(kAuditFailure, entries[i].type);
    EXPECT_EQ("S-1-22-1-65534", entries[i].userSid);
    ASSERT_LE(kEntryStrings, entries[i].strings.size());
  }
  int indications = 0;
  for (std::string line = listener.ReadLine(); !line.empty(); line = listener.ReadLine()) {
    if (line.rfind("indication ", 0) == 0) ++indications;
  }
  EXPECT_EQ(2, indications);
}

// Component 1 is the service layer's own configuration: a plain account
// may not instrument it, set any of its groups, add languages or groups
// to it or uninstall it, or any of its parts (523); root and an
// administrator pass that check (and then meet the service layer's own
// rules: its parts are never uninstalled, nothing is added to it).
TEST_F(AuditKestrinAccountsTest, OnlyAdministratorsChangeComponentOne) {
  struct Caller {
    const char* who;
    uint32_t uid, gid;
    bool refused;
  } const callers[] = {
      {"root", 0, 0, false},
      {"a member of the AdminGroupName group", adminUid_, usersGid_, false},
      {"nobody", kNobody, usersGid_, true},
  };
  const std::vector<std::vector<std::string>> changes = {
      {"set", "1", "2", "2", "integer:300"},
      {"set", "1", "1", "6", "integer:5"},
      {"install-language", "1", "/nonexistent/language.mif"},
      {"install-group", "1", "/nonexistent/group.mif"},
      {"uninstall-language", "1", "en|US|iso8859-1"},
      {"uninstall-group", "1", "2"},
      {"uninstall", "1"},
  };
  for (const Caller& c : callers) {
    SCOPED_TRACE(c.who);
    for (const std::vector<std::string>& change : changes) {
      std::string what;
      for (const std::string& word : change) what += word + " ";
      SCOPED_TRACE(what);
      const RunResult r = dmi1As(c.uid, change, c.gid);
      EXPECT_EQ(c.refused, r.out.find("(523)") != std::string::npos) << r.out;
    }
  }
  // The instrumentation of component 1: refused to nobody; root's serves
  // until it is stopped.
  const std::vector<std::string> instrument = {"instrument", "1", "8", "--value", "3=string:x"};
  const RunResult refused = runAs("dmi2", kNobody, instrument, usersGid_);
  EXPECT_NE(0, refused.exit) << refused.out;
  EXPECT_NE(refused.out.find("(523)"), std::string::npos) << refused.out;
  ChildProcess ci;
  ASSERT_TRUE(ci.Start("dmi2", instrument));
  EXPECT_EQ("registered", ci.ReadLine());
  ci.Kill();
}

}  // namespace
