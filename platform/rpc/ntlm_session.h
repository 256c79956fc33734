// Windows NT authentication of one connection: the server's and the
// client's side of the three-leg handshake (NEGOTIATE, CHALLENGE,
// AUTHENTICATE; NTLMv2 responses only, extended session security, 128-bit
// keys, key exchange), and the protection of the messages once it is done
// (NtlmSecurity: signatures and RC4 sealing with a sequence number per
// direction).
//
// Handshake states (server):   Idle --Challenge()--> Challenged --Finish()--> done
// Handshake states (client):   Idle --Negotiate()--> Negotiated --Authenticate()--> done
// Each step is taken once; a step out of order fails.
//
// Secrets (NT hash, response key, session keys) are wiped when the object
// holding them goes. One object per connection, used by one thread at a time.
#ifndef PLATFORM_RPC_NTLM_SESSION_H_
#define PLATFORM_RPC_NTLM_SESSION_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rpc/ntlm_crypto.h"
#include "platform/rpc/ntlm_message.h"

namespace platform::rpc::ntlm {

inline constexpr size_t kSignatureSize = 16;  // version 1, checksum (8), sequence number

// Why a login was refused (or that it was not). Values are reported in
// events; never a hash or a response.
enum class LoginResult : uint32_t {
  kOk = 0,
  kMalformed,       // a message that does not parse, or a step out of order
  kWeakFlags,       // no extended session security, 128-bit keys or key exchange
  kAnonymous,       // no user name
  kNotNtlmV2,       // an NTLMv1 or LM-only response
  kForeignDomain,   // a domain other than this machine's
  kUnknownAccount,  // not an account NSS knows
  kNotInStore,      // known, but without an entry in the account store
  kStoreUntrusted,  // the account store failed its checks: nobody logs in
  kWrongPassword,   // the response does not prove the password
  kBadMic,          // the message integrity code does not match
};
[[nodiscard]] const char* LoginResultText(LoginResult r);

// The signing and sealing of one established session. `server` picks the
// direction of the keys: a server sends with the server keys and receives
// with the client keys.
class NtlmSecurity {
 public:
  NtlmSecurity(const Key& exportedSessionKey, bool server);

  // The 16-byte signature of an outgoing message; takes the next send
  // sequence number.
  void Sign(std::span<const uint8_t> message, uint8_t* signature);
  // Checks the signature of an incoming message against the next receive
  // sequence number; false (and the session is to be dropped) for a wrong
  // checksum or an out-of-order number.
  [[nodiscard]] bool Verify(std::span<const uint8_t> message, std::span<const uint8_t> signature);
  // Sealing: `data` lies within `message`. SealAndSign signs the
  // plaintext message, then encrypts `data` in place; UnsealAndVerify
  // decrypts `data` in place, then checks the plaintext's signature.
  void SealAndSign(std::span<uint8_t> message, std::span<uint8_t> data, uint8_t* signature);
  [[nodiscard]] bool UnsealAndVerify(std::span<const uint8_t> message, std::span<uint8_t> data,
                                     std::span<const uint8_t> signature);

 private:
  SecretKey sendSign_, recvSign_;
  Rc4 sendSeal_, recvSeal_;
  uint32_t sendSeq_ = 0;
  uint32_t recvSeq_ = 0;
};

// The server's view of the account named in AUTHENTICATE: kOk with its NT
// hash, or why not (kUnknownAccount, kNotInStore, kStoreUntrusted).
using AccountLookup = std::function<LoginResult(const std::string& user, Key* ntHash)>;

class NtlmServerHandshake {
 public:
  // `host`: this machine's name, the only domain AUTHENTICATE may name
  // (besides none), compared without case.
  explicit NtlmServerHandshake(std::string host);
  // NEGOTIATE in, CHALLENGE out (with a fresh random challenge, unless a
  // test gives one). kWeakFlags when the client does not offer what is
  // required; kMalformed for a message that does not parse.
  [[nodiscard]] LoginResult Challenge(std::span<const uint8_t> negotiate, std::vector<uint8_t>* challenge,
                                      const std::array<uint8_t, kChallengeSize>* fixedChallenge = nullptr,
                                      uint64_t fileTime = 0);
  // AUTHENTICATE in: on kOk *security is the session and *user the account.
  [[nodiscard]] LoginResult Finish(std::span<const uint8_t> authenticate, const AccountLookup& lookup,
                                   std::string* user, std::unique_ptr<NtlmSecurity>* security);

 private:
  std::string host_;
  std::vector<uint8_t> negotiate_, challenge_;
  std::array<uint8_t, kChallengeSize> serverChallenge_{};
  bool challenged_ = false;
  bool finished_ = false;
};

class NtlmClientHandshake {
 public:
  NtlmClientHandshake(std::string user, std::string domain, const Key& ntHash);
  [[nodiscard]] std::vector<uint8_t> Negotiate();
  // CHALLENGE in, AUTHENTICATE out (with a MIC); false for a challenge
  // that does not parse or does not grant what is required.
  [[nodiscard]] bool Authenticate(std::span<const uint8_t> challenge, std::vector<uint8_t>* authenticate,
                                  std::unique_ptr<NtlmSecurity>* security);

 private:
  std::string user_, domain_;
  SecretKey ntHash_;
  std::vector<uint8_t> negotiate_;
};

// FILETIME now: 100 ns units since 1601-01-01.
[[nodiscard]] uint64_t FileTimeNow();
// Fills `out` from the kernel's random source.
void RandomBytes(std::span<uint8_t> out);

}  // namespace platform::rpc::ntlm

#endif  // PLATFORM_RPC_NTLM_SESSION_H_
