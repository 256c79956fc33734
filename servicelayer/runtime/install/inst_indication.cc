/*
 * Builds install and uninstall indication blocks with an IndicationWriter: a zero-filled fixed
 * prefix, words put at fixed offsets, then counted texts and a copied list answer appended behind.
 * putList copies a list answer into the block and relocates it with base equal to its offset
 * there. The answer's internal offsets therefore count from the block start. Both relocation
 * functions check every entry in one pass and shift only in a second pass, so a bad answer leaves
 * the bytes untouched.
 */
#include "servicelayer/runtime/install/inst_indication.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "common/indication_block.h"

namespace {

constexpr uint32_t kCompEntrySize = 28;
constexpr uint32_t kCompOffName = 8;
constexpr uint32_t kCompOffGroupCount = 12;
constexpr uint32_t kCompOffGroupItems = 16;
constexpr uint32_t kGroupItemSize = 8;
constexpr uint32_t kGroupEntrySize = 20;
constexpr uint32_t kGroupOffName = 4;
constexpr uint32_t kGroupOffClass = 8;
constexpr uint32_t kGroupOffKeyCount = 12;
constexpr uint32_t kGroupOffKeyItems = 16;
constexpr uint32_t kKeyItemSize = 12;

// Range test without overflow: the sizes are 64-bit, and size is compared with cb - offset only
// once offset <= cb.
bool fits(uint32_t cb, uint64_t offset, uint64_t size) { return offset <= cb && size <= cb - offset; }

// A counted string at `offset` lies wholly inside.
bool stringFits(const uint8_t* p, uint32_t cb, uint32_t offset) {
  // Offset 0 means no string and passes; otherwise the length word and then its bytes must fit,
  // with offset + 4 computed in 64 bits.
  return offset == 0 || (fits(cb, offset, 4) && fits(cb, uint64_t{offset} + 4, bytes::Get32(p + offset)));
}

// Adds `base` to the nonzero u32 at `at`.
void shift(uint8_t* at, uint32_t base) {
  uint32_t v = bytes::Get32(at);
  // A zero offset stays zero, so absent pieces stay absent after relocation.
  if (v != 0) bytes::Put32(at, v + base);
}

// The pieces of a text: none for null or empty.
uint32_t textLength(const uint8_t* counted) { return counted == nullptr ? 0 : bytes::Get32(counted); }

uint32_t putText(IndicationWriter* w, const uint8_t* counted) {
  uint32_t n = textLength(counted);
  return n == 0 ? 0 : w->AppendCounted(counted + 4, n);
}

// Appends the list answer and relocates it; its offset, or 0 on failure.
template <typename Relocate>
uint32_t putList(IndicationWriter* w, const InstListAnswer& list, Relocate relocate) {
  // No list answer means no block: each caller turns this 0 into an empty vector.
  if (list.data == nullptr || list.cb == 0) return 0;
  uint32_t at = w->Append(list.data, list.cb);
  if (w->Failed() || !relocate(w->Data() + at, list.cb, list.count, at)) return 0;
  return at;
}

}  // namespace

bool InstRelocateComponentList(uint8_t* p, uint32_t cb, uint32_t count, uint32_t base) {
  // The entry table must fit before any entry is read; for example, count 3 needs 84 bytes.
  if (!fits(cb, 0, uint64_t{count} * kCompEntrySize)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = p + i * kCompEntrySize;
    uint32_t items = bytes::Get32(e + kCompOffGroupItems);
    uint32_t n = bytes::Get32(e + kCompOffGroupCount);
    if (!stringFits(p, cb, bytes::Get32(e + kCompOffName))) return false;
    // Group items need a nonzero offset and room for all n 8-byte items; each item's second word
    // is a name offset.
    if (n != 0 && (items == 0 || !fits(cb, items, uint64_t{n} * kGroupItemSize))) return false;
    for (uint32_t k = 0; k < n; ++k)
      if (!stringFits(p, cb, bytes::Get32(p + items + k * kGroupItemSize + 4))) return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* e = p + i * kCompEntrySize;
    // items is read before its own field is shifted, so the inner loop still finds the group items
    // relative to p.
    uint32_t items = bytes::Get32(e + kCompOffGroupItems);
    uint32_t n = bytes::Get32(e + kCompOffGroupCount);
    for (uint32_t k = 0; k < n; ++k) shift(p + items + k * kGroupItemSize + 4, base);
    shift(e + kCompOffName, base);
    shift(e + kCompOffGroupItems, base);
  }
  return true;
}

