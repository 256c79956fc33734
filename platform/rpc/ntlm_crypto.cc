// nettle under the NTLM primitives. Key derivations: the protocol's NTOWFv2,
// SIGNKEY and SEALKEY with extended session security and 128-bit keys.
#include "platform/rpc/ntlm_crypto.h"

#include <nettle/arcfour.h>
#include <nettle/hmac.h>
#include <nettle/md4.h>
#include <nettle/md5.h>

#include <cstring>

#include "platform/os/text.h"

namespace platform::rpc::ntlm {

void Wipe(void* p, size_t n) {
  volatile uint8_t* q = static_cast<volatile uint8_t*>(p);
  // Writes go through a volatile pointer, so the compiler cannot drop them as stores to memory
  // that is about to die.
  for (size_t i = 0; i < n; ++i) q[i] = 0;
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  // Every byte pair is compared with no early exit, so the time depends only on the length.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

Key Md4(std::span<const uint8_t> data) {
  md4_ctx ctx;
  md4_init(&ctx);
  md4_update(&ctx, data.size(), data.data());
  Key out;
  md4_digest(&ctx, out.size(), out.data());
  // The context holds state derived from the data, so it is wiped before return.
  Wipe(&ctx, sizeof ctx);
  return out;
}

Key Md5(std::span<const uint8_t> data) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, data.size(), data.data());
  Key out;
  md5_digest(&ctx, out.size(), out.data());
  Wipe(&ctx, sizeof ctx);
  return out;
}

// Feeding both pieces in turn gives the HMAC of their concatenation, with no joined buffer built;
// ResponseKeyV2 passes the user and domain this way.
Key HmacMd5(std::span<const uint8_t> key, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  hmac_md5_ctx ctx;
  hmac_md5_set_key(&ctx, key.size(), key.data());
  hmac_md5_update(&ctx, a.size(), a.data());
  hmac_md5_update(&ctx, b.size(), b.data());
  Key out;
  hmac_md5_digest(&ctx, out.size(), out.data());
  Wipe(&ctx, sizeof ctx);
  return out;
}

// An empty second piece reduces this to the one-piece HMAC.
Key HmacMd5(std::span<const uint8_t> key, std::span<const uint8_t> data) { return HmacMd5(key, data, {}); }

struct Rc4::State {
  arcfour_ctx ctx;
};

// The state is always allocated, but keyed() stays false until SetKey.
Rc4::Rc4() : state_(std::make_unique<State>()) {}

Rc4::Rc4(std::span<const uint8_t> key) : Rc4() { SetKey(key); }

void Rc4::SetKey(std::span<const uint8_t> key) {
  arcfour_set_key(&state_->ctx, key.size(), key.data());
  keyed_ = true;
}

Rc4::~Rc4() { Wipe(&state_->ctx, sizeof state_->ctx); }

void Rc4::Apply(std::span<uint8_t> data) {
  // Source and destination are the same buffer, which makes the cipher in place; an empty span
  // leaves the stream where it was.
  if (!data.empty()) arcfour_crypt(&state_->ctx, data.size(), data.data(), data.data());
}

namespace {

std::vector<uint8_t> ToUtf16(std::string_view utf8, bool upper) {
  std::u16string units = U16FromUtf8(utf8);
  std::vector<uint8_t> out;
  out.reserve(units.size() * 2);
  for (char16_t u : units) {
    // Maps a–z and Latin-1 0xE0–0xFE by subtracting 0x20, skipping 0xF7; for example 'é' (0xE9)
    // becomes 0xC9. Other code units, 0xFF among them, are left as they are.
    if (upper && ((u >= 'a' && u <= 'z') || (u >= 0xE0 && u <= 0xFE && u != 0xF7))) u = static_cast<char16_t>(u - 0x20);
    // The low byte is written first, which makes the output little-endian.
    out.push_back(static_cast<uint8_t>(u));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  Wipe(units.data(), units.size() * sizeof(char16_t));
  return out;
}

Key KeyWithMagic(const Key& key, const char* magic) {
  std::vector<uint8_t> buf(key.begin(), key.end());
  // MD5 covers the key, the constant's characters and its terminating NUL.
  buf.insert(buf.end(), magic, magic + std::strlen(magic) + 1);  // the NUL is part of it
  Key out = Md5(buf);
  Wipe(buf.data(), buf.size());
  return out;
}

}  // namespace

std::vector<uint8_t> Utf16le(std::string_view utf8) { return ToUtf16(utf8, false); }
std::vector<uint8_t> Utf16leUpper(std::string_view utf8) { return ToUtf16(utf8, true); }

Key NtHashOfPassword(std::string_view password) {
  std::vector<uint8_t> u = Utf16le(password);
  Key h = Md4(u);
  Wipe(u.data(), u.size());
  return h;
}

Key ResponseKeyV2(const Key& ntHash, std::string_view user, std::string_view domain) {
  // Only the user is upper-cased; the domain goes in as given.
  std::vector<uint8_t> u = Utf16leUpper(user);
  std::vector<uint8_t> d = Utf16le(domain);
  return HmacMd5(ntHash, u, d);
}

SessionKeys DeriveSessionKeys(const Key& k) {
  SessionKeys s;
  // The four keys differ only in the constant hashed after the same 16-byte key.
  s.clientSign.bytes = KeyWithMagic(k, "session key to client-to-server signing key magic constant");
  s.serverSign.bytes = KeyWithMagic(k, "session key to server-to-client signing key magic constant");
  s.clientSeal.bytes = KeyWithMagic(k, "session key to client-to-server sealing key magic constant");
  s.serverSeal.bytes = KeyWithMagic(k, "session key to server-to-client sealing key magic constant");
  return s;
}

}  // namespace platform::rpc::ntlm
