// The server's half of Windows NT authentication on a connection: a bind's
// NEGOTIATE, the AUTHENTICATE of rpc_auth_3 or alter_context, the account
// checks (NSS, then the account store), the refusals (counted per address,
// logged with account, address and reason; never a response or a hash).
// The protection of requests and responses is connection_auth.h's.
#include "platform/os/account.h"
#include "platform/os/eventlog.h"
#include "platform/os/platform_events.h"
#include "platform/rpc/ntlm_accounts.h"
#include "platform/rpc/server_impl.h"

namespace platform::rpc::detail {

LoginLimiter::Rules Server::LoginRules() {
  std::lock_guard<std::mutex> lock(mu_);
  return {limits_.maxFailedLogins, limits_.failedLoginWindowMs, limits_.loginLockoutMs};
}

uint16_t Server::BeginAuth(Connection& c, const AuthTrailer& t, std::span<const uint8_t> negotiate,
                           std::vector<uint8_t>* challenge) {
  uint32_t svc;
  {
    std::lock_guard<std::mutex> lock(mu_);
    svc = authnSvc_;
  }
  // Over ncalrpc the kernel names the caller; only TCP takes a login.
  if (c.local || svc != kAuthnWinNt || t.type != kAuthnWinNt || t.level < kLevelConnect ||
      t.level > kLevelPrivacy) {
    return kNakAuthenticationTypeNotRecognized;
  }
  if (logins_.Locked(c.peerAddress, LoginRules(), Clock::now())) {
    refusedLogins_.fetch_add(1);
    return kNakReasonNotSpecified;
  }
  auto handshake = std::make_unique<ntlm::NtlmServerHandshake>(DomainName());
  ntlm::LoginResult rc = handshake->Challenge(negotiate, challenge);
  if (rc != ntlm::LoginResult::kOk) {
    RefuseLogin(c, "", rc, "");
    return kNakAuthenticationTypeNotRecognized;
  }
  c.handshake = std::move(handshake);
  c.auth.level = t.level;
  c.auth.contextId = t.contextId;
  return kNoNak;
}

bool Server::FinishAuth(Connection& c, const AuthTrailer& t, std::span<const uint8_t> authenticate) {
  std::unique_ptr<ntlm::NtlmServerHandshake> handshake = std::move(c.handshake);
  if (t.type != kAuthnWinNt || t.level != c.auth.level || t.contextId != c.auth.contextId) {
    RefuseLogin(c, "", ntlm::LoginResult::kMalformed, "");
    return false;
  }
  uint32_t uid = 0;
  std::string detail;
  std::string storePath = AccountStorePath();
  auto lookup = [&](const std::string& user, ntlm::Key* hash) {
    if (!UidOfAccountName(user, &uid)) return ntlm::LoginResult::kUnknownAccount;
    return AccountStoreLookup(storePath, user, hash, &detail);
  };
  std::string user;
  std::unique_ptr<ntlm::NtlmSecurity> security;
  ntlm::LoginResult rc = handshake->Finish(authenticate, lookup, &user, &security);
  if (rc != ntlm::LoginResult::kOk) {
    RefuseLogin(c, user, rc, detail);
    return false;
  }
  logins_.NoteSuccess(c.peerAddress);
  c.auth.security = std::move(security);
  c.caller.level = ServedLevel(c.auth.level);
  c.caller.account = user;
  c.caller.uid = uid;
  c.admin = platform::IsAdministrator(uid, AdministratorGroup());
  return true;
}

void Server::HandleAuth3(Connection& c, const PduHeader& h, std::span<const uint8_t> pdu) {
  AuthTrailer t;
  std::span<const uint8_t> value;
  if (!c.bound || c.handshake == nullptr || !ParseAuthTrailer(pdu, h, &t, &value)) {
    c.dead = true;
    return;
  }
  // No reply is due to rpc_auth_3: a refused login is told by the fault
  // to the next request.
  if (!FinishAuth(c, t, value)) c.loginRefused = true;
}

void Server::RefuseLogin(Connection& c, const std::string& account, ntlm::LoginResult why,
                         const std::string& detail) {
  refusedLogins_.fetch_add(1);
  LoginLimiter::Rules rules = LoginRules();
  bool locked = logins_.NoteFailure(c.peerAddress, rules, Clock::now());
  std::string reason = ntlm::LoginResultText(why);
  if (!detail.empty()) reason += " (" + detail + ")";
  if (locked) {
    reason += "; logins from this address refused for " + std::to_string(rules.lockoutMs / 1000) + " s";
  }
  uint64_t untold = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Clock::time_point now = Clock::now();
    if (MsSince(loginEventsSince_, now) >= limits_.loginEventIntervalMs) {
      loginEventsSince_ = now;
      loginEvents_ = 0;
    }
    if (loginEvents_ >= limits_.maxLoginEventsPerInterval) {
      ++loginEventsUntold_;
      return;
    }
    ++loginEvents_;
    untold = loginEventsUntold_;
    loginEventsUntold_ = 0;
  }
  if (untold != 0) reason += "; " + std::to_string(untold) + " more refused logins were not logged one by one";
  ReportPlatformEvent(kEventAuditFailure, kEventRpcLoginRefused, {account, c.peerAddress, reason});
}

}  // namespace platform::rpc::detail
