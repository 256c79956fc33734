// Building indication blocks (layout: include/dmi/indication_block.h).
//
// `IndicationWriter` lays pieces one after the other into a growing buffer,
// without gaps, and hands back each piece's offset from the block start;
// fields of pieces already laid down are patched in place by offset. The
// service layer builds the bodies of its own types with it, and the event
// serializer (common/indication_event.h) builds type 1.
//
// A writer owns its bytes until `Take`. It never throws: a failed growth,
// or one past kIndMaxBlockSize, marks the writer failed (`Failed()`),
// later appends do nothing and return 0, and `Take` yields an empty
// buffer. Not thread-safe; one writer per build.
#ifndef COMMON_INDICATION_BLOCK_H_
#define COMMON_INDICATION_BLOCK_H_

#include <algorithm>
#include <cstdint>
#include <vector>

#include "dmi/indication_block.h"
#include "dmi/shm_protocol.h"

// The largest block a writer builds, header included: what is left of the
// largest message the local transport carries once the longest header an
// indication goes out behind (an event's or an indication confirm's) is
// laid in front, so every block built can be delivered.
inline constexpr uint32_t kIndMaxBlockSize = static_cast<uint32_t>(
    shm::kShmMaxMessageLength - std::max(shm::kEventOffBlock, shm::kIndConfirmOffBlock));

class IndicationWriter {
 public:
  // Lays down the header: magic, `type`, version 1, the 28-byte `date`
  // (zero bytes when null), the rest zero.
  IndicationWriter(uint32_t type, const uint8_t* date);

  IndicationWriter(const IndicationWriter&) = delete;
  IndicationWriter& operator=(const IndicationWriter&) = delete;

  // Running size: the offset the next piece gets.
  uint32_t Size() const { return static_cast<uint32_t>(bytes_.size()); }
  bool Failed() const { return failed_; }

  // Each appends one piece and returns its offset (0 once failed). Sizes
  // are taken in 64 bits, so a count times an entry size cannot wrap.
  uint32_t Append(const void* data, uint64_t cb);
  uint32_t AppendZeros(uint64_t cb);
  uint32_t Append32(uint32_t v);
  // {cb, the bytes}; a null `data` with cb 0 gives {0}.
  uint32_t AppendCounted(const void* data, uint64_t cb);

  // Patches a field of a piece already laid down. REQUIRES: the field lies
  // inside Size() (checked: a field outside marks the writer failed).
  void Put32At(uint32_t offset, uint32_t v);
  void PutAt(uint32_t offset, const void* data, uint32_t cb);

  // Drops every piece laid down at or after `mark` (a Size() taken
  // earlier); the header stays.
  void Truncate(uint32_t mark);

  // Stores the total length at +8 and hands the bytes over; empty when
  // the writer failed. The writer is empty afterwards.
  std::vector<uint8_t> Take();

  // Read access for callers that fill a piece in place.
  uint8_t* Data() { return bytes_.data(); }

 private:
  uint8_t* grow(uint64_t cb);

  std::vector<uint8_t> bytes_;
  bool failed_ = false;
};

// True when `language` (`cb` bytes, a terminating zero allowed) is UCS-2
// by the indication rule: the text from its second "|" on, trailing zero
// bytes aside, equals "|unicode" without regard to case. Null or empty is
// single-byte.
bool IndicationLanguageIsUcs2(const char* language, uint32_t cb);

// How many bytes of a string body of `cb` bytes a block keeps: at most one
// trailing zero byte dropped, or at most two when `ucs2`.
uint32_t IndicationTextLength(const char* body, uint32_t cb, bool ucs2);

#endif  // COMMON_INDICATION_BLOCK_H_
