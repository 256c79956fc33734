// Lookups and the lookup caches.
//
// Both rings are only hints kept for the open file: an entry names the
// record found for its keys, and a miss walks the chain from the entry of
// the same owner with the largest smaller id, or from the chain's start.
// The attribute ring also keys on the group record of the selected
// variant, so that each language variant's attributes are cached apart.
#include "servicelayer/db/object_lookup.h"

#include <array>
#include <cctype>
#include <cstring>
#include <unordered_set>

#include "servicelayer/db/database.h"
#include "servicelayer/db/db_bounds.h"
#include "servicelayer/db/db_damage.h"
#include "servicelayer/db/db_directory.h"
#include "servicelayer/db/db_hooks.h"
#include "servicelayer/db/db_table.h"

namespace {

// Size of the largest counted string record, header included; each StringCopy buffer holds one.
constexpr uint32_t kMaxStringRecord = kDbStringMaxSize + kDbStringHeader;

// groupRef is the group record the attribute was found under, so entries of another variant's
// group never match.
struct AttrRingEntry {
  uint32_t component = 0;
  uint32_t group = 0;
  uint32_t attribute = 0;
  DbRef groupRef;
  DbRef ref;
};

struct GroupRingEntry {
  DbRef variant;
  uint32_t component = 0;
  uint32_t group = 0;
  DbRef ref;
};

template <typename Entry, uint32_t N>
struct Ring {
  std::array<Entry, N> entries{};
  // Next slot to overwrite; it advances round-robin after each miss that finds a record.
  uint32_t write = 0;
  // Slot where the next scan starts; it is set on every hit and every fill.
  uint32_t lastHit = 0;
  // File generation the entries belong to; ringSync empties the ring when it changes.
  uint32_t generation = 0;
};

// An attribute created since the index was last freed.
struct IndexKey {
  uint32_t component;
  DbRef variant;
  uint32_t group;
  uint32_t attribute;
  friend bool operator==(const IndexKey&, const IndexKey&) = default;
};

struct IndexKeyHash {
  size_t operator()(const IndexKey& k) const {
    // Packs component and group into one word and multiplies by an odd constant to spread them,
    // then folds in the variant's page and offset and the attribute; the last step mixes the high
    // half into the low, so a 32-bit size_t still depends on every field.
    uint64_t h = (uint64_t{k.component} << 32 | k.group) * 0x9E3779B97F4A7C15u;
    h ^= (uint64_t{k.variant.page} << 16 | k.variant.offset) + (h >> 29);
    h ^= uint64_t{k.attribute} * 0xC2B2AE3D27D4EB4Fu;
    return static_cast<size_t>(h ^ (h >> 32));
  }
};

struct LookupCaches {
  Ring<AttrRingEntry, kDbAttrRingSize> attrs;
  Ring<GroupRingEntry, kDbGroupRingSize> groups;
  std::unordered_set<IndexKey, IndexKeyHash> index;
};

// One instance, created on first use and shared by every lookup in this file.
LookupCaches& caches() {
  static LookupCaches c;
  return c;
}

template <typename R>
void ringSync(R& ring) {
  // A ring filled under another open file is emptied wholesale before use, so its refs are never
  // returned.
  if (ring.generation != DbFileGeneration()) {
    ring = R{};
    ring.generation = DbFileGeneration();
  }
}

// A private copy of a counted string, so that it survives later accesses.
struct StringCopy {
  uint8_t bytes[kMaxStringRecord];
  [[nodiscard]] uint32_t size() const { return bytes::Get32(bytes); }
};

bool copyString(DbRef ref, StringCopy* out) {
  const uint8_t* s = DbGetString(ref);
  if (s == nullptr) return false;
  // Copies the header plus as many bytes as the header counts.
  std::memcpy(out->bytes, s, bytes::Get32(s) + kDbStringHeader);
  return true;
}

// DbStringsEqual returns 0 for equal strings, so this turns its result into a plain truth value.
bool sameString(const uint8_t* a, const uint8_t* b) { return DbStringsEqual(a, b) == 0; }

// Equal when the counts match and each byte matches after std::tolower, so language names that
// differ only in case compare equal.
bool sameStringNoCase(const uint8_t* a, const uint8_t* b) {
  uint32_t n = bytes::Get32(a);
  if (n != bytes::Get32(b)) return false;
  for (uint32_t i = 0; i < n; ++i)
    if (std::tolower(a[4 + i]) != std::tolower(b[4 + i])) return false;
  return true;
}

// A chain of named records and what its readers check of each record.
struct Chain {
  uint32_t recSize;
  uint32_t nextOffset;
  uint16_t kind;
  bool ascending;  // ids rise strictly along the chain
  // Field check that DbWalkNamedChain runs on each record before visiting it.
  const char* (*wrong)(const uint8_t*);
};

// Groups and attributes are kept in ascending id order and can be searched by id; variants, paths
// and enums are walked to a match or to the end.
constexpr Chain kGroups{kDbGroupSize, kDbGroupNext, kDbKindGroup, true, DbNoFieldChecks};
constexpr Chain kAttributes{kDbAttrSize, kDbAttrNext, kDbKindAttribute, true,
                            DbAttributeFieldsWrong};
constexpr Chain kVariants{kDbCompSize, kDbCompNextVariant, kDbKindComponent, false,
                          DbNoFieldChecks};
constexpr Chain kPaths{kDbPathSize, kDbPathNext, kDbKindPath, false, DbNoFieldChecks};
constexpr Chain kEnums{kDbEnumSize, kDbEnumNext, kDbKindEnum, false, DbNoFieldChecks};

// Calls visit(ref) for each record of the chain that passes its checks
// (DbWalkNamedChain); false when the walk met damage.
template <typename Visit>
bool walk(DbRef first, const Chain& c, Visit visit) {
  return DbWalkNamedChain(first, c.recSize, c.nextOffset, c.kind, c.ascending, c.wrong, visit);
}

uint32_t recordId(DbRef rec) {
  uint32_t id = 0;
  // Returns 0 when the field cannot be read; DbCompareGroupDefs treats 0 as no id.
  return DbGetField32(rec, kDbRecId, &id) ? id : 0;
}

DbRef field(DbRef rec, uint32_t offset) {
  DbRef r;
  // Returns kDbRefNone when the field cannot be read, so callers test a single value.
  return DbGetFieldRef(rec, offset, &r) ? r : kDbRefNone;
}

const uint8_t* stringField(DbRef rec, uint32_t offset) {
  DbRef s = field(rec, offset);
  return DbRefIsSet(s) ? DbGetString(s) : nullptr;
}

// The record with `id` on an ascending chain starting at `first`. A walk
// that passes the id reads one record more, so that an id damaged upwards
// (which would hide the record sought) is seen out of order.
DbRef findById(DbRef first, const Chain& chain, uint32_t id) {
  DbRef found;
  bool passed = false;
  walk(first, chain, [&](DbRef r) {
    // Ends the walk one record after the first larger id. Example: seeking 4 on ids 1, 9, 4 sets
    // passed at 9, so the walk still reads 4, where the out-of-order id shows the damage.
    if (passed) return false;
    uint32_t rid = recordId(r);
    if (rid == id) found = r;
    passed = rid > id;
    return rid != id;
  });
  return found;
}

// The record with the smallest id above `id` (the first for 0) on a chain.
DbRef findNextById(DbRef first, const Chain& chain, uint32_t id) {
  DbRef best;
  uint32_t bestId = 0;
  bool whole = walk(first, chain, [&](DbRef r) {
    uint32_t rid = recordId(r);
    // Id 0 asks for the first record, so the walk stops at the first record that passes its
    // checks.
    if (id == 0) {
      best = r;
      return false;
    }
    // bestId 0 means nothing has been found yet. The whole chain is scanned for the smallest id
    // above id: with ids 2, 5, 9 and id 4 the result is 5.
    if (rid > id && (bestId == 0 || rid < bestId)) {
      best = r;
      bestId = rid;
    }
    return true;
  });
  // Past damage a smaller id could follow: what was found is not the next.
  return whole || id == 0 ? best : kDbRefNone;
}

int32_t countChain(DbRef first, const Chain& chain) {
  int32_t n = 0;
  bool ok = walk(first, chain, [&](DbRef) {
    ++n;
    return true;
  });
  // -1 marks a damaged chain, which keeps it apart from an empty one (0).
  return ok ? n : -1;
}

DbRef groupOf(uint32_t componentId, uint32_t groupId) { return DbFindGroupRef(componentId, groupId); }

DbRef attributeOf(uint32_t componentId, uint32_t groupId, uint32_t attributeId) {
  // The group comes through the group ring, but the attributes are walked from the chain's start
  // without using the attribute ring.
  DbRef group = groupOf(componentId, groupId);
  if (!DbRefIsSet(group)) return kDbRefNone;
  return findById(field(group, kDbGroupFirstAttr), kAttributes, attributeId);
}

void forgetGroupEntries(uint32_t componentId, uint32_t groupId) {
  // After a group is unlinked, neither ring may return its refs. Cleared entries have component 0,
  // which ringFind treats as empty.
  for (GroupRingEntry& e : caches().groups.entries)
    if (e.component == componentId && e.group == groupId) e = GroupRingEntry{};
  for (AttrRingEntry& e : caches().attrs.entries)
    if (e.component == componentId && e.group == groupId) e = AttrRingEntry{};
}

// A ring lookup: a hit costs no walk; a miss walks the chain from the
// entry of the same owner with the largest smaller id, else (or when that
// walk fails) from the chain's first record, and records what it found at
// the write position.
template <typename Entry, uint32_t N, typename SameOwner, typename First>
DbRef ringFind(Ring<Entry, N>& ring, SameOwner sameOwner, uint32_t Entry::*idOf, uint32_t id,
               First first, const Chain& chain, Entry fresh) {
  ringSync(ring);
  int near = -1;
  uint32_t nearId = 0;
  for (uint32_t k = 0; k < N; ++k) {
    uint32_t i = (ring.lastHit + k) % N;
    const Entry& e = ring.entries[i];
    // Once the scan has wrapped to slots below lastHit, an empty slot ends it. Example: with N 4
    // and lastHit 2 the order is 2, 3, 0, 1, and an empty slot 0 stops the scan before slot 1.
    if (i < ring.lastHit && e.component == 0) break;
    if (!sameOwner(e)) continue;
    if (e.*idOf == id) {
      ring.lastHit = i;
      return e.ref;
    }
    // Keeps the same-owner entry with the largest id below the target. On an ascending chain its
    // record lies before the one sought, so walking from it skips the chain's head.
    if (e.*idOf < id && e.*idOf > nearId) {
      near = static_cast<int>(i);
      nearId = e.*idOf;
    }
  }
  DbRef found;
  if (near >= 0) found = findById(ring.entries[near].ref, chain, id);
  // If the short walk from the hint misses, a full walk from the chain's start decides.
  if (!DbRefIsSet(found)) found = findById(first(), chain, id);
  if (!DbRefIsSet(found)) return kDbRefNone;
  fresh.ref = found;
  // Only found records are stored, each overwriting the slot at write in turn: with N 8 and write
  // 7, the entry lands in slot 7 and write wraps to 0.
  ring.entries[ring.write] = fresh;
  ring.lastHit = ring.write;
  ring.write = (ring.write + 1) % N;
  return found;
}

}  // namespace

