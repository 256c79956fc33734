// Windows NT authentication over ncacn_ip_tcp, end to end in one process:
// our client against our server at each level, what the server reports of
// the caller, refused logins (and the event each writes), the limit on
// failed logins, the account store's trust checks and a capture of the
// wire at levels 5 and 6. The independent peer's view is
// ntlm_impacket_test.cc's.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/account.h"
#include "platform/rpc/ntlm_accounts.h"
#include "platform/rpc/ntlm_session.h"
#include "platform/rpc/pdu.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/server_limits.h"
#include "platform/rpc/transport.h"
#include "tests/platform/rpc/churn.h"
#include "tests/platform/rpc/ntlm_test_server.h"
#include "tests/platform/rpc/raw_peer.h"
#include "tests/platform/rpc/tcp_tap.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::rpc;
using namespace rpctest;

// State the test server shares with the tests; its echoes counter says how many Echo calls
// actually ran.
TestState gState;
std::string gPort;
// Path of the account store the server reads, set by StartNtlmTestServer.
std::string gStore;

// Events of the refused logins so far.
int LoginEvents(const std::string& containing = "") {
  // Rereads the whole log on each call, so tests compare a count taken before an action with one
  // taken after. An empty filter matches every refused-login event.
  std::ifstream in(std::string(std::getenv("DMI_EVENTLOG_DIR")) + "/Application.jsonl");
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"DmiPlatform\"") != std::string::npos && line.find("\"eventId\":6") != std::string::npos &&
        line.find(containing) != std::string::npos) {
      ++n;
    }
  }
  return n;
}

class NtlmRpcTest : public ::testing::Test {
 protected:
  // One server serves the whole suite, so each test that changes limits or requires authentication
  // puts the defaults back at its end.
  static void SetUpTestSuite() { StartNtlmTestServer(&gState, &gPort, &gStore); }

  // Only sets up the binding; no call is made, so a refused login shows up only in the status of
  // the first call through it.
  static RpcBinding* Authenticated(const std::string& account, const std::string& password, uint32_t level,
                                   const std::string& port = gPort) {
    RpcBinding* b = nullptr;
    EXPECT_EQ(kRpcOk, RpcBindingFromStringBindingA("ncacn_ip_tcp:127.0.0.1[" + port + "]", &b));
    RpcAuthIdentity id = RpcAuthIdentityFromPassword(account, password);
    EXPECT_EQ(kRpcOk, RpcBindingSetAuthInfoA(b, "DMI ZELL", level, kAuthnWinNt, &id));
    return b;
  }

  // The status a call of Echo ends with (0 when it worked).
  static RpcStatus EchoStatus(RpcBinding* b, std::string_view text = "hello") {
    try {
      // A returned length other than the text's counts as a failed call; a raised RpcException
      // gives its own status.
      return CallEcho(b, text) == text.size() ? kRpcOk : kRpcCallFailed;
    } catch (const RpcException& e) {
      return e.status();
    }
  }

  struct Who {
    uint32_t rc, uid, level;
    std::string principal;
  };
  // Calls operation 3 of the test interface. It reads rc, uid and level from out values 0, 1 and
  // 3, and the principal's bytes and count from the second item of value 4. Raised errors
  // propagate, which is why WhoAmIOrStatus exists.
  static Who WhoAmI(RpcBinding* b) {
    NdrArena arena;
    NdrValue args[6];
    ClientCall(b, TestInterface(), 3, args, nullptr, &arena);
    Who w{static_cast<uint32_t>(args[0].u), static_cast<uint32_t>(args[1].u), static_cast<uint32_t>(args[3].u), ""};
    const NdrValue* s = args[4].items;
    // With no principal returned, the name stays empty instead of being read through a null
    // pointer.
    if (s != nullptr && s->items[1].items != nullptr) {
      w.principal.assign(reinterpret_cast<const char*>(s->items[1].items->bytes), s->items[1].items->count);
    }
    return w;
  }
  // WhoAmI, its rc the status it raised when it raised one.
  static Who WhoAmIOrStatus(RpcBinding* b) {
    try {
      return WhoAmI(b);
    } catch (const RpcException& e) {
      return Who{static_cast<uint32_t>(e.status()), 0, 0, ""};
    }
  }
};

