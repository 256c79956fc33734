// Internal to platform/rpc: the protection of the PDUs of one connection
// authenticated with Windows NT authentication, for server and client.
//
// Levels (the client's choice, held for the connection): 2 (connect)
// protects nothing after the handshake; 3, 4 and 5 sign every request and
// response fragment; 6 also seals its stub. A protected PDU is
//   header, body, stub, auth_pad (to 4), sec_trailer, 16-byte verifier
// with the verifier over every byte before it (plaintext), and at 6 the
// stub and its pad encrypted. Faults and binds are not protected.
//
// One ConnectionAuth per connection, used by one thread at a time (the
// connection's owner of the moment); its keys go with it.
#ifndef PLATFORM_RPC_CONNECTION_AUTH_H_
#define PLATFORM_RPC_CONNECTION_AUTH_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/rpc/ntlm_session.h"
#include "platform/rpc/pdu.h"

namespace platform::rpc::detail {

inline constexpr uint8_t kLevelConnect = 2;
inline constexpr uint8_t kLevelCall = 3;
inline constexpr uint8_t kLevelPkt = 4;
inline constexpr uint8_t kLevelIntegrity = 5;
inline constexpr uint8_t kLevelPrivacy = 6;
// At most what protection adds to a fragment: pad, trailer, verifier.
inline constexpr size_t kProtectionOverhead = 3 + kAuthTrailerSize + ntlm::kSignatureSize;

// The level a connection is served at, as the server reports it (3 and 4
// are served as 4).
[[nodiscard]] inline uint32_t ServedLevel(uint32_t asked) { return asked == kLevelCall ? kLevelPkt : asked; }

struct ConnectionAuth {
  uint8_t level = 0;       // as the client asked, 2 to 6
  uint32_t contextId = 0;  // the client's auth_context_id
  std::unique_ptr<ntlm::NtlmSecurity> security;

  [[nodiscard]] bool protects() const { return security != nullptr && level >= kLevelCall; }
};

// Pads the stub (which runs from `stubOffset` to the end of `pdu`), appends
// the trailer and the verifier, and signs or seals. REQUIRES: a.protects().
void ProtectPdu(ConnectionAuth& a, std::vector<uint8_t>* pdu, size_t stubOffset);

// Checks a protected PDU whose stub begins at `stubOffset`: the trailer is
// of this connection (service 10, its level and context id, a 16-byte
// verifier), the verifier holds with the next sequence number; at 6 the
// stub is decrypted in place. True with *stubLength the stub's size without
// its pad; false for anything else (the connection is then to be closed).
[[nodiscard]] bool UnprotectPdu(ConnectionAuth& a, std::span<uint8_t> pdu, const PduHeader& h, size_t stubOffset,
                                size_t* stubLength);

}  // namespace platform::rpc::detail

#endif  // PLATFORM_RPC_CONNECTION_AUTH_H_
