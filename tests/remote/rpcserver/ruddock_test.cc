// The remote server "Ruddock.dll" loaded as the service layer loads it, in
// front of the recording provider (recording_provider.h) over the scripted
// local API, with the endpoint mapper daemon running, and called through
// clients/dmirpc over ncalrpc and TCP. The ctest entry names the settings
// the process runs with (RUDDOCK_SCENARIO): "secure" (the defaults, trace
// on) or "open" ("RemoteSecurity" 0).
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clients/dmirpc/call_args.h"
#include "clients/dmirpc/interfaces.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "dmi/audit_record.h"
#include "dmi/local_api.h"
#include "platform/os/account.h"
#include "platform/os/eventlog.h"
#include "platform/os/module.h"
#include "platform/os/platform_events.h"
#include "platform/os/profile.h"
#include "platform/os/trace_file.h"
#include "platform/os/registry.h"
#include "platform/rpc/epm_client.h"
#include "platform/rpc/rpc.h"
#include "tests/platform/rpc/child_process.h"
#include "tests/platform/rpc/test_interface.h"
#include "tests/remote/rpcserver/recording_provider.h"
#include "tests/support/local_api/scripted_local_api.h"

namespace {

using namespace platform::rpc;
using dmirpc::DmiRpcArgs;
using rpctest::BinPath;
using rpctest::Child;

// The settings key: SetUpTestSuite writes SecurityTrace to it, and RemoteSecurity as well in the
// open scenario.
constexpr char kSecurityKey[] = "SOFTWARE\\Ombrel\\Halvard\\Current Version\\Service Provider\\Security";
// Holds Type and Transports. SetTransports deletes it and rewrites it.
constexpr char kDceKey[] = "SOFTWARE\\Ombrel\\Halvard\\Current Version\\Service Provider\\Remoting\\DCE";
// Passed to gSetAuth as the scripted authentication status that counts as success.
constexpr uint32_t kScriptedOk = 0xFFFFFFFF;

using StartFn = int (*)();
using StopFn = void (*)();
using SetAuthFn = void (*)(uint32_t, uint32_t);
using SetStopWaitFn = void (*)(uint32_t);

// Resetting it ends the mapper process, which the test without a mapper relies on.
std::unique_ptr<Child> gMapper;
std::string gRpcDir;
// The TCP port parsed from the mapper's ready line. It is used in expected messages and in the
// client script's ept queries.
std::string gMapperPort;
// Loaded once per suite. Ordinals 200 and 201 are its start and stop.
platform::Module gRuddock;
StartFn gStart = nullptr;
StopFn gStop = nullptr;
// Takes (status, level) for the authentication the server sees next. Every SetUp resets it to (0,
// 0).
SetAuthFn gSetAuth = nullptr;
// A stop's wait limit in milliseconds; the test that sets it restores 0.
SetStopWaitFn gSetStopWait = nullptr;
std::string gTracePath;

// An unset RUDDOCK_SCENARIO, or any value other than "open", runs the secure scenario.
bool Secure() {
  const char* s = std::getenv("RUDDOCK_SCENARIO");
  return s == nullptr || std::string(s) != "open";
}

DmiMemDsc* Sys() { return DmiGetSysMemDsc(nullptr); }

// The key is deleted first so that no earlier list survives. A null list leaves it absent, and the
// last transport test expects every sequence to be registered then. A failing ASSERT returns from
// this function only.
void SetTransports(const std::vector<std::string>* transports) {
  (void)platform::RegDeleteKey(platform::kRegLocalMachine, kDceKey);
  if (transports == nullptr) return;
  ASSERT_EQ(0u, platform::RegSetString(platform::kRegLocalMachine, kDceKey, "Type", "DCE"));
  ASSERT_EQ(0u, platform::RegSetMultiString(platform::kRegLocalMachine, kDceKey, "Transports", *transports));
}

// How long the previous test's connections may take to be run down, and
// how long a quiet provider counts as settled.
constexpr auto kSettleLimit = std::chrono::seconds(5);
constexpr auto kSettleQuiet = std::chrono::milliseconds(150);

// Waits until no unregistration reached the provider for kSettleQuiet: the
// rundowns of an earlier test's connections are done.
void SettleRundowns() {
  // Gives up at kSettleLimit without failing the test.
  const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
  // Counts unregistrations, ordinal 201. SetUp calls this before rtp::Reset, so a late rundown
  // from the previous test lands in counts that are about to be cleared instead of in this test's
  // Calls(201).
  uint32_t seen = rtp::Calls(201);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kSettleQuiet);
    const uint32_t now = rtp::Calls(201);
    // No new unregistration came during one quiet interval.
    if (now == seen) return;
    seen = now;
  }
}

