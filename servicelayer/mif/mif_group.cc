/*
 * Parses a Group statement into a MifGroup on the parse state's group list and gives the other
 * stages lookups, counts and setters over that list. The group is appended before its body is
 * parsed, because MifParseKeyList works on the last group, and is taken off again by
 * MifGroupDropLast when the closing checks fail. A group with Id 0 is a template; the Id index
 * skips templates, while the class index holds every group. Both indexes resync from the list on
 * each use and are invalidated whenever a group is dropped.
 */
#include "servicelayer/mif/mif_group.h"

#include <cstring>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "servicelayer/mif/mif_attribute.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/mif/mif_integer.h"
#include "servicelayer/mif/mif_parse_internal.h"
#include "servicelayer/mif/mif_parser.h"
#include "servicelayer/mif/mif_token_match.h"

namespace {

using K = MifKeywordId;

constexpr uint16_t kInfoClassParts = 1703;
constexpr uint16_t kWarnGroupOneClass = 2741;
constexpr uint16_t kErrIdInvalid = 3703;
constexpr uint16_t kErrGroupNoEnd = 3715;
constexpr uint16_t kErrGroupBadStart = 3716;
constexpr uint16_t kErrNoAttributes = 3727;
constexpr uint16_t kErrIdExists = 3728;
constexpr uint16_t kErrKeyNotReadable = 3753;
constexpr uint16_t kErrKeyNoNumber = 3760;
constexpr uint16_t kErrKeyNoEquals = 3762;
constexpr uint16_t kErrKeyTwice = 3778;
constexpr uint16_t kErrTemplateClassTwice = 3878;
constexpr uint16_t kErrTemplateNoKeys = 3892;
constexpr uint16_t kFatalClassWide = 4703;
constexpr uint16_t kFatalGroupMemory = 4732;
constexpr uint16_t kFatalTooManyKeys = 4750;
constexpr uint16_t kFatalKeyMemory = 4782;
// An Id whose text MifParseInteger turns into this value is reported as invalid.
constexpr uint32_t kIdInvalid = 0xFFFFFFFFu;

MifParseState& state() { return MifCtx().parse; }

void reportAt(const MifToken& t, uint16_t code) { MifErrReport(t.line, t.column, code); }
[[noreturn]] void fatalAt(const MifToken& t, uint16_t code) { MifFatal(t.line, t.column, code); }

void groupAppend(MifGroup* g) {
  MifListAppend(&state().firstGroup, &state().lastGroup, g);
}

MifModelIndex& index() { return state().index; }

// The group indexes, up to date with the list.
MifListIndex<MifGroup, uint32_t>& byId() {
  MifListIndex<MifGroup, uint32_t>& ix = index().groupById;
  ix.Sync(state().firstGroup, &MifGroup::next,
          [](const MifGroup* g) { return g->id != 0 ? std::optional<uint32_t>(g->id) : std::nullopt; });
  return ix;
}

MifListIndex<MifGroup, std::string>& byClass() {
  MifListIndex<MifGroup, std::string>& ix = index().groupByClass;
  // The key is the counted string with its length header, so equal bytes of different lengths
  // never match.
  ix.Sync(state().firstGroup, &MifGroup::next,
          [](const MifGroup* g) { return std::optional<std::string>(MifCountedKey(g->klass)); });
  return ix;
}

// The class parts are not NUL-terminated, so the test is bounded by the part's length.
bool startsWith(const char* text, uint32_t length, const char* prefix) {
  size_t n = std::strlen(prefix);
  return length >= n && std::memcmp(text, prefix, n) == 0;
}

}  // namespace