// ---- Language variants -------------------------------------------------------------

DbRef DbSelectComponentRef(uint32_t componentId) {
  DbRef first = DbGetComponentRef(componentId);
  if (!DbRefIsSet(first)) return kDbRefNone;
  const DbLanguageHooks& lang = DbLanguage();
  // When the hooks report the empty name as current, or matching is off, the first variant is used
  // with no walk.
  if (lang.isCurrent("", 0) || !lang.getMatchMode()) return first;
  DbRef match;
  walk(first, kVariants, [&](DbRef v) {
    const uint8_t* s = stringField(v, kDbCompLanguage);
    // A variant whose language cannot be read ends the search, which then falls back to the first
    // variant.
    if (s == nullptr) return false;
    // Trailing NUL bytes are dropped before comparing: a count of 3 whose last byte is NUL
    // compares 2 bytes.
    uint32_t n = bytes::Get32(s);
    while (n > 0 && s[kDbStringHeader + n - 1] == '\0') --n;
    if (lang.isCurrent(reinterpret_cast<const char*>(s + kDbStringHeader), n)) match = v;
    return !DbRefIsSet(match);
  });
  if (DbRefIsSet(match)) return match;
  // No variant matched, so the hooks are told a default was returned and the first variant
  // answers.
  lang.setFallbackStatus(kSlErrDefaultLanguageReturned);
  return first;
}

