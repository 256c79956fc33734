// The indication senders compiled into the test, against subscribers of
// the test's own: a recording server of the indication interface in this
// process (registered with the endpoint mapper daemon, or not), a port
// that takes connections and never answers, and one nothing listens at.
// The server's registered binding vector is the test's (RegisteredBindings
// below).
#include "remote/rpcserver/indication_senders.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clients/dmirpc/call_args.h"
#include "clients/dmirpc/interfaces.h"
#include "clients/dmirpc/status_map.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "platform/os/registry.h"
#include "platform/rpc/epm_client.h"
#include "platform/rpc/rpc.h"
#include "remote/rpcserver/dce_server.h"
#include "tests/platform/rpc/child_process.h"
#include "tests/platform/rpc/test_interface.h"
#include "tests/remote/rpcserver/mapper_daemon.h"

// Test hook that sets the senders' wait cap in milliseconds; SetUp resets it to 0 for every test.
extern "C" void RuddockTestSetSenderWaitCapMs(uint32_t ms);

namespace {

using namespace platform::rpc;
using dmirpc::RPCERR_BAD_BINDING;
using dmirpc::RPCERR_NO_PROTSEQ;
using dmirpc::RPCERR_SERVER_UNAVAILABLE;

// The server's binding vector, inquired and pruned in SetUpTestSuite. The senders take their own
// node address from it through RegisteredBindings, and RegisterWithMapper registers it.
RpcBindingVector* g_registered = nullptr;

}  // namespace

namespace ruddock {
const RpcBindingVector* RegisteredBindings() { return g_registered; }
}  // namespace ruddock

namespace {

DmiMemDsc* Sys() { return DmiGetSysMemDsc(nullptr); }

// What the recording subscriber was sent.
struct Received {
  // Which indication arrived; componentDeleted arrives as opnum 2, as the first test checks.
  uint16_t opnum;
  uint32_t handle;
  std::string sender, rpc, transport;
  uint32_t compId;
};
// Guards g_received and g_answer, because the subscriber procedure runs on the RPC server's
// threads while tests read and set them.
std::mutex g_mu;
std::vector<Received> g_received;
uint32_t g_answer = 0;  // the subscriber's status

std::string Text(const DmiString* s) {
  // strnlen is bounded by size, so a body whose NUL lies inside size reads without it, and an
  // unterminated body stops at size. A null string or null body reads as empty.
  return s == nullptr || s->body == nullptr ? "" : std::string(s->body, strnlen(s->body, s->size));
}

RpcStatus Subscriber(RpcCall& call, std::span<NdrValue> wire, NdrValue* result) {
  // One handler serves every indication procedure, looked up by opnum. A decode failure returns
  // that status and records nothing.
  const auto& proc = dmirpc::IndicationProcedures()[call.opnum()];
  dmirpc::DmiRpcArgs a;
  RpcStatus rc = dmirpc::DecodeIn(proc, wire, Sys(), &a);
  if (rc != kRpcOk) return rc;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_received.push_back({call.opnum(), a.handle, a.sender ? Text(a.sender->address) : "",
                          a.sender ? Text(a.sender->rpc) : "", a.sender ? Text(a.sender->transport) : "",
                          a.compId});
    // Each call answers whatever status the test last set, read under the same lock as the record.
    result->u = g_answer;
  }
  // The recorded strings are copies, so nothing still refers into the arguments being freed.
  dmirpc::FreeArgs(&a, Sys());
  return kRpcOk;
}

const std::vector<RpcProcedure>& SubscriberProcedures() {
  static const std::vector<RpcProcedure> procs = [] {
    std::vector<RpcProcedure> p;
    // Same names and parameters as the indication interface, each answering a u32 and routed to
    // Subscriber; the list is built once, on first use.
    for (const auto& d : dmirpc::IndicationProcedures()) p.push_back({d.name, d.params, &kNdrU32, Subscriber});
    return p;
  }();
  return procs;
}

