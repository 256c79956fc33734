// Taking over an instrumentation's answer. The answer is outside input:
// every count, offset and counted-string length in it is checked against
// the confirm buffer before anything is moved; an answer that does not fit
// ends the command with CPERR_GET_ERROR.
#include <algorithm>
#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/command/block_view.h"
#include "servicelayer/runtime/response/response.h"

namespace {

constexpr uint32_t kGetEntrySize = 16;
constexpr uint32_t kGetValueAt = 12;
constexpr uint32_t kGetTypeAt = 8;
constexpr uint32_t kRowHeadSize = 16;
constexpr uint32_t kRowHeadKeyCount = 4;
constexpr uint32_t kRowHeadKeyOffset = 8;
constexpr uint32_t kRowHeadValueCount = 12;
constexpr uint32_t kRowValueSize = 16;
constexpr uint32_t kRowAttributeAt = 4;
constexpr uint32_t kRowTypeAt = 8;
constexpr uint32_t kRowValueAt = 12;

// One value of the answer: where its offset is stored, its type.
struct Ref {
  uint64_t field;  // offset (in the confirm buffer) of the u32 holding the value's offset
  uint32_t type;
};

// Checks every value to lie in [floor, top) without overlapping another,
// then moves them, highest first, so that they end against `top`.
bool checkAndPack(BlockView& block, const std::vector<Ref>& refs, uint64_t floor, uint64_t top) {
  uint8_t* c = block.confirm();
  struct Item {
    uint64_t offset;
    uint64_t size;
    std::vector<uint64_t> fields;
  };
  std::vector<Item> items;
  for (const Ref& r : refs) {
    const uint64_t off = bytes::Get32(c + r.field);
    if (off < floor || off >= top) return false;
    const uint64_t size = CmdValueSize(r.type, c + off, top - off);
    if (size == 0) return false;
    auto it = std::find_if(items.begin(), items.end(),
                           [off](const Item& i) { return i.offset == off; });
    if (it == items.end()) {
      items.push_back({off, size, {r.field}});
    } else {
      if (it->size != size) return false;
      it->fields.push_back(r.field);
    }
  }
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.offset > b.offset; });
  uint64_t limit = top;
  for (const Item& i : items) {
    if (i.offset + i.size > limit) return false;  // overlaps the value above it
    limit = i.offset;
  }
  uint64_t bottom = top;
  for (const Item& i : items) {
    bottom -= i.size;
    if (bottom != i.offset) std::memmove(c + bottom, c + i.offset, i.size);
    for (uint64_t f : i.fields) bytes::Put32(c + f, static_cast<uint32_t>(bottom));
  }
  return true;
}

// Checks and packs the first `count` get entries.
bool mergeGet(BlockView& block, uint64_t count) {
  const uint64_t cl = block.confirmLength();
  const uint64_t entriesEnd = count * kGetEntrySize;
  if (!block.hasConfirm() || entriesEnd > cl) return false;
  std::vector<Ref> refs;
  refs.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t e = i * kGetEntrySize;
    refs.push_back({e + kGetValueAt, block.ConfirmGet32(e + kGetTypeAt)});
  }
  if (!checkAndPack(block, refs, entriesEnd, cl)) return false;
  block.setConfirmCount(static_cast<uint32_t>(count));
  return true;
}

