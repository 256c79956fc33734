// Windows NT authentication against the published NTLMv2 test vectors
// (user "User", domain "Domain", password "Password", server challenge
// 0123456789abcdef, client challenge aa x 8, time 0, random session key
// 55 x 16, flags e28a8233), a handshake between our client and server
// sides, and a table of hostile NTLMSSP messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "platform/rpc/ntlm_crypto.h"
#include "platform/rpc/ntlm_message.h"
#include "platform/rpc/ntlm_session.h"

namespace {

using namespace platform::rpc::ntlm;

// Parses hex two characters at a time, so "0123" gives {0x01, 0x23}; a trailing odd character is
// dropped, and std::stoi throws on a pair that is not hex.
std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

template <typename T>
std::string ToHex(const T& bytes) {
  std::string s;
  char b[3];
  for (uint8_t c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    s += b;
  }
  return s;
}

// Checks each NTLMv2 step in order against the published values: NT hash of the password, response
// key from hash, user and domain, proof, session base key, encrypted session key, then the sign
// and seal keys.
TEST(NtlmVectors, HashesAndKeys) {
  Key nt = NtHashOfPassword("Password");
  EXPECT_EQ("a4f49c406510bdcab6824ee7c30fd852", ToHex(nt));
  Key rk = ResponseKeyV2(nt, "User", "Domain");
  EXPECT_EQ("0c868a403bfd7a93a3001ef22ef02e3f", ToHex(rk));

  // The target information the server sends: the NetBIOS domain and computer names as UTF-16LE
  // pairs, closed by BuildAvPairs.
  std::vector<uint8_t> av = BuildAvPairs({{kAvNbDomainName, Utf16le("Domain")}, {kAvNbComputerName, Utf16le("Server")}});
  // The client blob is two 1 bytes and six zero bytes, then the 8-byte time (0 here), the 8-byte
  // client challenge, 4 zero bytes, the AV pairs and 4 trailing zero bytes; one byte out of place
  // changes the proof.
  std::vector<uint8_t> blob = {1, 1, 0, 0, 0, 0, 0, 0};
  blob.insert(blob.end(), 8, 0);     // time
  blob.insert(blob.end(), 8, 0xaa);  // client challenge
  blob.insert(blob.end(), 4, 0);
  blob.insert(blob.end(), av.begin(), av.end());
  blob.insert(blob.end(), 4, 0);
  // The proof is HMAC-MD5 under the response key over the server challenge followed by the blob.
  Key proof = HmacMd5(rk, Hex("0123456789abcdef"), blob);
  EXPECT_EQ("68cd0ab851e51c96aabc927bebef6a1c", ToHex(proof));
  // The session base key is a second HMAC-MD5 under the same response key, this time over the
  // proof alone.
  Key sessionBase = HmacMd5(rk, proof);
  EXPECT_EQ("8de40ccadbc14a82f15cb0ad0de95ca3", ToHex(sessionBase));
  // RC4 under the session base key turns the random session key (0x55 x 16) into the encrypted key
  // that an AUTHENTICATE message carries.
  Key encrypted;
  encrypted.fill(0x55);
  Rc4(sessionBase).Apply(encrypted);
  EXPECT_EQ("c5dad2544fc9799094ce1ce90bc9d03e", ToHex(encrypted));

  // With key exchange the exported key is the random session key itself, so the sign and seal keys
  // come from the same 0x55 bytes.
  Key exported;
  exported.fill(0x55);
  SessionKeys k = DeriveSessionKeys(exported);
  EXPECT_EQ("4788dc861b4782f35d43fd98fe1a2d39", ToHex(k.clientSign.bytes));
  EXPECT_EQ("59f600973cc4960a25480a7c196e4c58", ToHex(k.clientSeal.bytes));
}

TEST(NtlmVectors, SealedAndSignedMessage) {
  Key exported;
  exported.fill(0x55);
  // UTF-16LE "Plaintext" is 9 characters, so 18 bytes; the sealed hex below is 18 bytes as well.
  std::vector<uint8_t> text = Utf16le("Plaintext");
  {
    NtlmSecurity client(exported, /*server=*/false);
    std::vector<uint8_t> sealed = text;
    uint8_t sig[kSignatureSize];
    // Sealing works in place. The 16-byte signature is version 1, an 8-byte checksum and sequence
    // number 0, as the expected hex shows.
    client.SealAndSign(sealed, sealed, sig);  // the signature covers the plaintext
    EXPECT_EQ("54e50165bf1936dc996020c1811b0f06fb5f", ToHex(sealed));
    EXPECT_EQ("010000007fb38ec5c55d497600000000", ToHex(std::vector<uint8_t>(sig, sig + kSignatureSize)));

    NtlmSecurity server(exported, /*server=*/true);
    // The server-side object opens what the client sealed, so its receiving keys equal the
    // client's sending keys; unsealing also works in place.
    EXPECT_TRUE(server.UnsealAndVerify(sealed, sealed, {sig, kSignatureSize}));
    EXPECT_EQ(text, sealed);
  }
  {
    // Signed only: the checksum still goes through the sealing stream.
    NtlmSecurity client(exported, false), server(exported, true);
    uint8_t sig[kSignatureSize];
    client.Sign(text, sig);
    std::vector<uint8_t> forged = text;
    forged[0] ^= 1;
    // One flipped bit in the first byte must fail the check even though the data was never sealed.
    EXPECT_FALSE(server.Verify(forged, {sig, kSignatureSize}));
    // A failed check used up its number: the same PDU again is out of order.
    EXPECT_FALSE(server.Verify(text, {sig, kSignatureSize}));
  }
  {
    NtlmSecurity client(exported, false), server(exported, true);
    uint8_t first[kSignatureSize], second[kSignatureSize];
    // The two signatures carry sequence numbers 0 and 1; only the first is checked, once as
    // received and once replayed.
    client.Sign(text, first);
    client.Sign(text, second);
    EXPECT_TRUE(server.Verify(text, {first, kSignatureSize}));
    EXPECT_FALSE(server.Verify(text, {first, kSignatureSize})) << "a replayed signature";
  }
}

// One handshake's three messages, the security contexts each side ends with, and the user name
// that the server reports; the server knows itself as "testhost".
struct Parties {
  NtlmServerHandshake server{"testhost"};
  std::vector<uint8_t> negotiate, challenge, authenticate;
  std::unique_ptr<NtlmSecurity> serverSec, clientSec;
  std::string user;
};

// An account store that knows one user: any other name gives kUnknownAccount, and a match gets the
// NT hash of `password`. The lambda captures by value, so it outlives the caller's strings.
AccountLookup Accounts(const std::string& name, const std::string& password) {
  return [=](const std::string& user, Key* hash) {
    if (user != name) return LoginResult::kUnknownAccount;
    *hash = NtHashOfPassword(password);
    return LoginResult::kOk;
  };
}

// An empty domain and the server's own name in either case must all log in. Each round checks both
// directions: client seal to server unseal, then server sign to client verify.
TEST(NtlmHandshake, ClientAndServerAgree) {
  for (const char* domain : {"", "TESTHOST", "testhost"}) {
    Parties p;
    NtlmClientHandshake client("alice", domain, NtHashOfPassword("s3cret"));
    p.negotiate = client.Negotiate();
    ASSERT_EQ(LoginResult::kOk, p.server.Challenge(p.negotiate, &p.challenge));
    ASSERT_TRUE(client.Authenticate(p.challenge, &p.authenticate, &p.clientSec));
    ASSERT_EQ(LoginResult::kOk, p.server.Finish(p.authenticate, Accounts("alice", "s3cret"), &p.user, &p.serverSec));
    EXPECT_EQ("alice", p.user);
    std::vector<uint8_t> msg = {1, 2, 3, 4, 5};
    std::vector<uint8_t> sealed = msg;
    uint8_t sig[kSignatureSize];
    p.clientSec->SealAndSign(sealed, sealed, sig);
    // Sealing in place must actually change the bytes, so that the equality after unsealing shows
    // a real round trip.
    EXPECT_NE(msg, sealed);
    EXPECT_TRUE(p.serverSec->UnsealAndVerify(sealed, sealed, {sig, kSignatureSize}));
    EXPECT_EQ(msg, sealed);
    p.serverSec->Sign(msg, sig);
    EXPECT_TRUE(p.clientSec->Verify(msg, {sig, kSignatureSize}));
  }
}

TEST(NtlmHandshake, RefusedLogins) {
  struct Case {
    const char* name;
    const char* user;
    const char* domain;
    const char* password;
    LoginResult want;
  } cases[] = {
      {"wrong password", "alice", "", "guess", LoginResult::kWrongPassword},
      {"unknown account", "mallory", "", "s3cret", LoginResult::kUnknownAccount},
      {"another domain", "alice", "ELSEWHERE", "s3cret", LoginResult::kForeignDomain},
      {"anonymous", "", "", "", LoginResult::kAnonymous},
  };
  // In every case the client cannot tell a refusal, so Challenge and Authenticate succeed; only
  // Finish refuses, with the case's reason.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parties p;
    NtlmClientHandshake client(c.user, c.domain, NtHashOfPassword(c.password));
    p.negotiate = client.Negotiate();
    ASSERT_EQ(LoginResult::kOk, p.server.Challenge(p.negotiate, &p.challenge));
    ASSERT_TRUE(client.Authenticate(p.challenge, &p.authenticate, &p.clientSec));
    EXPECT_EQ(c.want, p.server.Finish(p.authenticate, Accounts("alice", "s3cret"), &p.user, &p.serverSec));
    // A refused login must leave the server without a security context.
    EXPECT_EQ(nullptr, p.serverSec);
  }
}