void MifParseGroup() {
  MifSetSection(MifSection::kGroup);
  // r.index tells which of Class, Id and Name each value belongs to; an Id clause that is absent
  // leaves hasId false and the Id 0, making the group a template.
  const TokClauseResult& r = TokMatchClauses("LiL", {K::kClass, K::kId, K::kName});
  if (!r.matched) return;
  MifToken classTok, idTok, nameTok;
  bool hasId = false;
  for (int i = 0; i < r.count; ++i) {
    if (r.index[i] == 0) classTok = r.value[i];
    if (r.index[i] == 1) {
      idTok = r.value[i];
      hasId = true;
    }
    if (r.index[i] == 2) nameTok = r.value[i];
  }
  // Position for the memory FATALs, which have no token of their own.
  MifToken lastValue = r.value[r.count - 1];
  std::string klass;
  // A class that is not 8-bit text is FATAL.
  if (!mifTokenAnsi(classTok, &klass)) fatalAt(classTok, kFatalClassWide);
  uint32_t id = hasId ? MifParseInteger(mifTokenChars(idTok)) : 0;
  // An invalid or taken Id skips the statement before anything is appended.
  if (id == kIdInvalid || (id != 0 && MifGroupExists(id))) {
    reportAt(idTok, id == kIdInvalid ? kErrIdInvalid : kErrIdExists);
    TokSkipTo("KK", {K::kEnd, K::kGroup});
    return;
  }
  uint8_t* classCounted = MifCountedNew(klass.data(), static_cast<uint32_t>(klass.size()));
  if (classCounted == nullptr) fatalAt(lastValue, kFatalGroupMemory);
  // Runs before the append, so the class count sees only earlier groups.
  MifCheckGroupClass(classTok, classCounted, id);
  auto* g = MifArenaNew<MifGroup>();
  uint8_t* name = mifTokenCounted(nameTok);
  if (g == nullptr || name == nullptr) fatalAt(lastValue, kFatalGroupMemory);
  g->name = name;
  g->klass = classCounted;
  g->id = id;
  groupAppend(g);

  for (;;) {
    // Set again each round because the nested attribute parse changes the section that error codes
    // are based on.
    MifSetSection(MifSection::kGroup);
    if (TokMatch("KK", {K::kStart, K::kAttribute}).matched) {
      MifParseAttribute(g);
    } else if (TokMatchKeyword(K::kKey).matched) {
      MifParseKeyList();
    } else if (!MifParseDescriptionClause(&g->description) &&
               !MifParsePragmaClause(&g->pragma)) {
      break;
    }
  }
  const TokMatchResult& end = TokMatch("KK", {K::kEnd, K::kGroup});
  if (!end.matched) {
    MifToken cur = TokCurrent();
    // A Start where End Group belongs is reported at the keyword after Start.
    if (cur.type == TokenType::kKeyword && cur.keyword == K::kStart) {
      reportAt(mifPeekSecond(), kErrGroupBadStart);
    } else {
      reportAt(cur, kErrGroupNoEnd);
    }
    TokSkipTo("KK", {K::kEnd, K::kGroup});
    MifGroupDropLast();
    return;
  }
  MifToken at = end.entries[1];
  // Every key must name a readable attribute of the group, or the whole group is dropped.
  for (uint32_t i = 0; i < g->keyCount; ++i) {
    if (!MifAttrIsReadableKey(g->keys[i], g)) {
      reportAt(at, kErrKeyNotReadable);
      MifGroupDropLast();
      return;
    }
  }
  if (MifGroupGetAttrCount(g) == 0) {
    reportAt(at, kErrNoAttributes);
    MifGroupDropLast();
    return;
  }
  // A template must have keys, and each key must name one of its attributes.
  if (g->id == 0) {
    if (g->keyCount == 0) {
      reportAt(at, kErrTemplateNoKeys);
      MifGroupDropLast();
      return;
    }
    for (uint32_t i = 0; i < g->keyCount; ++i) {
      if (!MifAttrExists(g, g->keys[i])) {
        reportAt(at, kErrKeyNotReadable);
        MifGroupDropLast();
        return;
      }
    }
  }
}