const uint8_t* DbFindComponent(uint32_t componentId) {
  return DbGetRecordIfRef(DbSelectComponentRef(componentId), kDbCompSize);
}

int32_t DbCountLanguages(uint32_t componentId) {
  int32_t n = countChain(DbGetComponentRef(componentId), kVariants);
  return n < 0 ? 0 : n;
}

DbRef DbGetFirstVariantLanguageRef(uint32_t componentId) {
  DbRef first = DbGetComponentRef(componentId);
  return DbRefIsSet(first) ? field(first, kDbCompLanguage) : kDbRefNone;
}

int DbFindLanguageVariant(uint32_t componentId, DbRef languageRef, DbRef* out) {
  *out = kDbRefNone;
  StringCopy wanted;
  // The wanted name is copied so that later record reads cannot disturb it.
  if (!copyString(languageRef, &wanted)) return 0;
  bool readable = true;
  bool ok = walk(DbGetComponentRef(componentId), kVariants, [&](DbRef v) {
    const uint8_t* s = stringField(v, kDbCompLanguage);
    if (s == nullptr) {
      readable = false;
      return false;
    }
    if (sameStringNoCase(s, wanted.bytes)) *out = v;
    return !DbRefIsSet(*out);
  });
  // 1 means the search finished without damage or unreadable names, whether or not *out was set; 0
  // otherwise.
  return ok && readable ? 1 : 0;
}

