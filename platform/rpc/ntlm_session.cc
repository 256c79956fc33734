// The handshake and the message protection of Windows NT authentication
// (NTLMv2 with extended session security, key exchange and
// 128-bit keys; nothing weaker is spoken).
#include "platform/rpc/ntlm_session.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <strings.h>

#include "base/bytes.h"

namespace platform::rpc::ntlm {
namespace {

// 1601-01-01 to 1970-01-01 in 100 ns units.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

// Upper-cases ASCII letters only, independent of locale; every other byte, UTF-8 included, passes
// through unchanged.
std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The session key from the key-exchange key and the client's encrypted
// random session key.
Key ExportedKey(const Key& keyExchangeKey, std::span<const uint8_t> encrypted) {
  Key k{};
  // Reads exactly kKeySize bytes; Finish checks that size before calling.
  std::memcpy(k.data(), encrypted.data(), kKeySize);
  // A fresh RC4 stream keyed with the key-exchange key decrypts the client's random key in place.
  Rc4 rc4(keyExchangeKey);
  rc4.Apply(k);
  return k;
}

Key Mic(const Key& exported, std::span<const uint8_t> negotiate, std::span<const uint8_t> challenge,
        std::vector<uint8_t> authenticate) {
  // The MIC is computed with its own field zeroed. authenticate is a by-value copy, so the
  // caller's bytes stay intact, and the message must reach kMicOffset + kMicSize bytes.
  std::memset(authenticate.data() + kMicOffset, 0, kMicSize);
  // HMAC-MD5 under the exported key over NEGOTIATE, CHALLENGE and AUTHENTICATE exactly as sent, in
  // that order.
  std::vector<uint8_t> all(negotiate.begin(), negotiate.end());
  all.insert(all.end(), challenge.begin(), challenge.end());
  all.insert(all.end(), authenticate.begin(), authenticate.end());
  return HmacMd5(exported, all);
}

}  // namespace

const char* LoginResultText(LoginResult r) {
  switch (r) {
    case LoginResult::kOk: return "accepted";
    case LoginResult::kMalformed: return "malformed authentication message";
    case LoginResult::kWeakFlags: return "no extended session security, 128-bit keys or key exchange";
    case LoginResult::kAnonymous: return "anonymous login";
    case LoginResult::kNotNtlmV2: return "NTLMv1 or LM response";
    case LoginResult::kForeignDomain: return "domain other than this machine";
    case LoginResult::kUnknownAccount: return "unknown account";
    case LoginResult::kNotInStore: return "account without an entry in the account store";
    case LoginResult::kStoreUntrusted: return "account store not trusted";
    case LoginResult::kWrongPassword: return "wrong password";
    case LoginResult::kBadMic: return "message integrity code does not match";
  }
  return "refused";
}

uint64_t FileTimeNow() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // Example: the Unix epoch gives kFileTimeUnixEpoch, and each second adds 10,000,000.
  return kFileTimeUnixEpoch +
         static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100);
}

void RandomBytes(std::span<uint8_t> out) {
  size_t got = 0;
  // getrandom may return short or be interrupted by a signal; the loop retries until out is full.
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      std::abort();  // no randomness: no challenge can be made safely
    }
  }
}

NtlmSecurity::NtlmSecurity(const Key& exported, bool server) {
  SessionKeys k = DeriveSessionKeys(exported);
  // Only the choice of halves depends on server: the client's send key is the server's receive
  // key.
  sendSign_ = server ? k.serverSign : k.clientSign;
  recvSign_ = server ? k.clientSign : k.serverSign;
  const SecretKey& sendSeal = server ? k.serverSeal : k.clientSeal;
  const SecretKey& recvSeal = server ? k.clientSeal : k.serverSeal;
  sendSeal_.SetKey(sendSeal.bytes);
  recvSeal_.SetKey(recvSeal.bytes);
}

