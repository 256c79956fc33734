// The DMI 1.x command blocks the local DMI 2.0 API sends, and the checked
// reading of the confirms it gets back. Every offset and length of a
// confirm is checked against the confirm's size before it is read: what
// does not fit reads as missing.
//
// Thread-safety: no state.
#ifndef CLIENTS_LOCAL_COMMAND_BLOCK_H_
#define CLIENTS_LOCAL_COMMAND_BLOCK_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "datatypes/dmi_types.h"

namespace lunmark {

// Command codes.
inline constexpr uint32_t kRegister = 0x100;
inline constexpr uint32_t kUnregister = 0x101;
inline constexpr uint32_t kCancel = 0x102;
inline constexpr uint32_t kListGroup = 0x204;
inline constexpr uint32_t kListFirstGroup = 0x205;
inline constexpr uint32_t kListNextGroup = 0x206;
inline constexpr uint32_t kListAttribute = 0x208;
inline constexpr uint32_t kGetAttribute = 0x300;
inline constexpr uint32_t kSetAttribute = 0x301;
inline constexpr uint32_t kGetRow = 0x304;
inline constexpr uint32_t kGetFirstRow = 0x305;
inline constexpr uint32_t kGetNextRow = 0x306;
inline constexpr uint32_t kAddRow = 0x500;
inline constexpr uint32_t kDeleteRow = 0x501;
inline constexpr uint32_t kAddLanguage = 0x502;
inline constexpr uint32_t kDeleteLanguage = 0x503;
inline constexpr uint32_t kAddGroup = 0x504;
inline constexpr uint32_t kDeleteGroup = 0x505;
inline constexpr uint32_t kListLanguages = 0x509;
inline constexpr uint32_t kAddComponent = 0x50A;
inline constexpr uint32_t kDeleteComponent = 0x50B;
inline constexpr uint32_t kGetVersion = 0x50C;
inline constexpr uint32_t kListComponentEx = 0x540;
inline constexpr uint32_t kListNextComponentEx = 0x541;
inline constexpr uint32_t kListGroupEx = 0x542;
inline constexpr uint32_t kListNextGroupEx = 0x543;
inline constexpr uint32_t kListAttributeEx = 0x544;
inline constexpr uint32_t kListNextAttributeEx = 0x545;

// Fixed fields of a command block.
inline constexpr uint32_t kOffCode = 4;
inline constexpr uint32_t kOffLanguage = 20;
inline constexpr uint32_t kOffCount = 40;
inline constexpr uint32_t kOffStatus = 44;
inline constexpr uint32_t kOffRequestCount = 36;
inline constexpr uint32_t kOffRequests = 64;
// The Ex lists' +84: bit 0 asks for descriptions, bit 1 for pragmas.
inline constexpr uint32_t kOffTextBits = 84;
// A row read continues after the attribute id at +80.
inline constexpr uint32_t kOffRowAfter = 80;

// A value as a command carries it: fixed-size by type, or a counted
// string without terminator.
struct WireValue {
  uint32_t type = 0;
  std::vector<uint8_t> bytes;
};
struct WireKey {
  uint32_t attribute = 0;
  WireValue value;
};

// A block: the fixed fields, the request fields up to +96 (or as far as
// reserved), then appended data, 4-aligned, and last the language (+20).
class CommandBlock {
 public:
  CommandBlock(uint32_t code, uint32_t mgmtHandle, const std::string& language);
  CommandBlock& Put(uint32_t offset, uint32_t value);
  // Grows the fixed part with zero bytes to at least `size` (for arrays of
  // requests that run past +96); call before Add.
  CommandBlock& Reserve(uint32_t size);
  // Appends 4-aligned bytes; their offset.
  uint32_t Add(const std::vector<uint8_t>& data);
  uint32_t AddCounted(const std::string& text);
  // Appends the keys' values, then the list of 12-byte entries; the list's
  // offset (0 for none).
  uint32_t AddKeys(const std::vector<WireKey>& keys);
  // The block with its length (+8) and confirm length (+28) set.
  [[nodiscard]] std::vector<uint8_t> Bytes(uint32_t confirmLength) const;

 private:
  std::vector<uint8_t> b_;
  std::string language_;
};

// Reads inside one confirm.
class ConfirmReader {
 public:
  ConfirmReader(const uint8_t* data, size_t size) : p_(data), size_(size) {}
  // The u32 at `off`, or nullopt outside.
  [[nodiscard]] std::optional<uint32_t> U32(uint64_t off) const;
  // The counted string at `off` (its bytes, terminator and all); nullopt
  // outside; an offset of 0 reads as nullopt too.
  [[nodiscard]] std::optional<std::string> Counted(uint64_t off) const;
  // The value of `type` at `off`, as a command carries it; nullopt outside.
  [[nodiscard]] std::optional<WireValue> Value(uint32_t type, uint64_t off) const;
  [[nodiscard]] size_t size() const { return size_; }

 private:
  const uint8_t* p_;
  size_t size_;
};

// The wire size of a fixed-size type (4, 8 or 28); 0 for the strings and
// for a type that is none of the DMI types.
[[nodiscard]] uint32_t FixedSize(uint32_t type);
[[nodiscard]] bool KnownType(uint32_t type);

}  // namespace lunmark

#endif  // CLIENTS_LOCAL_COMMAND_BLOCK_H_