// Checks and packs a row answer. The head keeps the call's key entries;
// its value count has grown by exactly `added`.
bool mergeRow(BlockView& block, const CmdCiCallState& call, uint32_t added) {
  const uint64_t cl = block.confirmLength();
  if (!block.hasConfirm() || cl < kRowHeadSize) return false;
  (void)block.ConfirmPut32(kRowHeadKeyCount, call.rowKeyCount);
  (void)block.ConfirmPut32(kRowHeadKeyOffset, call.rowKeyOffset);
  const uint64_t keyCount = call.rowKeyCount;
  const uint64_t keyOff = call.rowKeyOffset;
  const uint64_t valueCount = block.ConfirmGet32(kRowHeadValueCount);
  if (valueCount != uint64_t{call.rowValueCount} + added) return false;
  const uint64_t valuesEnd = kRowHeadSize + valueCount * kRowValueSize;
  if (valuesEnd > cl) return false;
  uint64_t top = cl;
  std::vector<Ref> refs;
  if (keyCount != 0 || keyOff != 0) {
    // The key entries lie at the end of the buffer; values are packed below.
    if (keyOff < valuesEnd || keyOff > cl || keyCount * cmd::kKeyEntrySize > cl - keyOff) {
      return false;
    }
    top = keyOff;
    for (uint64_t i = 0; i < keyCount; ++i) {
      const uint64_t k = keyOff + i * cmd::kKeyEntrySize;
      refs.push_back({k + 8, block.ConfirmGet32(k + 4)});
    }
  }
  for (uint64_t i = 0; i < valueCount; ++i) {
    const uint64_t v = kRowHeadSize + i * kRowValueSize;
    refs.push_back({v + kRowValueAt, block.ConfirmGet32(v + kRowTypeAt)});
  }
  return checkAndPack(block, refs, valuesEnd, top);
}

bool isRow(uint32_t code) { return code >= 0x304 && code <= 0x306; }

// The instrumentation found the buffer full: what the service layer had
// placed goes back with 1, checked as an answer is; with nothing placed,
// 0x200. A row continues after the last value the service layer placed.
uint32_t moreData(BlockView& block, const CmdCiCallState& call) {
  const uint32_t code = block.code();
  bool placed = call.confirmCount != 0;
  bool ok = true;
  if (code == 0x300) {
    ok = !placed || mergeGet(block, call.confirmCount);
  } else if (isRow(code)) {
    placed = call.rowValueCount != 0;
    if (block.confirmLength() >= kRowHeadSize) {
      (void)block.ConfirmPut32(kRowHeadValueCount, call.rowValueCount);
    }
    ok = !placed || mergeRow(block, call, 0);
    if (ok && placed) block.Put32(cmd::kOffRowStartAttr, call.rowLastAttribute);
  }
  block.setStatus(!ok ? CPERR_GET_ERROR : placed ? SLERR_NO_ERROR_MORE_DATA : SLERR_BUFFER_FULL);
  return block.status();
}

}  // namespace

CmdCiCallState CmdCiCallBegin(const BlockView& block) {
  CmdCiCallState s;
  s.confirmCount = block.confirmCount();
  if (isRow(block.code()) && block.hasConfirm() && block.confirmLength() >= kRowHeadSize) {
    s.rowKeyCount = block.ConfirmGet32(kRowHeadKeyCount);
    s.rowKeyOffset = block.ConfirmGet32(kRowHeadKeyOffset);
    s.rowValueCount = block.ConfirmGet32(kRowHeadValueCount);
    const uint64_t last = kRowHeadSize + (uint64_t{s.rowValueCount} - 1) * kRowValueSize;
    if (s.rowValueCount != 0 && block.ConfirmInside(last, kRowValueSize)) {
      s.rowLastAttribute = block.ConfirmGet32(last + kRowAttributeAt);
    }
  }
  return s;
}

uint32_t CmdMergeCiReply(BlockView& block, uint32_t status, const CmdCiCallState& call) {
  const uint32_t code = block.code();
  block.setConfirmCount(call.confirmCount);
  if (status == SLERR_BUFFER_FULL || status == SLERR_NO_ERROR_MORE_DATA) {
    return moreData(block, call);
  }
  if (status == CPERR_CANCEL_ERROR) status = SLERR_COMMAND_CANCELED;
  block.setStatus(status);
  if (status != SLERR_NO_ERROR) return status;
  bool ok = true;
  if ((code >= 0x301 && code <= 0x303) || code == 0x500 || code == 0x501) {
    block.setConfirmCount(call.confirmCount + 1);
  } else if (code == 0x300) {
    ok = mergeGet(block, uint64_t{call.confirmCount} + 1);  // with the answered entry
  } else if (isRow(code)) {
    ok = mergeRow(block, call, 1);
  }
  if (!ok) block.setStatus(CPERR_GET_ERROR);
  return block.status();
}