TEST_F(NtlmRpcTest, EachLevelServesAndNamesTheCaller) {
  struct Case {
    uint32_t asked, served;
  } cases[] = {{2, 2}, {3, 4}, {4, 4}, {5, 5}, {6, 6}};
  // 20000 bytes spans several fragments, while "a" fits in one, so both paths are checked at each
  // level.
  std::string big(20000, 'x');  // several fragments each way
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    RpcBinding* b = Authenticated("root", "root pass", c.asked);
    Who w = WhoAmI(b);
    EXPECT_EQ(kRpcOk, w.rc);
    EXPECT_EQ(c.served, w.level);
    EXPECT_EQ(platform::DomainName() + "\\root", w.principal);
    // Root's uid, as the server resolved it.
    EXPECT_EQ(0u, w.uid);
    EXPECT_EQ(kRpcOk, EchoStatus(b, big));
    EXPECT_EQ(kRpcOk, EchoStatus(b, "a"));
    (void)RpcBindingFree(&b);
  }
  // "DOMAIN\NAME" with this machine's name, in any case.
  std::string host = platform::DomainName();
  // Upper-casing the machine's name checks that the domain part is matched without regard to case.
  for (char& ch : host) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  RpcBinding* b = Authenticated(host + "\\nobody", "nobody pass", 6);
  Who w = WhoAmI(b);
  // The uid of nobody, showing the name after the backslash was resolved and not the whole string.
  EXPECT_EQ(65534u, w.uid);
  // The principal is reported in DomainName's own form, not in the case the client sent.
  EXPECT_EQ(platform::DomainName() + "\\nobody", w.principal);
  (void)RpcBindingFree(&b);
}

TEST_F(NtlmRpcTest, UnauthenticatedCallerStaysSo) {
  RpcBinding* b = nullptr;
  ASSERT_EQ(kRpcOk, RpcBindingFromStringBindingA("ncacn_ip_tcp:127.0.0.1[" + gPort + "]", &b));
  // With no auth info set, the server answers with this status as the rc value instead of raising,
  // so WhoAmI returns normally.
  EXPECT_EQ(kRpcBindingHasNoAuth, WhoAmI(b).rc);
  (void)RpcBindingFree(&b);
}

// While authentication is required, connections not yet authenticated have
// a budget of their own: four addresses holding 64 bound, unauthenticated
// connections each leave room for a caller at level 6, and a connection
// that does not authenticate in its time is closed.
TEST_F(NtlmRpcTest, UnauthenticatedConnectionsCannotTakeEverySlot) {
  // Default-constructed limits are the ones a server has, undoing any earlier test's changes.
  ServerLimits lim;  // the budgets a server has
  platform::rpc::testing::SetServerLimits(lim);
  RpcServerRequireAuthentication(true);
  // Only the increase is checked, so evictions from earlier tests do not matter.
  const uint64_t evictedBefore = platform::rpc::testing::GetServerStats().evictedUnauthenticated;
  const int kAddresses = 4;
  const size_t kEach = kMaxConnectionsPerAddress;
  std::vector<RawPeer> held;
  for (int a = 1; a <= kAddresses; ++a) {
    const std::string from = "127.0.0." + std::to_string(a);
    // Opens the full per-address count of connections. Each bind is still acked, because older
    // unauthenticated ones from the same address are closed to make room.
    for (size_t i = 0; i < kEach; ++i) {
      RawPeer p = RawPeer::Tcp(gPort, from);
      ASSERT_EQ(static_cast<uint8_t>(PduType::kBindAck), p.Bind(TestInterface().id)) << from << " " << i;
      held.push_back(std::move(p));
    }
  }
  // Each address kept its newest; the older ones made room for them.
  EXPECT_EQ(evictedBefore + kAddresses * (kEach - kMaxUnauthenticatedPerAddress),
            platform::rpc::testing::GetServerStats().evictedUnauthenticated);
  RpcBinding* b = Authenticated("root", "root pass", 6);
  Who w = WhoAmIOrStatus(b);
  EXPECT_EQ(kRpcOk, w.rc);
  EXPECT_EQ(6u, w.level);
  EXPECT_EQ(kRpcOk, EchoStatus(b));
  (void)RpcBindingFree(&b);

  lim.authenticateTimeoutMs = 100;
  platform::rpc::testing::SetServerLimits(lim);
  // An address outside the four used above, so its closing comes from the 100 ms timeout and not
  // from eviction.
  RawPeer late = RawPeer::Tcp(gPort, "127.0.0.9");
  ASSERT_EQ(static_cast<uint8_t>(PduType::kBindAck), late.Bind(TestInterface().id));
  EXPECT_TRUE(late.Closed(30000));
  RpcServerRequireAuthentication(false);
  platform::rpc::testing::SetServerLimits(ServerLimits());
}