uint32_t DbUnlinkComponent(DbRef variant) {
  if (!DbRefIsSet(variant)) return kDbNoReference;
  uint32_t id = 0;
  DbRef next;
  if (!DbGetField32(variant, kDbRecId, &id) || !DbGetFieldRef(variant, kDbCompNextVariant, &next))
    return kDbNoId;
  DbRef first = DbGetComponentRef(id);
  // The first variant heads the component's chain and cannot be unlinked here.
  if (first == variant) return kSlErrCantUninstallComponentLanguage;
  DbRef prev;
  // The predecessor is found by walking from the first variant to the record whose next field
  // names this one.
  walk(first, kVariants, [&](DbRef v) {
    if (field(v, kDbCompNextVariant) == variant) prev = v;
    return !DbRefIsSet(prev);
  });
  if (!DbRefIsSet(prev) || !DbSetFieldRef(prev, kDbCompNextVariant, next)) return kDbIoError;
  uint8_t* p = DbGetRecord(variant, kDbCompSize, kPfDirty);
  if (p == nullptr) return kDbIoError;
  // The unlinked record is zeroed, and both rings are emptied because they may hold refs to it or
  // to records reached through it.
  std::memset(p, 0, kDbCompSize);
  DbGroupCacheClear();
  DbAttrCacheClear();
  return kDbOk;
}

const uint8_t* DbNextComponent(uint32_t componentId, uint32_t* foundId) {
  if (foundId != nullptr) *foundId = 0;
  // The largest id has no successor; the loop's id != 0 test also stops it if the increment wraps.
  if (componentId == 0xFFFFFFFFu) return nullptr;
  uint32_t highest = DbGetHighestComponentId();
  // Ids with an empty slot are skipped. The result is the selected variant's record for the next
  // used id, with that id in *foundId (0 when there is none).
  for (uint32_t id = componentId + 1; id != 0 && id <= highest; ++id) {
    if (!DbRefIsSet(DbGetComponentRef(id))) continue;
    if (foundId != nullptr) *foundId = id;
    return DbFindComponent(id);
  }
  return nullptr;
}

uint32_t DbGetHighestComponentId() {
  // Returns 0 when no file is open.
  return DbHandle() == kOsInvalidFile ? 0 : DbHdrGetHighestId(DbHandle());
}

// ---- Component fields -------------------------------------------------------------------

const uint8_t* DbGetComponentDescription(uint32_t componentId) {
  return stringField(DbSelectComponentRef(componentId), kDbCompDescription);
}
const uint8_t* DbGetComponentLanguage(uint32_t componentId) {
  return stringField(DbSelectComponentRef(componentId), kDbCompLanguage);
}
const uint8_t* DbGetComponentPragma(uint32_t componentId) {
  return stringField(DbSelectComponentRef(componentId), kDbCompPragma);
}
const uint8_t* DbGetComponentDescriptionOf(const uint8_t* component) {
  // These read the reference straight from a record already in memory, not through a field read.
  return component == nullptr ? nullptr : DbGetString(DbRefGet(component + kDbCompDescription));
}
const uint8_t* DbGetComponentLanguageOf(const uint8_t* component) {
  return component == nullptr ? nullptr : DbGetString(DbRefGet(component + kDbCompLanguage));
}
const uint8_t* DbGetName(const uint8_t* record) {
  return record == nullptr ? nullptr : DbGetString(DbRefGet(record + kDbRecName));
}

// ---- Paths ---------------------------------------------------------------------------------

DbRef DbFirstPath(uint32_t componentId) {
  DbRef v = DbSelectComponentRef(componentId);
  return DbRefIsSet(v) ? field(v, kDbCompFirstPath) : kDbRefNone;
}

DbRef DbNextPathRef(DbRef path) { return field(path, kDbPathNext); }

int32_t DbCountDistinctPaths(uint32_t componentId) {
  int32_t n = 0;
  // Names are copied because the previous record's string must stay readable while the next one is
  // read.
  StringCopy prev;
  bool havePrev = false;
  bool readable = true;
  bool ok = walk(DbFirstPath(componentId), kPaths, [&](DbRef p) {
    StringCopy name;
    if (!copyString(field(p, kDbRecName), &name)) {
      readable = false;
      return false;
    }
    // Counts changes of name along the chain: names A, A, B, A give 3.
    if (!havePrev || !sameString(name.bytes, prev.bytes)) ++n;
    prev = name;
    havePrev = true;
    return true;
  });
  // -1 reports damage or an unreadable name.
  return ok && readable ? n : -1;
}

