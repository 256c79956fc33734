// The remote server end to end: Kestrin run as a service under svcctl on a
// scratch DMI path, with the endpoint mapper daemon and the real libraries
// (Ruddock, Varnel, Lunmark), the local API's fixture installed, and an
// impacket client as the remote caller. RUDDOCK_KESTRIN_SCENARIO picks the
// settings: "secure" (the default) serves the root caller over ncalrpc and
// refuses the unauthenticated one over TCP (523); "open" ("RemoteSecurity"
// 0) serves both. In both the service layer's own component 1 is changed
// by administrators only.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "clients/dmirpc/interfaces.h"
#include "platform/os/account.h"
#include "platform/os/eventlog.h"
#include "platform/os/module.h"
#include "platform/os/registry.h"
#include "platform/os/thread.h"
#include "platform/rpc/epm_client.h"
#include "platform/rpc/rpc.h"
#include "platform/service/service_manager.h"
#include "tests/extensions/monitor/audit_kestrin_util.h"
#include "tests/platform/rpc/scratch_mapper.h"
#include "tests/platform/service/service_test_support.h"
#include "tests/servicelayer/host/kestrin_scratch.h"

namespace {

using service_test::BinPath;
using service_test::RunCommand;

// How long Kestrin may take to serve the remote road once it runs (its
// remote server and secure provider start after the service reports
// running), and how often to look.
constexpr auto kRoadTimeout = std::chrono::seconds(60);
constexpr uint32_t kPollMs = 100;
constexpr char kSecurityKey[] = "SOFTWARE\\Ombrel\\Halvard\\Current Version\\Service Provider\\Security";
constexpr char kService[] = "Kestrin";
const std::string kFixture = std::string(DMI_SOURCE_DIR) + "/tests/clients/local/lunmark_fixture.mif";
const std::string kImpacket = "/usr/bin/python3 " DMI_SOURCE_DIR "/tests/remote/rpcserver/impacket_mgmt.py";

bool Open() {
  const char* s = std::getenv("RUDDOCK_KESTRIN_SCENARIO");
  return s != nullptr && std::strcmp(s, "open") == 0;
}

std::string gRpcDir;
std::unique_ptr<rpctest::Child> gMapper;
uint32_t gFixtureId = 0;

int Svcctl(const std::string& args, std::string* out) { return RunCommand(BinPath("svcctl") + " " + args, out); }
int Tool(const std::string& args, std::string* out) {
  return RunCommand(platform::ProgramDirectory() + "/" + args, out);
}

// The endpoint the server registered for `protseq` with the mapper, or "".
std::string RegisteredEndpoint(const std::string& protseq) {
  namespace rpc = platform::rpc;
  rpc::RpcEpInquiry* inq = nullptr;
  std::string endpoint;
  if (rpc::RpcMgmtEpEltInqBegin(nullptr, 1, &dmirpc::MgmtInterfaceId(), 1, nullptr, &inq) != rpc::kRpcOk) return "";
  rpc::RpcBinding* b = nullptr;
  while (endpoint.empty() && rpc::RpcMgmtEpEltInqNextA(inq, nullptr, &b, nullptr, nullptr) == rpc::kRpcOk) {
    if (b->protseq == protseq) endpoint = b->endpoint;
    (void)rpc::RpcBindingFree(&b);
  }
  (void)rpc::RpcMgmtEpEltInqDone(&inq);
  return endpoint;
}

// Starts the service and waits until a DMI 2.0 program reaches it over
// "dce" (the remote server registered and the provider initialised).
::testing::AssertionResult StartKestrin() {
  std::string out;
  if (Svcctl("start Kestrin", &out) != 0) return ::testing::AssertionFailure() << out;
  if (!service_test::WaitForState(kService, platform::kServiceRunning)) {
    return ::testing::AssertionFailure() << "Kestrin is not running";
  }
  const auto deadline = std::chrono::steady_clock::now() + kRoadTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Tool("dmi2 --transport dce get 1 1 3", &out) == 0) return ::testing::AssertionSuccess();
    platform::SleepMs(kPollMs);
  }
  return ::testing::AssertionFailure() << "no dce road: " << out;
}

