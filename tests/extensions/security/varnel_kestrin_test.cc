// The secure provider against a running Kestrin and the real local API,
// through the varnel-call tool: the shipped rules decide for each kind of
// caller, and a rule added with dmi1 decides the next call.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os/module.h"
#include "platform/os/registry.h"
#include "tests/platform/ipc/child_process.h"
#include "tests/servicelayer/host/kestrin_clients.h"

namespace {

const std::string kFixture = std::string(DMI_SOURCE_DIR) + "/tests/clients/local/lunmark_fixture.mif";
const std::string kRefused = "varnel-call: status 0x20B (523) DMIERR_INSUFFICIENT_PRIVILEGES";
constexpr const char kPolicyClass[] = "\"DMTF|POLICY_DB|001\"";

struct RunResult {
  int exit = -1;
  std::string out;  // stdout and stderr
};

RunResult run(const std::string& tool, const std::string& args) {
  RunResult r;
  FILE* p = ::popen((platform::ProgramDirectory() + "/" + tool + " " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = ::pclose(p);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class VarnelKestrinTest : public kestrin_test::KestrinEndToEndTest {
 protected:
  void SetUp() override { start([](std::string*) {}); }

  // Starts Kestrin with its own MIF changed by `edit`, and installs the
  // fixture.
  void start(const std::function<void(std::string*)>& edit) {
    KestrinEndToEndTest::SetUp();
    const std::string ownMif = dmi_ + "/mifs/backup/Kestrin.mif";
    std::string mif = readFile(ownMif);
    edit(&mif);
    std::ofstream(ownMif, std::ios::binary | std::ios::trunc) << mif;
    ASSERT_TRUE(StartKestrin(&kestrin_));
    const RunResult r = run("dmi1", "install --text " + kFixture);
    ASSERT_EQ(r.exit, 0) << r.out;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "component %u", &component_), 1) << r.out;
  }

  // The id of the policy group of component 1, as root lists it.
  uint32_t policyGroup() {
    const RunResult r = run("varnel-call", "groups 1");
    EXPECT_EQ(r.exit, 0) << r.out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      unsigned id = 0;
      if (line.find(kPolicyClass) != std::string::npos && std::sscanf(line.c_str(), "group %u", &id) == 1)
        return id;
    }
    ADD_FAILURE() << "no policy group in " << r.out;
    return 0;
  }

  ChildProcess kestrin_;
  uint32_t component_ = 0;
};

// Each caller kind with the shipped rules: anyone may list, only the
// administrators (uid 0) may read, set and delete.
TEST_F(VarnelKestrinTest, ShippedRulesDecideForEachCaller) {
  const std::string c = std::to_string(component_);
  struct Case {
    const char* caller;
    bool admin;
  } const callers[] = {
      {"", true},                                // the tool's own account (root)
      {"--caller uid:0", true},                  // a local root caller
      {"--caller uid:65534", false},             // a plain local account
      {"--caller uid:4000000", false},           // a uid without an account
      {"--caller remote:192.0.2.7", false},      // unauthenticated over TCP
  };
  for (const Case& k : callers) {
    SCOPED_TRACE(k.caller);
    const std::string who = std::string(k.caller) + " ";
    RunResult r = run("varnel-call", who + "components");
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_NE(r.out.find("component " + c + " \"Lunmark Fixture\""), std::string::npos) << r.out;

    r = run("varnel-call", who + "get " + c + " 2 4");
    EXPECT_EQ(r.exit, k.admin ? 0 : 1) << r.out;
    if (!k.admin) {
      EXPECT_EQ(r.out, kRefused + "\n");
    }

    r = run("varnel-call", who + "set " + c + " 2 4 integer:17");
    EXPECT_EQ(r.exit, k.admin ? 0 : 1) << r.out;
    if (!k.admin) {
      EXPECT_EQ(r.out, kRefused + "\n");
    }

    if (!k.admin) {
      r = run("varnel-call", who + "delete-component " + c);
      EXPECT_EQ(r.exit, 1) << r.out;
      EXPECT_EQ(r.out, kRefused + "\n");
    }
  }
  // What root set is there, and nothing the others tried was forwarded.
  RunResult r = run("dmi1", "get " + c + " 2 4");
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_NE(r.out.find("17"), std::string::npos) << r.out;
  r = run("varnel-call", "delete-component " + c);
  EXPECT_EQ(r.exit, 0) << r.out;
  r = run("dmi1", "get " + c + " 2 4");
  EXPECT_NE(r.exit, 0) << r.out;
}

// A rule added to the policy group with dmi1 lets a plain caller read; its
// removal takes the right away again.
TEST_F(VarnelKestrinTest, ARuleAddedWithDmi1DecidesTheNextCall) {
  const std::string c = std::to_string(component_);
  const std::string g = std::to_string(policyGroup());
  const std::string get = "--caller uid:65534 get " + c + " 2 4";
  RunResult r = run("varnel-call", get);
  ASSERT_EQ(r.exit, 1) << r.out;

  const std::string rule =
      " --key 1=string:DMI_DEFAULT --key 2=integer:1 --key 3=integer:1 --key 4=string:'||'"
      " --key 5=integer:0 --key 6=string: --key 7=integer:0 --key 8=octetstring:";
  r = run("dmi1", "add-row 1 " + g + rule);
  ASSERT_EQ(r.exit, 0) << r.out;
  r = run("varnel-call", get);
  EXPECT_EQ(r.exit, 0) << r.out;
  // The rule allows reads only.
  r = run("varnel-call", "--caller uid:65534 set " + c + " 2 4 integer:3");
  EXPECT_EQ(r.exit, 1) << r.out;

  r = run("dmi1", "delete-row 1 " + g + rule);
  ASSERT_EQ(r.exit, 0) << r.out;
  r = run("varnel-call", get);
  EXPECT_EQ(r.exit, 1) << r.out;
}

// A value of a policy row is never set (the provider's cache would not
// learn of it): 262 for root (a plain user gets 523); the rule still holds.
TEST_F(VarnelKestrinTest, SetsOnPolicyRowsAreRefused) {
  const std::string set = "set 1 " + std::to_string(policyGroup()) +
                          " 3 integer:0 --key 1=string:Administrators --key 2=integer:1"
                          " --key 3=integer:1 --key 4=string:'||' --key 5=integer:0"
                          " --key 6=string: --key 7=integer:0 --key 8=octetstring:";
  RunResult r = run("dmi1", set);
  EXPECT_EQ(r.exit, 1) << r.out;
  EXPECT_NE(r.out.find("(262)"), std::string::npos) << r.out;
  r = run("varnel-call", "get 1 1 3");
  EXPECT_EQ(r.exit, 0) << r.out;
}

// The same set by other local accounts, members of the DMI users' group
// (so that they reach the service at all): a plain user gets 523, a member
// of the "AdminGroupName" group 262, as root does. The accounts are uids
// switched to by as_account: 54321 has no passwd entry, 65534 has the
// group named as the administrators' as its primary group.
class VarnelKestrinAccountsTest : public VarnelKestrinTest {
 protected:
  static constexpr const char kUsersGroup[] = "daemon";
  static constexpr const char kAdminGroup[] = "nogroup";
  static constexpr const char kSecurityKey[] =
      "SOFTWARE\\Ombrel\\Halvard\\Current Version\\Service Provider\\Security";

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to other accounts";
    // (getgrnam answers in static storage: each id is taken at once.)
    const struct group* users = ::getgrnam(kUsersGroup);
    if (users == nullptr) GTEST_SKIP() << "needs group " << kUsersGroup;
    usersGid_ = users->gr_gid;
    const struct group* adminGroup = ::getgrnam(kAdminGroup);
    const gid_t adminGid = adminGroup == nullptr ? 0 : adminGroup->gr_gid;
    const struct passwd* admin = ::getpwuid(65534);
    if (adminGroup == nullptr || admin == nullptr || admin->pw_gid != adminGid) {
      GTEST_SKIP() << "needs uid 65534 in group " << kAdminGroup;
    }
    start([](std::string*) {
      ASSERT_EQ(platform::RegSetString(platform::kRegLocalMachine, kSecurityKey, "DmiUsersGroup",
                                       kUsersGroup),
                0u);
      ASSERT_EQ(platform::RegSetString(platform::kRegLocalMachine, kSecurityKey, "AdminGroupName",
                                       kAdminGroup),
                0u);
    });
  }

