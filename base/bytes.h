// Little-endian byte accessors for every fixed layout of the system: the
// database and token-table pages, BIF files, shared-memory messages, command
// blocks and confirms, indication blocks and RPC data. All integers of those
// layouts are little-endian and unaligned; nothing casts a struct onto a
// buffer. Header-only, no state, safe on any thread.
#ifndef BASE_BYTES_H_
#define BASE_BYTES_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bytes {

inline uint8_t Get8(const uint8_t* p) { return p[0]; }
inline void Put8(uint8_t* p, uint8_t v) { p[0] = v; }

// On a little-endian host each accessor is one unaligned load or store
// (memcpy, which the compiler turns into a single move); elsewhere the
// bytes are assembled one by one. Both give the same bytes.
inline constexpr bool kHostLittleEndian = std::endian::native == std::endian::little;

template <typename T>
inline T getLe(const uint8_t* p) {
  T v = 0;
  if constexpr (kHostLittleEndian) {
    std::memcpy(&v, p, sizeof v);
  } else {
    for (size_t i = 0; i < sizeof v; ++i) v = static_cast<T>(v | static_cast<T>(p[i]) << (8 * i));
  }
  return v;
}
template <typename T>
inline void putLe(uint8_t* p, T v) {
  if constexpr (kHostLittleEndian) {
    std::memcpy(p, &v, sizeof v);
  } else {
    for (size_t i = 0; i < sizeof v; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

inline uint16_t Get16(const uint8_t* p) { return getLe<uint16_t>(p); }
inline void Put16(uint8_t* p, uint16_t v) { putLe(p, v); }
inline uint32_t Get32(const uint8_t* p) { return getLe<uint32_t>(p); }
inline void Put32(uint8_t* p, uint32_t v) { putLe(p, v); }
inline uint64_t Get64(const uint8_t* p) { return getLe<uint64_t>(p); }
inline void Put64(uint8_t* p, uint64_t v) { putLe(p, v); }

// Big-endian forms, for the few outside formats that use them (a UCS-2
// source with the FE FF mark, network byte order of RPC addresses).
inline uint16_t Get16Be(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t Get32Be(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}
inline void Put16Be(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void Put32Be(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Overloads for char buffers, which most text-carrying layouts use.
inline uint16_t Get16(const char* p) { return Get16(reinterpret_cast<const uint8_t*>(p)); }
inline uint32_t Get32(const char* p) { return Get32(reinterpret_cast<const uint8_t*>(p)); }
inline void Put16(char* p, uint16_t v) { Put16(reinterpret_cast<uint8_t*>(p), v); }
inline void Put32(char* p, uint32_t v) { Put32(reinterpret_cast<uint8_t*>(p), v); }

}  // namespace bytes

#endif  // BASE_BYTES_H_
