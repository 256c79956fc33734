/*
 * Builds the confirm area of a command's response. Fixed-size entries grow upward from offset 0,
 * and their strings are placed downward from the end of the confirm buffer. Each append finds the
 * lowest string offset in use, checks the gap, and then writes the entry and its strings, or sets
 * a buffer-full status. Row responses keep a 16-byte head with value entries after it, key entries
 * reserved at the buffer's end, and item data placed below both. CmdResponseFreeEnd hands the
 * remaining gap to an instrumentation.
 */
#include "servicelayer/runtime/response/response.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "servicelayer/platform/sl_status.h"

namespace {

// Each layout gives the entry size, the number of string slots, and the byte offsets of those
// slots in the entry; CmdAppendEntry fills the slots in order. Example: kGroup has 20-byte entries
// with string offsets at 4, 8 and 16.
constexpr ResponseLayout kGet = {16, 1, {12}};
constexpr ResponseLayout kRow = {32, 1, {8}};
constexpr ResponseLayout kAttr = {28, 2, {4, 24}};
constexpr ResponseLayout kAttrEx = {44, 5, {4, 24, 28, 32, 40}};
constexpr ResponseLayout kComp = {28, 2, {8, 16}};
constexpr ResponseLayout kCompEx = {28, 4, {8, 16, 20, 24}};
constexpr ResponseLayout kGroup = {20, 3, {4, 8, 16}};
constexpr ResponseLayout kGroupEx = {36, 6, {4, 8, 16, 24, 28, 32}};
constexpr ResponseLayout kRegister = {12, 2, {0, 4}};
constexpr ResponseLayout kVersion = {16, 2, {0, 4}};

constexpr uint32_t kRowHeadSize = 16;
constexpr uint32_t kRowValueSize = 16;
constexpr uint32_t kRowHeadKeyCount = 4;
constexpr uint32_t kRowHeadKeyOffset = 8;
constexpr uint32_t kRowHeadValueCount = 12;
// The smallest free area an instrumentation may get for the get and row commands. Anything smaller
// ends the call with a full status.
constexpr uint32_t kMinFreeForCi = 16;

// Attribute entries: the enumeration count and the list offset.
constexpr uint32_t kAttrEnumCount = 20;
constexpr uint32_t kAttrEnumList = 24;
constexpr uint32_t kAttrExEnumCount = 36;
constexpr uint32_t kAttrExEnumList = 40;
constexpr uint32_t kEnumItemSize = 8;
// Component entries: the group items {group id, name offset}.
constexpr uint32_t kCompGroupCount = 12;
constexpr uint32_t kCompGroupList = 16;
constexpr uint32_t kCompGroupItemSize = 8;

bool isAttrList(uint32_t code) { return code >= 0x208 && code <= 0x20A; }
bool isAttrListEx(uint32_t code) { return code == 0x544 || code == 0x545; }
bool isCompList(uint32_t code) { return code >= 0x200 && code <= 0x202; }
bool isRow(uint32_t code) { return code >= 0x304 && code <= 0x306; }
bool isSet(uint32_t code) { return code >= 0x301 && code <= 0x303; }

// More-data when at least one entry already went in, so the caller can continue; plain buffer-full
// when nothing fitted.
void setFull(BlockView& block, bool haveEntries) {
  block.setStatus(haveEntries ? SLERR_NO_ERROR_MORE_DATA : SLERR_BUFFER_FULL);
}

// Lowers `low` to `v` when v is a usable offset (inside the confirm area).
void lowerTo(uint64_t* low, uint64_t v, uint32_t confirmLength) {
  // An offset of 0 counts as unset, and offsets past the confirm length are ignored, so neither
  // can move the limit.
  if (v != 0 && v < *low && v <= confirmLength) *low = v;
}

// The lowest offset used by the string area, from the previous entry.
uint64_t lowestUsed(const BlockView& block, const ResponseLayout& layout, uint32_t count) {
  const uint32_t cl = block.confirmLength();
  uint64_t low = cl;
  // Only the previous entry is read, because strings are placed one below another and the last
  // entry's strings are the lowest. With no entries, the limit is the confirm length.
  if (count == 0) return low;
  const uint64_t prev = uint64_t{count - 1} * layout.entrySize;
  const uint32_t code = block.code();
  for (uint32_t i = 0; i < layout.slotCount; ++i) {
    lowerTo(&low, block.ConfirmGet32(prev + layout.slots[i]), cl);
  }
  // The extra lists of the previous entry.
  uint32_t n = 0;
  uint32_t list = 0;
  // Each list item is {value or id, name offset}, so the name offset sits at byte 4.
  uint32_t nameAt = 4;
  uint32_t stride = kEnumItemSize;
  if (isAttrList(code)) {
    n = block.ConfirmGet32(prev + kAttrEnumCount);
    list = block.ConfirmGet32(prev + kAttrEnumList);
  } else if (isAttrListEx(code)) {
    n = block.ConfirmGet32(prev + kAttrExEnumCount);
    list = block.ConfirmGet32(prev + kAttrExEnumList);
  } else if (isCompList(code)) {
    n = block.ConfirmGet32(prev + kCompGroupCount);
    list = block.ConfirmGet32(prev + kCompGroupList);
    stride = kCompGroupItemSize;
  }
  // The list is read only when all n items lie inside the confirm area.
  if (n != 0 && block.ConfirmInside(list, uint64_t{n} * stride)) {
    // The items' names are placed one below the other: the last is lowest.
    lowerTo(&low, block.ConfirmGet32(list + uint64_t{n - 1} * stride + nameAt), cl);
  }
  return low;
}

}  // namespace

