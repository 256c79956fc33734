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
#include "dmi/command_block_layout.h"

namespace lunmark {

// The fields and codes (dmi/command_block_layout.h), as lunmark:: names,
// and the names this side gives some of them.
using namespace dmiblock;
inline constexpr uint32_t kRegister = dmiblock::kRegisterMgmt;
inline constexpr uint32_t kUnregister = dmiblock::kUnregisterMgmt;
inline constexpr uint32_t kOffCount = dmiblock::kOffConfirmCount;
inline constexpr uint32_t kOffTextBits = dmiblock::kOffListTextBits;
// A row read continues after the attribute id at +80.
inline constexpr uint32_t kOffRowAfter = dmiblock::kOffRowStartAttr;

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
  // The service layer the block's management handle belongs to (its
  // number in the client core's transport; 0: any): another gets nothing.
  CommandBlock& For(uint64_t generation) {
    generation_ = generation;
    return *this;
  }
  [[nodiscard]] uint64_t generation() const { return generation_; }

 private:
  std::vector<uint8_t> b_;
  std::string language_;
  uint64_t generation_ = 0;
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