// One good exchange, then the AUTHENTICATE message changed by `mutate`.
LoginResult FinishWith(void (*mutate)(std::vector<uint8_t>&)) {
  Parties p;
  NtlmClientHandshake client("alice", "", NtHashOfPassword("s3cret"));
  p.negotiate = client.Negotiate();
  // A failure before the mutation is reported as kMalformed; a case that expects any other result
  // then fails.
  if (p.server.Challenge(p.negotiate, &p.challenge) != LoginResult::kOk) return LoginResult::kMalformed;
  if (!client.Authenticate(p.challenge, &p.authenticate, &p.clientSec)) return LoginResult::kMalformed;
  mutate(p.authenticate);
  return p.server.Finish(p.authenticate, Accounts("alice", "s3cret"), &p.user, &p.serverSec);
}

// Writes an NTLMSSP field descriptor at `at`: 16-bit length, the same value as the maximum length,
// then a 32-bit offset. In AUTHENTICATE, 20 is the NT response, 28 the domain, 36 the user name
// and 52 the encrypted session key; the flags sit at 60.
void SetField(std::vector<uint8_t>& m, size_t at, uint16_t len, uint32_t off) {
  bytes::Put16(m.data() + at, len);
  bytes::Put16(m.data() + at + 2, len);
  bytes::Put32(m.data() + at + 4, off);
}

