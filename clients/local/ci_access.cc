#include "clients/local/ci_access.h"

#include <cstring>

#include "base/bytes.h"
#include "dmi/shm_protocol.h"

namespace lunmark {
namespace {

constexpr uint32_t kOffComponent = 64;
constexpr uint32_t kOffGroup = 68;
constexpr uint32_t kOffCiRequest = 48;
constexpr uint32_t kOffFreeSpace = 52;
constexpr uint32_t kOffWrite = 56;
// Row reads: the block's keys.
constexpr uint32_t kOffRowReadKeyCount = 72;
constexpr uint32_t kOffRowReadKeys = 76;
// Add and delete row: keys and values.
constexpr uint32_t kOffRowKeyCount = 76;
constexpr uint32_t kOffRowKeys = 80;
constexpr uint32_t kOffRowValueCount = 84;
constexpr uint32_t kOffRowValues = 88;
// The requests of gets and sets: {group, key count, key list, attribute
// (, value offset)}.
constexpr uint32_t kGetRequestSize = 16;
constexpr uint32_t kSetRequestSize = 20;
constexpr uint32_t kReqKeyCount = 4;
constexpr uint32_t kReqKeys = 8;
constexpr uint32_t kReqAttribute = 12;
constexpr uint32_t kReqValue = 16;
// A key or value entry {attribute, type, value offset}.
constexpr uint32_t kKeyEntrySize = 12;
// The entry an instrumentation completes {group, attribute, type, value
// offset}: a get entry, or a row value entry after the row's 16-byte head.
constexpr uint32_t kEntrySize = 16;
constexpr uint32_t kEntryGroup = 0;
constexpr uint32_t kEntryAttribute = 4;
constexpr uint32_t kEntryType = 8;
constexpr uint32_t kEntryValue = 12;
constexpr uint32_t kRowHeadSize = 16;
constexpr uint32_t kRowHeadKeyCount = 4;
constexpr uint32_t kRowHeadKeyOffset = 8;
constexpr uint32_t kRowHeadValueCount = 12;

bool isRowRead(uint32_t code) { return code >= kCiGetRow && code <= kCiGetNextRow; }
bool isSet(uint32_t code) { return code >= kCiSet && code <= kCiRelease; }

// The `count` entries of a key or value list at `list` of the block, each
// with a value of its own type inside the block.
bool readKeys(const ConfirmReader& blk, uint32_t count, uint32_t list, std::vector<WireKey>* out) {
  out->clear();
  if (count == 0) return true;
  if (list > blk.size() || (blk.size() - list) / kKeyEntrySize < count) return false;
  out->reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t at = list + uint64_t{i} * kKeyEntrySize;
    WireKey k;
    k.attribute = *blk.U32(at);
    const uint32_t type = *blk.U32(at + 4);
    std::optional<WireValue> v = blk.Value(type, *blk.U32(at + 8));
    if (!v) return false;
    k.value = std::move(*v);
    out->push_back(std::move(k));
  }
  return true;
}

}  // namespace

bool CiAnswersValue(uint32_t code) { return code == kCiGet || isRowRead(code); }