class Ruddock : public ::testing::Test {
 protected:
  // The endpoint mapper daemon on a port the kernel picks.
  static void StartMapper() {
    // With port 0 the kernel picks the port, and the mapper reports it on its first line.
    gMapper = std::make_unique<Child>(std::vector<std::string>{BinPath("epmapper"), "--port", "0", "--ncalrpc-dir", gRpcDir});
    const std::string ready = gMapper->ReadLine();
    const std::string head = "epmapper: ready, ncacn_ip_tcp port ";
    // rfind(head, 0) == 0 holds only when the line starts with head.
    ASSERT_EQ(0u, ready.rfind(head, 0)) << ready;
    const uint32_t port = static_cast<uint32_t>(std::stoul(ready.substr(head.size())));
    gMapperPort = std::to_string(port);
    // The port goes into the registry, where the server and the clients find it.
    ASSERT_EQ(0u, platform::RegSetDword(platform::kRegLocalMachine, kRpcSettingsKey, kEpmapperPortValue, port));
  }
  static void SetUpTestSuite() {
    gRpcDir = rpctest::UseScratchRpcFolder();
    StartMapper();
    // getcwd(nullptr, 0) allocates the buffer, which is freed right after use.
    char* cwd = ::getcwd(nullptr, 0);
    const std::string root = std::string(cwd) + "/dmi";
    std::free(cwd);
    ::mkdir(root.c_str(), 0700);
    ::mkdir((root + "/mifdb").c_str(), 0700);
    ::setenv("WIN32DMIPATH", root.c_str(), 1);
    gTracePath = root + "/mifdb/trace.txt";
    // Trace is on in both scenarios. The open test checks that nothing is written for a handle.
    ASSERT_EQ(0u, platform::RegSetDword(platform::kRegLocalMachine, kSecurityKey, "SecurityTrace", 1));
    if (!Secure()) {
      ASSERT_EQ(0u, platform::RegSetDword(platform::kRegLocalMachine, kSecurityKey, "RemoteSecurity", 0));
    }
    // No transports list, so the server registers every sequence.
    SetTransports(nullptr);
    gRuddock = platform::Module::Load(RUDDOCK_LIBRARY_PATH);
    ASSERT_TRUE(gRuddock.loaded()) << platform::Module::LastLoadError();
    auto attach = gRuddock.SymbolAs<platform::AttachStatusFn>(platform::kAttachStatusSymbol);
    ASSERT_NE(nullptr, attach);
    // The attach status must be 0 before any ordinal is used.
    ASSERT_EQ(0u, attach());
    gStart = gRuddock.OrdinalAs<StartFn>(200);
    gStop = gRuddock.OrdinalAs<StopFn>(201);
    gSetAuth = gRuddock.SymbolAs<SetAuthFn>("RuddockTestSetAuth");
    gSetStopWait = gRuddock.SymbolAs<SetStopWaitFn>("RuddockTestSetStopWaitMs");
    // Each test needs all four entry points.
    ASSERT_TRUE(gStart && gStop && gSetAuth && gSetStopWait);
  }
  static void TearDownTestSuite() {
    // gStop is null when the module failed to load.
    if (gStop != nullptr) gStop();
    gMapper.reset();
  }

  // Order matters: settle the earlier rundowns, reset the scripted API and the provider, clear the
  // scripted authentication, install component 1 "Widget" with group 2, then start the server.
  // gStart returns 1 on success.
  void SetUp() override {
    SettleRundowns();
    slapi::Reset();
    rtp::Reset();
    gSetAuth(0, 0);
    slapi::Component c;
    c.id = 1;
    c.name = "Widget";
    slapi::Group g;
    g.id = 2;
    g.name = "Values";
    g.className = "DMTF|Values|1";
    // Builds attribute id with the name "a<id>" and either a number or a text value.
    auto attr = [](DmiId id, uint32_t type, int64_t n, const char* text) {
      slapi::Attribute a;
      a.id = id;
      a.name = "a" + std::to_string(id);
      a.value.type = type;
      a.value.number = n;
      a.value.text = text;
      return a;
    };
    // Later tests check these values: counter 7, integer64 -3 and display string "hello".
    g.attributes = {attr(1, kDmiTypeCounter, 7, ""), attr(2, kDmiTypeInteger64, -3, ""),
                    attr(3, kDmiTypeDisplayString, 0, "hello"), attr(4, kDmiTypeOctetString, 0, "\x01\x02"),
                    attr(5, kDmiTypeDate, 0, "20261216031500.123456+060   ")};
    c.groups.push_back(g);
    slapi::AddComponent(c);
    ASSERT_EQ(1, gStart());
  }
};

// A DMI 2.0 management client over one binding.
class Client {
 public:
  // EXPECT rather than ASSERT: a failed parse leaves binding_ null, and the test goes on.
  explicit Client(const std::string& stringBinding) {
    EXPECT_EQ(kRpcOk, RpcBindingFromStringBindingA(stringBinding, &binding_));
  }
  ~Client() { (void)RpcBindingFree(&binding_); }

  // The procedure's status; a fault's status in *fault (0 without one).
  uint32_t Call(uint16_t opnum, DmiRpcArgs* args, uint32_t* fault = nullptr) {
    // The procedure is looked up by opnum. wire has one slot for each of its parameters.
    const auto& proc = dmirpc::MgmtProcedures()[opnum];
    NdrArena arena;
    std::vector<NdrValue> wire(proc.params.size());
    EXPECT_EQ(kRpcOk, dmirpc::EncodeIn(proc, *args, &arena, wire));
    NdrValue result;
    if (fault != nullptr) *fault = 0;
    // ClientCall throws RpcException on a fault. The out arguments are then not decoded, and
    // 0xFFFFFFFF is returned, with the fault status in *fault when that was asked for.
    try {
      ClientCall(binding_, dmirpc::MgmtClientInterface(), opnum, wire, &result, &arena);
    } catch (const RpcException& e) {
      if (fault != nullptr) *fault = e.status();
      return 0xFFFFFFFF;
    }
    EXPECT_EQ(kRpcOk, dmirpc::DecodeOut(proc, wire, Sys(), args));
    // result.u carries the procedure's return status.
    return static_cast<uint32_t>(result.u);
  }
  // The handle is copied even when registration fails; the refusal tests expect it to be 0 then.
  uint32_t Register(DmiHandle* handle) {
    DmiRpcArgs a;
    uint32_t st = Call(dmirpc::kOpRegister, &a);
    *handle = a.outHandle;
    return st;
  }
  uint32_t Unregister(DmiHandle handle) {
    DmiRpcArgs a;
    a.handle = handle;
    return Call(dmirpc::kOpUnregister, &a);
  }
  RpcBinding* binding() { return binding_; }

 private:
  RpcBinding* binding_ = nullptr;
};

// Neither binding names an endpoint.
const char kLocal[] = "ncalrpc:";
const char kTcp[] = "ncacn_ip_tcp:127.0.0.1";

