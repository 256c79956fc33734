// Connections shared by bindings (RpcBindingShareConnections): a freed
// binding's connection serves the next binding to the same server, a
// kept connection that its server closed or wrote stray bytes on is never
// used, kept connections are bounded and closed when idle. The server is
// a small one of the test's own that counts connections, binds and
// requests.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/rpc/pdu.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/transport.h"
#include "tests/platform/rpc/test_interface.h"

namespace {

using namespace platform::rpc;

// Bounded waits for what the runtime does by itself.
constexpr auto kConditionTimeout = std::chrono::seconds(30);
constexpr auto kConditionPoll = std::chrono::milliseconds(5);
constexpr uint32_t kShortIdleMs = 200;

// is_server_listening's reply stub: status, then the answer.
std::vector<uint8_t> ListeningStub(bool listening) { return {0, 0, 0, 0, listening ? uint8_t{1} : uint8_t{0}, 0, 0, 0}; }

template <class Pred>
bool WaitUntil(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + kConditionTimeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kConditionPoll);
  }
  return true;
}

// Answers binds and every request as is_server_listening ("listening"),
// on an ncalrpc endpoint of its own.
class CountingServer {
 public:
  struct Link {
    Socket socket;
    int binds = 0;
    int requests = 0;
    uint32_t lastCallId = 0;
    bool open = true;
  };

  explicit CountingServer(const std::string& endpoint) : endpoint_(endpoint) {
    std::vector<Listener> ls;
    if (ListenLocal(endpoint, &ls) != kRpcOk || ls.empty()) return;
    listener_ = std::move(ls.front());
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~CountingServer() {
    stop_.Raise();
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : servers_) t.join();
  }
  [[nodiscard]] bool listening() const { return listener_.socket.valid(); }
  [[nodiscard]] std::string binding() const { return "ncalrpc:[" + endpoint_ + "]"; }

  [[nodiscard]] size_t connections() {
    std::lock_guard<std::mutex> g(mu_);
    return links_.size();
  }
  [[nodiscard]] size_t open() {
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (const auto& l : links_) n += l->open ? 1 : 0;
    return n;
  }
  [[nodiscard]] std::vector<int> requests() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<int> out;
    for (const auto& l : links_) out.push_back(l->requests);
    return out;
  }
  [[nodiscard]] std::vector<int> binds() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<int> out;
    for (const auto& l : links_) out.push_back(l->binds);
    return out;
  }
  // Every open connection is shut down from this end.
  void CloseAll() {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& l : links_) {
      if (l->open) l->socket.Shutdown();
    }
  }
  // On every open connection: a well-formed reply nobody asked for, to the
  // call id its client would use next, saying "not listening".
  void WriteStrayReplies() {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& l : links_) {
      if (!l->open) continue;
      std::vector<uint8_t> stub = ListeningStub(false);
      ResponseBody r;
      r.allocHint = static_cast<uint32_t>(stub.size());
      r.stub = stub;
      auto pdu = BuildResponse(l->lastCallId + 1, kPfcFirstFrag | kPfcLastFrag, r);
      (void)l->socket.WriteAll(pdu.data(), pdu.size());
    }
  }

 private:
  void AcceptLoop() {
    for (;;) {
      std::string peer;
      Socket s = Accept(listener_, stop_, &peer);
      if (!s.valid()) return;
      std::lock_guard<std::mutex> g(mu_);
      links_.push_back(std::make_unique<Link>());
      Link* l = links_.back().get();
      l->socket = std::move(s);
      servers_.emplace_back([this, l] { Serve(*l); });
    }
  }

  void Serve(Link& l) {
    std::vector<uint8_t> pdu(kPduHeaderSize);
    for (;;) {
      pdu.resize(kPduHeaderSize);
      PduHeader h;
      if (l.socket.ReadExact(pdu.data(), kPduHeaderSize, platform::kInfinite, &stop_) != kRpcOk ||
          !ParsePduHeader(pdu, &h)) {
        break;
      }
      pdu.resize(h.fragLength);
      if (h.fragLength > kPduHeaderSize &&
          l.socket.ReadExact(pdu.data() + kPduHeaderSize, h.fragLength - kPduHeaderSize, platform::kInfinite, &stop_) !=
              kRpcOk) {
        break;
      }
      std::vector<uint8_t> reply;
      if (h.type == PduType::kBind || h.type == PduType::kAlterContext) {
        BindBody bind;
        if (!ParseBind(pdu, h, &bind)) break;
        BindAckBody ack;
        ack.assocGroupId = 0x1234;
        for (size_t i = 0; i < bind.contexts.size(); ++i) {
          ContextResult r;
          r.transferSyntax = NdrTransferSyntax();
          ack.results.push_back(r);
        }
        reply = BuildBindAck(h.type == PduType::kBind ? PduType::kBindAck : PduType::kAlterContextResp, h.callId,
                             ack);
        std::lock_guard<std::mutex> g(mu_);
        ++l.binds;
      } else if (h.type == PduType::kRequest) {
        RequestBody req;
        if (!ParseRequest(pdu, h, &req)) break;
        std::vector<uint8_t> stub = ListeningStub(true);
        ResponseBody r;
        r.allocHint = static_cast<uint32_t>(stub.size());
        r.contextId = req.contextId;
        r.stub = stub;
        reply = BuildResponse(h.callId, kPfcFirstFrag | kPfcLastFrag, r);
        std::lock_guard<std::mutex> g(mu_);
        ++l.requests;
        l.lastCallId = h.callId;
      } else {
        break;
      }
      if (l.socket.WriteAll(reply.data(), reply.size()) != kRpcOk) break;
    }
    std::lock_guard<std::mutex> g(mu_);
    l.open = false;
    l.socket.Shutdown();
  }

  std::string endpoint_;
  Listener listener_;
  StopSignal stop_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Link>> links_;  // guarded by mu_
  std::vector<std::thread> servers_;          // guarded by mu_ (joined after the acceptor)
  std::thread acceptor_;
};