namespace {

// HMAC-MD5(key, seq || message), its first 8 bytes as the checksum.
void Checksum(const SecretKey& key, uint32_t seq, std::span<const uint8_t> message, uint8_t* out) {
  uint8_t s[4];
  bytes::Put32(s, seq);
  Key mac = HmacMd5(key.bytes, s, message);
  std::memcpy(out, mac.data(), 8);
  Wipe(mac.data(), mac.size());
}

}  // namespace

// Signature: version 1, the checksum encrypted with the sealing stream, the
// sequence number.
void NtlmSecurity::Sign(std::span<const uint8_t> message, uint8_t* signature) {
  bytes::Put32(signature, 1);
  // Bytes 0..3 hold version 1, bytes 4..11 the first 8 checksum bytes encrypted with sendSeal_,
  // and bytes 12..15 the sequence number. That RC4 stream is shared with SealAndSign, so the peer
  // must handle messages in the same order.
  Checksum(sendSign_, sendSeq_, message, signature + 4);
  sendSeal_.Apply({signature + 4, 8});
  bytes::Put32(signature + 12, sendSeq_);
  ++sendSeq_;
}

void NtlmSecurity::SealAndSign(std::span<uint8_t> message, std::span<uint8_t> data, uint8_t* signature) {
  bytes::Put32(signature, 1);
  // The checksum covers the plaintext, so it is computed before data is encrypted.
  Checksum(sendSign_, sendSeq_, message, signature + 4);  // of the plaintext
  sendSeal_.Apply(data);                                  // the stream: data first, then the checksum
  sendSeal_.Apply({signature + 4, 8});
  bytes::Put32(signature + 12, sendSeq_);
  ++sendSeq_;
}

bool NtlmSecurity::Verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) {
  if (signature.size() != kSignatureSize) return false;
  uint8_t want[kSignatureSize];
  bytes::Put32(want, 1);
  // The expected signature is built as the sender built it and compared in encrypted form;
  // recvSeq_ and the RC4 stream advance even when the comparison fails.
  Checksum(recvSign_, recvSeq_, message, want + 4);
  recvSeal_.Apply({want + 4, 8});
  bytes::Put32(want + 12, recvSeq_);
  ++recvSeq_;
  return ConstantTimeEqual({want, sizeof want}, signature);
}

bool NtlmSecurity::UnsealAndVerify(std::span<const uint8_t> message, std::span<uint8_t> data,
                                   std::span<const uint8_t> signature) {
  // Decrypting first restores the plaintext the sender signed and moves recvSeal_ past the data,
  // matching the sender's keystream order.
  recvSeal_.Apply(data);
  return Verify(message, signature);
}

NtlmServerHandshake::NtlmServerHandshake(std::string host) : host_(std::move(host)) {}

LoginResult NtlmServerHandshake::Challenge(std::span<const uint8_t> negotiate, std::vector<uint8_t>* challenge,
                                           const std::array<uint8_t, kChallengeSize>* fixedChallenge,
                                           uint64_t fileTime) {
  // Marked taken before any check, so a NEGOTIATE that fails to parse still uses up this step.
  if (challenged_) return LoginResult::kMalformed;
  challenged_ = true;
  Negotiate n;
  if (!ParseNegotiate(negotiate, &n)) return LoginResult::kMalformed;
  if ((n.flags & kRequiredFlags) != kRequiredFlags) return LoginResult::kWeakFlags;
  ntlm::Challenge c;
  c.flags = kOfferedFlags;
  if (fixedChallenge != nullptr) {
    serverChallenge_ = *fixedChallenge;
  } else {
    RandomBytes(serverChallenge_);
  }
  c.serverChallenge = serverChallenge_;
  // The host's first dot-separated label, upper-cased: "db1.corp.example" gives "DB1", and a host
  // without a dot is taken whole.
  std::string nb = Upper(host_.substr(0, host_.find('.')));
  uint8_t when[8];
  bytes::Put64(when, fileTime != 0 ? fileTime : FileTimeNow());
  c.targetName = nb;
  c.targetInfo = BuildAvPairs({{kAvNbDomainName, Utf16le(nb)},
                               {kAvNbComputerName, Utf16le(nb)},
                               {kAvDnsDomainName, Utf16le(host_)},
                               {kAvDnsComputerName, Utf16le(host_)},
                               {kAvTimestamp, std::vector<uint8_t>(when, when + 8)}});
  // The exact bytes received and sent are kept for Finish's MIC check.
  negotiate_.assign(negotiate.begin(), negotiate.end());
  challenge_ = BuildChallenge(c);
  *challenge = challenge_;
  return LoginResult::kOk;
}