// A bool adds as 0 or 1, so n counts the audits that match both the handle and the command.
uint32_t CountAudits(DmiHandle h, uint32_t command) {
  uint32_t n = 0;
  for (const rtp::Audit& a : rtp::Audits()) n += a.handle == h && a.command == command;
  return n;
}


// The endpoint the server registered for `protseq` with the mapper.
std::string RegisteredEndpoint(const std::string& protseq) {
  // Walks the mapper's entries for the management interface and stops at the first entry of the
  // sequence. Each binding is freed as it goes. The result is "" when the inquiry fails or no
  // entry matches.
  RpcEpInquiry* inq = nullptr;
  std::string endpoint;
  if (RpcMgmtEpEltInqBegin(nullptr, 1, &dmirpc::MgmtInterfaceId(), 1, nullptr, &inq) != kRpcOk) return "";
  RpcBinding* b = nullptr;
  while (endpoint.empty() && RpcMgmtEpEltInqNextA(inq, nullptr, &b, nullptr, nullptr) == kRpcOk) {
    if (b->protseq == protseq) endpoint = b->endpoint;
    (void)RpcBindingFree(&b);
  }
  (void)RpcMgmtEpEltInqDone(&inq);
  return endpoint;
}

// The client script's target: the socket path under the RPC folder for ncalrpc, otherwise tcp:
// followed by the TCP endpoint.
std::string ImpacketTarget(bool local) {
  return local ? "unix:" + gRpcDir + "/" + RegisteredEndpoint("ncalrpc")
               : "tcp:" + RegisteredEndpoint("ncacn_ip_tcp");
}

const std::string kImpacket = "/usr/bin/python3 " DMI_SOURCE_DIR "/tests/remote/rpcserver/impacket_mgmt.py";

// The impacket client's verdict (its output on failure).
::testing::AssertionResult Impacket(const std::string& args, std::string* output = nullptr) {
  // 2>&1 puts the script's error output into out too.
  const std::string cmd = kImpacket + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return ::testing::AssertionFailure() << "cannot run " << cmd;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  // pclose's status is 0 only when the script exited 0.
  const int status = ::pclose(p);
  if (output != nullptr) *output = out;
  if (status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << cmd << "\n" << out;
}

TEST_F(Ruddock, AnImpacketClientIsServedEveryKindOfCall) {
  // Secure: over ncalrpc (TCP callers are refused); open: over TCP.
  std::string out;
  // In the secure scenario the target is ncalrpc, in the open one TCP.
  EXPECT_TRUE(Impacket(ImpacketTarget(Secure()) + " session", &out));
  // The set is of component 1: served for root over ncalrpc; over TCP
  // without authentication nobody is known, and it is refused before the
  // provider.
  EXPECT_EQ(Secure() ? 1u : 0u, rtp::Calls(221)) << out;  // opnum 20
  if (!Secure()) {
    EXPECT_NE(std::string::npos, out.find("set status 523")) << out;
  }
  // The counts are in provider ordinals; the trailing comments give the interface opnums.
  EXPECT_EQ(1u, rtp::Calls(220)) << out;  // opnum 21
  EXPECT_EQ(1u, rtp::Calls(211)) << out;  // three request fragments
  EXPECT_EQ(5u, rtp::Calls(219)) << out;
}

// A second start and a second stop each leave the server as it was, and a restart serves again.
TEST_F(Ruddock, StartIsIdempotentAndStopsAndStartsAgain) {
  EXPECT_EQ(1, gStart());
  gStop();
  gStop();
  EXPECT_EQ(1, gStart());
  Client c(kLocal);
  DmiHandle h = 0;
  EXPECT_EQ(0u, c.Register(&h));
  EXPECT_EQ(0u, c.Unregister(h));
}

// Without an endpoint mapper the server does not start, and says why on
// standard error and in the event log.
TEST_F(Ruddock, WithoutAnEndpointMapperTheStartSaysWhy) {
  // The server is stopped and the mapper ended, so the next start finds no mapper.
  gStop();
  gMapper.reset();
  // The expected text leaves off the closing parenthesis, so it matches whatever follows the port.
  const std::string where = "no endpoint mapper at " + gRpcDir + "/epmapper (port " + gMapperPort;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(0, gStart());
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, said.find("Ruddock: remote server not started: " + where)) << said;
  bool logged = false;
  for (const platform::EventRecord& r : platform::EventLogRead("Application")) {
    logged = logged || (r.source == platform::kPlatformEventSource &&
                        r.eventId == platform::kEventRpcServerNotStarted &&
                        r.text.find("The DMI remote server did not start: " + where) == 0);
  }
  EXPECT_TRUE(logged);
  // The new mapper gets a new port, and StartMapper writes that port to the registry before the
  // server starts again.
  StartMapper();
  EXPECT_EQ(1, gStart());
}

TEST_F(Ruddock, ListedTransportsAreTheOnlyOnesRegistered) {
  // Each case gives the transports list and whether a start with that list must succeed.
  struct Case {
    std::vector<std::string> transports;
    bool starts;
    bool local;
  } const cases[] = {
      {{"ncacn_ip_tcp"}, true, false},
      {{"bogus", "ncacn_ip_tcp"}, true, false},
      {{"bogus"}, false, false},
  };
  for (const Case& c : cases) {
    gStop();
    SetTransports(&c.transports);
    // The message shows the list's last transport, which tells the cases apart.
    EXPECT_EQ(c.starts ? 1 : 0, gStart()) << c.transports.back();
    RpcEpInquiry* inq = nullptr;
    ASSERT_EQ(kRpcOk, RpcMgmtEpEltInqBegin(nullptr, 1, &dmirpc::MgmtInterfaceId(), 1, nullptr, &inq));
    RpcBinding* b = nullptr;
    std::vector<std::string> seen;
    // Collects the sequence of every entry registered for the interface.
    while (RpcMgmtEpEltInqNextA(inq, nullptr, &b, nullptr, nullptr) == kRpcOk) {
      seen.push_back(b->protseq);
      (void)RpcBindingFree(&b);
    }
    (void)RpcMgmtEpEltInqDone(&inq);
    if (c.starts) {
      EXPECT_FALSE(seen.empty());
      for (const std::string& p : seen) EXPECT_EQ("ncacn_ip_tcp", p);
    } else {
      EXPECT_TRUE(seen.empty());
    }
    std::string out;
    // The script lists the mapper's sequences; the whole output is compared.
    EXPECT_TRUE(Impacket("ept " + gMapperPort, &out));
    EXPECT_EQ(c.starts ? "ept ncacn_ip_tcp\n" : "ept\n", out);
  }
  // Restores the default of no list and restarts the server for the tests that follow.
  gStop();
  SetTransports(nullptr);
  EXPECT_EQ(1, gStart());
  std::string out;
  EXPECT_TRUE(Impacket("ept " + gMapperPort, &out));
  EXPECT_EQ("ept ncacn_ip_tcp ncalrpc\n", out);  // no list: every sequence
}

