// The parsed component: the in-memory model that the parser builds from a
// token table and the BIF writer reads. Every object and text lives in
// scratch arena 0 (servicelayer/platform/memory.h) and is released as a
// whole by MifCompilerReset (mif_context.h); the lists only link.
//
// Counted strings ("counted") are arena blocks {u32 little-endian byte
// length, the bytes}; names and symbols keep the source's encoding (UCS-2
// units, little-endian, in a UCS-2 source), classes, languages and path
// file names are 8-bit. Descriptions, pragmas and enumeration symbols stay
// in the token table and are kept as text references (DbRef).
//
// Not thread-safe: one compilation at a time.
#ifndef SERVICELAYER_MIF_MIF_MODEL_H_
#define SERVICELAYER_MIF_MIF_MODEL_H_

#include <cstdint>
#include <new>
#include <string>
#include <type_traits>

#include "servicelayer/db/paged_file.h"
#include "servicelayer/mif/mif_lexer.h"

inline constexpr uint32_t kMifCountedHeader = 4;
inline constexpr uint32_t kMifMaxValueSize = 508;
inline constexpr uint32_t kMifMaxStringText = 504;
inline constexpr uint32_t kMifDateSize = 28;
inline constexpr uint32_t kMifDateChars = 25;

// DMI data types of attributes.
inline constexpr uint32_t kMifTypeCounter = 1;
inline constexpr uint32_t kMifTypeCounter64 = 2;
inline constexpr uint32_t kMifTypeGauge = 3;
inline constexpr uint32_t kMifTypeInteger = 5;
inline constexpr uint32_t kMifTypeInteger64 = 6;
inline constexpr uint32_t kMifTypeOctetString = 7;
inline constexpr uint32_t kMifTypeDisplayString = 8;
inline constexpr uint32_t kMifTypeDate = 11;

// Access of an attribute (0 unset).
inline constexpr uint32_t kMifAccessReadOnly = 1;
inline constexpr uint32_t kMifAccessReadWrite = 2;
inline constexpr uint32_t kMifAccessWriteOnly = 3;
inline constexpr uint32_t kMifAccessUnsupported = 4;

// Storage of an attribute.
inline constexpr int32_t kMifStorageUnset = -1;
inline constexpr int32_t kMifStorageSpecific = 0;
inline constexpr int32_t kMifStorageCommon = 1;

// Kinds of a path slot and of a table cell.
inline constexpr uint32_t kMifPathFile = 1;
inline constexpr uint32_t kMifPathDirect = 2;
inline constexpr uint32_t kMifCellValue = 0;
inline constexpr uint32_t kMifCellPath = 1;

struct MifGroup;

struct MifEnumEntry {
  MifEnumEntry* next;
  DbRef symbol;  // the symbol's string text in the token table
  int32_t value;
};

struct MifEnum {
  MifEnum* next;
  uint8_t* name;       // counted; null for an inline enumeration
  uint32_t bifOffset;  // where the BIF writer put the entries, 0 before
  MifGroup* group;     // inline: the attribute's group; else null
  uint32_t attrId;     // inline: the attribute's id; else 0
  MifEnumEntry* first;
  MifEnumEntry* last;
  uint32_t count;
};

struct MifAttr {
  uint8_t* name;  // counted, source encoding
  DbRef description;
  DbRef pragma;
  MifEnum* enumeration;  // enumerated attribute; else null
  uint8_t* value;        // default value; null when none is stored
  uint32_t valueSize;    // bytes at `value`
  uint32_t access;
  int32_t storage;
  uint32_t type;
  uint32_t size;  // largest value in bytes; 0 unset
  uint32_t id;
  uint32_t pathValue;  // 1: the value is the counted name of a path
  MifGroup* group;
  MifAttr* nextInGroup;
};

struct MifGroup {
  MifGroup* next;
  uint8_t* name;   // counted, source encoding
  uint8_t* klass;  // counted, 8-bit
  DbRef description;
  DbRef pragma;
  uint32_t* keys;  // attribute ids in the order written
  uint32_t keyCount;
  uint32_t id;  // 0 for a template
  uint32_t attrCount;
  MifGroup* tmpl;        // the template a Table statement made this group from
  MifGroup* tableClass;  // the group whose class a Table statement named
  MifAttr* firstAttr;
  MifAttr* lastAttr;
};

struct MifPathSlot {
  uint32_t env;    // environment code 1..8; 0 when empty
  uint32_t kind;   // kMifPathFile or kMifPathDirect
  uint8_t* file;   // counted 8-bit file name; null for a direct interface
};

struct MifPath {
  MifPath* next;
  uint8_t* name;  // counted, source encoding
  MifPathSlot slots[kMifEnvCount];  // by environment code - 1
};

struct MifCell {
  MifCell* next;
  uint32_t attrId;
  uint32_t kind;  // kMifCellValue or kMifCellPath
  uint8_t* value;
  uint32_t valueSize;
};

struct MifTable {
  MifTable* next;
  uint32_t groupId;
  MifCell* first;
  MifCell* last;
  uint32_t cellCount;
};

// Counted-string helpers over arena blocks.
[[nodiscard]] uint32_t MifCountedLength(const uint8_t* counted);
[[nodiscard]] const uint8_t* MifCountedBytes(const uint8_t* counted);
// Equal in length and bytes; two nulls are equal.
[[nodiscard]] bool MifCountedEqual(const uint8_t* a, const uint8_t* b);
// A key that is equal for two counted strings exactly when MifCountedEqual
// holds ("" for null).
[[nodiscard]] std::string MifCountedKey(const uint8_t* counted);
// A new counted string in arena 0, or null when out of memory.
[[nodiscard]] uint8_t* MifCountedNew(const void* text, uint32_t length);
// `size` zeroed bytes of arena 0, or null.
[[nodiscard]] void* MifArenaZalloc(uint32_t size);
// A value-initialised T in arena 0, or null. T is trivially destructible:
// the arena is released without running destructors.
template <typename T>
[[nodiscard]] T* MifArenaNew() {
  static_assert(std::is_trivially_destructible_v<T>);
  void* p = MifArenaZalloc(sizeof(T));
  return p == nullptr ? nullptr : new (p) T{};
}

// The model's lists: singly linked through `next`, with a tail pointer.
template <typename T>
void MifListAppend(T** first, T** last, T* item) {
  if (*last == nullptr) {
    *first = item;
  } else {
    (*last)->next = item;
  }
  *last = item;
}

// Unlinks the last item (the arena keeps its memory).
template <typename T>
void MifListDropLast(T** first, T** last) {
  if (*first == nullptr) return;
  if (*first == *last) {
    *first = *last = nullptr;
    return;
  }
  T* p = *first;
  while (p->next != *last) p = p->next;
  p->next = nullptr;
  *last = p;
}

#endif  // SERVICELAYER_MIF_MIF_MODEL_H_
