// The endpoint mapper interface served in this process, and the runtime's
// calls over it: registration with and without replace, walking the
// entries, partial bindings resolved before their first call, who may
// insert and delete, and the lookup handles' lifetime and bound.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/registry.h"
#include "platform/rpc/epm_client.h"
#include "platform/rpc/epm_interface.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/transport.h"
#include "tests/platform/rpc/test_interface.h"

namespace {

using namespace platform::rpc;
using namespace rpctest;

// Bounded wait for a condition the server reaches by itself.
constexpr auto kConditionTimeout = std::chrono::seconds(30);

// Shared by every test in the process: SetUpTestSuite registers it as the test interface's server
// state.
TestState gState;
EpmTable gTable;
// The mapper interface serves gTable, so TearDown and the tests read and clean the very table that
// remote ept_* calls change.
EpmServer gServer(&gTable);
// Set once in SetUpTestSuite from the server's TCP binding; the tests build full bindings to this
// process from it.
std::string gPort;

struct Listed {
  std::string binding;
  std::string annotation;
};

class EpmTest : public ::testing::Test {
 protected:
  // The order matters: protocol sequences are opened and both interfaces registered before
  // listening, and the bindings can be asked for only once they exist. The local endpoint is
  // kEpmapperLocalEndpoint, so the tests also reach this process's mapper over ncalrpc.
  static void SetUpTestSuite() {
    (void)UseScratchRpcFolder();
    ASSERT_EQ(kRpcOk, RpcServerUseProtseqA(kProtseqTcp, 10, nullptr));
    ASSERT_EQ(kRpcOk, RpcServerUseProtseqEpA(kProtseqLocal, 10, kEpmapperLocalEndpoint, nullptr));
    ASSERT_EQ(kRpcOk, RpcServerRegisterIf(&EpmInterface(), &gServer));
    ASSERT_EQ(kRpcOk, RpcServerRegisterIf(&TestInterface(), &gState));
    ASSERT_EQ(kRpcOk, RpcServerListen(1, 10, true));
    RpcBindingVector* v = nullptr;
    ASSERT_EQ(kRpcOk, RpcServerInqBindings(&v));
    // If several TCP bindings come back, the last one's endpoint wins.
    for (RpcBinding* b : v->binding) {
      if (b->protseq == kProtseqTcp) gPort = b->endpoint;
    }
    (void)RpcBindingVectorFree(&v);
    // Checked before std::stoul, which throws on an empty string.
    ASSERT_FALSE(gPort.empty());
    // The clients find this process's mapper through the setting.
    ASSERT_EQ(0u, platform::RegSetDword(platform::kRegLocalMachine, kRpcSettingsKey, kEpmapperPortValue,
                                        static_cast<uint32_t>(std::stoul(gPort))));
  }

  // One Lookup of up to kMaxEntries collects what is left. Delete accepts only the inserting uid,
  // so entries are removed under this process's effective uid. The annotation is left empty
  // because the entry is matched on its object and tower.
  void TearDown() override {
    // Whatever a test registered goes.
    EpmFilter all;
    std::vector<EpmEntry> left;
    EpmCursor cursor = 0;
    bool more = false;
    gTable.Lookup(all, kMaxEntries, &cursor, &left, &more);
    std::vector<EpmTable::NewEntry> doomed;
    for (const EpmEntry& e : left) doomed.push_back({e.object, e.tower, ""});
    if (!doomed.empty()) (void)gTable.Delete(doomed, static_cast<uint32_t>(::geteuid()));
  }

  // A string that does not parse fails the expectation and returns null.
  static RpcBinding* Bind(const std::string& text) {
    RpcBinding* b = nullptr;
    EXPECT_EQ(kRpcOk, RpcBindingFromStringBindingA(text, &b));
    return b;
  }