const RpcInterface& SubscriberInterface() {
  // Built once, so registering with the server, registering with the mapper and TearDown's
  // unregister all use the same object.
  static const RpcInterface iface = {dmirpc::IndicationInterfaceId(), SubscriberProcedures()};
  return iface;
}

std::unique_ptr<rpctest::Child> g_mapper;
std::string g_tcpPort;  // the subscriber's
std::string g_ownTcp;   // the registered vector's TCP address
std::string g_ownLocal; // the subscriber's ncalrpc address (not registered)

// A listening TCP socket nobody accepts from: connections complete and
// are never answered.
struct SilentPort {
  // fd stays -1 only if socket fails. After a bind, listen or getsockname failure, fd is open but
  // port stays empty.
  int fd = -1;
  std::string port;
  // Not copyable, because the destructor closes fd.
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  // Bound to loopback on a kernel-chosen port and listening. The backlog completes connections
  // without any accept, so a caller connects and then waits.
  SilentPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      return;
    }
    port = std::to_string(ntohs(a.sin_port));
  }
  ~SilentPort() {
    if (fd >= 0) ::close(fd);
  }
};

class Senders : public ::testing::Test {
 protected:
  // Protocol sequences come before the interface registration, and the bindings are inquired
  // before being pruned. Listening starts last, after the globals the tests read are set.
  static void SetUpTestSuite() {
    g_mapper = rpctest::StartMapperDaemon();
    ASSERT_NE(nullptr, g_mapper);
    ASSERT_EQ(kRpcOk, RpcServerUseProtseqA(kProtseqTcp, 4, nullptr));
    ASSERT_EQ(kRpcOk, RpcServerUseProtseqA(kProtseqLocal, 4, nullptr));
    ASSERT_EQ(kRpcOk, RpcServerRegisterIf(&SubscriberInterface(), nullptr));
    ASSERT_EQ(kRpcOk, RpcServerInqBindings(&g_registered));
    for (const RpcBinding* b : g_registered->binding) {
      // The loopback TCP endpoint is the subscriber's port. The local binding supplies the ncalrpc
      // address for the unserved-sequence case.
      if (b->protseq == kProtseqTcp && b->netaddr == "127.0.0.1") g_tcpPort = b->endpoint;
      if (b->protseq == kProtseqLocal) g_ownLocal = b->netaddr + "[" + b->endpoint + "]";
    }
    ASSERT_FALSE(g_tcpPort.empty());
    g_ownTcp = "127.0.0.1[" + g_tcpPort + "]";
    // The vector as the start-up leaves it: only TCP bindings stay, the
    // loopback one first.
    for (RpcBinding*& b : g_registered->binding) {
      if (b->protseq != kProtseqTcp || b->netaddr != "127.0.0.1") (void)RpcBindingFree(&b);
    }
    ASSERT_EQ(kRpcOk, RpcServerListen(1, 4, true));
  }
  static void TearDownTestSuite() {
    (void)RpcMgmtStopServerListening(nullptr);
    (void)RpcMgmtWaitServerListen();
    (void)RpcBindingVectorFree(&g_registered);
    g_mapper.reset();
  }
  // ResultsForTheForwarder also calls this once per case, so it resets everything a case changes
  // except the mapper registration, which TearDown removes.
  void SetUp() override {
    std::lock_guard<std::mutex> lock(g_mu);
    g_received.clear();
    g_answer = 0;
    RuddockTestSetSenderWaitCapMs(0);
  }
  // The result is ignored because most tests never registered.
  void TearDown() override { (void)RpcEpUnregister(SubscriberInterface(), g_registered, nullptr); }
  static void RegisterWithMapper() {
    ASSERT_EQ(kRpcOk, RpcEpRegister(SubscriberInterface(), g_registered, nullptr, ""));
  }
};

struct Node {
  DmiNodeAddress* p = nullptr;
  // Address and transport may be null, as the NodeAddressToBinding cases need; the rpc name here
  // is always DCE.
  Node(const char* address, const char* transport) {
    p = DmiNewNodeAddress(address, "DCE", transport, Sys(), nullptr);
  }
  ~Node() { (void)DmiFreeNodeAddress(p, Sys()); }
};