// A caller whose bind carried a valid NEGOTIATE is out of the budget that
// newcomers spend: 16 addresses (its own among them) keeping 8 bound,
// unauthenticated connections each, every one reopened as soon as it is
// closed, do not close it while it waits 100 ms before its AUTHENTICATE.
TEST_F(NtlmRpcTest, AHandshakeInProgressOutlastsChurnFromItsOwnAddress) {
  // Default budgets, as a server has them, so the churn competes under the real limits.
  ServerLimits lim;  // the budgets a server has
  platform::rpc::testing::SetServerLimits(lim);
  RpcServerRequireAuthentication(true);
  constexpr int kAddresses = 16;
  constexpr int kEach = 8;
  constexpr int kSessions = 5;
  int served = 0;
  uint64_t reopened = 0;
  {
    Churn churn(gPort, TestInterface().id, kAddresses, kEach);
    // The churn has filled its budget and spends it.
    churn.WaitFor(4 * kAddresses * kEach);
    // Each session below waits 100 ms between its NEGOTIATE and its AUTHENTICATE, while the churn
    // keeps reopening.
    platform::rpc::testing::SetAuthenticatePauseMs(100);
    for (int i = 0; i < kSessions; ++i) {
      RpcBinding* b = Authenticated("root", "root pass", 6);
      Who w = WhoAmIOrStatus(b);
      // A session counts only if it is served at level 6 and its Echo also works.
      if (w.rc == kRpcOk && w.level == 6 && EchoStatus(b) == kRpcOk) ++served;
      (void)RpcBindingFree(&b);
    }
    platform::rpc::testing::SetAuthenticatePauseMs(0);
    // Read inside the scope, before the Churn is destroyed, to report it if sessions were lost.
    reopened = churn.reopened();
  }
  EXPECT_EQ(kSessions, served) << reopened << " connections reopened";
  RpcServerRequireAuthentication(false);
  platform::rpc::testing::SetServerLimits(ServerLimits());
}