void MifCheckGroupClass(const MifToken& token, const uint8_t* klass, uint32_t id) {
  const char* text = reinterpret_cast<const char*>(MifCountedBytes(klass));
  uint32_t n = MifCountedLength(klass);
  // The class must have the form first|second|rest with the first two parts nonempty:
  // "DMTF|ComponentID|001" passes, while "|a|b" and "DMTF||1" get the INFO report, and the group
  // is still accepted.
  const char* bar1 = n == 0 ? nullptr : static_cast<const char*>(std::memchr(text, '|', n));
  const char* bar2 = nullptr;
  if (bar1 != nullptr && bar1 != text) {
    size_t rest = n - static_cast<size_t>(bar1 + 1 - text);
    bar2 = static_cast<const char*>(std::memchr(bar1 + 1, '|', rest));
  }
  if (bar2 == nullptr || bar2 == bar1 + 1) {
    reportAt(token, kInfoClassParts);
    return;
  }
  if (id == 1) {
    uint32_t n1 = static_cast<uint32_t>(bar1 - text);
    uint32_t n2 = static_cast<uint32_t>(bar2 - bar1 - 1);
    // Group 1's first two parts must begin with DMTF and ComponentID; a prefix match is enough, so
    // "DMTFx" passes.
    if (!startsWith(text, n1, "DMTF") || !startsWith(bar1 + 1, n2, "ComponentID")) {
      reportAt(token, kWarnGroupOneClass);
    }
  }
  if (id == 0) {
    // A template gets one report for each earlier group, with or without an Id, that has the same
    // class.
    for (uint32_t n = byClass().Count(MifCountedKey(klass)); n > 0; --n) reportAt(token, kErrTemplateClassTwice);
  }
}

void MifParseKeyList() {
  MifGroup* g = state().lastGroup;
  // Only the first Key clause of a group is kept; a later one returns here without reading its
  // list.
  if (g == nullptr || g->keyCount > 0) return;
  const TokMatchResult& eq = TokMatchEquals();
  if (!eq.matched) {
    // Each error returns with no keys stored, which the closing checks of a template then reject.
    reportAt(eq.entries[0], kErrKeyNoEquals);
    return;
  }
  std::vector<uint32_t> ids;
  std::unordered_set<uint32_t> seen;
  MifToken last;
  for (;;) {
    const TokMatchResult& num = TokMatchNumber(nullptr);
    if (!num.matched) {
      reportAt(num.entries[0], kErrKeyNoNumber);
      return;
    }
    last = num.entries[0];
    uint32_t id;
    if (!MifParseIntegerChecked(mifTokenChars(last), &id)) {
      reportAt(last, kErrKeyNotReadable);
      return;
    }
    // A repeated key number is rejected at its second appearance.
    if (!seen.insert(id).second) {
      reportAt(last, kErrKeyTwice);
      return;
    }
    ids.push_back(id);
    if (!TokMatchComma().matched) break;
  }
  if (ids.size() > kMifMaxKeys) {
    // The flag is set before the FATAL, so it is still readable after the stage unwinds.
    MifTooManyKeysSet();
    fatalAt(last, kFatalTooManyKeys);
  }
  // The keys are copied into the arena, where they live until MifCompilerReset.
  auto* keys = static_cast<uint32_t*>(MifArenaZalloc(static_cast<uint32_t>(ids.size() * sizeof(uint32_t))));
  if (keys == nullptr) fatalAt(last, kFatalKeyMemory);
  std::memcpy(keys, ids.data(), ids.size() * sizeof(uint32_t));
  g->keys = keys;
  g->keyCount = static_cast<uint32_t>(ids.size());
}

uint32_t MifGroupCount() {
  uint32_t n = 0;
  // Templates (Id 0) are counted by MifTemplateCount instead.
  for (MifGroup* g = state().firstGroup; g != nullptr; g = g->next) n += g->id != 0 ? 1 : 0;
  return n;
}

uint32_t MifTemplateCount() {
  uint32_t n = 0;
  for (MifGroup* g = state().firstGroup; g != nullptr; g = g->next) n += g->id == 0 ? 1 : 0;
  return n;
}

MifGroup* MifGroupFind(uint32_t id) { return id == 0 ? nullptr : byId().Find(id); }

int MifGroupExists(uint32_t id) { return MifGroupFind(id) != nullptr ? 1 : 0; }

MifGroup* MifGroupFindByClass(const uint8_t* klass) { return byClass().Find(MifCountedKey(klass)); }

MifGroup* MifGroupFirst() { return state().firstGroup; }