int32_t DbCountPathEntries(DbRef path) {
  StringCopy first;
  if (!copyString(field(path, kDbRecName), &first)) return -1;
  int32_t n = 0;
  bool readable = true;
  bool ok = walk(path, kPaths, [&](DbRef p) {
    StringCopy name;
    if (!copyString(field(p, kDbRecName), &name)) {
      readable = false;
      return false;
    }
    // Counts the run of records that share the starting record's name and stops at the first other
    // name: starting at A, the names A, A, B give 2.
    if (!sameString(name.bytes, first.bytes)) return false;
    ++n;
    return true;
  });
  return ok && readable ? n : -1;
}

// ---- Groups ------------------------------------------------------------------------------------

DbRef DbFirstGroupRef(uint32_t componentId) {
  DbRef v = DbSelectComponentRef(componentId);
  return DbRefIsSet(v) ? field(v, kDbCompFirstGroup) : kDbRefNone;
}

DbRef DbNextGroupRef(DbRef group) { return field(group, kDbGroupNext); }

int32_t DbCountGroups(uint32_t componentId) {
  return countChain(DbFirstGroupRef(componentId), kGroups);
}

DbRef DbFindGroupRef(uint32_t componentId, uint32_t groupId) {
  DbRef variant = DbSelectComponentRef(componentId);
  if (!DbRefIsSet(variant) || groupId == 0) return kDbRefNone;
  // The owner is the component plus its selected variant, so switching variants never reuses
  // another variant's entries.
  return ringFind(
      caches().groups,
      [&](const GroupRingEntry& e) { return e.component == componentId && e.variant == variant; },
      &GroupRingEntry::group, groupId, [&] { return field(variant, kDbCompFirstGroup); }, kGroups,
      GroupRingEntry{variant, componentId, groupId, kDbRefNone});
}

const uint8_t* DbFindGroup(uint32_t componentId, uint32_t groupId) {
  return DbGetRecordIfRef(DbFindGroupRef(componentId, groupId), kDbGroupSize);
}

int DbGroupExists(uint32_t componentId, uint32_t groupId) {
  // An uncached walk from the selected variant's first group.
  return DbRefIsSet(findById(DbFirstGroupRef(componentId), kGroups, groupId));
}

int DbLowestFreeGroupId(uint32_t componentId, uint32_t* out) {
  uint32_t candidate = 1;
  bool readable = true;
  bool ok = walk(DbFirstGroupRef(componentId), kGroups, [&](DbRef g) {
    uint32_t id = 0;
    if (!DbGetField32(g, kDbRecId, &id)) {
      readable = false;
      return false;
    }
    // Relies on ascending ids: each id equal to the candidate moves it up by one, and the first
    // larger id ends the walk. Example: ids 1, 2, 4 give 3.
    if (id == candidate) ++candidate;
    return id <= candidate;
  });
  *out = candidate;
  // The candidate is written to *out even when the walk fails; only the return value of 0 reports
  // that.
  return ok && readable ? 1 : 0;
}

const uint8_t* DbNextGroup(uint32_t componentId, uint32_t groupId) {
  // An answer from the name cache wins, and a next of 0 from it means there is no later group.
  uint32_t next = 0;
  if (DbNameCache().nextGroupId(componentId, groupId, &next))
    return next == 0 ? nullptr : DbFindGroup(componentId, next);
  return DbScanNextGroup(componentId, groupId);
}

const uint8_t* DbScanNextGroup(uint32_t componentId, uint32_t groupId) {
  return DbGetRecordIfRef(
      findNextById(DbFirstGroupRef(componentId), kGroups, groupId), kDbGroupSize);
}

const uint8_t* DbGetGroupClass(uint32_t componentId, uint32_t groupId) {
  const uint8_t* cached = DbNameCache().getGroupClass(componentId, groupId);
  if (cached != nullptr) return cached;
  const uint8_t* s = stringField(DbFindGroupRef(componentId, groupId), kDbGroupClass);
  // Only a class that was actually read is stored in the name cache, so a missing class is looked
  // up again next time.
  if (s != nullptr) DbNameCache().setGroupClass(componentId, groupId, s);
  return s;
}

const uint8_t* DbGetGroupDescription(uint32_t componentId, uint32_t groupId) {
  return stringField(DbFindGroupRef(componentId, groupId), kDbGroupDescription);
}

const uint8_t* DbGetGroupPragma(uint32_t componentId, uint32_t groupId) {
  return stringField(DbFindGroupRef(componentId, groupId), kDbGroupPragma);
}

const uint8_t* DbGetGroupKeys(uint32_t componentId, uint32_t groupId) {
  DbRef keys = field(DbFindGroupRef(componentId, groupId), kDbGroupKeys);
  uint32_t count = 0;
  // The keys record is a 32-bit count followed by that many 32-bit ids. A count above kDbMaxKeys
  // is refused before the read is sized, so 3 keys read 16 bytes.
  if (!DbRefIsSet(keys) || !DbGetField32(keys, 0, &count) || count > kDbMaxKeys) return nullptr;
  return DbGetRecord(keys, 4 + count * 4, kPfRead);
}