  // The server's own bindings, with a null slot among them.
  static RpcBindingVector* ServerBindings() {
    RpcBindingVector* v = nullptr;
    EXPECT_EQ(kRpcOk, RpcServerInqBindings(&v));
    v->binding.insert(v->binding.begin() + 1, nullptr);
    return v;
  }

  // A vector of bindings of `texts`, freed with the test.
  RpcBindingVector* Vector(const std::vector<std::string>& texts) {
    auto* v = new RpcBindingVector;
    for (const std::string& t : texts) v->binding.push_back(Bind(t));
    vectors_.emplace_back(v);
    return v;
  }

  struct VectorFree {
    void operator()(RpcBindingVector* v) const { (void)RpcBindingVectorFree(&v); }
  };
  std::vector<std::unique_ptr<RpcBindingVector, VectorFree>> vectors_;

  // The entries of the test interface, through RpcMgmtEpEltInq*; the walk
  // ends with 1772.
  static std::vector<Listed> ListTestInterface(const RpcBinding* host = nullptr) {
    RpcEpInquiry* q = nullptr;
    SyntaxId id = TestInterface().id;
    EXPECT_EQ(kRpcOk, RpcMgmtEpEltInqBegin(host, kEpMatchByIf, &id, kVersCompatible, nullptr, &q));
    std::vector<Listed> out;
    for (int i = 0; i < 100; ++i) {
      SyntaxId got;
      RpcBinding* b = nullptr;
      Uuid object;
      std::string note;
      RpcStatus rc = RpcMgmtEpEltInqNextA(q, &got, &b, &object, &note);
      if (rc == kRpcNoMoreEntries) break;
      EXPECT_EQ(kRpcOk, rc);
      if (rc != kRpcOk) break;
      EXPECT_EQ(id.uuid, got.uuid);
      std::string text;
      EXPECT_EQ(kRpcOk, RpcBindingToStringBindingA(b, &text));
      out.push_back({text, note});
      (void)RpcBindingFree(&b);
    }
    EXPECT_EQ(kRpcOk, RpcMgmtEpEltInqDone(&q));
    EXPECT_EQ(nullptr, q);
    return out;
  }

  static bool Has(const std::vector<Listed>& list, const std::string& binding) {
    return std::any_of(list.begin(), list.end(), [&](const Listed& l) { return l.binding == binding; });
  }

  // Echo through `text`; the call's status.
  static RpcStatus Echo(const std::string& text) {
    RpcBinding* b = Bind(text);
    NdrArena arena;
    Build build(arena);
    NdrValue args[2] = {build.Str("hi"), NdrValue()};
    NdrValue result;
    RpcStatus rc = kRpcOk;
    try {
      ClientCall(b, TestInterface(), 0, args, &result, &arena);
      if (result.u != 2) rc = kRpcCallFailed;
    } catch (const RpcException& e) {
      rc = e.status();
    }
    (void)RpcBindingFree(&b);
    return rc;
  }

  // ept_insert of one entry through `binding`: the status the mapper gave.
  static uint64_t Insert(RpcBinding* binding, const std::vector<uint8_t>& tower) {
    NdrArena a;
    NdrValue entry = epm::MakeEntry(a, Uuid{}, tower, "x");
    NdrValue args[4];
    args[0].u = 1;
    args[1].items = &entry;
    args[1].count = 1;
    args[2].u = 1;
    ClientCall(binding, EpmInterface(), epm::kOpInsert, args, nullptr, &a);
    return args[3].u;
  }

  // ept_lookup of every entry, `max` at a time, from `handle`.
  static uint64_t Lookup(RpcBinding* binding, uint32_t max, Uuid* handle, uint32_t* num) {
    NdrArena a;
    NdrValue args[9];
    args[0].u = kEpAllElements;
    args[3].u = kVersAll;
    args[4] = epm::MakeHandle(a, *handle);
    args[5].u = max;
    ClientCall(binding, EpmInterface(), epm::kOpLookup, args, nullptr, &a);
    *handle = epm::ReadHandle(args[4]);
    *num = static_cast<uint32_t>(args[6].u);
    EXPECT_EQ(args[6].u, args[7].count);
    return args[8].u;
  }

