// UUIDs as the RPC runtime uses them: the text form
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (hex digits of either case in,
// lower case out) and the 16-byte wire form of NDR (time_low, time_mid and
// time_hi_and_version little-endian, then the eight clock and node bytes as
// they stand). Plain values; every function is pure and thread-safe.
#ifndef PLATFORM_RPC_UUID_H_
#define PLATFORM_RPC_UUID_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::rpc {

struct Uuid {
  uint32_t timeLow = 0;
  uint16_t timeMid = 0;
  uint16_t timeHiAndVersion = 0;
  std::array<uint8_t, 8> clockAndNode{};
  bool operator==(const Uuid&) const = default;
  [[nodiscard]] bool IsNil() const { return *this == Uuid{}; }
};

inline constexpr size_t kUuidWireSize = 16;

// False (and *out unchanged) for anything but the 36-character text form.
[[nodiscard]] bool UuidFromString(std::string_view text, Uuid* out);
[[nodiscard]] std::string UuidToString(const Uuid& uuid);
// Reads or writes kUuidWireSize bytes.
[[nodiscard]] Uuid UuidFromWire(const uint8_t* p);
void UuidToWire(const Uuid& uuid, uint8_t* p);

// An interface or transfer-syntax identity: UUID and major.minor version.
struct SyntaxId {
  Uuid uuid;
  uint16_t versMajor = 0;
  uint16_t versMinor = 0;
  bool operator==(const SyntaxId&) const = default;
};

inline constexpr size_t kSyntaxIdWireSize = 20;
[[nodiscard]] SyntaxId SyntaxIdFromWire(const uint8_t* p);
void SyntaxIdToWire(const SyntaxId& id, uint8_t* p);

// NDR 2.0, the only transfer syntax of this runtime.
[[nodiscard]] const SyntaxId& NdrTransferSyntax();

}  // namespace platform::rpc

#endif  // PLATFORM_RPC_UUID_H_
