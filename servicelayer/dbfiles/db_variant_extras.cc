/*
 * Saves what a rebuild of a component variant would lose, then puts it back on the rebuilt
 * variant. Saved are the enumeration name of each enumerated attribute, the order of the
 * enumeration and table chains, and the tables that have neither keys nor rows. Collection reads
 * both chains with chainRecords and walks the groups and attributes with
 * forEachEnumeratedAttribute. Restore first renames enumerations through that same walk, then
 * creates the missing empty tables, and last relinks both chains with relinkChain. relinkChain
 * reads each chain again with the same key functions that collection used, so the keys it sees
 * must already match the saved ones.
 */
#include "servicelayer/dbfiles/db_variant_extras.h"

#include <deque>
#include <map>
#include <set>

#include "base/bytes.h"
#include "servicelayer/db/db_bounds.h"
#include "servicelayer/db/db_directory.h"
#include "servicelayer/db/db_records.h"
#include "servicelayer/db/db_table.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/object_store.h"

namespace {

// Puts the page above a 16-bit offset field, so one std::set can hold refs; for example page 3
// with offset 0x20 gives 0x30020.
uint64_t refKey(DbRef r) { return uint64_t{r.page} << 16 | r.offset; }

// The counted string a record refers to at `offset`.
bool stringAt(DbRef record, uint32_t offset, DbCountedName* out) {
  DbRef ref;
  if (!DbGetFieldRef(record, offset, &ref)) return false;
  const uint8_t* s = DbGetString(ref);
  if (s == nullptr) return false;
  // The copy keeps the string's header along with the bytes its length word counts, so the name
  // stays in counted form and can be stored again as it is.
  out->assign(s, s + kDbStringHeader + bytes::Get32(s));
  return true;
}

// Calls visit(group id, attribute id, enumeration) for every enumerated
// attribute of the variant; false when a record cannot be read.
template <typename Visit>
bool forEachEnumeratedAttribute(DbRef variant, Visit visit) {
  DbRef firstGroup;
  if (!DbGetFieldRef(variant, kDbCompFirstGroup, &firstGroup)) return false;
  // Each lambda returns ok, so a failed read becomes the callback's false. The final `&& ok` makes
  // that failure count even where DbWalkChain itself returns true.
  bool ok = true;  // cleared by the first record that cannot be read
  auto attribute = [&](uint32_t groupId, DbRef attr) {
    uint32_t attrId = 0;
    DbRef enumRef;
    // An attribute whose enumeration ref is unset is skipped and counts as read, so visit sees
    // only set enumerations.
    ok = DbGetField32(attr, kDbRecId, &attrId) && DbGetFieldRef(attr, kDbAttrEnum, &enumRef) &&
         (!DbRefIsSet(enumRef) || visit(groupId, attrId, enumRef));
    return ok;
  };
  auto group = [&](DbRef g) {
    uint32_t groupId = 0;
    DbRef firstAttr;
    ok = DbGetField32(g, kDbRecId, &groupId) && DbGetFieldRef(g, kDbGroupFirstAttr, &firstAttr) &&
         DbWalkChain(firstAttr, kDbAttrSize, kDbAttrNext,
                     [&](DbRef attr) { return attribute(groupId, attr); }) &&
         ok;
    return ok;
  };
  return DbWalkChain(firstGroup, kDbGroupSize, kDbGroupNext, group) && ok;
}

// A chain of the variant: its head field, record size and next link.
struct Chain {
  uint32_t head;
  uint32_t size;
  uint32_t next;
};
constexpr Chain kEnumChain{kDbCompFirstEnum, kDbEnumSize, kDbEnumNext};
constexpr Chain kTableChain{kDbCompFirstTable, kDbTableSize, kDbTableNext};

// The records of the chain, each with its key; false when damaged.
template <typename Key, typename KeyOf>
bool chainRecords(DbRef variant, const Chain& c, KeyOf keyOf, std::vector<std::pair<DbRef, Key>>* out) {
  DbRef first;
  if (!DbGetFieldRef(variant, c.head, &first)) return false;
  bool ok = true;
  return DbWalkChain(first, c.size, c.next, [&](DbRef r) {
           ok = keyOf(r, &out->emplace_back(r, Key()).second);
           return ok;
         }) &&
         ok;
}

// Relinks the chain: first the records whose keys `order` lists, in that
// order, then the others as they were.
template <typename Key, typename KeyOf>
bool relinkChain(DbRef variant, const Chain& c, KeyOf keyOf, const std::vector<Key>& order) {
  std::vector<std::pair<DbRef, Key>> records;
  if (!chainRecords(variant, c, keyOf, &records)) return false;
  // The records of each key, in chain order, taken from the front.
  std::map<Key, std::deque<size_t>> byKey;
  for (size_t i = 0; i < records.size(); ++i) byKey[records[i].second].push_back(i);
  std::vector<DbRef> linked;
  std::vector<bool> used(records.size(), false);
  for (const Key& key : order) {
    auto it = byKey.find(key);
    // A key in `order` that the chain lacks is skipped, and so is a key listed more often than the
    // chain holds it.
    if (it == byKey.end() || it->second.empty()) continue;
    size_t i = it->second.front();
    it->second.pop_front();
    used[i] = true;
    linked.push_back(records[i].first);
  }
  // Records that no key in `order` claimed follow in their chain order. Because every index is
  // taken once at most, `linked` always has as many entries as `records`.
  for (size_t i = 0; i < records.size(); ++i)
    if (!used[i]) linked.push_back(records[i].first);
  bool same = true;
  for (size_t i = 0; i < records.size(); ++i) same = same && linked[i] == records[i].first;
  // If the order is unchanged, nothing is written.
  if (same) return true;
  // The next links are rewritten first and the head last. The final record gets kDbRefNone. A
  // failed write returns false and leaves the links already written in place.
  for (size_t i = 0; i < linked.size(); ++i) {
    DbRef next = i + 1 < linked.size() ? linked[i + 1] : kDbRefNone;
    if (DbSetFieldRef(linked[i], c.next, next) == 0) return false;
  }
  return DbSetFieldRef(variant, c.head, linked.empty() ? kDbRefNone : linked[0]) != 0;
}

// These are the key functions: an enumeration is keyed by its counted name and a table by its
// group id.
bool enumName(DbRef e, DbCountedName* out) { return stringAt(e, kDbRecName, out); }
bool tableGroup(DbRef t, uint32_t* out) { return DbGetField32(t, kDbTableGroupId, out) != 0; }

}  // namespace