  // Port 4000 matches the bindings that several tests register, so the test interface and this
  // tower describe the same entry.
  static std::vector<uint8_t> SomeTower() {
    Tower t;
    t.interface = TestInterface().id;
    t.transferSyntax = NdrTransferSyntax();
    t.port = 4000;
    t.ipv4 = {127, 0, 0, 1};
    std::vector<uint8_t> out;
    EXPECT_EQ(kRpcOk, EncodeTower(t, &out));
    return out;
  }
};

TEST_F(EpmTest, RegisteredBindingsAreListedResolvedAndGoWhenUnregistered) {
  const std::string tcp = "ncacn_ip_tcp:127.0.0.1[" + gPort + "]";
  // Nothing registered: a partial binding has no endpoint to go to.
  EXPECT_EQ(kRpcEndpointNotRegistered, Echo("ncacn_ip_tcp:127.0.0.1"));
  EXPECT_EQ(kRpcEndpointNotRegistered, Echo("ncalrpc:"));
  EXPECT_TRUE(ListTestInterface().empty());

  // This vector is not owned by vectors_, so the test frees it at the end.
  RpcBindingVector* v = ServerBindings();
  ASSERT_EQ(kRpcOk, RpcEpRegister(TestInterface(), v, nullptr, "test server"));
  std::vector<Listed> listed = ListTestInterface();
  EXPECT_TRUE(Has(listed, tcp));
  EXPECT_TRUE(Has(listed, std::string("ncalrpc:[") + kEpmapperLocalEndpoint + "]"));
  for (const Listed& l : listed) EXPECT_EQ("test server", l.annotation);
  // The same walk against the host named by a TCP binding.
  RpcBinding* host = Bind("ncacn_ip_tcp:127.0.0.1");
  EXPECT_TRUE(Has(ListTestInterface(host), tcp));
  (void)RpcBindingFree(&host);

  // Partial bindings reach the server through ept_map.
  EXPECT_EQ(kRpcOk, Echo("ncacn_ip_tcp:127.0.0.1"));
  EXPECT_EQ(kRpcOk, Echo("ncalrpc:"));

  ASSERT_EQ(kRpcOk, RpcEpUnregister(TestInterface(), v, nullptr));
  EXPECT_TRUE(ListTestInterface().empty());
  EXPECT_EQ(kRpcEndpointNotRegistered, Echo("ncacn_ip_tcp:127.0.0.1"));
  // The entries are already gone, so a second unregister finds nothing to remove.
  EXPECT_EQ(kRpcEndpointNotRegistered, RpcEpUnregister(TestInterface(), v, nullptr));
  (void)RpcBindingVectorFree(&v);
}

TEST_F(EpmTest, ReplaceAgainstNoReplaceForOneInterfaceAndObject) {
  Uuid object;
  ASSERT_TRUE(UuidFromString("0badc0de-0000-4000-8000-000000000001", &object));
  std::vector<Uuid> objects{object};
  auto names = [] {
    std::vector<std::string> out;
    for (const Listed& l : ListTestInterface()) out.push_back(l.binding);
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::string prefix = "0badc0de-0000-4000-8000-000000000001@ncacn_ip_tcp:127.0.0.1[";
  // All three use one object. Replace keeps only the newest of first and second, while NoReplace
  // adds third beside it.
  RpcBindingVector* first = Vector({"ncacn_ip_tcp:127.0.0.1[4000]"});
  RpcBindingVector* second = Vector({"ncacn_ip_tcp:127.0.0.1[4001]"});
  RpcBindingVector* third = Vector({"ncacn_ip_tcp:127.0.0.1[4002]"});
  ASSERT_EQ(kRpcOk, RpcEpRegister(TestInterface(), first, &objects, ""));
  ASSERT_EQ(kRpcOk, RpcEpRegister(TestInterface(), second, &objects, ""));
  EXPECT_EQ((std::vector<std::string>{prefix + "4001]"}), names());
  ASSERT_EQ(kRpcOk, RpcEpRegisterNoReplace(TestInterface(), third, &objects, ""));
  EXPECT_EQ((std::vector<std::string>{prefix + "4001]", prefix + "4002]"}), names());
  // Another object is another registration: replace leaves these alone.
  ASSERT_EQ(kRpcOk, RpcEpRegister(TestInterface(), first, nullptr, ""));
  EXPECT_EQ(3u, names().size());

  // Nothing to register: no bindings with a tower.
  RpcBindingVector* none = Vector({"ncacn_ip_tcp:::1[4000]"});
  // Neither the IPv6 binding nor the null slot yields an entry, so RpcEpRegister reports
  // kRpcNoBindings.
  none->binding.push_back(nullptr);
  EXPECT_EQ(kRpcNoBindings, RpcEpRegister(TestInterface(), none, nullptr, ""));
}

TEST_F(EpmTest, InsertAndDeleteOnlyFromLocalCallers) {
  // A remote TCP caller: both insert and delete are refused inside the status slot, and the table
  // stays as it was.
  RpcBinding* tcp = Bind("ncacn_ip_tcp:127.0.0.1[" + gPort + "]");
  EXPECT_EQ(uint64_t{kRpcAccessDenied}, Insert(tcp, SomeTower()));
  EXPECT_EQ(0u, gTable.size());
  ASSERT_EQ(kRpcOk, RpcEpRegister(TestInterface(), Vector({"ncacn_ip_tcp:127.0.0.1[4000]"}), nullptr, ""));
  NdrArena a;
  NdrValue entry = epm::MakeEntry(a, Uuid{}, SomeTower(), "");
  NdrValue args[3];
  args[0].u = 1;
  args[1].items = &entry;
  args[1].count = 1;
  // Delete's slots: 0 the count, 1 the entries, 2 the status.
  ClientCall(tcp, EpmInterface(), epm::kOpDelete, args, nullptr, &a);
  EXPECT_EQ(uint64_t{kRpcAccessDenied}, args[2].u);
  EXPECT_EQ(1u, gTable.size());
  (void)RpcBindingFree(&tcp);

  // A local caller with a tower that does not hold together.
  RpcBinding* local = Bind(std::string("ncalrpc:[") + kEpmapperLocalEndpoint + "]");
  std::vector<uint8_t> hostile = SomeTower();
  // Corrupts the first byte, then in the next case drops the last three bytes. Each is refused as
  // kEptInvalidEntry, while the intact tower is accepted. TearDown removes the accepted entry.
  hostile[0] = 0xFF;
  EXPECT_EQ(uint64_t{kEptInvalidEntry}, Insert(local, hostile));
  hostile = SomeTower();
  hostile.resize(hostile.size() - 3);
  EXPECT_EQ(uint64_t{kEptInvalidEntry}, Insert(local, hostile));
  EXPECT_EQ(uint64_t{kRpcOk}, Insert(local, SomeTower()));
  (void)RpcBindingFree(&local);
}

TEST_F(EpmTest, LookupHandlesServeTheirConnectionAndGoWithIt) {
  RpcBindingVector* v = Vector({"ncacn_ip_tcp:127.0.0.1[4000]", "ncacn_ip_tcp:127.0.0.1[4001]",
                                "ncacn_ip_tcp:127.0.0.1[4002]"});
  ASSERT_EQ(kRpcOk, RpcEpRegisterNoReplace(TestInterface(), v, nullptr, ""));

  RpcBinding* one = Bind("ncacn_ip_tcp:127.0.0.1[" + gPort + "]");
  // A second binding handle to the same endpoint stands for another connection.
  RpcBinding* other = Bind("ncacn_ip_tcp:127.0.0.1[" + gPort + "]");
  Uuid handle;
  uint32_t num = 0;
  ASSERT_EQ(uint64_t{kRpcOk}, Lookup(one, 1, &handle, &num));
  EXPECT_EQ(1u, num);
  ASSERT_FALSE(handle.IsNil());
  EXPECT_EQ(1u, gServer.OpenHandles());

  // Another connection cannot use it.
  Uuid stolen = handle;
  // A foreign connection's use is refused, and the handle comes back nil with nothing returned.
  EXPECT_EQ(uint64_t{kEptInvalidContext}, Lookup(other, 1, &stolen, &num));
  EXPECT_TRUE(stolen.IsNil());
  EXPECT_EQ(0u, num);

  // Its own connection goes on to the end, where the handle goes.
  ASSERT_EQ(uint64_t{kRpcOk}, Lookup(one, 5, &handle, &num));
  EXPECT_EQ(2u, num);
  EXPECT_TRUE(handle.IsNil());
  EXPECT_EQ(0u, gServer.OpenHandles());

  // A connection holds a bounded number; they go when it closes.
  for (size_t i = 0; i < epm::kMaxHandlesPerConnection; ++i) {
    Uuid h;
    ASSERT_EQ(uint64_t{kRpcOk}, Lookup(one, 1, &h, &num));
    ASSERT_FALSE(h.IsNil());
  }
  Uuid over;
  // Past epm::kMaxHandlesPerConnection the lookup is refused and gives no handle.
  EXPECT_EQ(uint64_t{kEptCantPerformOp}, Lookup(one, 1, &over, &num));
  EXPECT_TRUE(over.IsNil());
  EXPECT_EQ(epm::kMaxHandlesPerConnection, gServer.OpenHandles());
  (void)RpcBindingFree(&one);
  // Handles are released after the connection closes, not within RpcBindingFree, so the test polls
  // until kConditionTimeout.
  auto deadline = std::chrono::steady_clock::now() + kConditionTimeout;
  while (gServer.OpenHandles() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(0u, gServer.OpenHandles());
  (void)RpcBindingFree(&other);
}

TEST_F(EpmTest, HostileMapTowersAreAnsweredNotRegistered) {
  ASSERT_EQ(kRpcOk, RpcEpRegister(TestInterface(), Vector({"ncacn_ip_tcp:127.0.0.1[4000]"}), nullptr, ""));
  std::vector<uint8_t> good = SomeTower();
  // Three malformed towers: an empty one, a single byte, and four bytes. Two more are derived
  // below from the good tower: an overlong floor length and a trailing byte.
  std::vector<std::vector<uint8_t>> hostile = {{}, {0x05}, {0xFF, 0xFF, 0x01, 0x00}};
  std::vector<uint8_t> longFloor = good;
  longFloor[2] = 0xF0;  // the first lhs length beyond the data
  hostile.push_back(longFloor);
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0);
  hostile.push_back(trailing);
  RpcBinding* b = Bind("ncacn_ip_tcp:127.0.0.1[" + gPort + "]");
  for (const auto& tower : hostile) {
    NdrArena a;
    NdrValue args[7];
    // Slots: 1 the tower, 2 a nil handle, 3 at most 4 towers. The outputs are 4 the tower count
    // and 6 the status.
    args[1] = epm::MakeTowerPtr(a, tower);
    args[2] = epm::MakeHandle(a, Uuid{});
    args[3].u = 4;
    ClientCall(b, EpmInterface(), epm::kOpMap, args, nullptr, &a);
    // Each malformed tower is answered as not registered with no towers, rather than failing the
    // call.
    EXPECT_EQ(uint64_t{kEptNotRegistered}, args[6].u);
    EXPECT_EQ(0u, args[4].u);
  }
  (void)RpcBindingFree(&b);
}

}  // namespace