  gid_t usersGid_ = 0;
};

TEST_F(VarnelKestrinAccountsTest, SetsOnPolicyRowsAnswerByTheCallersRights) {
  const std::string set = "set 1 " + std::to_string(policyGroup()) +
                          " 3 integer:0 --key 1=string:Administrators --key 2=integer:1"
                          " --key 3=integer:1 --key 4=string:'||' --key 5=integer:0"
                          " --key 6=string: --key 7=integer:0 --key 8=octetstring:";
  struct Case {
    const char* who;
    uid_t uid;  // 0: the test's own account, no switch
    const char* status;
  } const cases[] = {
      {"root", 0, "(262)"},
      {"a plain user of the users' group", 54321, "(523)"},
      {"a member of the AdminGroupName group", 65534, "(262)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    const RunResult r =
        c.uid == 0 ? run("dmi1", set)
                   : run("as_account",
                         std::to_string(c.uid) + " " + std::to_string(usersGid_) + " dmi1 " + set);
    EXPECT_EQ(r.exit, 1) << r.out;
    EXPECT_NE(r.out.find(c.status), std::string::npos) << r.out;
  }
  // The rule still holds: root reads.
  const RunResult r = run("varnel-call", "get 1 1 3");
  EXPECT_EQ(r.exit, 0) << r.out;
}

// With "SecurityTrace" on, each decision is traced in mifdb/trace.txt of
// the DMI path; a trace file that is a link is not written through.
TEST_F(VarnelKestrinTest, DecisionsAreTracedButNeverThroughALink) {
  const char* const key = "SOFTWARE\\Ombrel\\Halvard\\Current Version\\Service Provider\\Security";
  ASSERT_EQ(platform::RegSetDword(platform::kRegLocalMachine, key, "SecurityTrace", 1), 0u);
  const std::string trace = dmi_ + "/mifdb/trace.txt";
  const std::string get = "--caller uid:65534 get " + std::to_string(component_) + " 2 4";
  RunResult r = run("varnel-call", get);
  EXPECT_EQ(r.exit, 1) << r.out;
  const std::string written = readFile(trace);
  EXPECT_NE(written.find("NAME=DmiGetAttribute"), std::string::npos) << written;
  EXPECT_NE(written.find("STATUS=0x20b"), std::string::npos) << written;

  std::filesystem::remove(trace);
  const std::string target = dmi_ + "/elsewhere.txt";
  std::ofstream(target) << "untouched\n";
  std::filesystem::create_symlink(target, trace);
  r = run("varnel-call", get);
  EXPECT_EQ(r.exit, 1) << r.out;
  EXPECT_EQ(readFile(target), "untouched\n");
  EXPECT_TRUE(std::filesystem::is_symlink(trace));
  EXPECT_EQ(platform::RegSetDword(platform::kRegLocalMachine, key, "SecurityTrace", 0), 0u);
}

// A policy group of the wrong shape (its condition value a string): the
// provider fails closed and answers 529.
class VarnelWrongPolicyTest : public VarnelKestrinTest {
 protected:
  void SetUp() override {
    start([](std::string* mif) {
      const std::string from = "Type = OctetString(256)";
      const size_t at = mif->find(from);
      ASSERT_NE(at, std::string::npos);
      mif->replace(at, from.size(), "Type = DisplayString(256)");
    });
  }
};

TEST_F(VarnelWrongPolicyTest, EveryCallAnswers529) {
  for (const char* who : {"", "--caller remote:192.0.2.7 "}) {
    SCOPED_TRACE(who);
    const RunResult r = run("varnel-call", std::string(who) + "components");
    EXPECT_EQ(r.exit, 3) << r.out;
    EXPECT_NE(r.out.find("(529)"), std::string::npos) << r.out;
  }
}

TEST(VarnelCallTool, UsageErrors) {
  for (const char* args : {"", "frobnicate", "get 1", "--caller nobody components",
                           "set 1 2 3 integer", "add-row 1 2"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(run("varnel-call", args).exit, 2);
  }
}

}  // namespace