LoginResult NtlmServerHandshake::Finish(std::span<const uint8_t> authenticate, const AccountLookup& lookup,
                                        std::string* user, std::unique_ptr<NtlmSecurity>* security) {
  // Set before parsing, so each handshake accepts one AUTHENTICATE whatever its outcome.
  if (!challenged_ || finished_) return LoginResult::kMalformed;
  finished_ = true;
  Authenticate a;
  if (!ParseAuthenticate(authenticate, &a)) return LoginResult::kMalformed;
  *user = a.user;
  if (a.user.empty() || (a.flags & kNegotiateAnonymous) != 0) return LoginResult::kAnonymous;
  // An NTLMv2 response is a 16-byte proof plus a blob, so 24 bytes or fewer means an NTLMv1 or
  // LM-only response.
  if (a.ntResponse.size() <= kNtV1ResponseSize) return LoginResult::kNotNtlmV2;
  if ((a.flags & kRequiredFlags) != kRequiredFlags || a.encryptedSessionKey.size() != kKeySize) {
    return LoginResult::kWeakFlags;
  }
  // An empty domain is accepted; otherwise it must match the whole host name, not the label sent
  // as the target name.
  if (!a.domain.empty() && ::strcasecmp(a.domain.c_str(), host_.c_str()) != 0) {
    return LoginResult::kForeignDomain;
  }
  SecretKey ntHash;
  LoginResult found = lookup(a.user, &ntHash.bytes);
  if (found != LoginResult::kOk) return found;
  SecretKey responseKey(ResponseKeyV2(ntHash.bytes, a.user, a.domain));
  std::span<const uint8_t> proof(a.ntResponse.data(), kNtProofSize);
  std::span<const uint8_t> blob(a.ntResponse.data() + kNtProofSize, a.ntResponse.size() - kNtProofSize);
  // The proof must be HMAC-MD5 under the response key over this handshake's server challenge and
  // the client's blob.
  SecretKey expected(HmacMd5(responseKey.bytes, serverChallenge_, blob));
  if (!ConstantTimeEqual(expected.bytes, proof)) return LoginResult::kWrongPassword;
  // The session base key serves as the key-exchange key for the client's random session key.
  SecretKey sessionBase(HmacMd5(responseKey.bytes, proof));
  SecretKey exported(ExportedKey(sessionBase.bytes, a.encryptedSessionKey));
  // The parser sets hasMic from MsvAvFlags in the NT response; without that flag no MIC is
  // checked.
  if (a.hasMic) {
    std::vector<uint8_t> copy(authenticate.begin(), authenticate.end());
    SecretKey mic(Mic(exported.bytes, negotiate_, challenge_, std::move(copy)));
    if (!ConstantTimeEqual(mic.bytes, a.mic)) return LoginResult::kBadMic;
  }
  *security = std::make_unique<NtlmSecurity>(exported.bytes, true);
  return LoginResult::kOk;
}

NtlmClientHandshake::NtlmClientHandshake(std::string user, std::string domain, const Key& ntHash)
    : user_(std::move(user)), domain_(std::move(domain)), ntHash_(ntHash) {}

std::vector<uint8_t> NtlmClientHandshake::Negotiate() {
  negotiate_ = BuildNegotiate(kOfferedFlags);
  return negotiate_;
}