// Stops the service; a process that does not stop is killed.
void StopKestrin() {
  std::string out;
  platform::ServiceStatus s;
  const bool known = platform::QueryServiceProcess(kService, &s) == 0;
  if (Svcctl("stop Kestrin", &out) != 0 && known && s.processId > 0) {
    ::kill(static_cast<pid_t>(s.processId), SIGKILL);
    (void)service_test::WaitForProcessEnd(s.processId);
  }
}

class RuddockKestrinTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    (void)UseScratchDmiPath();
    gMapper = rpctest::StartScratchMapper();
    ASSERT_NE(nullptr, gMapper);
    gRpcDir = std::getenv("DMI_RPC_DIR");
    if (Open()) {
      ASSERT_EQ(0u, platform::RegSetDword(platform::kRegLocalMachine, kSecurityKey, "RemoteSecurity", 0));
    } else {
      (void)platform::RegDeleteKey(platform::kRegLocalMachine, kSecurityKey);
    }
    // A plain account (65534, of "nogroup") reaches the service through
    // DMI 1.x too.
    ::chmod(std::getenv("WIN32DMIPATH"), 0755);
    ASSERT_EQ(0u, platform::RegSetString(platform::kRegLocalMachine, kSecurityKey, "DmiUsersGroup", "nogroup"));
    std::string out;
    (void)Svcctl("delete Kestrin", &out);
    ASSERT_EQ(0, Svcctl("create Kestrin " + BinPath("Kestrin"), &out)) << out;
    ASSERT_TRUE(StartKestrin());
    ASSERT_EQ(0, Tool("dmi1 install --text " + kFixture, &out)) << out;
    const size_t at = out.find("component ");
    ASSERT_NE(std::string::npos, at) << out;
    gFixtureId = static_cast<uint32_t>(std::strtoul(out.c_str() + at + std::strlen("component "), nullptr, 10));
    ASSERT_NE(0u, gFixtureId) << out;
    // The secure provider reads the components' classes at its start.
    StopKestrin();
    ASSERT_TRUE(StartKestrin());
  }
  static void TearDownTestSuite() {
    StopKestrin();
    std::string out;
    (void)Svcctl("delete Kestrin", &out);
    gMapper.reset();
  }
};