const ResponseLayout* CmdResponseLayout(uint32_t code) {
  if (code == 0x300) return &kGet;
  if (isRow(code)) return &kRow;
  if (isAttrList(code)) return &kAttr;
  if (isAttrListEx(code)) return &kAttrEx;
  if (isCompList(code)) return &kComp;
  if (code == 0x540 || code == 0x541) return &kCompEx;
  if (code >= 0x204 && code <= 0x206) return &kGroup;
  if (code == 0x542 || code == 0x543) return &kGroupEx;
  if (code == 0x100 || code == 0x400) return &kRegister;
  if (code == 0x50C) return &kVersion;
  return nullptr;
}

uint8_t* CmdAppendEntry(BlockView& block, std::initializer_list<CmdString> strings) {
  const ResponseLayout* layout = CmdResponseLayout(block.code());
  if (layout == nullptr || !block.hasConfirm()) return nullptr;
  const uint32_t count = block.confirmCount();
  // Example: a group list holding 2 entries uses 40 bytes, so the third entry ends at 60. That end
  // must not pass the lowest string.
  const uint64_t entryEnd = (uint64_t{count} + 1) * layout->entrySize;
  uint64_t low = lowestUsed(block, *layout, count);
  if (entryEnd > low) {
    setFull(block, count > 0);
    return nullptr;
  }
  uint64_t need = 0;
  size_t i = 0;
  // Strings beyond the layout's slot count are ignored. The total size is checked against the gap
  // before any byte is written, so a failed append leaves the buffer as it was.
  for (const CmdString& s : strings) {
    if (i++ >= layout->slotCount) break;
    need += s.size;
    if (need > low - entryEnd) {
      setFull(block, count > 0);
      return nullptr;
    }
  }
  uint8_t* c = block.confirm();
  uint8_t* entry = c + entryEnd - layout->entrySize;
  // Zeroing makes every field the caller does not set read as 0, including list offsets, which
  // lowerTo then ignores.
  std::memset(entry, 0, layout->entrySize);
  i = 0;
  for (const CmdString& s : strings) {
    if (i >= layout->slotCount) break;
    // Each string goes right below the previous one and its offset is written into its slot. A
    // zero-size string gets the same offset as the string above it.
    low -= s.size;
    bytes::Put32(entry + layout->slots[i], static_cast<uint32_t>(low));
    if (s.data != nullptr && s.size != 0) std::memcpy(c + low, s.data, s.size);
    ++i;
  }
  block.setConfirmCount(count + 1);
  return entry;
}

