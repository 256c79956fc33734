/*
 * Adds and checks the Windows NT authentication trailer and verifier on one connection's PDUs.
 * ProtectPdu pads the stub, appends the trailer and a verifier slot, and then signs or seals.
 * UnprotectPdu checks that the trailer belongs to this connection, then verifies the PDU,
 * decrypting it at privacy level, and reports the stub length without its pad.
 */
#include "platform/rpc/connection_auth.h"

#include "base/bytes.h"
#include "platform/rpc/rpc.h"

namespace platform::rpc::detail {

void ProtectPdu(ConnectionAuth& a, std::vector<uint8_t>* pdu, size_t stubOffset) {
  size_t stubSize = pdu->size() - stubOffset;
  AuthTrailer t;
  t.type = static_cast<uint8_t>(kAuthnWinNt);
  t.level = a.level;
  // Pads the stub to a multiple of 4. A 10-byte stub gets (4 - 2) % 4 = 2 pad bytes; a 12-byte
  // stub gets 0.
  t.padLength = static_cast<uint8_t>((4 - stubSize % 4) % 4);
  t.contextId = a.contextId;
  pdu->insert(pdu->end(), t.padLength, 0);
  uint8_t verifier[ntlm::kSignatureSize] = {};
  // The verifier is appended as zeros so the whole PDU, trailer included, is in place before
  // signing. The signature then overwrites those bytes.
  AppendAuth(pdu, t, verifier);
  size_t signedSize = pdu->size() - ntlm::kSignatureSize;
  std::span<uint8_t> message(pdu->data(), signedSize);
  uint8_t* sig = pdu->data() + signedSize;
  if (a.level == kLevelPrivacy) {
    a.security->SealAndSign(message, message.subspan(stubOffset, stubSize + t.padLength), sig);
  } else {
    a.security->Sign(message, sig);
  }
}

bool UnprotectPdu(ConnectionAuth& a, std::span<uint8_t> pdu, const PduHeader& h, size_t stubOffset,
                  size_t* stubLength) {
  AuthTrailer t;
  std::span<const uint8_t> value;
  if (h.authLength != ntlm::kSignatureSize || !ParseAuthTrailer(pdu, h, &t, &value)) return false;
  if (t.type != kAuthnWinNt || t.level != a.level || t.contextId != a.contextId) return false;
  // The pad must fit between the stub start and the trailer. This keeps the subtraction that gives
  // *stubLength from underflowing.
  if (t.offset < stubOffset || t.padLength > t.offset - stubOffset) return false;
  // The signed message is every byte of the fragment before the 16-byte verifier.
  std::span<uint8_t> message = pdu.subspan(0, h.fragLength - ntlm::kSignatureSize);
  std::span<const uint8_t> sig = pdu.subspan(h.fragLength - ntlm::kSignatureSize, ntlm::kSignatureSize);
  bool ok = a.level == kLevelPrivacy
                ? a.security->UnsealAndVerify(message, message.subspan(stubOffset, t.offset - stubOffset), sig)
                : a.security->Verify(message, sig);
  if (!ok) return false;
  *stubLength = t.offset - stubOffset - t.padLength;
  return true;
}

}  // namespace platform::rpc::detail
