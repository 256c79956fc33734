// The calls the service layer forwards to an instrumentation of this
// library (SHMMSG_CI_ACCESS), read through one checked view, and the
// answers written back into the message's confirm area in the form the
// service layer's merge takes them.
//
// A message is {header (52 bytes), the command block (header +44 bytes),
// the confirm area (header +48 bytes)}. Any member of the DMI users group
// can write into this library's client area, so everything is outside
// input: every offset, count, key and value is checked to lie inside the
// block (or the confirm area) with sums in 64 bits, and a message that
// fails a check is not decoded at all.
//
// What each code carries:
//   0x300        the request at +48 {group, key count, key list, attribute};
//                the entry at the write position (+56) gives the type
//   0x301..0x303 the request at +48 {..., value offset}; the value has no
//                type in the block (DecodeCiSetValue reads it as one)
//   0x304, 0x306 group +68, the block's keys (+72 count, +76 list); the
//                attribute and type from the entry at +56
//   0x305        as 0x304 without keys
//   0x500, 0x501 group +68, keys (+76, +80), values (+84, +88)
//
// Thread-safety: no state.
#ifndef CLIENTS_LOCAL_CI_ACCESS_H_
#define CLIENTS_LOCAL_CI_ACCESS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clients/local/command_block.h"

namespace lunmark {

inline constexpr uint32_t kCiGet = 0x300;
inline constexpr uint32_t kCiSet = 0x301;
inline constexpr uint32_t kCiReserve = 0x302;
inline constexpr uint32_t kCiRelease = 0x303;
inline constexpr uint32_t kCiGetRow = 0x304;
inline constexpr uint32_t kCiGetFirstRow = 0x305;
inline constexpr uint32_t kCiGetNextRow = 0x306;
inline constexpr uint32_t kCiAddRow = 0x500;
inline constexpr uint32_t kCiDeleteRow = 0x501;

// Statuses of an answer.
inline constexpr uint32_t kCiStatusBufferFull = 0x200;
inline constexpr uint32_t kCiStatusGetError = 0x10004;

// One forwarded call as decoded.
struct CiRequest {
  uint32_t tag = 0;        // header +36: the service layer's task
  uint32_t token = 0;      // header +40: the access token it names
  uint32_t code = 0;
  uint32_t component = 0;
  uint32_t group = 0;
  uint32_t attribute = 0;  // 0 for add and delete row
  uint32_t type = 0;       // gets and row reads: the value type wanted; else 0
  std::optional<std::string> language;  // the block's +20, without terminator
  std::vector<WireKey> keys;
  std::vector<WireKey> values;  // add and delete row
  uint32_t valueOffset = 0;     // sets: the value's offset in the block
  uint32_t blockLength = 0;
  uint32_t confirmLength = 0;
  uint32_t write = 0;      // +56: the entry to complete, from the confirm area
  uint32_t freeSize = 0;   // +52: the free space from there
};

// True for gets and row reads: their answer is a value.
[[nodiscard]] bool CiAnswersValue(uint32_t code);

// Decodes the SHMMSG_CI_ACCESS message of `size` bytes at `m`; false when
// any part of it fails a check.
[[nodiscard]] bool DecodeCiAccess(const uint8_t* m, size_t size, CiRequest* out);

// The set value of a decoded set as `type`; nullopt when it does not lie
// inside the block or the type is none of the DMI types.
[[nodiscard]] std::optional<WireValue> DecodeCiSetValue(const uint8_t* m, size_t size,
                                                        const CiRequest& r, uint32_t type);

// Completes the entry at the write position with `v` (placed at the top of
// the free space) in the message DecodeCiAccess accepted as `r`; row reads
// also count the value in the row's head, and a last key entry of the
// attribute (a key the service layer asks for) takes the value too. 0, or
// 0x200 when the value does not fit the free space (nothing written).
[[nodiscard]] uint32_t PlaceCiValue(std::vector<uint8_t>& m, const CiRequest& r,
                                    const WireValue& v);

// Turns the message into the SHMMSG_CI_RESPONSE of `r` with `status`; the
// length to send.
[[nodiscard]] uint32_t MakeCiResponse(std::vector<uint8_t>& m, const CiRequest& r,
                                      uint32_t status);

}  // namespace lunmark

#endif  // CLIENTS_LOCAL_CI_ACCESS_H_