// Each case spoils one part of a good AUTHENTICATE. Length 10 at size - 4 ends 6 bytes past the
// message. 0xFFFFFFFC + 10 wraps in 32 bits. The domain field is aimed at the user name's offset,
// or at offset 16 inside the header. A UTF-16 name of odd length is malformed. A 24-byte or empty
// NT response is not NTLMv2. A changed session key yields another exported key, so the MIC fails.
// The first NT response bytes are the proof.
TEST(NtlmHandshake, HostileAuthenticate) {
  struct Case {
    const char* name;
    void (*mutate)(std::vector<uint8_t>&);
    LoginResult want;
  } cases[] = {
      {"truncated to its fixed part", [](std::vector<uint8_t>& m) { m.resize(40); }, LoginResult::kMalformed},
      {"cut in the payload", [](std::vector<uint8_t>& m) { m.resize(m.size() - 3); }, LoginResult::kMalformed},
      {"a field past the end",
       [](std::vector<uint8_t>& m) { SetField(m, 36, 10, static_cast<uint32_t>(m.size() - 4)); },
       LoginResult::kMalformed},
      {"an offset beyond 4 GiB wraps nothing",
       [](std::vector<uint8_t>& m) { SetField(m, 36, 10, 0xFFFFFFFC); }, LoginResult::kMalformed},
      {"overlapping fields",
       [](std::vector<uint8_t>& m) { SetField(m, 28, 8, bytes::Get32(m.data() + 36 + 4)); },
       LoginResult::kMalformed},
      {"a field inside the fixed part", [](std::vector<uint8_t>& m) { SetField(m, 28, 8, 16); },
       LoginResult::kMalformed},
      {"another signature", [](std::vector<uint8_t>& m) { m[0] = 'X'; }, LoginResult::kMalformed},
      {"another type", [](std::vector<uint8_t>& m) { m[8] = 2; }, LoginResult::kMalformed},
      {"odd-length user name",
       [](std::vector<uint8_t>& m) { bytes::Put16(m.data() + 36, static_cast<uint16_t>(bytes::Get16(m.data() + 36) - 1)); },
       LoginResult::kMalformed},
      {"an NTLMv1 response",
       [](std::vector<uint8_t>& m) { bytes::Put16(m.data() + 20, kNtV1ResponseSize); }, LoginResult::kNotNtlmV2},
      {"an LM response only", [](std::vector<uint8_t>& m) { bytes::Put16(m.data() + 20, 0); },
       LoginResult::kNotNtlmV2},
      {"no extended session security",
       [](std::vector<uint8_t>& m) {
         // Clears only the extended session security bit of the flags at offset 60 and keeps the
         // others.
         bytes::Put32(m.data() + 60, bytes::Get32(m.data() + 60) & ~kNegotiateExtendedSessionSecurity);
       },
       LoginResult::kWeakFlags},
      {"a changed MIC", [](std::vector<uint8_t>& m) { m[kMicOffset] ^= 1; }, LoginResult::kBadMic},
      {"a changed session key",
       [](std::vector<uint8_t>& m) { m[bytes::Get32(m.data() + 52 + 4)] ^= 1; }, LoginResult::kBadMic},
      {"a changed proof",
       [](std::vector<uint8_t>& m) { m[bytes::Get32(m.data() + 20 + 4)] ^= 1; }, LoginResult::kWrongPassword},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // FinishWith runs a fresh handshake for each case, so no case sees state left by another.
    EXPECT_EQ(c.want, FinishWith(c.mutate));
  }
}

