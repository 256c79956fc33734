// The hashes and ciphers of Windows NT authentication (MD4, MD5, HMAC-MD5,
// RC4) over nettle, and the few derivations built on them: the NT hash of
// a password, NTLMv2's response key, the session's signing and sealing keys.
// Secrets live in SecretBytes, which wipes itself when it goes; comparisons
// of secrets are constant-time. Pure functions and value types: thread-safe.
#ifndef PLATFORM_RPC_NTLM_CRYPTO_H_
#define PLATFORM_RPC_NTLM_CRYPTO_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace platform::rpc::ntlm {

inline constexpr size_t kKeySize = 16;  // every NTLM key and hash
using Key = std::array<uint8_t, kKeySize>;

// Overwrites `n` bytes in a way the compiler keeps.
void Wipe(void* p, size_t n);
// Constant-time equality of two spans of the same size (false when the
// sizes differ).
[[nodiscard]] bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// A 16-byte secret wiped when it goes.
struct SecretKey {
  Key bytes{};
  SecretKey() = default;
  explicit SecretKey(const Key& k) : bytes(k) {}
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey() { Wipe(bytes.data(), bytes.size()); }
  [[nodiscard]] const uint8_t* data() const { return bytes.data(); }
};

[[nodiscard]] Key Md4(std::span<const uint8_t> data);
[[nodiscard]] Key Md5(std::span<const uint8_t> data);
[[nodiscard]] Key HmacMd5(std::span<const uint8_t> key, std::span<const uint8_t> data);
// HMAC-MD5 over two pieces, as if concatenated.
[[nodiscard]] Key HmacMd5(std::span<const uint8_t> key, std::span<const uint8_t> a, std::span<const uint8_t> b);

// An RC4 key stream: each call continues where the last stopped. The
// state is wiped when the object goes.
class Rc4 {
 public:
  Rc4();
  explicit Rc4(std::span<const uint8_t> key);
  ~Rc4();
  Rc4(const Rc4&) = delete;
  Rc4& operator=(const Rc4&) = delete;
  // (Re)starts the stream with `key`.
  void SetKey(std::span<const uint8_t> key);
  // Encrypts (or decrypts) `data` in place.
  void Apply(std::span<uint8_t> data);
  [[nodiscard]] bool keyed() const { return keyed_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool keyed_ = false;
};

// UTF-8 text as UTF-16LE bytes (malformed UTF-8 becomes U+FFFD); the
// upper-casing variant maps ASCII and Latin-1 letters only, as NTLM's
// "uppercase" of a user name does for the names a local account can have.
[[nodiscard]] std::vector<uint8_t> Utf16le(std::string_view utf8);
[[nodiscard]] std::vector<uint8_t> Utf16leUpper(std::string_view utf8);

// MD4 of the password's UTF-16LE bytes.
[[nodiscard]] Key NtHashOfPassword(std::string_view password);
// NTOWFv2: HMAC-MD5(NT hash, UTF16(UPPER(user)) + UTF16(domain)).
[[nodiscard]] Key ResponseKeyV2(const Key& ntHash, std::string_view user, std::string_view domain);

// The four keys of a session with extended session security and 128-bit
// keys, from the exported session key.
struct SessionKeys {
  SecretKey clientSign, serverSign, clientSeal, serverSeal;
};
[[nodiscard]] SessionKeys DeriveSessionKeys(const Key& exportedSessionKey);

}  // namespace platform::rpc::ntlm

#endif  // PLATFORM_RPC_NTLM_CRYPTO_H_