bool DbCollectVariantExtras(DbRef variant, DbVariantExtras* extras) {
  *extras = DbVariantExtras{};
  std::vector<std::pair<DbRef, DbCountedName>> enums;
  std::vector<std::pair<DbRef, uint32_t>> tables;
  if (!chainRecords(variant, kEnumChain, enumName, &enums) ||
      !chainRecords(variant, kTableChain, tableGroup, &tables))
    return false;
  for (auto& e : enums) extras->enumChain.push_back(std::move(e.second));
  for (const auto& [table, groupId] : tables) {
    extras->tableChain.push_back(groupId);
    uint32_t keys = 0;
    uint32_t rows = 0;
    if (!DbGetField32(table, kDbTableKeyCount, &keys) || !DbGetField32(table, kDbTableRowCount, &rows))
      return false;
    // Only tables with zero keys and zero rows are kept aside; a keyless table with 3 rows is not.
    if (keys == 0 && rows == 0) {
      auto& [id, name] = extras->emptyKeylessTables.emplace_back(groupId, DbCountedName());
      if (!stringAt(table, kDbRecName, &name)) return false;
    }
  }
  return forEachEnumeratedAttribute(variant, [&](uint32_t g, uint32_t a, DbRef enumRef) {
    // operator[] creates the {group, attribute} entry before the name is read into it, so a failed
    // read leaves an empty entry.
    return enumName(enumRef, &extras->enumByAttribute[{g, a}]);
  });
}

bool DbRestoreVariantExtras(uint32_t componentId, const DbVariantExtras& extras) {
  DbRef variant = DbGetComponentRef(componentId);
  // A component id with no variant fails before anything is written.
  if (!DbRefIsSet(variant)) return false;
  // Holds the enumerations already handled. Attributes can share one enumeration, and only the
  // first attribute with a saved name decides its name.
  std::set<uint64_t> renamed;
  bool ok = forEachEnumeratedAttribute(variant, [&](uint32_t g, uint32_t a, DbRef enumRef) {
    auto wanted = extras.enumByAttribute.find({g, a});
    if (wanted == extras.enumByAttribute.end() || !renamed.insert(refKey(enumRef)).second) return true;
    DbCountedName now;
    if (!enumName(enumRef, &now)) return false;
    // An enumeration that already has the wanted name is not written.
    if (now == wanted->second) return true;
    // The saved bytes start with their length word, which is the counted form that DbStoreString
    // is given.
    DbRef stored = DbStoreString(reinterpret_cast<const uint8_t*>(wanted->second.data()));
    return DbRefIsSet(stored) && DbSetFieldRef(enumRef, kDbRecName, stored) != 0;
  });
  for (const auto& [groupId, name] : extras.emptyKeylessTables) {
    if (!ok) break;
    // The table is created only if the group has none, so a variant that still has the table does
    // not get a second one.
    ok = DbRefIsSet(DbFindTableOfGroup(componentId, groupId)) ||
         DbRefIsSet(DbCreateTable(componentId, groupId, reinterpret_cast<const uint8_t*>(name.data())));
  }
  // The renames above must finish before this relink, because the enumeration chain is keyed by
  // the current names and the saved order lists the saved names.
  return ok && relinkChain(variant, kEnumChain, enumName, extras.enumChain) &&
         relinkChain(variant, kTableChain, tableGroup, extras.tableChain);
}