TEST(NtlmHandshake, HostileNegotiate) {
  // A NEGOTIATE with the flags the client offers; the cases below remove one required flag each or
  // cut it short.
  std::vector<uint8_t> good = BuildNegotiate(kOfferedFlags);
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    LoginResult want;
  };
  std::vector<Case> cases = {
      {"empty", {}, LoginResult::kMalformed},
      {"truncated", std::vector<uint8_t>(good.begin(), good.begin() + 12), LoginResult::kMalformed},
      {"no extended session security", BuildNegotiate(kOfferedFlags & ~kNegotiateExtendedSessionSecurity),
       LoginResult::kWeakFlags},
      {"no 128-bit keys", BuildNegotiate(kOfferedFlags & ~kNegotiate128), LoginResult::kWeakFlags},
      {"no key exchange", BuildNegotiate(kOfferedFlags & ~kNegotiateKeyExch), LoginResult::kWeakFlags},
  };
  // Points an 8-byte field at offset 16 of the NEGOTIATE at offset 30, which the case expects to
  // run past the end of the built message.
  Case past{"a field past the end", good, LoginResult::kMalformed};
  SetField(past.msg, 16, 8, 30);
  cases.push_back(past);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NtlmServerHandshake server("testhost");
    std::vector<uint8_t> challenge;
    EXPECT_EQ(c.want, server.Challenge(c.msg, &challenge));
  }
  // A step out of order.
  NtlmServerHandshake server("testhost");
  std::unique_ptr<NtlmSecurity> sec;
  std::string user;
  // Finish called without a prior Challenge on this server is malformed, even though a well-formed
  // NEGOTIATE is passed.
  EXPECT_EQ(LoginResult::kMalformed, server.Finish(good, Accounts("a", "b"), &user, &sec));
}

TEST(NtlmMessages, AvPairs) {
  std::vector<uint8_t> av = BuildAvPairs({{kAvFlags, {2, 0, 0, 0}}});
  std::vector<uint8_t> v;
  EXPECT_TRUE(FindAvPair(av, kAvFlags, &v));
  EXPECT_EQ((std::vector<uint8_t>{2, 0, 0, 0}), v);
  // Dropping the last 4 bytes removes the end-of-list pair, and a list without it is not well
  // formed.
  av.resize(av.size() - 4);  // no EOL
  EXPECT_FALSE(AvPairsWellFormed(av));
  // Pair id 6 claims 200 bytes of value, but only 2 follow.
  std::vector<uint8_t> longer = {6, 0, 200, 0, 1, 2};
  EXPECT_FALSE(AvPairsWellFormed(longer));
}

}  // namespace