// Writes the group id at offset 0, zeroes the counts, and reserves keyCount 12-byte key entries at
// the very end of the confirm buffer, recording where they start. Example: confirm length 1000 and
// 3 keys give a key offset of 964.
uint8_t* CmdPlaceRowHead(BlockView& block, uint32_t group, uint32_t keyCount) {
  if (!block.hasConfirm()) return nullptr;
  const uint64_t keys = uint64_t{keyCount} * cmd::kKeyEntrySize;
  const uint32_t cl = block.confirmLength();
  if (uint64_t{kRowHeadSize} + keys > cl) {
    block.setStatus(SLERR_BUFFER_FULL);
    return nullptr;
  }
  uint8_t* c = block.confirm();
  std::memset(c, 0, kRowHeadSize);
  bytes::Put32(c, group);
  bytes::Put32(c + kRowHeadKeyOffset, static_cast<uint32_t>(cl - keys));
  if (keys != 0) std::memset(c + cl - keys, 0, keys);
  return c;
}

// The lowest used byte is the least of: the key offset, every value's data offset, and the last
// key's data offset. The new data goes just below it. Keys fill the reserved entries in order, and
// values are appended after the head.
uint8_t* CmdAppendRowItem(BlockView& block, bool key, uint32_t size, const uint8_t* data) {
  if (!block.hasConfirm() || block.confirmLength() < kRowHeadSize) return nullptr;
  const uint32_t cl = block.confirmLength();
  uint8_t* c = block.confirm();
  const uint32_t keyCount = bytes::Get32(c + kRowHeadKeyCount);
  const uint32_t keyOff = bytes::Get32(c + kRowHeadKeyOffset);
  const uint32_t valueCount = bytes::Get32(c + kRowHeadValueCount);
  uint64_t low = cl;
  lowerTo(&low, keyOff, cl);
  const uint64_t valuesEnd = kRowHeadSize + uint64_t{valueCount} * kRowValueSize;
  if (valuesEnd > cl) return nullptr;
  for (uint32_t i = 0; i < valueCount; ++i) {
    lowerTo(&low, bytes::Get32(c + kRowHeadSize + uint64_t{i} * kRowValueSize + 12), cl);
  }
  if (keyCount != 0 && block.ConfirmInside(keyOff, uint64_t{keyCount} * cmd::kKeyEntrySize)) {
    lowerTo(&low, bytes::Get32(c + keyOff + uint64_t{keyCount - 1} * cmd::kKeyEntrySize + 8), cl);
  }
  // A key's entry was reserved already, so its data only has to stay above the value entries. A
  // value also needs 16 bytes for its own new entry. Example: with 2 values, new value data must
  // start at or above 64.
  const uint64_t floor = key ? kRowHeadSize + uint64_t{valueCount} * kRowValueSize
                             : 2 * kRowHeadSize + uint64_t{valueCount} * kRowValueSize;
  if (low < size || low - size < floor) {
    // More-data is reported only when a value fails after earlier values went in; a failing key
    // always reports plain buffer-full.
    setFull(block, !key && valueCount > 0);
    return nullptr;
  }
  uint8_t* entry = nullptr;
  if (key) {
    // The key entries were reserved with the head.
    if (keyOff == 0 || !block.ConfirmInside(keyOff, (uint64_t{keyCount} + 1) * cmd::kKeyEntrySize)) {
      block.setStatus(SLERR_BUFFER_FULL);
      return nullptr;
    }
    entry = c + keyOff + uint64_t{keyCount} * cmd::kKeyEntrySize;
    std::memset(entry, 0, cmd::kKeyEntrySize);
    bytes::Put32(entry + 8, static_cast<uint32_t>(low - size));
    bytes::Put32(c + kRowHeadKeyCount, keyCount + 1);
  } else {
    entry = c + valuesEnd;
    std::memset(entry, 0, kRowValueSize);
    bytes::Put32(entry + 12, static_cast<uint32_t>(low - size));
    bytes::Put32(c + kRowHeadValueCount, valueCount + 1);
  }
  if (data != nullptr && size != 0) std::memcpy(c + low - size, data, size);
  return entry;
}