uint32_t DbUnlinkGroup(uint32_t componentId, DbRef group) {
  if (componentId == 0) return kDbNoId;
  DbRef variant = DbSelectComponentRef(componentId);
  if (!DbRefIsSet(group) || !DbRefIsSet(variant)) return kDbNoReference;
  uint32_t groupId = 0;
  DbRef next;
  DbRef first;
  if (!DbGetField32(group, kDbRecId, &groupId) || !DbGetFieldRef(group, kDbGroupNext, &next) ||
      !DbGetFieldRef(variant, kDbCompFirstGroup, &first))
    return kDbIoError;
  // The head group is unlinked by moving the variant's first-group field; any other group by
  // rewriting its predecessor's next field.
  if (first == group) {
    if (!DbSetFieldRef(variant, kDbCompFirstGroup, next)) return kDbIoError;
  } else {
    DbRef prev;
    bool ok = walk(first, kGroups, [&](DbRef g) {
      if (field(g, kDbGroupNext) == group) prev = g;
      return !DbRefIsSet(prev);
    });
    // A damaged walk is an I/O error; a complete walk that finds no predecessor means the group is
    // not on this chain.
    if (!ok) return kDbIoError;
    if (!DbRefIsSet(prev)) return kDbNotFound;
    if (!DbSetFieldRef(prev, kDbGroupNext, next)) return kDbIoError;
  }
  // Ring entries and create memos are dropped after the chain is rewritten, so no later lookup
  // returns the unlinked record.
  forgetGroupEntries(componentId, groupId);
  DbCreateMemosClear();
  return kDbOk;
}

// ---- Attributes ------------------------------------------------------------------------------------

DbRef DbFirstAttributeRef(uint32_t componentId, uint32_t groupId) {
  DbRef g = DbFindGroupRef(componentId, groupId);
  return DbRefIsSet(g) ? field(g, kDbGroupFirstAttr) : kDbRefNone;
}

DbRef DbNextAttributeRef(DbRef attribute) { return field(attribute, kDbAttrNext); }

int32_t DbCountAttributes(uint32_t componentId, uint32_t groupId) {
  DbRef g = DbFindGroupRef(componentId, groupId);
  if (!DbRefIsSet(g)) return -1;
  return countChain(field(g, kDbGroupFirstAttr), kAttributes);
}

const uint8_t* DbFindAttribute(uint32_t componentId, uint32_t groupId, uint32_t attributeId) {
  return DbGetRecordIfRef(attributeOf(componentId, groupId, attributeId), kDbAttrSize);
}

// Unlike DbFindAttribute, which walks from the chain's start, this path both uses and fills the
// attribute ring.
DbRef DbFindAttributeRef(uint32_t componentId, uint32_t groupId, uint32_t attributeId) {
  DbRef group = DbFindGroupRef(componentId, groupId);
  if (!DbRefIsSet(group) || attributeId == 0) return kDbRefNone;
  return ringFind(
      caches().attrs,
      [&](const AttrRingEntry& e) {
        return e.component == componentId && e.group == groupId && e.groupRef == group;
      },
      &AttrRingEntry::attribute, attributeId, [&] { return field(group, kDbGroupFirstAttr); },
      kAttributes, AttrRingEntry{componentId, groupId, attributeId, group, kDbRefNone});
}

const uint8_t* DbNextAttribute(uint32_t componentId, uint32_t groupId, uint32_t attributeId) {
  uint32_t next = 0;
  if (DbNameCache().nextAttrId(componentId, groupId, attributeId, &next))
    return next == 0 ? nullptr : DbFindAttribute(componentId, groupId, next);
  return DbScanNextAttribute(componentId, groupId, attributeId);
}

const uint8_t* DbScanNextAttribute(uint32_t componentId, uint32_t groupId, uint32_t attributeId) {
  return DbGetRecordIfRef(
      findNextById(DbFirstAttributeRef(componentId, groupId), kAttributes, attributeId),
      kDbAttrSize);
}

const uint8_t* DbGetAttributeName(const uint8_t* attribute) { return DbGetName(attribute); }

uint8_t* DbGetAttributeValue(const uint8_t* attribute, int mode) {
  if (attribute == nullptr) return nullptr;
  DbRef v = DbRefGet(attribute + kDbAttrValue);
  return DbRefIsSet(v) ? DbGetRecord(v, kDbValueSize, mode) : nullptr;
}

uint8_t* DbGetValueData(const uint8_t* value, int mode) {
  if (value == nullptr) return nullptr;
  uint32_t size = bytes::Get32(value + kDbValueDataSize);
  DbRef d = DbRefGet(value + kDbValueData);
  // A zero size or an unset data reference means there is no data.
  if (!DbRefIsSet(d) || size == 0) return nullptr;
  // A size beyond kDbValueMaxData is noted as damage on the data page instead of being read.
  if (size > kDbValueMaxData) {
    DbNoteDamage(d.page, "a value larger than a data record");
    return nullptr;
  }
  return DbGetRecord(d, size, mode);
}