// The impacket client's verdict (its output on failure).
::testing::AssertionResult Impacket(const std::string& args) {
  std::string out;
  const int status = RunCommand(kImpacket + " " + args, &out);
  if (status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << args << "\n" << out;
}

std::string Target(const std::string& protseq) {
  const std::string endpoint = RegisteredEndpoint(protseq);
  if (endpoint.empty()) return "";
  return protseq == "ncalrpc" ? "unix:" + gRpcDir + "/" + endpoint : "tcp:" + endpoint;
}

TEST_F(RuddockKestrinTest, RootOverNcalrpcRegistersReadsSetsAndUnregisters) {
  const std::string local = Target("ncalrpc");
  ASSERT_FALSE(local.empty());
  EXPECT_TRUE(Impacket(local + " kestrin " + std::to_string(gFixtureId)));
}

TEST_F(RuddockKestrinTest, OverTcp) {
  const std::string tcp = Target("ncacn_ip_tcp");
  ASSERT_FALSE(tcp.empty());
  if (Open()) {
    EXPECT_TRUE(Impacket(tcp + " kestrin " + std::to_string(gFixtureId)));
  } else {
    EXPECT_TRUE(Impacket(tcp + " refused"));
  }
}

std::vector<platform::EventRecord> AuditEntries() {
  std::vector<platform::EventRecord> out;
  for (const platform::EventRecord& e : platform::EventLogRead(platform::kDefaultEventLog)) {
    if (e.source == "KestrinAudit") out.push_back(e);
  }
  return out;
}

// A remote call the secure provider refuses is audited once, under the
// remote caller's name and SID as the remote server recorded them.
TEST_F(RuddockKestrinTest, ARefusedRemoteCallLeavesOneEntryNamingTheCaller) {
  if (Open()) GTEST_SKIP() << "nothing is audited with remote security off";
  if (::geteuid() != 0) GTEST_SKIP() << "cannot switch uid without root: the other account's call is not run";
  constexpr int kOtherUid = 65534;
  const std::string local = Target("ncalrpc");
  ASSERT_FALSE(local.empty());
  const size_t before = AuditEntries().size();
  rpctest::Child other({"/usr/bin/python3", DMI_SOURCE_DIR "/tests/remote/rpcserver/impacket_mgmt.py", local,
                        "get", std::to_string(gFixtureId), "2", "1"},
                       kOtherUid);
  EXPECT_EQ("PASS register", other.ReadLine());
  EXPECT_EQ("get 523", other.ReadLine());
  EXPECT_EQ("PASS unregister", other.ReadLine());
  const std::vector<platform::EventRecord> entries = AuditEntries();
  ASSERT_EQ(before + 1, entries.size());
  const platform::EventRecord& e = entries.back();
  EXPECT_EQ("S-1-22-1-65534", e.userSid);
  std::string account;
  ASSERT_TRUE(platform::AccountNameOfUid(kOtherUid, &account));
  std::string strings;
  for (const std::string& s : e.strings) strings += "[" + s + "]";
  EXPECT_NE(std::string::npos, strings.find("[" + account + "]")) << strings;
  EXPECT_NE(std::string::npos, strings.find("[ncalrpc]")) << strings;
}

// The service layer's own component 1 over the dce road, remote security
// on or off: a plain account's set and added policy row are refused (523)
// and change nothing; root's set is served. Over TCP without
// authentication nobody is known, so nobody changes it.
TEST_F(RuddockKestrinTest, OnlyAdministratorsChangeComponentOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "cannot switch uid without root: the other account's calls are not run";
  constexpr uint32_t kOtherUid = 65534;
  const auto dmi2 = [](uint32_t uid, std::vector<std::string> args) {
    args.insert(args.begin(), {"--transport", "dce", "--protocol", "ncalrpc"});
    return audittest::runAs("dmi2", uid, args);
  };
  const std::vector<std::string> addRule = {
      "add-row", "1", "5", "--key", "1=string:row-of-65534", "--key", "2=integer:2", "--key", "3=integer:1",
      "--key", "4=string:||", "--key", "5=integer:0", "--key", "6=string:", "--key", "7=integer:0",
      "--key", "8=octetstring:"};
  for (const std::vector<std::string>& change :
       {std::vector<std::string>{"set", "1", "2", "2", "integer:305"}, addRule}) {
    SCOPED_TRACE(change[0]);
    const audittest::RunResult r = dmi2(kOtherUid, change);
    EXPECT_EQ(1, r.exit) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("(523)")) << r.out;
  }
  audittest::RunResult r = dmi2(0, {"get", "1", "2", "2"});
  EXPECT_EQ(0, r.exit) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("305")) << r.out;
  r = dmi2(0, {"rows", "1", "5"});
  EXPECT_EQ(std::string::npos, r.out.find("row-of-65534")) << r.out;

  r = dmi2(0, {"set", "1", "2", "2", "integer:305"});
  EXPECT_EQ(0, r.exit) << r.out;
  r = dmi2(0, {"get", "1", "2", "2"});
  EXPECT_NE(std::string::npos, r.out.find("305")) << r.out;
  EXPECT_EQ(0, dmi2(0, {"set", "1", "2", "2", "integer:200"}).exit);

  if (Open()) {
    const std::string tcp = Target("ncacn_ip_tcp");
    ASSERT_FALSE(tcp.empty());
    rpctest::Child remote({"/usr/bin/python3", DMI_SOURCE_DIR "/tests/remote/rpcserver/impacket_mgmt.py", tcp,
                           "set", "1", "2", "2", "306"});
    EXPECT_EQ("PASS register", remote.ReadLine());
    EXPECT_EQ("set 523", remote.ReadLine());
  }
}

// The policy row (the arguments after dmi1's verb) of a rule for every
// caller whose condition reads attribute 1 of a group of class
// "Test|Gate|001".
std::vector<std::string> GateRule() {
  return {"1", "5", "--key", "1=string:DMI_DEFAULT", "--key", "2=integer:1", "--key", "3=integer:1",
          "--key", "4=string:||", "--key", "5=integer:0", "--key", "6=string:Test|Gate|001", "--key", "7=integer:1",
          "--key", "8=octetstring:open"};
}