// Calls the compiled-in componentDeleted sender, with handle 7 and component 42 by default.
uint32_t ComponentDeleted(const Node& n, uint32_t handle = 7, DmiId compId = 42) {
  return ruddock::IndicationSenders().componentDeleted(handle, n.p, compId);
}

// Returns a copy taken under the lock, so assertions do not race the server threads.
std::vector<Received> Got() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_received;
}

TEST_F(Senders, DeliverTheHandleTheOwnAddressAndTheArguments) {
  Node n(g_ownTcp.c_str(), "ncacn_ip_tcp");
  EXPECT_EQ(0u, ComponentDeleted(n, 7, 42));
  const auto got = Got();
  ASSERT_EQ(1u, got.size());
  // The sender field carries the server's own loopback TCP address from the registered vector, not
  // the target's address.
  EXPECT_EQ(2, got[0].opnum);
  EXPECT_EQ(7u, got[0].handle);
  EXPECT_EQ(42u, got[0].compId);
  EXPECT_EQ(g_ownTcp, got[0].sender);
  EXPECT_EQ("DCE", got[0].rpc);
  EXPECT_EQ("ncacn_ip_tcp", got[0].transport);
}

TEST_F(Senders, ResultsForTheForwarder) {
  // Bound and then closed at once, so its port is known to have nothing listening.
  SilentPort closed;  // nothing answers once it is gone
  const std::string gone = "127.0.0.1[" + closed.port + "]";
  ::close(closed.fd);
  closed.fd = -1;
  // Per case: target address and transport, whether the subscriber is registered with the mapper,
  // the status it answers, the sender's result and how many calls reached it. A nonzero subscriber
  // status still gives 0 when the mapper lists the subscriber; otherwise it gives
  // RPCERR_SERVER_UNAVAILABLE even though the call arrived. An address without an endpoint is
  // resolved through the mapper, so it reaches the subscriber only when registered.
  struct Case {
    const char* name;
    std::string address;
    const char* transport;
    bool registered;
    uint32_t answer;
    uint32_t result;
    size_t delivered;
  } const cases[] = {
      {"delivered", g_ownTcp, "ncacn_ip_tcp", false, 0, 0, 1},
      {"a DMI status from a live subscriber", g_ownTcp, "ncacn_ip_tcp", true, 0x10b, 0, 1},
      {"a DMI status, not registered", g_ownTcp, "ncacn_ip_tcp", false, 0x10b, RPCERR_SERVER_UNAVAILABLE, 1},
      {"no endpoint: the mapper's", "127.0.0.1", "ncacn_ip_tcp", true, 0, 0, 1},
      {"no endpoint, none registered", "127.0.0.1", "ncacn_ip_tcp", false, 0, RPCERR_SERVER_UNAVAILABLE, 0},
      {"endpoint gone (fails twice)", gone, "ncacn_ip_tcp", false, 0, RPCERR_SERVER_UNAVAILABLE, 0},
      {"endpoint gone, another registered", gone, "ncacn_ip_tcp", true, 0, RPCERR_SERVER_UNAVAILABLE, 0},
      {"no transport", g_ownTcp, "", false, 0, RPCERR_NO_PROTSEQ, 0},
      {"a sequence the server does not serve", g_ownLocal, "ncalrpc", true, 0, RPCERR_NO_PROTSEQ, 0},
  };
  for (const Case& c : cases) {
    // SetUp and TearDown are called by hand so each case starts unregistered, with an empty record
    // and answer 0.
    SetUp();
    if (c.registered) RegisterWithMapper();
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_answer = c.answer;
    }
    Node n(c.address.c_str(), c.transport);
    EXPECT_EQ(c.result, ComponentDeleted(n)) << c.name;
    EXPECT_EQ(c.delivered, Got().size()) << c.name;
    TearDown();
  }
}