// One account's connections leave room for others: a store account that
// holds 256 level-6 connections keeps kMaxConnectionsPerAccount of them
// (its oldest close first) and root gets in; without that budget root
// still gets in on the administrators' slots, which refuse the account; and
// verified connections that make no call give their slots back.
TEST_F(NtlmRpcTest, OneAccountsConnectionsLeaveRoomForRoot) {
  // nobody alone holds as many connections as the server allows in all.
  constexpr size_t kHeld = kMaxTcpConnections;
  constexpr int kRootSessions = 4;
  struct Case {
    const char* what;
    size_t perAccount;
    uint64_t evictedOfAccount;  // nobody's connections closed for newer ones
    bool anotherOfNobody;       // one more of nobody is served
  } cases[] = {
      {"the budget of one account", kMaxConnectionsPerAccount, kHeld - kMaxConnectionsPerAccount, true},
      {"no budget of one account", kHeld * 4, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerLimits lim;
    lim.maxPerAccount = c.perAccount;
    // All from 127.0.0.1: the budget of one address is not what is tried.
    lim.maxPerAddress = 2 * kHeld;
    platform::rpc::testing::SetServerLimits(lim);
    RpcServerRequireAuthentication(true);
    const ServerStats before = platform::rpc::testing::GetServerStats();
    std::vector<RpcBinding*> held;
    for (size_t i = 0; i < kHeld; ++i) {
      held.push_back(Authenticated("nobody", "nobody pass", 6));
      // A call forces each handshake to finish, so every held connection is counted as nobody's.
      ASSERT_EQ(kRpcOk, WhoAmIOrStatus(held.back()).rc) << i;
    }
    EXPECT_EQ(before.evictedOfAccount + c.evictedOfAccount,
              platform::rpc::testing::GetServerStats().evictedOfAccount);
    for (int i = 0; i < kRootSessions; ++i) {
      RpcBinding* b = Authenticated("root", "root pass", 6);
      const Who w = WhoAmIOrStatus(b);
      EXPECT_EQ(kRpcOk, w.rc) << i;
      EXPECT_EQ(0u, w.uid);
      // root's bindings stay held, so they still take slots while the extra nobody tries.
      held.push_back(b);
    }
    RpcBinding* more = Authenticated("nobody", "nobody pass", 6);
    EXPECT_EQ(c.anotherOfNobody, WhoAmIOrStatus(more).rc == kRpcOk);
    (void)RpcBindingFree(&more);
    // Held without calls: the server closes them.
    lim.authenticatedIdleTimeoutMs = 200;
    platform::rpc::testing::SetServerLimits(lim);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (platform::rpc::testing::GetServerStats().openTcp != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(0u, platform::rpc::testing::GetServerStats().openTcp);
    // Freed only after the server has closed them all.
    for (RpcBinding*& b : held) (void)RpcBindingFree(&b);
  }
  RpcServerRequireAuthentication(false);
  platform::rpc::testing::SetServerLimits(ServerLimits());
}

TEST_F(NtlmRpcTest, RefusedLoginsWriteOneEventEach) {
  struct Case {
    const char* name;
    const char* account;
    const char* password;
    const char* reason;
  } cases[] = {
      {"wrong password", "root", "guess", "wrong password"},
      {"unknown to NSS", "ghost-account", "x", "unknown account"},
      {"missing from the store", "daemon", "x", "without an entry"},
      {"another domain", "ELSEWHERE\\root", "root pass", "domain other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted per reason, so other kinds of events between the two counts do not affect the check.
    int before = LoginEvents(c.reason);
    RpcBinding* b = Authenticated(c.account, c.password, 6);
    EXPECT_NE(kRpcOk, EchoStatus(b));
    EXPECT_EQ(before + 1, LoginEvents(c.reason));
    (void)RpcBindingFree(&b);
  }
  // Nothing of a password equivalent reaches the log.
  std::ifstream in(std::string(std::getenv("DMI_EVENTLOG_DIR")) + "/Application.jsonl");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* password : {"root pass", "guess"}) {
    ntlm::Key h = ntlm::NtHashOfPassword(password);
    char hex[33];
    // Builds the NT hash as 32 lower-case hex digits. Each snprintf writes two digits and a
    // terminator, which the next pair overwrites; the last terminator ends the string in the
    // 33-byte buffer.
    for (size_t i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", h[i]);
    EXPECT_EQ(std::string::npos, all.find(hex));
    // Neither the hash nor the plaintext password may appear anywhere in the log.
    EXPECT_EQ(std::string::npos, all.find(password));
  }
}

TEST_F(NtlmRpcTest, FailedLoginsLockTheAddressOut) {
  ServerLimits lim;
  // Failures are counted over 60 s, and a lockout lasts 1500 ms.
  lim.failedLoginWindowMs = 60000;
  lim.loginLockoutMs = 1500;
  platform::rpc::testing::SetServerLimits(lim);
  int lockouts = LoginEvents("refused for 1 s");
  RpcBinding* good = nullptr;
  for (int i = 0; i < 5; ++i) {
    RpcBinding* b = nullptr;
    ASSERT_EQ(kRpcOk, RpcBindingFromStringBindingA("ncacn_ip_tcp:127.0.0.1[" + gPort + "]", &b));
    RpcAuthIdentity id = RpcAuthIdentityFromPassword("root", "wrong");
    ASSERT_EQ(kRpcOk, RpcBindingSetAuthInfoA(b, "DMI ZELL", 6, kAuthnWinNt, &id));
    EXPECT_NE(kRpcOk, EchoStatus(b));
    (void)RpcBindingFree(&b);
  }
  ASSERT_EQ(kRpcOk, RpcBindingFromStringBindingA("ncacn_ip_tcp:127.0.0.1[" + gPort + "]", &good));
  RpcAuthIdentity id = RpcAuthIdentityFromPassword("root", "root pass");
  ASSERT_EQ(kRpcOk, RpcBindingSetAuthInfoA(good, "DMI ZELL", 6, kAuthnWinNt, &id));
  // Even the right password is refused while the address is locked out, and this refusal writes
  // one lockout event.
  EXPECT_EQ(kRpcAccessDenied, EchoStatus(good)) << "the right password during the lockout";
  EXPECT_EQ(lockouts + 1, LoginEvents("refused for 1 s"));
  // 1600 ms outlasts the 1500 ms lockout, so the same binding now gets in.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  EXPECT_EQ(kRpcOk, EchoStatus(good));
  (void)RpcBindingFree(&good);
  platform::rpc::testing::SetServerLimits(ServerLimits());
}

TEST_F(NtlmRpcTest, LoginEventsAreBoundedAndCounted) {
  ServerLimits lim;
  // A high failure limit keeps the address from being locked out by these refusals.
  lim.maxFailedLogins = 1000;
  // At most two events per 3000 ms interval: of five refusals, two are logged and three are only
  // counted.
  lim.maxLoginEventsPerInterval = 2;
  lim.loginEventIntervalMs = 3000;
  platform::rpc::testing::SetServerLimits(lim);
  int before = LoginEvents("wrong password");
  int told = LoginEvents("3 more refused logins were not logged");
  auto refused = [] {
    RpcBinding* b = Authenticated("root", "guess", 6);
    EXPECT_EQ(kRpcAccessDenied, EchoStatus(b));
    (void)RpcBindingFree(&b);
  };
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) refused();
  // The checks hold only if all five refusals fit in one interval; on a slow run they may be
  // spread over two, and the counts would differ.
  bool inOneInterval = std::chrono::steady_clock::now() - start < std::chrono::milliseconds(3000);
  if (inOneInterval) {
    EXPECT_EQ(before + 2, LoginEvents("wrong password"));
  }
  // Past the 3000 ms interval, the next refusal writes the note of the three that were not logged.
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  refused();
  if (inOneInterval) {
    EXPECT_EQ(told + 1, LoginEvents("3 more refused logins were not logged"));
  }
  platform::rpc::testing::SetServerLimits(ServerLimits());
}

TEST_F(NtlmRpcTest, UntrustedStoreLetsNobodyIn) {
  // The good store is kept aside so each case starts from it and the store is restored at the end.
  std::string saved = gStore + ".saved";
  fs::copy_file(gStore, saved, fs::copy_options::overwrite_existing);
  struct Case {
    const char* name;
    void (*make)(const std::string& store, const std::string& saved);
    const char* reason;
  } cases[] = {
      {"mode 0644", [](const std::string& s, const std::string&) { ::chmod(s.c_str(), 0644); }, "open to its group"},
      {"a link",
       [](const std::string& s, const std::string& saved) {
         fs::remove(s);
         fs::create_symlink(saved, s);
       },
       "a link"},
      {"another owner", [](const std::string& s, const std::string&) { (void)!::chown(s.c_str(), 65534, 65534); },
       "another account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(gStore);
    fs::copy_file(saved, gStore);
    ::chmod(gStore.c_str(), 0600);
    c.make(gStore, saved);
    // With an empty filter, any login event counts, so exactly one event of any kind must follow.
    int before = LoginEvents();
    RpcBinding* b = Authenticated("root", "root pass", 6);
    EXPECT_EQ(kRpcAccessDenied, EchoStatus(b));
    EXPECT_EQ(before + 1, LoginEvents());
    EXPECT_LT(0, LoginEvents(c.reason));
    (void)RpcBindingFree(&b);
  }
  // Restored and checked with a good login, so later tests find a working store.
  fs::remove(gStore);
  fs::copy_file(saved, gStore);
  ::chmod(gStore.c_str(), 0600);
  RpcBinding* b = Authenticated("root", "root pass", 6);
  EXPECT_EQ(kRpcOk, EchoStatus(b));
  (void)RpcBindingFree(&b);
}

TEST_F(NtlmRpcTest, SealedCallsShowNoPlaintext) {
  const std::string secret = "the value nobody may read on the wire";
  for (uint32_t level : {5u, 6u}) {
    SCOPED_TRACE(level);
    std::string captured;
    {
      // The tap relays the connection and records every byte between client and server.
      TcpTap tap(gPort);
      RpcBinding* b = Authenticated("root", "root pass", level, tap.port());
      EXPECT_EQ(kRpcOk, EchoStatus(b, secret));
      (void)RpcBindingFree(&b);
      // Gives the tap time to record the last bytes before they are read.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      captured = tap.Captured();
    }
    bool seen = captured.find(secret) != std::string::npos;
    // A signed call (level 5) carries its text in the clear; a sealed call (level 6) must not.
    EXPECT_EQ(level == 5, seen) << "a signed call goes in the clear, a sealed one never";
  }
}

// PDUs of the handshake, built by hand.
std::vector<uint8_t> WithAuth(std::vector<uint8_t> pdu, uint8_t type, uint8_t level,
                              const std::vector<uint8_t>& value) {
  AuthTrailer t;
  t.type = type;
  t.level = level;
  // Pads the PDU to a multiple of 4 before the trailer: a size of 70 gets (4 − 2) % 4 = 2 zero
  // bytes, and a size of 72 gets none.
  t.padLength = static_cast<uint8_t>((4 - pdu.size() % 4) % 4);
  t.contextId = 7;
  pdu.insert(pdu.end(), t.padLength, 0);
  AppendAuth(&pdu, t, value);
  return pdu;
}

std::vector<uint8_t> BindPdu(PduType type, uint32_t callId) {
  // One context for the test interface with the NDR transfer syntax; the type lets the same body
  // build a bind or an alter_context.
  BindBody body;
  ContextElem e;
  e.abstractSyntax = TestInterface().id;
  e.transferSyntaxes.push_back(NdrTransferSyntax());
  body.contexts.push_back(e);
  return BuildBind(type, callId, body);
}

std::vector<uint8_t> Auth3(const std::vector<uint8_t>& authenticate, uint8_t level) {
  // Call id 1, a single fragment. The four zero bytes make up the body before the trailer, and
  // auth type 10 is the service every accepted case uses.
  std::vector<uint8_t> pdu = BuildHeaderOnly(PduType::kAuth3, 1, kPfcFirstFrag | kPfcLastFrag);
  pdu.insert(pdu.end(), 4, 0);
  return WithAuth(pdu, 10, level, authenticate);
}

// The CHALLENGE of a bind_ack.
std::vector<uint8_t> ChallengeOf(const std::vector<uint8_t>& ack) {
  PduHeader h;
  AuthTrailer t;
  std::span<const uint8_t> value;
  // Any parse failure gives an empty value, which the cases treat as no CHALLENGE.
  if (ack.size() < kPduHeaderSize || !ParsePduHeader(ack, &h) || !ParseAuthTrailer(ack, h, &t, &value)) return {};
  return {value.begin(), value.end()};
}

uint32_t FaultStatus(const std::vector<uint8_t>& pdu) {
  PduHeader h;
  FaultBody f;
  if (pdu.size() < kPduHeaderSize || !ParsePduHeader(pdu, &h) || h.type != PduType::kFault ||
      !ParseFault(pdu, h, &f)) {
    // 0 for anything that is not a well-formed fault, so a comparison with 5 fails on any other
    // answer.
    return 0;
  }
  return f.status;
}

TEST_F(NtlmRpcTest, HostileHandshakes) {
  ServerLimits lim;
  lim.maxFailedLogins = 1000;  // many refusals here; no lockout in the way
  platform::rpc::testing::SetServerLimits(lim);
  // An 8-byte request body for the cases that send a call.
  const std::vector<uint8_t> stub = {1, 0, 0, 0, 0, 0, 0, 0};
  // A fresh handshake for each case, since NEGOTIATE and AUTHENTICATE carry per-handshake state.
  auto good = [] { return ntlm::NtlmClientHandshake("root", "", ntlm::NtHashOfPassword("root pass")); };
  struct Case {
    const char* name;
    // Drives the peer; returns true when the server answered as it must.
    bool (*run)(RawPeer& p, const std::vector<uint8_t>& stub, ntlm::NtlmClientHandshake& hs);
  } cases[] = {
      {"rpc_auth_3 before any bind closes",
       [](RawPeer& p, const std::vector<uint8_t>&, ntlm::NtlmClientHandshake&) {
         // The server must close the connection, with nothing sent before it bound.
         return p.Send(Auth3({1, 2, 3}, 6)) && p.Closed();
       }},
      {"another authentication service: bind_nak 8",
       [](RawPeer& p, const std::vector<uint8_t>&, ntlm::NtlmClientHandshake& hs) {
         std::vector<uint8_t> nak;
         // Byte 2 is the PDU type and byte 16 the first body byte after the header, which must
         // hold the reject reason 8.
         return p.Send(WithAuth(BindPdu(PduType::kBind, 1), 9, 6, hs.Negotiate())) &&
                (nak = p.Next()).size() > 16 && nak[2] == uint8_t(PduType::kBindNak) && nak[16] == 8;
       }},
      {"level 7: bind_nak 8",
       [](RawPeer& p, const std::vector<uint8_t>&, ntlm::NtlmClientHandshake& hs) {
         std::vector<uint8_t> nak;
         // Level 7 is above the highest level served here, 6.
         return p.Send(WithAuth(BindPdu(PduType::kBind, 1), 10, 7, hs.Negotiate())) &&
                (nak = p.Next()).size() > 16 && nak[2] == uint8_t(PduType::kBindNak) && nak[16] == 8;
       }},
      {"NEGOTIATE without extended session security: bind_nak 8",
       [](RawPeer& p, const std::vector<uint8_t>&, ntlm::NtlmClientHandshake&) {
         // A NEGOTIATE that does not offer extended session security is rejected at bind.
         std::vector<uint8_t> weak = ntlm::BuildNegotiate(ntlm::kOfferedFlags & ~ntlm::kNegotiateExtendedSessionSecurity);
         std::vector<uint8_t> nak;
         return p.Send(WithAuth(BindPdu(PduType::kBind, 1), 10, 6, weak)) &&
                (nak = p.Next()).size() > 16 && nak[2] == uint8_t(PduType::kBindNak) && nak[16] == 8;
       }},
      {"a request before AUTHENTICATE: fault 5, closed",
       [](RawPeer& p, const std::vector<uint8_t>& stub, ntlm::NtlmClientHandshake& hs) {
         // A request sent between CHALLENGE and AUTHENTICATE gets fault 5, and the connection is
         // closed.
         return p.Send(WithAuth(BindPdu(PduType::kBind, 1), 10, 6, hs.Negotiate())) &&
                !ChallengeOf(p.Next()).empty() && p.Send(RawPeer::Request(2, kPfcFirstFrag | kPfcLastFrag, 0, stub)) &&
                FaultStatus(p.Next()) == 5 && p.Closed();
       }},
      {"a garbled AUTHENTICATE: the next request gets fault 5, closed",
       [](RawPeer& p, const std::vector<uint8_t>& stub, ntlm::NtlmClientHandshake& hs) {
         // Four bytes that are only the start of an NTLM message stand in for a garbled
         // AUTHENTICATE; no reply to it is awaited, and the request that follows is faulted.
         return p.Send(WithAuth(BindPdu(PduType::kBind, 1), 10, 6, hs.Negotiate())) &&
                !ChallengeOf(p.Next()).empty() && p.Send(Auth3({'N', 'T', 'L', 'M'}, 6)) &&
                p.Send(RawPeer::Request(2, kPfcFirstFrag | kPfcLastFrag, 0, stub)) && FaultStatus(p.Next()) == 5 &&
                p.Closed();
       }},
      {"AUTHENTICATE at another level than the bind's: refused",
       [](RawPeer& p, const std::vector<uint8_t>& stub, ntlm::NtlmClientHandshake& hs) {
         std::vector<uint8_t> auth;
         std::unique_ptr<ntlm::NtlmSecurity> sec;
         // A valid AUTHENTICATE sent at level 2 after a bind at level 6; only the fault on the
         // next request is checked.
         return p.Send(WithAuth(BindPdu(PduType::kBind, 1), 10, 6, hs.Negotiate())) &&
                hs.Authenticate(ChallengeOf(p.Next()), &auth, &sec) && p.Send(Auth3(auth, 2)) &&
                p.Send(RawPeer::Request(2, kPfcFirstFrag | kPfcLastFrag, 0, stub)) && FaultStatus(p.Next()) == 5;
       }},
      {"AUTHENTICATE in alter_context: alter_context_resp",
       [](RawPeer& p, const std::vector<uint8_t>&, ntlm::NtlmClientHandshake& hs) {
         std::vector<uint8_t> auth, resp;
         std::unique_ptr<ntlm::NtlmSecurity> sec;
         // An AUTHENTICATE carried in alter_context is answered with alter_context_resp; only the
         // type of the answer is checked.
         return p.Send(WithAuth(BindPdu(PduType::kBind, 1), 10, 6, hs.Negotiate())) &&
                hs.Authenticate(ChallengeOf(p.Next()), &auth, &sec) &&
                p.Send(WithAuth(BindPdu(PduType::kAlterContext, 2), 10, 6, auth)) &&
                (resp = p.Next()).size() > 2 && resp[2] == uint8_t(PduType::kAlterContextResp);
       }},
      {"an unprotected request at level 6: fault 5, closed",
       [](RawPeer& p, const std::vector<uint8_t>& stub, ntlm::NtlmClientHandshake& hs) {
         std::vector<uint8_t> auth;
         std::unique_ptr<ntlm::NtlmSecurity> sec;
         // The handshake completes at level 6, but the request carries no signature or seal, so it
         // is faulted and the connection closed.
         return p.Send(WithAuth(BindPdu(PduType::kBind, 1), 10, 6, hs.Negotiate())) &&
                hs.Authenticate(ChallengeOf(p.Next()), &auth, &sec) && p.Send(Auth3(auth, 6)) &&
                p.Send(RawPeer::Request(2, kPfcFirstFrag | kPfcLastFrag, 0, stub)) && FaultStatus(p.Next()) == 5 &&
                p.Closed();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses its own connection from 127.0.0.9.
    RawPeer p = RawPeer::Tcp(gPort, "127.0.0.9");
    ASSERT_TRUE(p.connected());
    ntlm::NtlmClientHandshake hs = good();
    int before = gState.echoes.load();
    EXPECT_TRUE(c.run(p, stub, hs));
    // No case may get Echo to run.
    EXPECT_EQ(before, gState.echoes.load());
  }
  platform::rpc::testing::SetServerLimits(ServerLimits());
}

}  // namespace
