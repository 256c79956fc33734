/*
 * Converts UUIDs between the hyphenated text form, the Uuid fields and the 16-byte wire form, and
 * does the same for syntax identities, which add two 16-bit versions after the UUID for 20 wire
 * bytes. Text is first turned into a 16-byte image read big-endian with the Be helpers, while the
 * wire form uses the plain Get and Put helpers.
 */
#include "platform/rpc/uuid.h"

#include <cstdio>

#include "base/bytes.h"
#include "base/hex.h"

namespace platform::rpc {
bool UuidFromString(std::string_view text, Uuid* out) {
  if (text.size() != 36) return false;
  uint8_t raw[16];
  size_t n = 0;
  // At the hyphen positions 8, 13, 18 and 23, one '-' is required and skipped; elsewhere two
  // digits become one byte. Each group has an even length, so i + 1 stays inside the text and the
  // 32 digits fill raw exactly.
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    int hi = hex::DigitValue(text[i]);
    int lo = hex::DigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    raw[n++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  Uuid u;
  // The first eight digits are timeLow as written: "01234567-..." gives 0x01234567.
  u.timeLow = bytes::Get32Be(raw);
  u.timeMid = bytes::Get16Be(raw + 4);
  u.timeHiAndVersion = bytes::Get16Be(raw + 6);
  for (size_t i = 0; i < 8; ++i) u.clockAndNode[i] = raw[8 + i];
  *out = u;
  return true;
}

std::string UuidToString(const Uuid& u) {
  char buf[40];
  const auto& c = u.clockAndNode;
  // The output is 36 lower-case characters, which fit in buf with the terminator.
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", u.timeLow,
                u.timeMid, u.timeHiAndVersion, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
  return buf;
}

Uuid UuidFromWire(const uint8_t* p) {
  Uuid u;
  u.timeLow = bytes::Get32(p);
  u.timeMid = bytes::Get16(p + 4);
  u.timeHiAndVersion = bytes::Get16(p + 6);
  for (size_t i = 0; i < 8; ++i) u.clockAndNode[i] = p[8 + i];
  return u;
}

void UuidToWire(const Uuid& u, uint8_t* p) {
  bytes::Put32(p, u.timeLow);
  bytes::Put16(p + 4, u.timeMid);
  bytes::Put16(p + 6, u.timeHiAndVersion);
  for (size_t i = 0; i < 8; ++i) p[8 + i] = u.clockAndNode[i];
}

SyntaxId SyntaxIdFromWire(const uint8_t* p) {
  SyntaxId id;
  id.uuid = UuidFromWire(p);
  // The major version sits at bytes 16 and 17 and the minor at 18 and 19, right after the UUID.
  id.versMajor = bytes::Get16(p + 16);
  id.versMinor = bytes::Get16(p + 18);
  return id;
}

void SyntaxIdToWire(const SyntaxId& id, uint8_t* p) {
  UuidToWire(id.uuid, p);
  bytes::Put16(p + 16, id.versMajor);
  bytes::Put16(p + 18, id.versMinor);
}

const SyntaxId& NdrTransferSyntax() {
  // Built once, on the first call, from fixed text; later calls return the same object.
  static const SyntaxId kNdr = [] {
    SyntaxId id;
    (void)UuidFromString("8a885d04-1ceb-11c9-9fe8-08002b104860", &id.uuid);
    id.versMajor = 2;
    return id;
  }();
  return kNdr;
}

}  // namespace platform::rpc