// Both calls fail to connect (1722: the endpoint resolution names a port
// nothing listens at), while the mapper lists the subscriber and it
// answers that it listens: still there (0), nothing delivered.
TEST_F(Senders, FailingTwiceToConnectWhileRegisteredAndListeningIsStillThere) {
  SilentPort closed;
  const std::string dead = closed.port;
  ::close(closed.fd);
  closed.fd = -1;
  // The resolver returns the dead port only for the indication interface, so every other
  // resolution goes through the mapper as usual. It is reset to null before the test ends.
  SetEndpointResolver([dead](const RpcBinding& b, const SyntaxId& iface, std::string* endpoint) {
    if (iface == dmirpc::IndicationInterfaceId()) {
      *endpoint = dead;
      return kRpcOk;
    }
    return EpmResolveEndpoint(b, iface, endpoint);
  });
  Node n("127.0.0.1", "ncacn_ip_tcp");
  // Unregistered, the two failed connects give RPCERR_SERVER_UNAVAILABLE. Once registered, with
  // the server listening, the same failures give 0.
  EXPECT_EQ(RPCERR_SERVER_UNAVAILABLE, ComponentDeleted(n)) << "not registered: gone";
  RegisterWithMapper();
  EXPECT_EQ(0u, ComponentDeleted(n)) << "registered and listening";
  SetEndpointResolver(nullptr);
  // No call reached the subscriber; both results came from the failed connects and the mapper
  // check.
  EXPECT_TRUE(Got().empty());
}

TEST_F(Senders, ASubscriberThatNeverAnswersIsLeftWithinTheCap) {
  SilentPort port;
  constexpr uint32_t kCapMs = 300;
  RuddockTestSetSenderWaitCapMs(kCapMs);
  Node n(("127.0.0.1[" + port.port + "]").c_str(), "ncacn_ip_tcp");
  const auto start = std::chrono::steady_clock::now();
  // The port accepts at the TCP level but never answers, so the result is
  // RPCERR_SERVER_UNAVAILABLE. With a 300 ms cap, the bound below is 4*300+5000 = 6200 ms.
  EXPECT_EQ(RPCERR_SERVER_UNAVAILABLE, ComponentDeleted(n));
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // Two calls and the probe, each wait capped; a margin for a loaded host.
  EXPECT_LT(ms, 4 * kCapMs + 5000) << ms;
}

TEST(SenderSteps, FindLocalNodeAddressSkipsNullSlots) {
  RpcBindingVector v;
  RpcBinding* local = nullptr;
  RpcBinding* tcp = nullptr;
  ASSERT_EQ(kRpcOk, RpcBindingFromStringBindingA("ncalrpc:host[dmi-1]", &local));
  ASSERT_EQ(kRpcOk, RpcBindingFromStringBindingA("ncacn_ip_tcp:10.0.0.5[2001]", &tcp));
  // Null slots sit between a local and a TCP binding, so the lookup must step over them to reach
  // the TCP one.
  v.binding = {nullptr, local, nullptr, tcp};
  DmiNodeAddress* node = nullptr;
  // The address is netaddr[endpoint] of the matched binding, and the transport is the binding's
  // own lowercase protseq, not the argument's spelling.
  ASSERT_EQ(0u, ruddock::FindLocalNodeAddress(&v, "NCACN_IP_TCP", &node, Sys()));  // without case
  EXPECT_EQ("10.0.0.5[2001]", Text(node->address));
  EXPECT_EQ("DCE", Text(node->rpc));
  EXPECT_EQ("ncacn_ip_tcp", Text(node->transport));
  (void)DmiFreeNodeAddress(node, Sys());
  EXPECT_EQ(RPCERR_NO_PROTSEQ, ruddock::FindLocalNodeAddress(&v, "ncadg_ip_udp", &node, Sys()));
  // On failure the out pointer, still pointing at the freed node, is set to null.
  EXPECT_EQ(nullptr, node);
  EXPECT_EQ(RPCERR_NO_PROTSEQ, ruddock::FindLocalNodeAddress(&v, nullptr, &node, Sys()));
  RpcBindingVector empty;
  // An empty vector fails the same way as a null transport.
  EXPECT_EQ(RPCERR_NO_PROTSEQ, ruddock::FindLocalNodeAddress(&empty, "ncalrpc", &node, Sys()));
  for (RpcBinding*& b : v.binding) (void)RpcBindingFree(&b);
}

