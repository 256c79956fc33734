/*
 * Decodes single pieces of DMI confirm buffers through ConfirmReader, which checks each read
 * against the buffer. Each list decoder finds its entry at a fixed entry size times the index,
 * reads 32-bit fields and offsets there, and follows the offsets to counted strings. Any read that
 * falls outside turns the whole result into nullopt or false. The Ex entries (components, groups,
 * attributes) share readExTexts for their name and text slots, while the other decoders read their
 * fixed positions directly.
 */
#include "clients/local/confirm_decoders.h"

#include <strings.h>

namespace lunmark {
namespace {

// Entry layouts.
constexpr uint32_t kComponentEntry = 28;
constexpr uint32_t kGroupEntry = 36;
constexpr uint32_t kAttributeEntry = 44;
constexpr uint32_t kBasicGroupEntry = 20;
constexpr uint32_t kKeyItem = 12;
constexpr uint32_t kEnumItem = 8;
// A row confirm has a 16-byte head holding the key count (+4), the key list offset (+8) and the
// value count (+12), then 16-byte value entries.
constexpr uint32_t kRowHead = 16;
constexpr uint32_t kRowValue = 16;

// The texts every Ex entry has: the name, the default-language status, the
// language, description and pragma at the given slots.
struct ExSlots {
  uint32_t name, status, language, description, pragma;
};
template <typename Entry>
bool readExTexts(const ConfirmReader& rd, uint64_t at, const ExSlots& s, Entry* e, bool* exact) {
  std::optional<uint32_t> nameOff = rd.U32(at + s.name);
  std::optional<uint32_t> dl = rd.U32(at + s.status);
  std::optional<std::string> name = nameOff ? rd.Counted(*nameOff) : std::nullopt;
  std::optional<std::string> language;
  if (!name || !dl || !OptionalText(rd, at + s.language, &language) ||
      !OptionalText(rd, at + s.description, &e->description) ||
      !OptionalText(rd, at + s.pragma, &e->pragma)) {
    return false;
  }
  e->name = *name;
  e->wide = language && IsUnicodeLanguage(*language);
  *exact = *dl == 0;
  return true;
}

}  // namespace

// Takes the text after the last '|' and drops trailing NULs, because counted strings keep their
// terminator. For example "eng|US|unicode\0" gives "unicode", which is true. A language with no
// '|' is false.
bool IsUnicodeLanguage(const std::string& language) {
  const size_t bar = language.rfind('|');
  if (bar == std::string::npos) return false;
  std::string encoding = language.substr(bar + 1);
  while (!encoding.empty() && encoding.back() == '\0') encoding.pop_back();
  return ::strcasecmp(encoding.c_str(), "unicode") == 0;
}

// `*out` is cleared before the read, so a failed text leaves no earlier value behind.
bool OptionalText(const ConfirmReader& rd, uint64_t slot, std::optional<std::string>* out) {
  std::optional<uint32_t> off = rd.U32(slot);
  if (!off) return false;
  *out = std::nullopt;
  if (*off == 0) return true;
  *out = rd.Counted(*off);
  return out->has_value();
}

std::optional<ComponentEntry> DecodeComponentEntry(const ConfirmReader& rd, uint32_t index) {
  const uint64_t at = uint64_t{kComponentEntry} * index;
  ComponentEntry e;
  std::optional<uint32_t> id = rd.U32(at);
  if (!id || !readExTexts(rd, at, ExSlots{8, 12, 16, 20, 24}, &e, &e.exact)) return std::nullopt;
  e.id = *id;
  return e;
}

std::optional<GroupEntry> DecodeGroupEntry(const ConfirmReader& rd, uint32_t index) {
  const uint64_t at = uint64_t{kGroupEntry} * index;
  GroupEntry e;
  bool exact = true;
  std::optional<uint32_t> id = rd.U32(at), keys = rd.U32(at + 12), keyAt = rd.U32(at + 16);
  if (!id || !keys || !keyAt || !readExTexts(rd, at, ExSlots{4, 20, 24, 28, 32}, &e, &exact) ||
      !OptionalText(rd, at + 8, &e.className)) {
    return std::nullopt;
  }
  // Each key item is 12 bytes and only its first word, the attribute id, is kept. A count larger
  // than the data fails at the first item that lies outside.
  for (uint32_t k = 0; k < *keys; ++k) {
    std::optional<uint32_t> attr = rd.U32(uint64_t{*keyAt} + uint64_t{kKeyItem} * k);
    if (!attr) return std::nullopt;
    e.keys.push_back(*attr);
  }
  e.id = *id;
  return e;
}

// Attribute entry: id +0, name +4, access +8, type +12, max size +16, the texts at +20 to +32,
// enum count +36 and enum list offset +40.
std::optional<AttributeEntry> DecodeAttributeEntry(const ConfirmReader& rd, uint32_t index) {
  const uint64_t at = uint64_t{kAttributeEntry} * index;
  AttributeEntry e;
  bool exact = true;
  std::optional<uint32_t> id = rd.U32(at), access = rd.U32(at + 8), type = rd.U32(at + 12),
                          maxSize = rd.U32(at + 16), items = rd.U32(at + 36),
                          itemAt = rd.U32(at + 40);
  if (!id || !access || !type || !maxSize || !items || !itemAt ||
      !readExTexts(rd, at, ExSlots{4, 20, 24, 28, 32}, &e, &exact)) {
    return std::nullopt;
  }
  for (uint32_t k = 0; k < *items; ++k) {
    const uint64_t item = uint64_t{*itemAt} + uint64_t{kEnumItem} * k;
    std::optional<uint32_t> value = rd.U32(item), nameOff = rd.U32(item + 4);
    std::optional<std::string> name = nameOff ? rd.Counted(*nameOff) : std::nullopt;
    if (!value || !name) return std::nullopt;
    // The enum value word is taken as signed, so 0xFFFFFFFF becomes -1.
    e.items.push_back(EnumEntry{static_cast<int32_t>(*value), *name});
  }
  e.id = *id;
  e.access = *access;
  e.type = *type;
  e.maxSize = *maxSize;
  return e;
}

// A basic group entry has the group id at +0 and the class text offset at +8, which may be 0 for
// no class.
std::optional<ClassEntry> DecodeClassEntry(const ConfirmReader& rd, uint32_t index) {
  const uint64_t at = uint64_t{kBasicGroupEntry} * index;
  ClassEntry e;
  std::optional<uint32_t> id = rd.U32(at);
  if (!id || !OptionalText(rd, at + 8, &e.className)) return std::nullopt;
  e.group = *id;
  return e;
}

std::optional<std::vector<std::string>> DecodeLanguages(const ConfirmReader& rd) {
  std::optional<uint32_t> count = rd.U32(0);
  // Each language needs at least a 4-byte offset slot, so a count above size/4 cannot fit. With a
  // 40-byte confirm, at most 10 are accepted.
  if (!count || *count > rd.size() / 4) return std::nullopt;
  std::vector<std::string> languages;
  for (uint32_t i = 0; i < *count; ++i) {
    std::optional<uint32_t> off = rd.U32(4 + uint64_t{4} * i);
    std::optional<std::string> text = off ? rd.Counted(*off) : std::nullopt;
    if (!text) return std::nullopt;
    languages.push_back(*text);
  }
  return languages;
}

bool DecodeVersion(const ConfirmReader& rd, std::string* specLevel, std::string* description) {
  // Both texts are required, and the outputs are written only when both are read.
  std::optional<uint32_t> specOff = rd.U32(0), descOff = rd.U32(4);
  std::optional<std::string> s = specOff ? rd.Counted(*specOff) : std::nullopt;
  std::optional<std::string> d = descOff ? rd.Counted(*descOff) : std::nullopt;
  if (!s || !d) return false;
  *specLevel = *s;
  *description = *d;
  return true;
}

std::optional<WireValue> DecodeGetEntry(const ConfirmReader& rd) {
  // The first entry holds the value's type at +8 and its offset at +12.
  std::optional<uint32_t> type = rd.U32(8), off = rd.U32(12);
  return type && off ? rd.Value(*type, *off) : std::nullopt;
}

bool DecodeAttributeType(const ConfirmReader& rd, uint32_t* type, uint32_t* access) {
  std::optional<uint32_t> t = rd.U32(12), a = rd.U32(8);
  if (!t || !a) return false;
  *type = *t;
  *access = *a;
  return true;
}

// The key fields in the head are required even when `keys` is false. On failure, `out` may already
// hold items appended from this piece. `*values` counts every value entry, including those without
// a value.
bool DecodeRowPiece(const ConfirmReader& rd, bool keys, RowAnswer* out, uint32_t* values) {
  std::optional<uint32_t> nKeys = rd.U32(4), keyAt = rd.U32(8), nValues = rd.U32(12);
  if (!nKeys || !keyAt || !nValues) return false;
  for (uint32_t k = 0; keys && k < *nKeys; ++k) {
    const uint64_t item = uint64_t{*keyAt} + uint64_t{kKeyItem} * k;
    std::optional<uint32_t> attr = rd.U32(item), type = rd.U32(item + 4), off = rd.U32(item + 8);
    std::optional<WireValue> v = type && off ? rd.Value(*type, *off) : std::nullopt;
    if (!attr || !v) return false;
    out->keys.push_back(WireKey{*attr, std::move(*v)});
  }
  for (uint32_t i = 0; i < *nValues; ++i) {
    const uint64_t item = kRowHead + uint64_t{kRowValue} * i;
    std::optional<uint32_t> attr = rd.U32(item + 4), type = rd.U32(item + 8), off = rd.U32(item + 12);
    if (!attr || !type || !off) return false;
    // An offset of 0 marks an attribute with no value, so its type is not used.
    if (*off == 0) {
      out->withoutValue.push_back(*attr);
      continue;
    }
    std::optional<WireValue> v = rd.Value(*type, *off);
    if (!v) return false;
    out->values.push_back(WireKey{*attr, std::move(*v)});
  }
  *values = *nValues;
  return true;
}

// Reads a count at `at` followed by offsets. Unlike the other decoders, it stops at the first
// unreadable text and keeps the messages read before it.
std::vector<std::string> DecodeInstallMessages(const ConfirmReader& rd, uint32_t at) {
  std::vector<std::string> messages;
  std::optional<uint32_t> count = rd.U32(at);
  if (!count || *count > rd.size() / 4) return messages;
  for (uint32_t i = 0; i < *count; ++i) {
    std::optional<uint32_t> off = rd.U32(at + 4 + uint64_t{4} * i);
    std::optional<std::string> text = off ? rd.Counted(*off) : std::nullopt;
    if (!text) break;
    // For example "done\r\n\0" becomes "done".
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r' || text->back() == '\0')) {
      text->pop_back();
    }
    messages.push_back(*text);
  }
  return messages;
}

}  // namespace lunmark