uint8_t* CmdAppendRowValue(BlockView& block, uint32_t size, const uint8_t* data) {
  return CmdAppendRowItem(block, false, size, data);
}

uint8_t* CmdAppendRowKey(BlockView& block, uint32_t size, const uint8_t* data) {
  return CmdAppendRowItem(block, true, size, data);
}

namespace {

// Adds an item {value, name offset} to the enumeration list of the last entry. The item slot comes
// from the list offset already stored in that entry; only the name goes into the string area.
uint8_t* appendEnum(BlockView& block, uint32_t entrySize, uint32_t countAt, uint32_t listAt,
                    const uint8_t* name, uint32_t size, uint32_t value) {
  const uint32_t count = block.confirmCount();
  if (count == 0 || !block.hasConfirm()) return nullptr;
  const uint64_t entry = uint64_t{count - 1} * entrySize;
  if (!block.ConfirmInside(entry, entrySize)) return nullptr;
  const uint32_t cl = block.confirmLength();
  uint8_t* c = block.confirm();
  const uint32_t n = bytes::Get32(c + entry + countAt);
  const uint32_t list = bytes::Get32(c + entry + listAt);
  uint64_t low = cl;
  // Below the entry's own strings and the last item's name.
  const ResponseLayout* layout = CmdResponseLayout(block.code());
  for (uint32_t i = 0; i < layout->slotCount; ++i) {
    lowerTo(&low, bytes::Get32(c + entry + layout->slots[i]), cl);
  }
  // The list must have room for the new item, n+1 in all.
  bool ok = block.ConfirmInside(list, (uint64_t{n} + 1) * kEnumItemSize);
  if (ok && n != 0) lowerTo(&low, bytes::Get32(c + list + uint64_t{n - 1} * kEnumItemSize + 4), cl);
  // The name must stay above all entries, not only above the list.
  const uint64_t entriesEnd = uint64_t{count} * entrySize;
  if (!ok || low < size || low - size < entriesEnd) {
    // When the item does not fit, the whole last entry is dropped by lowering the count, so no
    // entry goes out with a partial list. The status says more-data only if earlier entries
    // remain.
    block.setConfirmCount(count - 1);
    setFull(block, count - 1 > 0);
    return nullptr;
  }
  low -= size;
  if (size != 0) std::memcpy(c + low, name, size);
  uint8_t* item = c + list + uint64_t{n} * kEnumItemSize;
  bytes::Put32(item, value);
  bytes::Put32(item + 4, static_cast<uint32_t>(low));
  bytes::Put32(c + entry + countAt, n + 1);
  return item;
}

}  // namespace

uint8_t* CmdAppendEnumEntry(BlockView& block, const uint8_t* name, uint32_t size,
                            uint32_t value) {
  // Only the attribute-list codes take enumerations; any other command gets null.
  if (!isAttrList(block.code())) return nullptr;
  return appendEnum(block, kAttr.entrySize, kAttrEnumCount, kAttrEnumList, name, size, value);
}

uint8_t* CmdAppendEnumEntryEx(BlockView& block, const uint8_t* name, uint32_t size,
                              uint32_t value) {
  if (!isAttrListEx(block.code())) return nullptr;
  return appendEnum(block, kAttrEx.entrySize, kAttrExEnumCount, kAttrExEnumList, name, size,
                    value);
}

void CmdSetStatus(BlockView& block, uint32_t status) { block.setStatus(status); }