uint32_t MifGroupNextId(const MifGroup* group) {
  uint32_t after = group == nullptr ? 0 : group->id;
  // Walks the Ids in ascending order: a null group starts below every Id, and 0 means there is
  // none above.
  return byId().NextAbove(after).value_or(0);
}

void MifGroupSetId(MifGroup* group, uint32_t id) {
  MifListIndex<MifGroup, uint32_t>& ix = byId();
  auto keyOf = [](uint32_t v) { return v != 0 ? std::optional<uint32_t>(v) : std::nullopt; };
  // Rekey runs before the Id changes because the index still holds the old Id; a new Id of 0 takes
  // the group out of the index.
  ix.Rekey(group, keyOf(group->id), keyOf(id));
  group->id = id;
}

void MifGroupSetName(MifGroup* group, const uint8_t* counted) {
  // The name is copied into the arena, so the caller's string need not outlive the call.
  uint8_t* copy = MifCountedNew(MifCountedBytes(counted), MifCountedLength(counted));
  if (copy == nullptr) MifFatal(0, 0, kFatalGroupMemory);
  group->name = copy;
}

const uint8_t* MifGroupGetDescription(const MifGroup* group) {
  return TokGetString(group->description);
}

const uint8_t* MifGroupGetPragma(const MifGroup* group) { return TokGetString(group->pragma); }

// Keys are walked in list order: for keys {3, 1, 7}, 0 gives 3, then 1, then 7, and 7 gives 0; an
// Id that is not a key also gives 0.
uint32_t MifGroupNextKey(const MifGroup* group, uint32_t id) {
  if (group->keyCount == 0) return 0;
  if (id == 0) return group->keys[0];
  for (uint32_t i = 0; i + 1 < group->keyCount; ++i) {
    if (group->keys[i] == id) return group->keys[i + 1];
  }
  return 0;
}

int MifGroupIsKey(const MifGroup* group, uint32_t id) {
  for (uint32_t i = 0; i < group->keyCount; ++i) {
    if (group->keys[i] == id) return 1;
  }
  return 0;
}

void MifGroupSetTable(MifGroup* group, MifGroup* tableClass) { group->tableClass = tableClass; }

uint32_t MifGroupGetAttrCount(const MifGroup* group) {
  if (group == nullptr) return 0;
  // A group built from a template with no attributes of its own reports the template's count.
  if (group->attrCount == 0 && group->tmpl != nullptr) return group->tmpl->attrCount;
  return group->attrCount;
}

void MifGroupAppendAttr(MifGroup* group, MifAttr* attr) {
  attr->group = group;
  if (group->lastAttr == nullptr) {
    group->firstAttr = attr;
  } else {
    group->lastAttr->nextInGroup = attr;
  }
  group->lastAttr = attr;
  ++group->attrCount;
}

MifGroup* MifGroupFromTemplate(uint32_t id, MifGroup* tmpl) {
  auto* g = MifArenaNew<MifGroup>();
  if (g == nullptr) MifFatal(0, 0, kFatalGroupMemory);
  g->id = id;
  // Name, class, keys and the two string references are shared with the template, not copied; its
  // attributes are reached through tmpl.
  g->name = tmpl->name;
  g->klass = tmpl->klass;
  g->description = tmpl->description;
  g->pragma = tmpl->pragma;
  g->keys = tmpl->keys;
  g->keyCount = tmpl->keyCount;
  g->tmpl = tmpl;
  groupAppend(g);
  return g;
}

void MifGroupDropLast() {
  MifListDropLast(&state().firstGroup, &state().lastGroup);
  // Both indexes and the attribute type cache are cleared because they may still point to the
  // dropped group.
  index().groupById.Invalidate();
  index().groupByClass.Invalidate();
  MifAttrTypeCacheClear();
}

void MifGroupListFree() {
  // Only the list heads are cleared; the groups stay in the arena until MifCompilerReset.
  state().firstGroup = nullptr;
  state().lastGroup = nullptr;
  MifAttrTypeCacheClear();
}

void MifTooManyKeysSet() { state().tooManyKeys = true; }
void MifTooManyKeysReset() { state().tooManyKeys = false; }
bool MifTooManyKeysGet() { return state().tooManyKeys; }