// A rule's condition holds only through groups and values the privileged
// put there: a plain account's group of the condition class is refused
// (523, nothing installed) and so is its set of the condition's value; the
// same group installed by root meets the condition, and the remote caller
// reads.
TEST_F(RuddockKestrinTest, APlainAccountCannotMakeAConditionHold) {
  if (Open()) GTEST_SKIP() << "no rule decides with remote security off";
  if (::geteuid() != 0) GTEST_SKIP() << "cannot switch uid without root: the other account's calls are not run";
  constexpr uint32_t kOtherUid = 65534;
  const std::string c = std::to_string(gFixtureId);
  const std::vector<std::string> rule = GateRule();
  const auto dmi1 = [](uint32_t uid, const std::string& verb, std::vector<std::string> args) {
    args.insert(args.begin(), verb);
    return audittest::dmi1As(uid, args);
  };
  const std::string local = Target("ncalrpc");
  ASSERT_FALSE(local.empty());
  const auto remoteGet = [&] {
    rpctest::Child other({"/usr/bin/python3", DMI_SOURCE_DIR "/tests/remote/rpcserver/impacket_mgmt.py", local,
                          "get", c, "2", "1"},
                         kOtherUid);
    (void)other.ReadLine();
    return other.ReadLine();
  };
  audittest::RunResult r = dmi1(0, "add-row", rule);
  ASSERT_EQ(0, r.exit) << r.out;
  EXPECT_EQ("get 523", remoteGet());

  const std::string gate = std::filesystem::current_path().string() + "/gate.mif";
  std::ofstream(gate, std::ios::binary | std::ios::trunc)
      << "Language = \"en|US|iso8859-1\"\nStart Component\n  Name = \"Gate\"\n  Start Group\n"
         "    Name = \"Gate\"\n    Class = \"Test|Gate|001\"\n    Id = 1\n    Start Attribute\n"
         "      Name = \"State\"\n      Id = 1\n      Access = Read-Write\n      Type = String(16)\n"
         "      Value = \"open\"\n    End Attribute\n  End Group\nEnd Component\n";
  ::chmod(gate.c_str(), 0644);
  r = dmi1(kOtherUid, "install-group", {"--text", c, gate});
  EXPECT_EQ(1, r.exit) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("(523)")) << r.out;
  EXPECT_EQ("get 523", remoteGet());

  r = dmi1(0, "install-group", {"--text", c, gate});
  ASSERT_EQ(0, r.exit) << r.out;
  unsigned group = 0;
  ASSERT_EQ(1, std::sscanf(r.out.c_str(), "group %u", &group)) << r.out;
  EXPECT_EQ("get 0", remoteGet());

  r = dmi1(0, "set", {c, std::to_string(group), "1", "string:closed"});
  ASSERT_EQ(0, r.exit) << r.out;
  r = dmi1(kOtherUid, "set", {c, std::to_string(group), "1", "string:open"});
  EXPECT_EQ(1, r.exit) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("(523)")) << r.out;
  EXPECT_EQ("get 523", remoteGet());

  EXPECT_EQ(0, dmi1(0, "uninstall-group", {c, std::to_string(group)}).exit);
  EXPECT_EQ(0, dmi1(0, "delete-row", rule).exit);
}

