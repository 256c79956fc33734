/*
 * Builds an indication block in a growing byte vector. The header is laid down first, and each
 * append hands back the offset its piece received, for later patching. Every growth goes through
 * grow, which enforces kIndMaxBlockSize and turns allocation failure into a sticky failed flag.
 * All later calls check that flag, and Take stamps the total length only at the end. Two free
 * helpers decide whether a language string is UCS-2 and how many trailing zero bytes of a text
 * body to drop.
 */
#include "common/indication_block.h"

#include <cstring>
#include <new>

#include "base/bytes.h"

IndicationWriter::IndicationWriter(uint32_t type, const uint8_t* date) {
  // The header goes down first, so its field offsets count from the block start. If this growth
  // fails, the writer stays failed and Take later yields nothing.
  uint8_t* h = grow(kIndicationHeaderSize);
  if (h == nullptr) return;
  std::memset(h, 0, kIndicationHeaderSize);
  bytes::Put32(h + kIndOffMagic, kIndicationMagic);
  bytes::Put32(h + kIndOffType, type);
  bytes::Put32(h + kIndOffVersion, kIndicationVersion);
  if (date != nullptr) std::memcpy(h + kIndOffDate, date, kIndDateSize);
}

uint8_t* IndicationWriter::grow(uint64_t cb) {
  if (failed_) return nullptr;
  uint64_t old = bytes_.size();
  // Comparing against the room left avoids old + cb wrapping. For example, with old at the limit
  // minus 10, a piece of 11 bytes is refused.
  if (cb > kIndMaxBlockSize - old) {  // old never passes the limit
    failed_ = true;
    return nullptr;
  }
  try {
    bytes_.resize(old + cb);
  } catch (const std::bad_alloc&) {
    failed_ = true;
    return nullptr;
  }
  return bytes_.data() + old;
}

uint32_t IndicationWriter::Append(const void* data, uint64_t cb) {
  uint32_t offset = Size();
  uint8_t* p = grow(cb);
  // 0 is also the header's offset, so callers tell failure by Failed(), not by the returned
  // offset.
  if (p == nullptr) return 0;
  if (cb != 0) std::memcpy(p, data, cb);
  return offset;
}

uint32_t IndicationWriter::AppendZeros(uint64_t cb) {
  uint32_t offset = Size();
  uint8_t* p = grow(cb);
  if (p == nullptr) return 0;
  std::memset(p, 0, cb);
  return offset;
}

uint32_t IndicationWriter::Append32(uint32_t v) {
  uint8_t b[4];
  bytes::Put32(b, v);
  return Append(b, 4);
}

uint32_t IndicationWriter::AppendCounted(const void* data, uint64_t cb) {
  uint32_t offset = Size();
  uint8_t* p = grow(uint64_t{4} + cb);
  if (p == nullptr) return 0;
  // The cast cannot truncate, since grow already refused anything past the block limit.
  bytes::Put32(p, static_cast<uint32_t>(cb));  // below kIndMaxBlockSize
  if (cb != 0) std::memcpy(p + 4, data, cb);
  return offset;
}

void IndicationWriter::Put32At(uint32_t offset, uint32_t v) {
  uint8_t b[4];
  bytes::Put32(b, v);
  PutAt(offset, b, 4);
}

void IndicationWriter::PutAt(uint32_t offset, const void* data, uint32_t cb) {
  if (failed_) return;
  // The two-part test keeps offset + cb from wrapping past the end of the buffer.
  if (offset > bytes_.size() || cb > bytes_.size() - offset) {
    failed_ = true;
    return;
  }
  if (cb != 0) std::memcpy(bytes_.data() + offset, data, cb);
}

void IndicationWriter::Truncate(uint32_t mark) {
  // The mark is clamped to the header size, so even a mark of 0 keeps the header.
  if (mark < kIndicationHeaderSize) mark = kIndicationHeaderSize;
  if (mark < bytes_.size()) bytes_.resize(mark);
}

std::vector<uint8_t> IndicationWriter::Take() {
  std::vector<uint8_t> out;
  if (!failed_ && bytes_.size() >= kIndicationHeaderSize) {
    // The total is stored only at hand-over, so it counts every piece, including those patched in
    // after their append.
    bytes::Put32(bytes_.data() + kIndOffTotal, Size());
    out.swap(bytes_);
  }
  bytes_.clear();
  return out;
}

bool IndicationLanguageIsUcs2(const char* language, uint32_t cb) {
  if (language == nullptr) return false;
  while (cb != 0 && language[cb - 1] == '\0') --cb;
  const char* first = static_cast<const char*>(std::memchr(language, '|', cb));
  if (first == nullptr) return false;
  uint32_t after = static_cast<uint32_t>(first - language) + 1;
  // The second search starts just after the first bar and covers only the bytes that remain.
  const char* second = static_cast<const char*>(std::memchr(first + 1, '|', cb - after));
  if (second == nullptr) return false;
  static constexpr char kUnicode[] = "|unicode";
  uint32_t rest = cb - static_cast<uint32_t>(second - language);
  // The rest includes the second bar. "en|US|Unicode\0" is trimmed to 13 bytes, the second bar is
  // at 5, and 8 bytes remain, which is the length of "|unicode".
  if (rest != sizeof(kUnicode) - 1) return false;
  for (uint32_t i = 0; i < rest; ++i) {
    char c = second[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kUnicode[i]) return false;
  }
  return true;
}

uint32_t IndicationTextLength(const char* body, uint32_t cb, bool ucs2) {
  if (body == nullptr) return 0;
  uint32_t drop = ucs2 ? 2 : 1;
  // At most `drop` zeros are removed. For "ab\0\0", UCS-2 keeps 2 bytes and single-byte keeps 3.
  while (drop != 0 && cb != 0 && body[cb - 1] == '\0') {
    --cb;
    --drop;
  }
  return cb;
}
