// The three NTLMSSP messages of Windows NT authentication: NEGOTIATE,
// CHALLENGE and AUTHENTICATE, one checked reader and one writer each. A
// reader takes the message as it came (the auth_value of a PDU), checks the
// signature, the type and every field against the message's end, refuses
// fields that overlap each other or the fixed part, and fails (false,
// nothing of *out to be used) on anything else. Texts are UTF-16LE on the
// wire (the UNICODE flag is required) and UTF-8 here.
//
// Layouts (offsets from the message start, integers little-endian; a
// field is {length u16, max length u16, offset u32} into the message):
//   NEGOTIATE:    0 "NTLMSSP\0"  8 type 1  12 flags  [16 domain  24 workstation  32 version]
//   CHALLENGE:    0 signature  8 type 2  12 target name  20 flags  24 server challenge (8)
//                 32 reserved (8)  40 target info  [48 version]  payload
//   AUTHENTICATE: 0 signature  8 type 3  12 LM response  20 NT response  28 domain  36 user
//                 44 workstation  52 encrypted random session key  60 flags
//                 [64 version (8)  72 MIC (16), when the NT response's MsvAvFlags has bit 2]
//
// Values only; every function is pure and thread-safe.
#ifndef PLATFORM_RPC_NTLM_MESSAGE_H_
#define PLATFORM_RPC_NTLM_MESSAGE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace platform::rpc::ntlm {

inline constexpr uint32_t kNegotiateUnicode = 0x00000001;
inline constexpr uint32_t kNegotiateOem = 0x00000002;
inline constexpr uint32_t kRequestTarget = 0x00000004;
inline constexpr uint32_t kNegotiateSign = 0x00000010;
inline constexpr uint32_t kNegotiateSeal = 0x00000020;
inline constexpr uint32_t kNegotiateLmKey = 0x00000080;
inline constexpr uint32_t kNegotiateNtlm = 0x00000200;
inline constexpr uint32_t kNegotiateAnonymous = 0x00000800;
inline constexpr uint32_t kNegotiateAlwaysSign = 0x00008000;
inline constexpr uint32_t kTargetTypeServer = 0x00020000;
inline constexpr uint32_t kNegotiateExtendedSessionSecurity = 0x00080000;
inline constexpr uint32_t kNegotiateTargetInfo = 0x00800000;
inline constexpr uint32_t kNegotiateVersion = 0x02000000;
inline constexpr uint32_t kNegotiate128 = 0x20000000;
inline constexpr uint32_t kNegotiateKeyExch = 0x40000000;
inline constexpr uint32_t kNegotiate56 = 0x80000000;

// What this runtime requires of a peer, and offers.
inline constexpr uint32_t kRequiredFlags =
    kNegotiateUnicode | kNegotiateNtlm | kNegotiateExtendedSessionSecurity | kNegotiate128 | kNegotiateKeyExch;
inline constexpr uint32_t kOfferedFlags = kRequiredFlags | kRequestTarget | kNegotiateSign | kNegotiateSeal |
                                          kNegotiateAlwaysSign | kTargetTypeServer | kNegotiateTargetInfo;

// AV pair ids of a target info.
inline constexpr uint16_t kAvEol = 0;
inline constexpr uint16_t kAvNbComputerName = 1;
inline constexpr uint16_t kAvNbDomainName = 2;
inline constexpr uint16_t kAvDnsComputerName = 3;
inline constexpr uint16_t kAvDnsDomainName = 4;
inline constexpr uint16_t kAvFlags = 6;
inline constexpr uint16_t kAvTimestamp = 7;
inline constexpr uint32_t kAvFlagMicPresent = 0x00000002;

inline constexpr size_t kChallengeSize = 8;
inline constexpr size_t kMicSize = 16;
inline constexpr size_t kMicOffset = 72;
// The NTLMv2 response: NTProofStr (16), then the blob: 1, 1, 6 zero bytes,
// time (8), client challenge (8), 4 zero bytes, AV pairs.
inline constexpr size_t kNtProofSize = 16;
inline constexpr size_t kNtV2BlobFixed = 28;
// An NTLMv1 response has exactly this many bytes; an NTLMv2 one more.
inline constexpr size_t kNtV1ResponseSize = 24;
// Nothing the runtime reads or writes is longer (a PDU's auth_value fits).
inline constexpr size_t kMaxMessageSize = 4096;

struct Negotiate {
  uint32_t flags = 0;
};

struct Challenge {
  uint32_t flags = 0;
  std::array<uint8_t, kChallengeSize> serverChallenge{};
  std::string targetName;
  std::vector<uint8_t> targetInfo;  // AV pairs as on the wire, EOL included
};

struct Authenticate {
  uint32_t flags = 0;
  std::vector<uint8_t> lmResponse;
  std::vector<uint8_t> ntResponse;
  std::string domain;
  std::string user;
  std::string workstation;
  std::vector<uint8_t> encryptedSessionKey;
  bool hasMic = false;
  std::array<uint8_t, kMicSize> mic{};
};

[[nodiscard]] bool ParseNegotiate(std::span<const uint8_t> msg, Negotiate* out);
[[nodiscard]] bool ParseChallenge(std::span<const uint8_t> msg, Challenge* out);
// Also checks the NT response's blob and AV pairs when it is longer than an
// NTLMv1 response, and learns from them whether a MIC is present.
[[nodiscard]] bool ParseAuthenticate(std::span<const uint8_t> msg, Authenticate* out);

[[nodiscard]] std::vector<uint8_t> BuildNegotiate(uint32_t flags);
[[nodiscard]] std::vector<uint8_t> BuildChallenge(const Challenge& c);
// With a.hasMic the version and MIC fields are written (the MIC as given).
[[nodiscard]] std::vector<uint8_t> BuildAuthenticate(const Authenticate& a);

// AV pairs: builds a target info (EOL appended) and finds one pair's value
// in a checked one (false when absent or malformed).
struct AvPair {
  uint16_t id;
  std::vector<uint8_t> value;
};
[[nodiscard]] std::vector<uint8_t> BuildAvPairs(const std::vector<AvPair>& pairs);
[[nodiscard]] bool FindAvPair(std::span<const uint8_t> avPairs, uint16_t id, std::vector<uint8_t>* value);
// Whether `avPairs` is a well-formed list ending in EOL within its bytes.
[[nodiscard]] bool AvPairsWellFormed(std::span<const uint8_t> avPairs);

}  // namespace platform::rpc::ntlm

#endif  // PLATFORM_RPC_NTLM_MESSAGE_H_