// With remote security off no policy decides on the remote road, so the
// remote server keeps the groups a rule's condition reads to the
// administrators, as the service layer does for its other callers: over
// ncalrpc a plain account's set, set of a row, added or deleted row and
// installed group of the condition class in another component than 1 are
// refused (523) and leave the database as it was; root's are done. Over
// TCP nobody is verified, so nobody sets the condition's value.
TEST_F(RuddockKestrinTest, OnlyAdministratorsChangeAConditionGroupWithRemoteSecurityOff) {
  if (!Open()) GTEST_SKIP() << "with remote security on the policy decides";
  if (::geteuid() != 0) GTEST_SKIP() << "cannot switch uid without root: the other account's calls are not run";
  constexpr uint32_t kOtherUid = 65534;
  const std::string c = std::to_string(gFixtureId);
  const auto dmi2 = [](uint32_t uid, std::vector<std::string> args) {
    args.insert(args.begin(), {"--transport", "dce", "--protocol", "ncalrpc"});
    return audittest::runAs("dmi2", uid, args);
  };
  const std::string gate = std::filesystem::current_path().string() + "/gate-table.mif";
  std::ofstream(gate, std::ios::binary | std::ios::trunc)
      << "Language = \"en|US|iso8859-1\"\nStart Component\n  Name = \"Gate\"\n  Start Group\n"
         "    Name = \"Gates\"\n    Class = \"Test|Gate|001\"\n    Id = 1\n    Key = 1\n    Start Attribute\n"
         "      Name = \"Index\"\n      Id = 1\n      Type = Integer\n      Value = 1\n    End Attribute\n"
         "    Start Attribute\n      Name = \"Level\"\n      Id = 2\n      Access = Read-Write\n"
         "      Type = Integer\n      Value = 1\n    End Attribute\n  End Group\nEnd Component\n";
  ::chmod(gate.c_str(), 0644);
  const auto installed = [](const audittest::RunResult& r) {
    unsigned group = 0;
    return r.exit == 0 && std::sscanf(r.out.c_str(), "group %u", &group) == 1 ? std::to_string(group) : "";
  };
  // Root installs the group and its row before the rule names its class.
  audittest::RunResult r = dmi2(0, {"install-group", "--text", c, gate});
  const std::string g = installed(r);
  ASSERT_FALSE(g.empty()) << r.out;
  r = dmi2(0, {"add-row", c, g, "--key", "1=integer:1", "--value", "2=integer:1"});
  ASSERT_EQ(0, r.exit) << r.out;
  std::vector<std::string> addRule = GateRule(), deleteRule = GateRule();
  addRule.insert(addRule.begin(), "add-row");
  deleteRule.insert(deleteRule.begin(), "delete-row");
  r = audittest::dmi1As(0, addRule);
  ASSERT_EQ(0, r.exit) << r.out;
  // The rule and the group are read from the database: a restart keeps
  // them guarded.
  StopKestrin();
  ASSERT_TRUE(StartKestrin());
  // What a change shows in: the component's groups and the gate's rows.
  const auto database = [&] {
    return audittest::runAs("dmi2", 0, {"groups", c}).out + audittest::runAs("dmi2", 0, {"rows", c, g}).out;
  };

  struct Case {
    const char* what;
    std::vector<std::string> change;
  };
  const std::vector<Case> cases = {
      {"set", {"set", c, g, "2", "integer:2", "--key", "1=integer:1"}},
      {"set of a row", {"set-row", c, g, "--key", "1=integer:1", "--value", "2=integer:3"}},
      {"added row", {"add-row", c, g, "--key", "1=integer:2", "--value", "2=integer:4"}},
      {"deleted row", {"delete-row", c, g, "--key", "1=integer:1"}},
      {"installed group", {"install-group", "--text", c, gate}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string before = database();
    r = dmi2(kOtherUid, k.change);
    EXPECT_EQ(1, r.exit) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("(523)")) << r.out;
    EXPECT_EQ(before, database());
    r = dmi2(0, k.change);
    EXPECT_EQ(0, r.exit) << r.out;
    EXPECT_NE(before, database());
    const std::string added = installed(r);
    if (k.change[0] == "install-group" && !added.empty()) {
      EXPECT_EQ(0, dmi2(0, {"uninstall-group", c, added}).exit);
    }
  }

  const std::string tcp = Target("ncacn_ip_tcp");
  ASSERT_FALSE(tcp.empty());
  const std::string before = database();
  rpctest::Child remote({"/usr/bin/python3", DMI_SOURCE_DIR "/tests/remote/rpcserver/impacket_mgmt.py", tcp, "set",
                         c, g, "2", "7"});
  EXPECT_EQ("PASS register", remote.ReadLine());
  EXPECT_EQ("set 523", remote.ReadLine());
  EXPECT_EQ(before, database());

  r = audittest::dmi1As(0, deleteRule);
  EXPECT_EQ(0, r.exit) << r.out;
  EXPECT_EQ(0, dmi2(0, {"uninstall-group", c, g}).exit);
}