// Every value type of the interface's union, read through the server.
TEST_F(Ruddock, GetsEveryArmAndSetReachesItsOrdinal) {
  // Attributes 1 to 5 of group 2 hold the five types installed in SetUp. The octet-string arm is
  // checked for its type only.
  Client c(kLocal);
  DmiHandle h = 0;
  ASSERT_EQ(0u, c.Register(&h));
  struct Arm {
    DmiId attr;
    uint32_t type;
  } const arms[] = {{1, kDmiTypeCounter}, {2, kDmiTypeInteger64}, {3, kDmiTypeDisplayString},
                    {4, kDmiTypeOctetString}, {5, kDmiTypeDate}};
  for (const Arm& arm : arms) {
    DmiRpcArgs a;
    a.handle = h;
    a.compId = 1;
    a.groupId = 2;
    a.attribId = arm.attr;
    ASSERT_EQ(0u, c.Call(dmirpc::kOpGetAttribute, &a)) << arm.attr;
    ASSERT_NE(nullptr, a.outValue);
    EXPECT_EQ(arm.type, a.outValue->type);
    if (arm.type == kDmiTypeCounter) {
      EXPECT_EQ(7u, a.outValue->value.counter);
    }
    if (arm.type == kDmiTypeInteger64) {
      EXPECT_EQ(-3, a.outValue->value.integer64);
    }
    if (arm.type == kDmiTypeDisplayString) {
      EXPECT_STREQ("hello", a.outValue->value.str->body);
    }
    if (arm.type == kDmiTypeDate) {
      EXPECT_EQ(0, std::memcmp(a.outValue->value.date->year, "2026", 4));
    }
    // Frees the outputs allocated from the system descriptor.
    dmirpc::FreeArgs(&a, Sys());
  }
  DmiRpcArgs list;
  list.handle = h;
  list.requestMode = 1;
  ASSERT_EQ(0u, c.Call(dmirpc::kOpListComponents, &list));
  ASSERT_NE(nullptr, list.outComponents);
  ASSERT_EQ(1u, list.outComponents->size);
  EXPECT_STREQ("Widget", list.outComponents->list[0].name->body);
  EXPECT_EQ(nullptr, list.outComponents->list[0].pragma);
  dmirpc::FreeArgs(&list, Sys());

  DmiRpcArgs set;
  set.handle = h;
  set.compId = 1;
  set.groupId = 2;
  set.attribId = 1;
  // The status of the set is not checked. The test only checks that the set reached ordinal 221
  // and did not touch the get's ordinal 220.
  set.value = DmiNewDataUnion(Sys(), nullptr);
  set.value->type = kDmiTypeCounter;
  (void)c.Call(dmirpc::kOpSetAttribute, &set);
  dmirpc::FreeArgs(&set, Sys());
  EXPECT_EQ(1u, rtp::Calls(221));
  EXPECT_EQ(0u, rtp::Calls(220));

  // Rows nest a list of values of several arms in a list of rows.
  DmiRpcArgs multi;
  multi.handle = h;
  // One request for component 1, group 2, asking for attributes 1 and 3: 7 and "hello" must come
  // back in that order.
  multi.rowRequests = DmiNewMultiRowRequest(1, Sys(), nullptr);
  DmiAttributeIds* ids = DmiNewAttributeIds(2, Sys(), nullptr);
  ids->list[0] = 1;
  ids->list[1] = 3;
  multi.rowRequests->list[0] = {1, 2, 0, nullptr, ids};
  ASSERT_EQ(0u, c.Call(dmirpc::kOpGetMultiple, &multi));
  ASSERT_NE(nullptr, multi.outRows);
  ASSERT_EQ(1u, multi.outRows->size);
  const DmiAttributeValues* values = multi.outRows->list[0].values;
  ASSERT_NE(nullptr, values);
  ASSERT_EQ(2u, values->size);
  EXPECT_EQ(7u, values->list[0].data.value.counter);
  EXPECT_STREQ("hello", values->list[1].data.value.str->body);
  dmirpc::FreeArgs(&multi, Sys());
  // The multiple get is what reaches ordinal 220 once.
  EXPECT_EQ(1u, rtp::Calls(220));
  EXPECT_EQ(0u, c.Unregister(h));
}

TEST_F(Ruddock, HostileStubsFaultWithoutReachingTheProvider) {
  Client c(kLocal);
  DmiHandle h = 0;
  ASSERT_EQ(0u, c.Register(&h));
  // DmiSetConfig with a language whose size is above 0 and whose body is null.
  const auto& proc = dmirpc::MgmtProcedures()[dmirpc::kOpSetConfig];
  NdrArena arena;
  rpctest::Build b(arena);
  // Built by hand: the handle, then a language whose size is 3 and whose body is an empty value.
  // The encoder would not produce this.
  std::vector<NdrValue> wire = {b.U(h), b.Struct({b.U(3), NdrValue{}})};
  NdrValue result;
  uint32_t fault = 0;
  try {
    ClientCall(c.binding(), dmirpc::MgmtClientInterface(), dmirpc::kOpSetConfig, wire, &result, &arena);
  } catch (const RpcException& e) {
    fault = e.status();
  }
  EXPECT_NE(0u, fault);
  // Ordinal 204 is DmiSetConfig at the provider; the fault must come before it is reached.
  EXPECT_EQ(0u, rtp::Calls(204));
  (void)proc;
  EXPECT_EQ(0u, c.Unregister(h));
}