bool DecodeCiAccess(const uint8_t* m, size_t size, CiRequest* out) {
  *out = CiRequest{};
  if (size < shm::kShmHeaderSize) return false;
  CiRequest r;
  r.tag = bytes::Get32(m + shm::kHdrOffTag);
  r.token = bytes::Get32(m + shm::kHdrOff40);
  r.blockLength = bytes::Get32(m + shm::kHdrOff44);
  r.confirmLength = bytes::Get32(m + shm::kHdrOff48);
  if (uint64_t{shm::kShmHeaderSize} + r.blockLength + r.confirmLength > size) return false;
  // The component, read for every kind, lies just past the shortest block.
  if (r.blockLength < shm::kMinBlockLength || r.blockLength < kOffComponent + 4) return false;
  const uint8_t* b = m + shm::kMsgOffBlock;
  const ConfirmReader blk(b, r.blockLength);
  const ConfirmReader confirm(b + r.blockLength, r.confirmLength);
  if (bytes::Get32(b + shm::kBlkOffLength) != r.blockLength) return false;
  r.code = bytes::Get32(b + shm::kBlkOffCode) & shm::kCodeMask;
  const uint32_t language = bytes::Get32(b + kOffLanguage);
  if (language != 0) {
    r.language = blk.Counted(language);
    if (!r.language) return false;
    while (!r.language->empty() && r.language->back() == '\0') r.language->pop_back();
  }
  r.component = bytes::Get32(b + kOffComponent);
  r.freeSize = bytes::Get32(b + kOffFreeSpace);
  r.write = bytes::Get32(b + kOffWrite);
  if (CiAnswersValue(r.code)) {
    // The entry to complete and room for it lie inside the confirm area.
    if (r.freeSize < kEntrySize || uint64_t{r.write} + r.freeSize > r.confirmLength) return false;
    if (isRowRead(r.code) && (r.confirmLength < kRowHeadSize || r.write < kRowHeadSize)) {
      return false;
    }
    r.attribute = *confirm.U32(r.write + kEntryAttribute);
    r.type = *confirm.U32(r.write + kEntryType);
    if (!KnownType(r.type)) return false;
  }
  if (r.code == kCiGet || isSet(r.code)) {
    const uint32_t request = bytes::Get32(b + kOffCiRequest);
    const uint32_t need = r.code == kCiGet ? kGetRequestSize : kSetRequestSize;
    if (request < kOffGroup || uint64_t{request} + need > r.blockLength) return false;
    r.group = *blk.U32(request);
    const uint32_t attribute = *blk.U32(request + kReqAttribute);
    if (r.code == kCiGet) {
      // The entry the service layer placed is this request's.
      if (attribute != r.attribute || *confirm.U32(r.write + kEntryGroup) != r.group) return false;
    } else {
      r.attribute = attribute;
      r.valueOffset = *blk.U32(request + kReqValue);
      if (r.valueOffset >= r.blockLength) return false;
    }
    if (!readKeys(blk, *blk.U32(request + kReqKeyCount), *blk.U32(request + kReqKeys), &r.keys)) {
      return false;
    }
  } else if (isRowRead(r.code)) {
    if (r.blockLength < kOffRowReadKeys + 4) return false;
    r.group = bytes::Get32(b + kOffGroup);
    if (r.code != kCiGetFirstRow &&
        !readKeys(blk, bytes::Get32(b + kOffRowReadKeyCount), bytes::Get32(b + kOffRowReadKeys),
                  &r.keys)) {
      return false;
    }
  } else if (r.code == kCiAddRow || r.code == kCiDeleteRow) {
    if (r.blockLength < kOffRowKeys + 4) return false;
    r.group = bytes::Get32(b + kOffGroup);
    if (!readKeys(blk, bytes::Get32(b + kOffRowKeyCount), bytes::Get32(b + kOffRowKeys), &r.keys)) {
      return false;
    }
    // A delete row's block may end before the value list.
    if (r.blockLength >= kOffRowValues + 4 &&
        !readKeys(blk, bytes::Get32(b + kOffRowValueCount), bytes::Get32(b + kOffRowValues),
                  &r.values)) {
      return false;
    }
  } else {
    return false;
  }
  *out = std::move(r);
  return true;
}

std::optional<WireValue> DecodeCiSetValue(const uint8_t* m, size_t size, const CiRequest& r,
                                          uint32_t type) {
  if (!isSet(r.code) || uint64_t{shm::kShmHeaderSize} + r.blockLength > size) return std::nullopt;
  return ConfirmReader(m + shm::kMsgOffBlock, r.blockLength).Value(type, r.valueOffset);
}

uint32_t PlaceCiValue(std::vector<uint8_t>& m, const CiRequest& r, const WireValue& v) {
  // DecodeCiAccess saw the entry and the free space inside the confirm area.
  uint8_t* c = m.data() + shm::kMsgOffBlock + r.blockLength;
  if (v.bytes.size() > r.freeSize - kEntrySize) return kCiStatusBufferFull;
  const uint32_t at = r.write + r.freeSize - static_cast<uint32_t>(v.bytes.size());
  if (!v.bytes.empty()) std::memcpy(c + at, v.bytes.data(), v.bytes.size());
  bytes::Put32(c + r.write + kEntryValue, at);
  if (isRowRead(r.code)) {
    bytes::Put32(c + kRowHeadValueCount, bytes::Get32(c + kRowHeadValueCount) + 1);
    // The service layer places a key it asks an instrumentation for as an
    // empty last key entry: that entry takes the same value.
    const uint32_t keyCount = bytes::Get32(c + kRowHeadKeyCount);
    const uint64_t keyOff = bytes::Get32(c + kRowHeadKeyOffset);
    const uint64_t last = keyOff + (uint64_t{keyCount} - 1) * kKeyEntrySize;
    if (keyCount != 0 && keyOff >= kRowHeadSize && last + kKeyEntrySize <= r.confirmLength &&
        bytes::Get32(c + last) == r.attribute && bytes::Get32(c + last + 4) == r.type) {
      bytes::Put32(c + last + 8, at);
    }
  }
  return 0;
}

uint32_t MakeCiResponse(std::vector<uint8_t>& m, const CiRequest& r, uint32_t status) {
  uint8_t* h = m.data();
  bytes::Put32(h + shm::kHdrOffKind, shm::SHMMSG_CI_RESPONSE);
  bytes::Put32(h + shm::kHdrOffTag, r.tag);
  bytes::Put32(h + shm::kHdrOff40, shm::kLevelCheck);
  bytes::Put32(h + shm::kHdrOff44, 0);  // no address crosses processes
  bytes::Put32(h + shm::kHdrOff48, status);
  return static_cast<uint32_t>(shm::kShmHeaderSize + r.blockLength + r.confirmLength);
}

}  // namespace lunmark