struct BindingHolder {
  RpcBinding* b = nullptr;
  BindingHolder(const std::string& text, bool share) {
    EXPECT_EQ(kRpcOk, RpcBindingFromStringBindingA(text, &b));
    if (share && b != nullptr) {
      EXPECT_EQ(kRpcOk, RpcBindingShareConnections(b));
    }
  }
  BindingHolder(const BindingHolder&) = delete;
  BindingHolder& operator=(const BindingHolder&) = delete;
  ~BindingHolder() { (void)RpcBindingFree(&b); }
};

// One call through a fresh binding, freed after it.
RpcStatus CallOnce(const std::string& text, bool share) {
  BindingHolder h(text, share);
  return h.b == nullptr ? kRpcInvalidBinding : RpcMgmtIsServerListening(h.b);
}

// Lets every kept connection go.
void Flush() {
  platform::rpc::testing::SetKeptConnectionIdleMs(kShortIdleMs);
  EXPECT_TRUE(WaitUntil([] { return platform::rpc::testing::KeptConnectionCount() == 0; }));
  platform::rpc::testing::SetKeptConnectionIdleMs(0);
}

class KeptConnections : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { (void)rpctest::UseScratchRpcFolder(); }
  void TearDown() override { Flush(); }
};

TEST_F(KeptConnections, AFreedBindingsConnectionServesTheNextOfTheSameServer) {
  struct Case {
    const char* name;
    bool share;
    std::vector<int> requests;  // per connection the server saw
    std::vector<int> binds;
  } cases[] = {
      {"shared: one connection, one bind", true, {3}, {1}},
      {"not shared: a connection and a bind a binding", false, {1, 1, 1}, {1, 1, 1}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingServer server("kept" + std::to_string(n++));
    ASSERT_TRUE(server.listening());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(kRpcOk, CallOnce(server.binding(), c.share));
    EXPECT_EQ(c.requests, server.requests());
    EXPECT_EQ(c.binds, server.binds());
    EXPECT_EQ(c.share ? 1u : 0u, platform::rpc::testing::KeptConnectionCount());
    Flush();
  }
}

TEST_F(KeptConnections, OnlyABindingToTheSameEndpointTakesIt) {
  CountingServer a("kept-a");
  CountingServer b("kept-b");
  ASSERT_TRUE(a.listening() && b.listening());
  EXPECT_EQ(kRpcOk, CallOnce(a.binding(), true));
  EXPECT_EQ(kRpcOk, CallOnce(b.binding(), true));
  EXPECT_EQ(1u, a.connections());
  EXPECT_EQ(1u, b.connections());
  EXPECT_EQ(2u, platform::rpc::testing::KeptConnectionCount());
  // A binding that did not ask shares nothing, either way.
  EXPECT_EQ(kRpcOk, CallOnce(a.binding(), false));
  EXPECT_EQ(2u, a.connections());
  EXPECT_EQ(2u, platform::rpc::testing::KeptConnectionCount());
}

// What the server did to the kept connection after its binding was freed;
// the next call must go out once, on a fresh connection, and get its own
// reply.
TEST_F(KeptConnections, AKeptConnectionClosedOrWithStrayBytesIsNeverUsed) {
  struct Case {
    const char* name;
    void (CountingServer::*spoil)();
  } cases[] = {
      {"closed by its server", &CountingServer::CloseAll},
      {"a reply nobody asked for waits on it", &CountingServer::WriteStrayReplies},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingServer server("spoilt" + std::to_string(n++));
    ASSERT_TRUE(server.listening());
    ASSERT_EQ(kRpcOk, CallOnce(server.binding(), true));
    ASSERT_EQ(1u, platform::rpc::testing::KeptConnectionCount());
    (server.*c.spoil)();
    // The spoiling has reached the client's end of the connection.
    if (c.spoil == &CountingServer::CloseAll) {
      ASSERT_TRUE(WaitUntil([&] { return server.open() == 0; }));
    }
    EXPECT_EQ(kRpcOk, CallOnce(server.binding(), true));
    EXPECT_EQ((std::vector<int>{1, 1}), server.requests());
    EXPECT_EQ(1u, platform::rpc::testing::KeptConnectionCount());
    Flush();
  }
}

TEST_F(KeptConnections, KeptConnectionsAreBoundedAndCloseWhenIdle) {
  CountingServer server("bounded");
  ASSERT_TRUE(server.listening());
  constexpr size_t kBindings = 6;
  {
    std::vector<std::unique_ptr<BindingHolder>> held;
    for (size_t i = 0; i < kBindings; ++i) {
      held.push_back(std::make_unique<BindingHolder>(server.binding(), true));
      ASSERT_EQ(kRpcOk, RpcMgmtIsServerListening(held.back()->b));
    }
    ASSERT_EQ(kBindings, server.open());
  }
  // Four for one server; the oldest two were closed.
  EXPECT_EQ(4u, platform::rpc::testing::KeptConnectionCount());
  EXPECT_TRUE(WaitUntil([&] { return server.open() == 4; }));
  platform::rpc::testing::SetKeptConnectionIdleMs(kShortIdleMs);
  EXPECT_TRUE(WaitUntil([&] { return server.open() == 0; }));
  EXPECT_EQ(0u, platform::rpc::testing::KeptConnectionCount());
  platform::rpc::testing::SetKeptConnectionIdleMs(0);
}

}  // namespace