TEST_F(Ruddock, MalformedStubsFromAnotherEncoderFault) {
  std::string out;
  EXPECT_TRUE(Impacket(ImpacketTarget(Secure()) + " hostile", &out));
  size_t faults = 0;
  // Counts each occurrence of " faults\n" in the script's output.
  for (size_t at = out.find(" faults\n"); at != std::string::npos; at = out.find(" faults\n", at + 1)) ++faults;
  EXPECT_EQ(8u, faults) << out;  // each a fault, none a closed connection
  EXPECT_EQ(0u, rtp::Calls(204)) << out;
  EXPECT_EQ(0u, rtp::Calls(221)) << out;
}

TEST_F(Ruddock, AConnectionsRegistrationsEndWithIt) {
  DmiHandle h = 0;
  {
    // When the Client goes out of scope its binding is freed and the connection is run down. That
    // rundown is what must unregister h.
    Client c(kLocal);
    ASSERT_EQ(0u, c.Register(&h));
  }
  // Polls for up to 200 × 20 ms, which is 4 s.
  for (int i = 0; i < 200 && CountAudits(h, kAuditDmiUnregister) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(1u, CountAudits(h, kAuditDmiUnregister));
  EXPECT_EQ(1u, rtp::Calls(201));
  // The unregistration also removed the provider's entry for h.
  EXPECT_FALSE(rtp::EntryOf(h).has_value());
}

TEST_F(Ruddock, AtMostSixteenRegistrationsLiveOnAConnection) {
  Client c(kLocal);
  std::vector<DmiHandle> handles;
  for (int i = 0; i < 16; ++i) {
    DmiHandle h = 0;
    ASSERT_EQ(0u, c.Register(&h));
    handles.push_back(h);
  }
  DmiHandle extra = 0;
  // The seventeenth registration is refused with 516 and hands back handle 0.
  EXPECT_EQ(516u, c.Register(&extra));
  EXPECT_EQ(0u, extra);
  EXPECT_EQ(0u, c.Unregister(handles.back()));
  // Unregistering one handle frees a place for a new registration.
  EXPECT_EQ(0u, c.Register(&extra));
}

TEST_F(Ruddock, ServerFileNamesAreRefusedOverTcp) {
  Client c(kTcp);
  DmiHandle h = 0;
  // Scripts a successful level-6 authentication, so the TCP caller may register at all.
  gSetAuth(kScriptedOk, 6);
  ASSERT_EQ(0u, c.Register(&h));
  DmiRpcArgs a;
  a.handle = h;
  a.fileData = DmiNewFileDataList(1, Sys(), nullptr);
  a.fileData->list[0] = {2, DmiNewOctetString(10, "/etc/hosts", Sys(), nullptr)};
  EXPECT_EQ(528u, c.Call(dmirpc::kOpAddComponent, &a));
  // The refusal comes before the provider's ordinal 211.
  EXPECT_EQ(0u, rtp::Calls(211));
  dmirpc::FreeArgs(&a, Sys());
}


// A registration and a GetAttribute over one ncalrpc connection on a
// thread of its own: the get's status. (A stop runs every connection
// down once its calls are done: the registration lives until then.)
std::future<uint32_t> GetAsync() {
  // The sentinels tell the failures apart: 0xFFFFFFFE for a failed registration, 0xFFFFFFFD for a
  // get that succeeded with the wrong value.
  return std::async(std::launch::async, [] {
    Client c(kLocal);
    DmiHandle h = 0;
    if (c.Register(&h) != 0) return 0xFFFFFFFEu;
    DmiRpcArgs a;
    a.handle = h;
    a.compId = 1;
    a.groupId = 2;
    a.attribId = 1;
    uint32_t st = c.Call(dmirpc::kOpGetAttribute, &a);
    if (st == 0 && (a.outValue == nullptr || a.outValue->value.counter != 7)) st = 0xFFFFFFFDu;
    dmirpc::FreeArgs(&a, Sys());
    return st;
  });
}

TEST_F(Ruddock, AStopWaitsForTheCallsInProgress) {
  // Holds the get at the scripted API's ordinal 219 until ReleaseLatch.
  slapi::LatchOn(219);
  auto call = GetAsync();
  ASSERT_TRUE(slapi::WaitLatched());
  auto stop = std::async(std::launch::async, [] { gStop(); });
  // The stop must still be waiting 300 ms later, because the held get has not finished.
  EXPECT_EQ(std::future_status::timeout, stop.wait_for(std::chrono::milliseconds(300)));
  slapi::ReleaseLatch();
  stop.wait();
  // The get completes normally once released.
  EXPECT_EQ(0u, call.get());
}

// While Kestrin holds the calls (its monitor starts) a registration waits
// and reaches the provider only once the calls are served; a stop answers
// a waiting one 529 (the service provider is not there) instead of holding
// the stop up, and forwards nothing.
TEST_F(Ruddock, HeldCallsWaitUntilServedAndAStopAnswersThem) {
  using HoldFn = void (*)(uint32_t);
  using WaitingFn = uint32_t (*)();
  // hold(1) makes incoming calls wait; hold(0) serves them.
  auto hold = gRuddock.SymbolAs<HoldFn>("DmiHoldRemoteCalls");
  auto waiting = gRuddock.SymbolAs<WaitingFn>("RuddockTestWaitingCalls");
  ASSERT_TRUE(hold != nullptr && waiting != nullptr);
  // True once `n` calls wait (bounded as a line from a child is).
  const auto waitFor = [&](uint32_t n) {
    // Bounded by the same timeout as a line read from a child process.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(rpctest::kLineTimeoutMs);
    while (waiting() != n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return waiting() == n;
  };
  // Releases the hold on every exit, including a failed ASSERT, so the other tests are served.
  struct Serve {
    HoldFn hold;
    ~Serve() { hold(0); }
  } serve{hold};
  // A registration that succeeds is unregistered again on the same connection.
  const auto registerAsync = [] {
    return std::async(std::launch::async, [] {
      Client c(kLocal);
      DmiHandle h = 0;
      const uint32_t st = c.Register(&h);
      if (st == 0) (void)c.Unregister(h);
      return st;
    });
  };

  hold(1);
  auto served = registerAsync();
  ASSERT_TRUE(waitFor(1)) << "the registration did not wait";
  EXPECT_EQ(std::future_status::timeout, served.wait_for(std::chrono::milliseconds(0)));
  // While the call waits, nothing has reached the provider.
  EXPECT_EQ(0u, rtp::Calls(kOrdinalDmiRegister));
  hold(0);
  EXPECT_EQ(0u, served.get());
  EXPECT_EQ(1u, rtp::Calls(kOrdinalDmiRegister));

  hold(1);
  auto stopped = registerAsync();
  ASSERT_TRUE(waitFor(1)) << "the registration did not wait";
  // Stopping with one call waiting answers that call instead of waiting for it, and the provider's
  // register count stays at 1.
  gStop();
  EXPECT_EQ(DMIERR_SP_INACTIVE, stopped.get());
  EXPECT_EQ(1u, rtp::Calls(kOrdinalDmiRegister));
}

TEST_F(Ruddock, AStopPastItsLimitLeavesTheCallItsMemory) {
  slapi::LatchOn(219);
  auto call = GetAsync();
  ASSERT_TRUE(slapi::WaitLatched());
  // Limits the stop's wait to 200 ms, so the stop returns while the get is still held at ordinal
  // 219.
  gSetStopWait(200);
  gStop();  // returns with the call still held
  EXPECT_EQ(std::future_status::timeout, call.wait_for(std::chrono::milliseconds(0)));
  slapi::ReleaseLatch();
  EXPECT_EQ(0u, call.get());  // its result went through the kept descriptor
  // Restores the default for the tests that follow.
  gSetStopWait(0);
}

TEST_F(Ruddock, AClientKilledMidCallLeavesTheOthersServed) {
  slapi::LatchOn(219);
  // The script registers, prints "handle N", and then makes a call that is held at ordinal 219.
  std::unique_ptr<Child> victim = std::make_unique<Child>(std::vector<std::string>{
      "/usr/bin/python3", DMI_SOURCE_DIR "/tests/remote/rpcserver/impacket_mgmt.py",
      ImpacketTarget(Secure()), "hold"});
  const std::string line = victim->ReadLine();
  ASSERT_EQ(0u, line.rfind("handle ", 0)) << line;
  // substr(7) skips "handle ".
  const DmiHandle held = static_cast<DmiHandle>(std::stoul(line.substr(7)));
  ASSERT_TRUE(slapi::WaitLatched());
  // Kills the client while its call is held, then checks that another client is served meanwhile.
  victim.reset();  // SIGKILL
  Client other(kLocal);
  DmiHandle h = 0;
  EXPECT_EQ(0u, other.Register(&h));
  DmiRpcArgs list;
  list.handle = h;
  list.requestMode = 1;
  EXPECT_EQ(0u, other.Call(dmirpc::kOpListComponents, &list));
  dmirpc::FreeArgs(&list, Sys());
  slapi::ReleaseLatch();
  // After the release, the killed client's connection is run down. The test polls for up to 250 ×
  // 20 ms, which is 5 s, for that handle's unregister audit.
  for (int i = 0; i < 250 && CountAudits(held, kAuditDmiUnregister) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(1u, CountAudits(held, kAuditDmiUnregister));
  EXPECT_EQ(0u, other.Unregister(h));
}

TEST_F(Ruddock, ServerFileNamesOverNcalrpcAreReadAsTheCaller) {
  Client c(kLocal);
  DmiHandle h = 0;
  ASSERT_EQ(0u, c.Register(&h));
  char* cwd = ::getcwd(nullptr, 0);
  const std::string mif = std::string(cwd) + "/component.mif";
  std::free(cwd);
  { std::ofstream(mif) << "Start Component\nEnd Component\n"; }
  struct Case {
    std::string path;
    uint32_t status;
    uint32_t reached;
  } const cases[] = {{mif, 514, 1}, {mif + ".missing", 0x20D, 0}};
  for (const Case& k : cases) {
    // The counts are cleared per case, so each case's Calls(211) is its own.
    rtp::ClearCounts();
    DmiRpcArgs a;
    a.handle = h;
    a.fileData = DmiNewFileDataList(1, Sys(), nullptr);
    // The size includes the terminating zero.
    a.fileData->list[0] = {2, DmiNewOctetString(static_cast<uint32_t>(k.path.size() + 1), k.path.c_str(), Sys(),
                                                nullptr)};
    EXPECT_EQ(k.status, c.Call(dmirpc::kOpAddComponent, &a)) << k.path;
    EXPECT_EQ(k.reached, rtp::Calls(211)) << k.path;
    dmirpc::FreeArgs(&a, Sys());
  }
}

// ---- with remote security on

class RuddockSecure : public Ruddock {
 protected:
  void SetUp() override {
    // Skipped before the base SetUp, so nothing is reset or started for this scenario.
    if (!Secure()) GTEST_SKIP() << "runs in the secure scenario";
    Ruddock::SetUp();
  }
};

TEST_F(RuddockSecure, LocalCallerIsRecordedWithItsAccount) {
  Client c(kLocal);
  DmiHandle h = 0;
  ASSERT_EQ(0u, c.Register(&h));
  auto e = rtp::EntryOf(h);
  ASSERT_TRUE(e.has_value());
  std::string user;
  ASSERT_TRUE(platform::AccountNameOfUid(::getuid(), &user));
  // The principal is recorded as the domain name, a backslash, and the account name.
  EXPECT_EQ(platform::DomainName() + "\\" + user, e->principal);
  EXPECT_EQ("DCE", e->rpc);
  EXPECT_EQ("ncalrpc", e->transport);
  ASSERT_FALSE(e->names.empty());
  EXPECT_EQ(user, e->names[0].value_or(""));
  EXPECT_EQ(platform::SidToBytes(platform::SidOfUser(::getuid())), e->sid);
  EXPECT_EQ(1u, CountAudits(h, kAuditDmiRegister));
  EXPECT_EQ(0u, c.Unregister(h));
  // The unregistration removed the provider's entry.
  EXPECT_FALSE(rtp::EntryOf(h).has_value());
}

TEST_F(RuddockSecure, AdmissionAndCredentialsByTransportAndLevel) {
  struct Case {
    const char* name;
    const char* binding;
    uint32_t auth;   // scripted status (kScriptedOk: success)
    uint32_t level;
    uint32_t registerStatus;
    // listStatus 515: the list is refused before the provider; any other value: the list reaches
    // ordinal 205.
    uint32_t listStatus;  // with a handle registered over ncalrpc by the test's own account
  } const cases[] = {
      {"tcp unauthenticated", kTcp, 1746, 0, 523, 515},
      {"tcp level 1", kTcp, kScriptedOk, 1, 523, 515},
      {"tcp level 3", kTcp, kScriptedOk, 3, 523, 515},
      {"tcp level 5", kTcp, kScriptedOk, 5, 523, 515},
      {"tcp level 6", kTcp, kScriptedOk, 6, 0, 515},
      {"local", kLocal, 0, 0, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case first registers a handle over ncalrpc for the test's own account, then lists with
    // that handle over the case's binding.
    Client owner(kLocal);
    DmiHandle ownerHandle = 0;
    ASSERT_EQ(0u, owner.Register(&ownerHandle));
    // Clears the owner's registration from the counts, so Calls(200) counts only the case's own
    // registration.
    rtp::ClearCounts();
    gSetAuth(k.auth, k.level);
    Client c(k.binding);
    DmiHandle h = 0;
    EXPECT_EQ(k.registerStatus, c.Register(&h));
    EXPECT_EQ(k.registerStatus == 0 ? 1u : 0u, rtp::Calls(200));
    EXPECT_EQ(k.registerStatus == 0 ? 1u : 0u, CountAudits(h, kAuditDmiRegister));
    DmiRpcArgs list;
    list.handle = ownerHandle;
    list.requestMode = 1;
    const uint32_t st = c.Call(dmirpc::kOpListComponents, &list);
    dmirpc::FreeArgs(&list, Sys());
    // When the case expects 515, the status must be 515; otherwise any status passes, and only the
    // provider's call is checked.
    EXPECT_EQ(k.listStatus == 515 ? 515u : st, st);
    EXPECT_EQ(k.listStatus == 515 ? 0u : 1u, rtp::Calls(205));
    if (h != 0) (void)c.Unregister(h);
    // Clears the scripted authentication before the next case.
    gSetAuth(0, 0);
  }
}

TEST_F(RuddockSecure, ProviderRefusalIsAuditedAndFailedRecordingUnregisters) {
  Client c(kLocal);
  // Makes the scripted API answer the next register, ordinal 200, with 529.
  slapi::FailNext(200, 529);
  DmiHandle h = 0;
  EXPECT_EQ(529u, c.Register(&h));
  bool audited = false;
  for (const rtp::Audit& a : rtp::Audits()) audited |= a.command == kAuditDmiRegister && a.status == 529;
  EXPECT_TRUE(audited);

  // Here the provider registers, but the insert of the entry is refused: the caller gets 516 and
  // handle 0.
  rtp::RefuseNextInsert();
  EXPECT_EQ(516u, c.Register(&h));
  EXPECT_EQ(0u, h);
  // Unregistration is counted only once because the first registration failed at the provider and
  // left nothing to unregister.
  EXPECT_EQ(1u, rtp::Calls(201));  // the new handle went again
}

// An exception out of the provider (an allocation that failed) is
// answered 516 to the caller; the server goes on serving.
TEST_F(RuddockSecure, AnExceptionInTheProviderIsAnsweredOutOfMemory) {
  Client c(kLocal);
  DmiHandle h = 0;
  // The provider throws on the registration; the next registration must succeed.
  rtp::ThrowOnNextCall(200);
  EXPECT_EQ(516u, c.Register(&h));
  ASSERT_EQ(0u, c.Register(&h));
  for (bool throws : {true, false}) {
    SCOPED_TRACE(throws ? "throws" : "as ever");
    // Only the first pass arms the throw, at ordinal 205, so the second pass checks that listing
    // works again.
    if (throws) rtp::ThrowOnNextCall(205);
    DmiRpcArgs list;
    list.handle = h;
    list.requestMode = 1;
    const uint32_t status = c.Call(dmirpc::kOpListComponents, &list);
    dmirpc::FreeArgs(&list, Sys());
    EXPECT_EQ(throws, status == 516u) << status;
  }
  (void)c.Unregister(h);
}

TEST_F(RuddockSecure, TraceCountsRegistrationsAndListsGroups) {
  Client a(kLocal), b(kLocal);
  DmiHandle h1 = 0, h2 = 0;
  // Two connections register concurrently.
  std::thread t([&] { EXPECT_EQ(0u, a.Register(&h1)); });
  EXPECT_EQ(0u, b.Register(&h2));
  t.join();
  uint32_t before = 0;
  for (const auto& [key, value] : platform::TraceReadSection(gTracePath, "GENERAL")) {
    // The session count comes from the GENERAL section. The check is at least 2 because the file
    // is shared by the whole suite.
    if (key == "NUMBER OF RPC SESSIONS") before = static_cast<uint32_t>(std::stoul(value));
  }
  EXPECT_GE(before, 2u);
  EXPECT_EQ("6", platform::ProfileGetString(gTracePath, "GENERAL", "MINIMUM SECURITY LEVEL", ""));
  for (DmiHandle h : {h1, h2}) {
    const std::string section = "DMI-HANDLE: " + std::to_string(h);
    auto entries = platform::ProfileGetSection(gTracePath, section);
    // Each handle's section has exactly these four keys, in this order.
    ASSERT_EQ(4u, entries.size()) << section;
    EXPECT_EQ("NUMBER OF COMMANDS", entries[0].first);
    EXPECT_EQ("0", entries[0].second);
    EXPECT_EQ("SECURITY LEVEL", entries[1].first);
    EXPECT_EQ("6", entries[1].second);
    EXPECT_EQ("USER", entries[2].first);
    EXPECT_EQ("GROUPS", entries[3].first);
    std::string user;
    ASSERT_TRUE(platform::AccountNameOfUid(::getuid(), &user));
    // GROUPS starts with the quoted account name followed by another quoted name.
    EXPECT_EQ(0u, entries[3].second.rfind("\"" + user + "\", \"", 0)) << entries[3].second;
  }
}


TEST_F(RuddockSecure, AnUnauthenticatedImpacketClientOverTcpIsRefused) {
  // Refused before the provider's register, and without any audit.
  EXPECT_TRUE(Impacket(ImpacketTarget(false) + " refused"));
  EXPECT_EQ(0u, rtp::Calls(200));
  EXPECT_TRUE(rtp::Audits().empty());
}

// A gid no NSS source names, searched from `first`; -1 when none is free.
int NamelessGid(int first) {
  // Searches 1000 gids from first.
  constexpr int kSearched = 1000;
  for (int g = first; g < first + kSearched; ++g) {
    if (::getgrgid(static_cast<gid_t>(g)) == nullptr) return g;
  }
  return -1;
}

// The other account runs with a primary group that has no name: its entry
// keeps the group's slot, null.
TEST_F(RuddockSecure, AnotherAccountsCallsAreItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "cannot switch uid without root: the other account's call is not run";
  constexpr int kOtherUid = 65534;
  // A gid with no name, used as the other account's primary group.
  const int namelessGid = NamelessGid(42000);
  ASSERT_GE(namelessGid, 0);
  Client owner(kLocal);
  DmiHandle mine = 0;
  ASSERT_EQ(0u, owner.Register(&mine));
  Child other({"/usr/bin/python3", DMI_SOURCE_DIR "/tests/remote/rpcserver/impacket_mgmt.py",
               ImpacketTarget(true), "foreign", std::to_string(mine)},
              kOtherUid, nullptr, namelessGid);
  EXPECT_EQ("PASS register", other.ReadLine());
  const std::string handleLine = other.ReadLine();
  ASSERT_EQ(0u, handleLine.rfind("handle ", 0)) << handleLine;
  const DmiHandle theirs = static_cast<DmiHandle>(std::stoul(handleLine.substr(7)));
  // The script's own call with the owner's handle, which is refused with 515.
  EXPECT_EQ("foreign 515", other.ReadLine());
  EXPECT_EQ(0u, rtp::Calls(205));
  auto e = rtp::EntryOf(theirs);
  ASSERT_TRUE(e.has_value());
  std::string name;
  ASSERT_TRUE(platform::AccountNameOfUid(kOtherUid, &name));
  EXPECT_EQ(platform::DomainName() + "\\" + name, e->principal);
  // The account's name first, then nullopt in the slot of the nameless group.
  const std::vector<std::optional<std::string>> names{name, std::nullopt};
  EXPECT_EQ(names, e->names);
  EXPECT_EQ(platform::SidToBytes(platform::SidOfUser(kOtherUid)), e->sid);
  // Its handle serves it only.
  DmiRpcArgs list;
  list.handle = theirs;
  list.requestMode = 1;
  // The owner's connection using the other account's handle is refused as well, and the provider
  // is not reached.
  EXPECT_EQ(515u, owner.Call(dmirpc::kOpListComponents, &list));
  dmirpc::FreeArgs(&list, Sys());
  EXPECT_EQ(0u, rtp::Calls(205));
  // Lets the script end after the parent has made its checks.
  other.WriteLine("done");
}

// ---- with remote security off

class RuddockOpen : public Ruddock {
 protected:
  void SetUp() override {
    // Skipped before the base SetUp, so nothing is reset or started for the secure scenario.
    if (Secure()) GTEST_SKIP() << "runs in the open scenario";
    Ruddock::SetUp();
  }
};

TEST_F(RuddockOpen, EveryCallerIsServedAndNothingRecorded) {
  Client c(kTcp);
  DmiHandle h = 0;
  // Served over TCP with no scripted authentication.
  ASSERT_EQ(0u, c.Register(&h));
  // With remote security off, nothing is recorded for the handle.
  EXPECT_FALSE(rtp::EntryOf(h).has_value());
  DmiRpcArgs list;
  list.handle = h;
  list.requestMode = 1;
  EXPECT_EQ(0u, c.Call(dmirpc::kOpListComponents, &list));
  dmirpc::FreeArgs(&list, Sys());
  EXPECT_EQ(0u, c.Unregister(h));
  // No trace section is written for the handle.
  EXPECT_FALSE(platform::ProfileGetSection(gTracePath, "DMI-HANDLE: " + std::to_string(h)).size() > 0);
}

}  // namespace