bool InstRelocateGroupList(uint8_t* p, uint32_t cb, uint32_t count, uint32_t base) {
  if (!fits(cb, 0, uint64_t{count} * kGroupEntrySize)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = p + i * kGroupEntrySize;
    uint32_t keys = bytes::Get32(e + kGroupOffKeyItems);
    uint32_t n = bytes::Get32(e + kGroupOffKeyCount);
    if (!stringFits(p, cb, bytes::Get32(e + kGroupOffName)) ||
        !stringFits(p, cb, bytes::Get32(e + kGroupOffClass)))
      return false;
    // Key items are checked only for range; their contents are not relocated, and only the name,
    // class and key-items offsets move.
    if (n != 0 && (keys == 0 || !fits(cb, keys, uint64_t{n} * kKeyItemSize))) return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* e = p + i * kGroupEntrySize;
    shift(e + kGroupOffName, base);
    shift(e + kGroupOffClass, base);
    shift(e + kGroupOffKeyItems, base);
  }
  return true;
}

std::vector<uint8_t> InstComponentAddedBlock(const InstListAnswer& list, const uint8_t* description,
                                             const uint8_t* pragma) {
  IndicationWriter w(kIndComponentAdded, nullptr);
  w.AppendZeros(kInstComponentTextStart - kIndicationHeaderSize);
  w.Put32At(kIndOffLanguageSlot, kIndicationHeaderSize);
  w.Put32At(60, putText(&w, pragma));
  w.Put32At(56, putText(&w, description));
  uint32_t at = putList(&w, list, InstRelocateComponentList);
  if (at == 0) return {};
  w.Put32At(kIndOffBody, at);
  return w.Take();
}

std::vector<uint8_t> InstComponentDeletedBlock(const InstListAnswer& list) {
  IndicationWriter w(kIndComponentDeleted, nullptr);
  w.AppendZeros(80 - kIndicationHeaderSize);
  uint32_t at = putList(&w, list, InstRelocateComponentList);
  if (at == 0) return {};
  w.Put32At(kIndOffBody, at);
  return w.Take();
}

std::vector<uint8_t> InstLanguageBlock(uint32_t type, uint32_t component, const uint8_t* language) {
  IndicationWriter w(type, nullptr);
  w.AppendZeros(kInstLanguageBlockSize - kIndicationHeaderSize);
  // The body at 56 holds the component; the language slot at 84 points to the counted string at
  // 88, whose bytes start at 92.
  w.Put32At(kIndOffBody, 56);
  w.Put32At(kIndOffLanguageSlot, 84);
  w.Put32At(56, component);
  w.Put32At(84, 88);
  uint32_t room = type == kIndLanguageAdded ? kInstLanguageAddedRoom : kInstLanguageDeletedRoom;
  // A 30-character language is cut to 16 bytes in an added block and to 21 in a deleted one; 92 +
  // 21 reaches the 113-byte end.
  uint32_t n = std::min(textLength(language), room);
  w.Put32At(88, n);
  if (n != 0) w.PutAt(92, language + 4, n);
  return w.Take();
}

std::vector<uint8_t> InstGroupAddedBlock(uint32_t component, const InstListAnswer& list,
                                         const uint8_t* description, const uint8_t* pragma) {
  IndicationWriter w(kIndGroupAdded, nullptr);
  uint32_t pragmaAt = putText(&w, pragma);
  uint32_t descriptionAt = putText(&w, description);
  uint32_t record = w.AppendZeros(16);
  w.Put32At(kIndOffBody, record);
  w.Put32At(record + 4, component);
  w.Put32At(record + 8, descriptionAt);
  w.Put32At(record + 12, pragmaAt);
  uint32_t at = putList(&w, list, InstRelocateGroupList);
  if (at == 0) return {};
  w.Put32At(record, at);
  return w.Take();
}

std::vector<uint8_t> InstGroupDeletedBlock(uint32_t component, uint32_t group) {
  IndicationWriter w(kIndGroupDeleted, nullptr);
  w.AppendZeros(kInstGroupDeletedBlockSize - kIndicationHeaderSize);
  // The body at 56 points to the group word at 72, and the component is put at 60.
  w.Put32At(kIndOffBody, 56);
  w.Put32At(56, 72);
  w.Put32At(60, component);
  w.Put32At(72, group);
  return w.Take();
}