const uint8_t* DbGetAttributeDescription(uint32_t componentId, uint32_t groupId,
                                         uint32_t attributeId) {
  return stringField(attributeOf(componentId, groupId, attributeId), kDbAttrDescription);
}

const uint8_t* DbGetAttributePragma(uint32_t componentId, uint32_t groupId, uint32_t attributeId) {
  return stringField(attributeOf(componentId, groupId, attributeId), kDbAttrPragma);
}

int32_t DbGetAttrEnumCount(const uint8_t* attribute) {
  if (attribute == nullptr) return -1;
  DbRef e = DbRefGet(attribute + kDbAttrEnum);
  // Returns 0 for an attribute without an enum, and -1 for a null attribute or an unreadable
  // count.
  if (!DbRefIsSet(e)) return 0;
  uint32_t count = 0;
  return DbGetField32(e, kDbEnumCount, &count) ? static_cast<int32_t>(count) : -1;
}

DbRef DbFirstAttrEnumEntry(const uint8_t* attribute) {
  if (attribute == nullptr) return kDbRefNone;
  DbRef e = DbRefGet(attribute + kDbAttrEnum);
  return DbRefIsSet(e) ? field(e, kDbEnumFirst) : kDbRefNone;
}

DbRef DbNextEnumEntry(DbRef entry) { return field(entry, kDbEntryNext); }

DbRef DbFindEnum(uint32_t componentId, const uint8_t* name) {
  // The name's length is checked before it is copied into the fixed buffer, and the copy is
  // compared byte for byte, case included.
  if (name == nullptr || bytes::Get32(name) > kDbStringMaxSize) return kDbRefNone;
  StringCopy wanted;
  std::memcpy(wanted.bytes, name, bytes::Get32(name) + kDbStringHeader);
  DbRef v = DbSelectComponentRef(componentId);
  if (!DbRefIsSet(v)) return kDbRefNone;
  DbRef found;
  walk(field(v, kDbCompFirstEnum), kEnums, [&](DbRef e) {
    const uint8_t* s = stringField(e, kDbRecName);
    if (s != nullptr && sameString(s, wanted.bytes)) found = e;
    return !DbRefIsSet(found);
  });
  return found;
}

// ---- Resolution ---------------------------------------------------------------------------------------

const uint8_t* DbResolve(int mode, int level, uint32_t componentId, uint32_t groupId,
                         uint32_t attributeId, uint32_t* status) {
  const uint8_t* rec = DbFindComponent(componentId);
  if (rec == nullptr) {
    if (status != nullptr) *status = kDbErrComponentNotFound;
    return nullptr;
  }
  // Levels at or below component return the component record itself.
  if (level <= kDbLevelComponent) return rec;
  // In next mode at group level, the following group is returned; at attribute level, the group is
  // found exactly and the attribute steps instead.
  if (level == kDbLevelGroup && mode == kDbResolveNext)
    rec = DbNextGroup(componentId, groupId);
  else
    rec = DbFindGroup(componentId, groupId);
  if (rec == nullptr) {
    if (status != nullptr) *status = kDbErrGroupNotFound;
    return nullptr;
  }
  if (level == kDbLevelGroup) return rec;
  rec = mode == kDbResolveNext ? DbNextAttribute(componentId, groupId, attributeId)
                               : DbFindAttribute(componentId, groupId, attributeId);
  // *status is set only on failure and only when a pointer is given.
  if (rec == nullptr && status != nullptr) *status = kDbErrAttributeNotFound;
  return rec;
}

// ---- Comparisons and helpers ------------------------------------------------------------------------------

int DbCompareGroupDefs(uint32_t componentA, uint32_t componentB, DbRef group) {
  StringCopy cls;
  uint32_t groupId = recordId(group);
  // Returns 1 when the group has no id or readable class, or when no other group shares its class.
  // Returns 0 when a same-class group's attribute list differs, 2 when every same-class group seen
  // matches, and 3 when a matching one also has the group's id, which ends the walk.
  if (groupId == 0 || !copyString(field(group, kDbGroupClass), &cls)) return 1;
  int result = 1;
  walk(DbFirstGroupRef(componentA), kGroups, [&](DbRef g) {
    if (g == group) return true;
    const uint8_t* s = stringField(g, kDbGroupClass);
    if (s == nullptr || !sameString(s, cls.bytes)) return true;
    uint32_t id = recordId(g);
    // Lists are compared by id lookup: group id in componentA against groupId in componentB.
    if (!DbCompareAttributeLists(componentA, id, componentB, groupId)) {
      result = 0;
      return false;
    }
    result = 2;
    if (id == groupId) {
      result = 3;
      return false;
    }
    return true;
  });
  return result;
}

