/*
 * Writes command blocks and reads values out of received blocks and confirm areas. CommandBlock
 * holds a byte vector that starts as 96 zeros plus level, code and management handle; Put fills
 * fixed fields, Add and its wrappers append 4-aligned data and return its offset for a later Put.
 * Bytes finalizes a copy with the language string, padding and both lengths. ConfirmReader checks
 * every read against its size and reports failure as nullopt.
 */
#include "clients/local/command_block.h"

#include <cstring>

#include "base/bytes.h"
#include "dmi/shm_protocol.h"

namespace lunmark {
namespace {

constexpr uint32_t kFixedPart = 96;
constexpr uint32_t kDateSize = 28;
constexpr uint32_t kKeyEntry = 12;

}  // namespace

// 0 marks a type with no fixed size, either a counted string or an unknown type.
uint32_t FixedSize(uint32_t type) {
  switch (type) {
    case kDmiTypeCounter:
    case kDmiTypeGauge:
    case kDmiTypeInteger:
      return 4;
    case kDmiTypeCounter64:
    case kDmiTypeInteger64:
      return 8;
    case kDmiTypeDate:
      return kDateSize;
    default:
      return 0;
  }
}

bool KnownType(uint32_t type) {
  return FixedSize(type) != 0 || type == kDmiTypeOctetString || type == kDmiTypeDisplayString;
}

CommandBlock::CommandBlock(uint32_t code, uint32_t mgmtHandle, const std::string& language)
    : b_(kFixedPart, 0), language_(language) {
  Put(shm::kBlkOffLevel, shm::kLevelCheck);
  Put(kOffCode, code);
  Put(shm::kBlkOffMgmtHandle, mgmtHandle);
}

// A write ending past the current size is skipped, so fields beyond the fixed part need Reserve
// first.
CommandBlock& CommandBlock::Put(uint32_t offset, uint32_t value) {
  if (offset + 4 <= b_.size()) bytes::Put32(b_.data() + offset, value);
  return *this;
}

CommandBlock& CommandBlock::Reserve(uint32_t size) {
  if (b_.size() < size) b_.resize(size, 0);
  return *this;
}

// Pads to a multiple of 4 first: a 98-byte block gets two zeros and the data starts at 100.
uint32_t CommandBlock::Add(const std::vector<uint8_t>& data) {
  while (b_.size() % 4 != 0) b_.push_back(0);
  const uint32_t at = static_cast<uint32_t>(b_.size());
  b_.insert(b_.end(), data.begin(), data.end());
  return at;
}

// A u32 length then the bytes, with no terminator.
uint32_t CommandBlock::AddCounted(const std::string& text) {
  std::vector<uint8_t> v(4 + text.size());
  bytes::Put32(v.data(), static_cast<uint32_t>(text.size()));
  std::memcpy(v.data() + 4, text.data(), text.size());
  return Add(v);
}

// Values go first, each 4-aligned, then the list of 12-byte {attribute, type, value offset}
// entries. Two 4-byte keys on a 96-byte block put values at 96 and 100 and the list at 104; no
// keys returns 0.
uint32_t CommandBlock::AddKeys(const std::vector<WireKey>& keys) {
  if (keys.empty()) return 0;
  std::vector<uint32_t> at;
  for (const WireKey& k : keys) at.push_back(Add(k.value.bytes));
  std::vector<uint8_t> list(kKeyEntry * keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    bytes::Put32(list.data() + kKeyEntry * i, keys[i].attribute);
    bytes::Put32(list.data() + kKeyEntry * i + 4, keys[i].value.type);
    bytes::Put32(list.data() + kKeyEntry * i + 8, at[i]);
  }
  return Add(list);
}

std::vector<uint8_t> CommandBlock::Bytes(uint32_t confirmLength) const {
  // Works on a copy, so each call appends the language once and the builder stays reusable.
  CommandBlock full = *this;
  if (!language_.empty()) full.Put(kOffLanguage, full.AddCounted(language_));
  std::vector<uint8_t> out = std::move(full.b_);
  while (out.size() % 4 != 0) out.push_back(0);
  bytes::Put32(out.data() + shm::kBlkOffLength, static_cast<uint32_t>(out.size()));
  bytes::Put32(out.data() + shm::kBlkOffConfirmLength, confirmLength);
  return out;
}

std::optional<uint32_t> ConfirmReader::U32(uint64_t off) const {
  // Comparing off with size_ first keeps size_ - off from wrapping.
  if (off > size_ || size_ - off < 4) return std::nullopt;
  return bytes::Get32(p_ + off);
}

std::optional<std::string> ConfirmReader::Counted(uint64_t off) const {
  // Offset 0 means no string.
  if (off == 0) return std::nullopt;
  std::optional<uint32_t> n = U32(off);
  // U32 succeeded, so size_ - off is at least 4 and this subtraction cannot wrap.
  if (!n || *n > size_ - off - 4) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(p_ + off + 4), *n);
}

std::optional<WireValue> ConfirmReader::Value(uint32_t type, uint64_t off) const {
  WireValue v;
  v.type = type;
  uint64_t n = FixedSize(type);
  // Counted types span the 4-byte length plus the body, and the copy keeps the length: a 5-byte
  // string at 40 needs 9 bytes, so size at least 49.
  if (n == 0) {
    if (!KnownType(type)) return std::nullopt;
    std::optional<uint32_t> len = U32(off);
    if (!len) return std::nullopt;
    n = uint64_t{4} + *len;
  }
  if (off > size_ || size_ - off < n) return std::nullopt;
  v.bytes.assign(p_ + off, p_ + off + n);
  return v;
}

}  // namespace lunmark