TEST(SenderSteps, RetryOnceRaisingTheLevelThenPutItBack) {
  // For a retrying status, the first call returns 0, marks the state retried and raises the
  // binding's timeout level to 9. The second call returns the mapped status, clears the mark and
  // restores the level it found. For example, 1726 at level 8 gives 0 with level 9, then 0x500
  // with level 8 again. 1722 at level 9 and 1783 do not retry: they map at once and leave the
  // level untouched.
  struct Case {
    uint32_t status;
    uint32_t level;
    bool retries;
    uint32_t mapped;
  } const cases[] = {
      {1722, 5, true, RPCERR_SERVER_UNAVAILABLE}, {1726, 8, true, 0x500},  {1708, 0, true, 0x503},
      {1820, 5, true, 0x500},                     {1722, 9, false, 0x503}, {1783, 5, false, 0x506},
      {1721, 5, true, 0x504},
  };
  for (const Case& c : cases) {
    RpcBinding* b = nullptr;
    ASSERT_EQ(kRpcOk, RpcBindingFromStringBindingA("ncacn_ip_tcp:127.0.0.1[1]", &b));
    ASSERT_EQ(kRpcOk, RpcMgmtSetComTimeout(b, c.level));
    // A fresh state per case, so a retry mark never carries over.
    ruddock::RetryState st;
    uint32_t level = 0;
    if (c.retries) {
      EXPECT_EQ(0u, ruddock::RetryOnCommFailure(b, c.status, &st)) << c.status;
      EXPECT_TRUE(st.retried);
      ASSERT_EQ(kRpcOk, RpcMgmtInqComTimeout(b, &level));
      EXPECT_EQ(9u, level);
    }
    EXPECT_EQ(c.mapped, ruddock::RetryOnCommFailure(b, c.status, &st)) << c.status;
    EXPECT_FALSE(st.retried);
    ASSERT_EQ(kRpcOk, RpcMgmtInqComTimeout(b, &level));
    EXPECT_EQ(c.level, level) << c.status;
    (void)RpcBindingFree(&b);
  }
}

TEST(SenderSteps, NodeAddressToBindingSplitsHostAndEndpoint) {
  // host[endpoint] splits at the bracket. An address without a bracket leaves the endpoint empty,
  // and a null address leaves both parts empty. A null or empty transport fails with
  // RPCERR_BAD_BINDING and leaves the binding null. The protseq is the transport exactly as given.
  struct Case {
    const char* address;
    const char* transport;
    uint32_t status;
    const char* host;
    const char* endpoint;
  } const cases[] = {
      {"host[2001]", "ncacn_ip_tcp", 0, "host", "2001"},
      {"host", "ncacn_ip_tcp", 0, "host", ""},
      {nullptr, "ncalrpc", 0, "", ""},
      {"host[2001]", nullptr, RPCERR_BAD_BINDING, nullptr, nullptr},
      {"host[2001]", "", RPCERR_BAD_BINDING, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    Node n(c.address, c.transport);
    RpcBinding* b = nullptr;
    EXPECT_EQ(c.status, ruddock::NodeAddressToBinding(&b, n.p)) << (c.address ? c.address : "null");
    if (c.status == 0) {
      ASSERT_NE(nullptr, b);
      EXPECT_EQ(c.host, b->netaddr);
      EXPECT_EQ(c.endpoint, b->endpoint);
      EXPECT_EQ(c.transport, b->protseq);
    } else {
      EXPECT_EQ(nullptr, b);
    }
    (void)RpcBindingFree(&b);
  }
}

}  // namespace
