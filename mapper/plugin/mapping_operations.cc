/*
 * Dispatches plugin operations: ExecuteMappingOperation picks a handler by its position in
 * kHandlers and passes the tables with three untyped pointers whose meaning each handler fixes.
 * Handlers return S_OK or E_FAIL and read records, attributes and strings of the PluginTables in
 * place, handing out pointers into them. PromoteAccess and ChangeValue alone write: they rewrite
 * one line of an attribute's text in place, never lengthening it, so the text keeps its size and
 * line feeds.
 */
#include "mapper/plugin/mapping_operations.h"

#include <cstddef>
#include <string_view>

namespace mapping_plugin {
namespace {

using Handler = int32_t (*)(const PluginTables&, void* target, void* in, void* out);

constexpr char16_t kLineFeed = u'\n';
constexpr char16_t kBlank = u' ';
constexpr std::u16string_view kAccessPattern = u"Access =";
constexpr std::u16string_view kReadWriteLine = u"Access = Read-Write";
constexpr uint32_t kAccessReadWrite = 2;
// The longest name, with its blanks, that may stand before the "=" of a new
// attribute line.
constexpr size_t kMaxLineNameLength = 256;

// Only A to Z are folded; other characters compare exactly.
constexpr char16_t FoldAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c; }

bool EqualsNoCase(const char16_t* a, const char16_t* b) {
  // Both strings must end at the same point: a terminator against a letter is a mismatch.
  for (;; ++a, ++b) {
    if (FoldAscii(*a) != FoldAscii(*b)) return false;
    if (*a == 0) return true;
  }
}

// True when `text` begins with the `n` characters of `name`. Stops at the
// end of `text`, which then only matches when `name` ends there too.
bool StartsWith(const char16_t* text, const char16_t* name, size_t n) {
  // Name "Disk" with n 4 matches text "DiskInfo"; text "Dis" fails at i 3, where its terminator
  // meets 'k'.
  for (size_t i = 0; i < n; ++i) {
    if (text[i] != name[i]) return false;
    if (text[i] == 0) return true;
  }
  return true;
}

// Linear search; the first attribute with the id wins. `idIn` points to a uint32_t.
const MifAttributeEntry* FindAttribute(const MifGroupRecord* record, const void* idIn) {
  if (record == nullptr || idIn == nullptr) return nullptr;
  const uint32_t id = *static_cast<const uint32_t*>(idIn);
  for (uint32_t i = 0; i < record->attributeCount; ++i) {
    if (record->attributes[i].id == id) return &record->attributes[i];
  }
  return nullptr;
}

// Overwrites the line of `entry`'s text that starts with `pattern` with
// blanks up to its line feed and puts `line` at its start. Fails, changing
// nothing, when the pattern does not start before the text's end, has no
// line feed after it, or the line is shorter than `line`.
bool RewriteLine(MifAttributeEntry* entry, std::u16string_view pattern, std::u16string_view line) {
  // The pattern is searched in text up to its first terminator, and its start must fall within
  // textLength bytes.
  if (entry->text == nullptr || pattern.empty()) return false;
  const std::u16string_view text(entry->text);
  const size_t at = text.find(pattern);
  if (at == std::u16string_view::npos || at >= entry->textLength / sizeof(char16_t)) return false;
  const size_t lineFeed = text.find(kLineFeed, at);
  if (lineFeed == std::u16string_view::npos) return false;
  // The old line must be at least as long as the new one. "Access = Read-Only" has 18 characters
  // and cannot take the 19 of "Access = Read-Write"; with two trailing blanks it has 20 and can.
  if (lineFeed - at < line.size()) return false;
  // The whole old line is blanked first, so no tail of a longer old value remains. copy writes no
  // terminator, and the line feed stays.
  for (size_t i = at; i < lineFeed; ++i) entry->text[i] = kBlank;
  line.copy(entry->text + at, line.size());
  return true;
}

int32_t GetGroupCount(const PluginTables& t, void*, void*, void* out) {
  if (out == nullptr) return E_FAIL;
  *static_cast<int32_t*>(out) = t.recordCount;
  return S_OK;
}

// `target` is a class text, `in` an optional language and `out` receives the first record whose
// name (nameLength bytes) starts the class. A null or empty language matches any record; on a miss
// *out is set to nullptr.
int32_t KnownClass(const PluginTables& t, void* target, void* in, void* out) {
  if (target == nullptr || out == nullptr) return E_FAIL;
  const auto* cls = static_cast<const char16_t*>(target);
  const auto* language = static_cast<const char16_t*>(in);
  auto** result = static_cast<MifGroupRecord**>(out);
  for (int32_t i = 0; i < t.recordCount; ++i) {
    MifGroupRecord* r = &t.records[i];
    if (r->name == nullptr || !StartsWith(cls, r->name, r->nameLength / sizeof(char16_t))) continue;
    if (language != nullptr && language[0] != 0 &&
        (r->language == nullptr || !EqualsNoCase(language, r->language))) {
      continue;
    }
    *result = r;
    return S_OK;
  }
  *result = nullptr;
  return E_FAIL;
}

int32_t GetGroupDefinition(const PluginTables&, void* target, void*, void* out) {
  if (target == nullptr || out == nullptr) return E_FAIL;
  const auto* r = static_cast<const MifGroupRecord*>(target);
  auto* text = static_cast<MifCountedText*>(out);
  // The definition is handed out as the record's own pointer and length.
  text->length = r->definitionLength;
  text->text = r->definition;
  return S_OK;
}

// Index in `arg` valid for the table: written to *index.
bool ValidIndex(const PluginTables& t, const void* arg, int32_t* index) {
  // *index is written even when out of range, and the result then is false.
  if (arg == nullptr) return false;
  *index = *static_cast<const int32_t*>(arg);
  return *index >= 0 && *index < t.recordCount;
}

int32_t GetGroupByIndex(const PluginTables& t, void* target, void*, void* out) {
  int32_t index = 0;
  if (out == nullptr || !ValidIndex(t, target, &index)) return E_FAIL;
  *static_cast<MifGroupRecord**>(out) = &t.records[index];
  return S_OK;
}

// S_OK when the uint32_t at `in` is one of the record's key ids.
int32_t IsKey(const PluginTables&, void* target, void* in, void*) {
  if (target == nullptr || in == nullptr) return E_FAIL;
  const auto* r = static_cast<const MifGroupRecord*>(target);
  const uint32_t id = *static_cast<const uint32_t*>(in);
  for (uint32_t i = 0; i < r->keyCount; ++i) {
    if (r->keyIds[i] == id) return S_OK;
  }
  return E_FAIL;
}

int32_t GetKeyIds(const PluginTables&, void* target, void*, void* out) {
  if (target == nullptr || out == nullptr) return E_FAIL;
  const auto* r = static_cast<const MifGroupRecord*>(target);
  auto* ids = static_cast<MifIdList*>(out);
  // The record's own key id array, with its count.
  ids->count = r->keyCount;
  ids->ids = r->keyIds;
  return S_OK;
}

int32_t GetAttributeCount(const PluginTables&, void* target, void*, void* out) {
  if (target == nullptr || out == nullptr) return E_FAIL;
  *static_cast<int32_t*>(out) =
      static_cast<int32_t>(static_cast<const MifGroupRecord*>(target)->attributeCount);
  return S_OK;
}

int32_t GetAttributeDataType(const PluginTables&, void* target, void* in, void* out) {
  const MifAttributeEntry* a = FindAttribute(static_cast<const MifGroupRecord*>(target), in);
  if (a == nullptr || out == nullptr) return E_FAIL;
  *static_cast<uint32_t*>(out) = a->type;
  return S_OK;
}

int32_t GetAttributeAccess(const PluginTables&, void* target, void* in, void* out) {
  const MifAttributeEntry* a = FindAttribute(static_cast<const MifGroupRecord*>(target), in);
  if (a == nullptr || out == nullptr) return E_FAIL;
  *static_cast<uint32_t*>(out) = a->access;
  return S_OK;
}

int32_t PromoteAccess(const PluginTables&, void* target, void* in, void*) {
  auto* a = const_cast<MifAttributeEntry*>(
      FindAttribute(static_cast<const MifGroupRecord*>(target), in));
  // The access field changes only after the text rewrite succeeded, so field and text stay in
  // step.
  if (a == nullptr || !RewriteLine(a, kAccessPattern, kReadWriteLine)) return E_FAIL;
  a->access = kAccessReadWrite;
  return S_OK;
}

int32_t ChangeValue(const PluginTables&, void* target, void* in, void* out) {
  if (out == nullptr) return E_FAIL;
  auto* a = const_cast<MifAttributeEntry*>(
      FindAttribute(static_cast<const MifGroupRecord*>(target), in));
  if (a == nullptr) return E_FAIL;
  // `out` here carries the new line; the name up to and including "=" is the pattern. "Size = 512"
  // has "=" at 5, so the line starting "Size =" is replaced by the whole text.
  const std::u16string_view line(static_cast<const char16_t*>(out));
  const size_t equals = line.find(u'=');
  if (equals == std::u16string_view::npos || equals > kMaxLineNameLength) return E_FAIL;
  return RewriteLine(a, line.substr(0, equals + 1), line) ? S_OK : E_FAIL;
}

int32_t OwnsGroup(const PluginTables& t, void* target, void*, void*) {
  // Matched by address, so only a pointer into records counts.
  for (int32_t i = 0; i < t.recordCount; ++i) {
    if (target == &t.records[i]) return S_OK;
  }
  return E_FAIL;
}

int32_t CheckIndex(const PluginTables& t, void*, void* in, void* out) {
  int32_t index = 0;
  if (out == nullptr || !ValidIndex(t, in, &index)) return E_FAIL;
  *static_cast<int32_t*>(out) = index;
  return S_OK;
}

int32_t GetStringDefinition(const PluginTables& t, void*, void* in, void* out) {
  if (in == nullptr || out == nullptr) return E_FAIL;
  const int32_t id = *static_cast<const int32_t*>(in);
  // Ids outside 0 to stringCount - 1 fail before the table is read.
  if (id < 0 || id >= t.stringCount) return E_FAIL;
  *static_cast<const char16_t**>(out) = t.strings[id];
  return S_OK;
}

// A handler's position is its operation number: GetGroupCount is 0 and GetStringDefinition is 13.
constexpr Handler kHandlers[kMifOperationCount] = {
    GetGroupCount,     KnownClass,           GetGroupDefinition, GetGroupByIndex,
    IsKey,             GetKeyIds,            GetAttributeCount,  GetAttributeDataType,
    GetAttributeAccess, PromoteAccess,       ChangeValue,        OwnsGroup,
    CheckIndex,        GetStringDefinition,
};

}  // namespace

int32_t ExecuteMappingOperation(const PluginTables& tables, uint32_t op, void* target, void* in,
                                void* out) {
  // Operation numbers at or past kMifOperationCount fail before the table is read.
  if (op >= kMifOperationCount) return E_FAIL;
  return kHandlers[op](tables, target, in, out);
}

}  // namespace mapping_plugin