// While the monitor starts (held here by Kestrin's test gate) a remote
// call waits in the remote server: a set over ncalrpc made meanwhile is
// answered only once the monitor is up, and the monitor writes its entry
// (a logging row asks for one for every set that succeeds).
TEST_F(RuddockKestrinTest, ARemoteSetDuringTheMonitorStartIsServedOnceTheMonitorIsUpAndAudited) {
  if (Open()) GTEST_SKIP() << "no monitor starts with remote security off";
  // How long the held call is watched for an answer that must not come.
  constexpr int kHeldWatchMs = 2000;
  const std::string c = std::to_string(gFixtureId);
  const std::vector<std::string> loggingRow = {"1", "6", "--key", "1=integer:4", "--key", "2=integer:1",
                                               "--key", "3=integer:1", "--key", "4=string:||"};
  std::vector<std::string> args = loggingRow;
  args.insert(args.begin(), "add-row");
  audittest::RunResult r = audittest::dmi1As(0, args);
  ASSERT_EQ(0, r.exit) << r.out;

  const std::string gate = std::filesystem::current_path().string() + "/monitor-gate";
  std::error_code ec;
  std::filesystem::remove(gate, ec);
  std::filesystem::remove(gate + ".reached", ec);
  StopKestrin();
  ASSERT_EQ(0, ::setenv("KESTRIN_TEST_MONITOR_GATE", gate.c_str(), 1));
  std::string out;
  const int started = Svcctl("start Kestrin", &out);
  ::unsetenv("KESTRIN_TEST_MONITOR_GATE");
  // However the test ends, the monitor's start goes on.
  struct Release {
    std::string path;
    ~Release() { std::ofstream(path) << "go\n"; }
  } release{gate};
  ASSERT_EQ(0, started) << out;
  const auto deadline = std::chrono::steady_clock::now() + kRoadTimeout;
  while (!std::filesystem::exists(gate + ".reached", ec) && std::chrono::steady_clock::now() < deadline) {
    platform::SleepMs(kPollMs);
  }
  ASSERT_TRUE(std::filesystem::exists(gate + ".reached", ec)) << "the monitor's start was not reached";
  const std::string local = Target("ncalrpc");
  ASSERT_FALSE(local.empty());

  const size_t before = AuditEntries().size();
  rpctest::Child setter({"/usr/bin/python3", DMI_SOURCE_DIR "/tests/remote/rpcserver/impacket_mgmt.py", local,
                         "bound-set", c, "2", "4", "9"});
  ASSERT_EQ("bound", setter.ReadLine());
  // An unauthenticated TCP caller and a DMI 1.x client wait as well.
  const std::string tcp = Target("ncacn_ip_tcp");
  ASSERT_FALSE(tcp.empty());
  rpctest::Child refused({"/usr/bin/python3", DMI_SOURCE_DIR "/tests/remote/rpcserver/impacket_mgmt.py", tcp,
                          "refused"});
  rpctest::Child local1({platform::ProgramDirectory() + "/dmi1", "get", c, "2", "4"});
  EXPECT_EQ("", setter.ReadLine(kHeldWatchMs)) << "a remote call was answered while the monitor starts";
  EXPECT_EQ("", refused.ReadLine(0)) << "a TCP call was answered while the monitor starts";
  EXPECT_EQ("", local1.ReadLine(0)) << "a DMI 1.x command was answered while the monitor starts";
  EXPECT_EQ(before, AuditEntries().size());

  std::ofstream(gate) << "go\n";
  EXPECT_EQ("PASS register", setter.ReadLine());
  EXPECT_EQ("set 0", setter.ReadLine());
  EXPECT_EQ("PASS unregister", setter.ReadLine());
  EXPECT_EQ("PASS register refused 523", refused.ReadLine());
  EXPECT_NE("", local1.ReadLine());
  const std::vector<platform::EventRecord> entries = AuditEntries();
  bool setAudited = false;
  for (size_t i = before; i < entries.size(); ++i) {
    std::string strings;
    for (const std::string& t : entries[i].strings) strings += "[" + t + "]";
    setAudited = setAudited || strings.find("[ncalrpc]") != std::string::npos;
  }
  EXPECT_TRUE(setAudited) << entries.size() - before << " new entries";

  ASSERT_TRUE(service_test::WaitForState(kService, platform::kServiceRunning));
  EXPECT_EQ(0, audittest::dmi1As(0, {"set", c, "2", "4", "integer:-4"}).exit);
  args = loggingRow;
  args.insert(args.begin(), "delete-row");
  EXPECT_EQ(0, audittest::dmi1As(0, args).exit);
}

}  // namespace