int DbCompareAttributeLists(uint32_t componentA, uint32_t groupA, uint32_t componentB,
                            uint32_t groupB) {
  int32_t na = DbCountAttributes(componentA, groupA);
  // Both counts must be readable and equal before any attribute is compared.
  if (na < 0 || na != DbCountAttributes(componentB, groupB)) return 0;
  int same = 1;
  walk(DbFirstAttributeRef(componentA, groupA), kAttributes, [&](DbRef a) {
    uint32_t id = 0, access = 0, type = 0;
    if (!DbGetField32(a, kDbRecId, &id) || !DbGetField32(a, kDbAttrAccess, &access) ||
        !DbGetField32(a, kDbAttrType, &type)) {
      same = 0;
      return false;
    }
    const uint8_t* b = DbFindAttribute(componentB, groupB, id);
    if (b == nullptr) {
      same = 0;
      return false;
    }
    uint32_t accessA = access & ~kDbAccessStorageBit;
    uint32_t accessB = bytes::Get32(b + kDbAttrAccess) & ~kDbAccessStorageBit;
    // The storage bit is ignored on both sides, and kDbAccessUnsupported on either side matches
    // any access.
    bool accessMatches = accessA == accessB || accessA == kDbAccessUnsupported ||
                         accessB == kDbAccessUnsupported;
    if (!accessMatches || bytes::Get32(b + kDbAttrType) != type) {
      same = 0;
      return false;
    }
    return true;
  });
  return same;
}

int DbKeyListContains(DbRef keyList, uint32_t attributeId) {
  uint32_t count = 0;
  // Uses the same key record layout as DbGetGroupKeys; returns 0 also when the list is missing or
  // unreadable.
  if (!DbRefIsSet(keyList) || !DbGetField32(keyList, 0, &count) || count > kDbMaxKeys) return 0;
  const uint8_t* p = DbGetRecord(keyList, 4 + count * 4, kPfRead);
  if (p == nullptr) return 0;
  for (uint32_t i = 0; i < count; ++i)
    if (bytes::Get32(p + 4 + i * 4) == attributeId) return 1;
  return 0;
}

int DbPtrArrayContains(const CountedPointerArray* array, const void* value) {
  if (array == nullptr) return 0;
  for (uint32_t i = 0; i < array->count; ++i)
    if (array->items[i] == value) return 1;
  return 0;
}

int DbStringsEqual(const uint8_t* a, const uint8_t* b) {
  // Works like memcmp: 0 when counts and bytes are equal, 1 otherwise, and 1 when either pointer
  // is null.
  if (a == nullptr || b == nullptr) return 1;
  uint32_t n = bytes::Get32(a);
  if (n != bytes::Get32(b)) return 1;
  return std::memcmp(a + kDbStringHeader, b + kDbStringHeader, n) == 0 ? 0 : 1;
}

void DbCopyString(uint8_t* destination, const uint8_t* counted) {
  std::memcpy(destination, counted, bytes::Get32(counted) + kDbStringHeader);
}

// ---- Caches --------------------------------------------------------------------------------------------------

void DbAttrCacheClear() {
  caches().attrs = Ring<AttrRingEntry, kDbAttrRingSize>{};
  // The generation is stamped at once so that ringSync does not reset the ring again.
  caches().attrs.generation = DbFileGeneration();
}

void DbGroupCacheClear() {
  caches().groups = Ring<GroupRingEntry, kDbGroupRingSize>{};
  caches().groups.generation = DbFileGeneration();
}

// The attribute index is emptied only here; DbResetCaches leaves it alone.
void DbAttrIndexFree() { caches().index.clear(); }

int DbAttrIndexHas(uint32_t componentId, DbRef variant, uint32_t groupId, uint32_t attributeId) {
  return caches().index.count(IndexKey{componentId, variant, groupId, attributeId}) != 0;
}

void DbAttrIndexAdd(uint32_t componentId, DbRef variant, uint32_t groupId, uint32_t attributeId) {
  caches().index.insert(IndexKey{componentId, variant, groupId, attributeId});
}

void DbResetCaches() {
  DbDirCacheClear();
  DbGroupCacheClear();
  DbAttrCacheClear();
  DbCreateMemosClear();
  DbClearAttrTypeCache();
  DbTableChainMemoClear();
}

int DbClearSlot(uint32_t componentId) { return DbDirSetSlot(componentId, kDbRefNone); }

uint32_t DbDropComponent(uint32_t componentId) {
  int ok = DbClearSlot(componentId);
  // Caches are reset whether or not the slot was cleared.
  DbResetCaches();
  return ok ? kDbOk : kSlErrFileError;
}