// Writes the request offset, free size, write offset and response token into the block for the
// instrumentation, and returns the same free area to the caller. For a get, the area runs from the
// end of the entries to the lowest string. For a row, it runs from the end of the value entries to
// the lowest data. For any other code it is the whole confirm length from offset 0, and the
// request offset is 0 unless the code is a get or a set.
bool CmdResponseFreeEnd(BlockView& block, CmdFreeArea* free) {
  const uint32_t code = block.code();
  const uint32_t count = block.confirmCount();
  const uint32_t cl = block.confirmLength();
  uint32_t request = 0;
  uint64_t start = 0;
  uint64_t low = cl;
  if (code == 0x300) {
    // Points at the request after those already answered: the count-th entry of the request array.
    request = cmd::kOffRequestArray + cmd::kGetRequestSize * count;
    start = uint64_t{count} * kGet.entrySize;
    low = lowestUsed(block, kGet, count);
  } else if (isSet(code)) {
    request = cmd::kOffRequestArray + cmd::kSetRequestSize * count;
  } else if (isRow(code) && block.hasConfirm() && cl >= kRowHeadSize) {
    const uint8_t* c = block.confirm();
    const uint32_t values = bytes::Get32(c + kRowHeadValueCount);
    start = kRowHeadSize + uint64_t{values} * kRowValueSize;
    const uint32_t keyCount = bytes::Get32(c + kRowHeadKeyCount);
    const uint32_t keyOff = bytes::Get32(c + kRowHeadKeyOffset);
    lowerTo(&low, keyOff, cl);
    // The loop stops at the first value entry that would pass the confirm end.
    for (uint32_t i = 0; i < values && kRowHeadSize + uint64_t{i + 1} * kRowValueSize <= cl; ++i) {
      lowerTo(&low, bytes::Get32(c + kRowHeadSize + uint64_t{i} * kRowValueSize + 12), cl);
    }
    // A key an instrumentation answered keeps its value below the key
    // entries after it stopped counting as a row value: the free area ends
    // below every key's value too.
    if (keyOff != 0 && block.ConfirmInside(keyOff, uint64_t{keyCount} * cmd::kKeyEntrySize)) {
      for (uint32_t i = 0; i < keyCount; ++i) {
        lowerTo(&low, bytes::Get32(c + keyOff + uint64_t{i} * cmd::kKeyEntrySize + 8), cl);
      }
    }
  }
  // When the lowest used byte is at or below the start, the size is 0 instead of wrapping.
  const uint64_t size = low > start ? low - start : 0;
  block.Put32(cmd::kOffCiRequest, request);
  block.Put32(cmd::kOffCiFreeSpace, static_cast<uint32_t>(size));
  block.Put32(cmd::kOffCiWrite, static_cast<uint32_t>(start));
  block.Put32(cmd::kOffCiResponseFn, kSlResponseFnToken);
  free->offset = static_cast<uint32_t>(start);
  free->size = static_cast<uint32_t>(size);
  // For get and row, a free area under 16 bytes stops the call. The status is more-data if
  // something was answered already (for a row, any value entry after the head), else plain
  // buffer-full.
  if ((code == 0x300 || isRow(code)) && size < kMinFreeForCi) {
    setFull(block, code == 0x300 ? count > 0 : start > kRowHeadSize);
    return false;
  }
  return true;
}

// With *index >= 0, checks only that entry and whether it carries `attribute`. With a negative
// index, searches the list and stores the position found. Returns false when the attribute is
// absent or an entry cannot be read.
bool CmdGetRowItem(const BlockView& block, uint32_t attribute, bool key, int32_t* index,
                   BlockKey* out) {
  const uint32_t count = block.Get32(key ? cmd::kOffRowKeyCount : cmd::kOffRowValueCount);
  const uint32_t list = block.Get32(key ? cmd::kOffRowKeyList : cmd::kOffRowValueList);
  if (*index >= 0) {
    BlockKey k;
    if (!block.Key(list, count, static_cast<uint32_t>(*index), &k) || k.attribute != attribute) {
      return false;
    }
    *out = k;
    return true;
  }
  for (uint32_t i = 0; i < count; ++i) {
    BlockKey k;
    // A read failure ends the search instead of skipping the entry.
    if (!block.Key(list, count, i, &k)) return false;
    if (k.attribute == attribute) {
      *index = static_cast<int32_t>(i);
      *out = k;
      return true;
    }
  }
  return false;
}