bool NtlmClientHandshake::Authenticate(std::span<const uint8_t> challengeMsg, std::vector<uint8_t>* out,
                                       std::unique_ptr<NtlmSecurity>* security) {
  // Empty means Negotiate was not called, and its bytes are needed for the MIC.
  if (negotiate_.empty()) return false;
  ntlm::Challenge c;
  if (!ParseChallenge(challengeMsg, &c) || (c.flags & kRequiredFlags) != kRequiredFlags) return false;
  std::vector<uint8_t> time(8, 0);
  // The blob's time is the server's timestamp when present, the current time when the target info
  // lacks one, and eight zero bytes when there is no target info.
  if (!c.targetInfo.empty() && !FindAvPair(c.targetInfo, kAvTimestamp, &time)) {
    uint8_t now[8];
    bytes::Put64(now, FileTimeNow());
    time.assign(now, now + 8);
  }
  if (time.size() != 8) return false;
  // The target info echoed with MsvAvFlags saying a MIC is there.
  std::vector<uint8_t> av;
  // The parsed target info ends in a 4-byte EOL pair, which is dropped so the flags pair can go
  // before a new EOL.
  if (!c.targetInfo.empty()) av.assign(c.targetInfo.begin(), c.targetInfo.end() - 4);  // without EOL
  uint8_t flagPair[8];
  bytes::Put16(flagPair, kAvFlags);
  bytes::Put16(flagPair + 2, 4);
  bytes::Put32(flagPair + 4, kAvFlagMicPresent);
  av.insert(av.end(), flagPair, flagPair + 8);
  av.insert(av.end(), 4, 0);  // EOL

  uint8_t clientChallenge[8];
  RandomBytes(clientChallenge);
  // The fixed 28 bytes are 1, 1, six zeros, the time, the client challenge and four zeros; then
  // come the AV pairs and four more zeros. With a 40-byte target info the blob is 28 + (36 + 8 +
  // 4) + 4 = 80 bytes, and the NT response is 96.
  std::vector<uint8_t> blob = {1, 1, 0, 0, 0, 0, 0, 0};
  blob.insert(blob.end(), time.begin(), time.end());
  blob.insert(blob.end(), clientChallenge, clientChallenge + 8);
  blob.insert(blob.end(), 4, 0);
  blob.insert(blob.end(), av.begin(), av.end());
  blob.insert(blob.end(), 4, 0);

  SecretKey responseKey(ResponseKeyV2(ntHash_.bytes, user_, domain_));
  Key proof = HmacMd5(responseKey.bytes, c.serverChallenge, blob);
  SecretKey sessionBase(HmacMd5(responseKey.bytes, proof));
  // A random exported key, sent encrypted under the session base key; the server recovers it with
  // ExportedKey.
  SecretKey exported;
  RandomBytes(exported.bytes);
  Key encrypted = exported.bytes;
  {
    Rc4 rc4(sessionBase.bytes);
    rc4.Apply(encrypted);
  }
  ntlm::Authenticate a;
  a.flags = kOfferedFlags & c.flags;
  a.lmResponse.assign(24, 0);  // the server gave a time stamp: no LMv2 response
  a.ntResponse.assign(proof.begin(), proof.end());
  a.ntResponse.insert(a.ntResponse.end(), blob.begin(), blob.end());
  a.domain = domain_;
  a.user = user_;
  a.encryptedSessionKey.assign(encrypted.begin(), encrypted.end());
  // The MIC field is written as zeros, then filled with the MIC computed over the built message.
  a.hasMic = true;
  std::vector<uint8_t> msg = BuildAuthenticate(a);
  Key mic = Mic(exported.bytes, negotiate_, challengeMsg, msg);
  std::memcpy(msg.data() + kMicOffset, mic.data(), kMicSize);
  *out = std::move(msg);
  *security = std::make_unique<NtlmSecurity>(exported.bytes, false);
  return true;
}

}  // namespace platform::rpc::ntlm
