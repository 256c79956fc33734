// The attribute lists (0x208 to 0x20A, 0x544 and 0x545): one attribute per
// step with its access mode, type, maximum size and enumeration items.
#include <vector>

#include "base/bytes.h"
#include "servicelayer/db/db_damage.h"
#include "servicelayer/db/db_records.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/object_store.h"
#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/handlers/cmd_handlers_internal.h"
#include "servicelayer/runtime/handlers/cmd_values.h"
#include "servicelayer/runtime/response/language_state.h"
#include "servicelayer/runtime/response/response.h"

namespace {

// An enumeration longer than this is a damaged chain.
constexpr uint32_t kMaxEnumItems = 0x10000;

// One enumeration item as read from the database: value is the first 4 bytes of the entry's value
// data, and name is the cmdCopy of the entry's name string, which is never empty for a stored
// item.
struct EnumItem {
  uint32_t value;
  std::vector<uint8_t> name;
};

// Notes damage on the page of the entry and returns false, so a caller can end its walk with
// `return cmdEnumEntryDamaged(e);` and report the read as failed.
bool cmdEnumEntryDamaged(DbRef entry) {
  DbNoteDamage(entry.page, "an enumeration entry without a name or a value");
  return false;
}

// The attribute's enumeration items; false when one cannot be read.
bool cmdEnumItems(uint32_t component, uint32_t group, uint32_t attribute,
                  std::vector<EnumItem> *out) {
  // On a false return, out may still hold the items read before the failure, so callers use it
  // only after true.
  out->clear();
  const uint8_t *a = DbFindAttribute(component, group, attribute);
  if (a == nullptr) return false;
  DbRef e = DbFirstAttrEnumEntry(a);
  while (DbRefIsSet(e)) {
    // Checked before each read: once 0x10000 items are held, any further linked entry fails the
    // walk, so a chain that loops back on itself cannot run for ever.
    if (out->size() >= kMaxEnumItems) return false;
    const uint8_t *rec = DbGetRecord(e, kDbEntrySize, kPfRead);
    if (rec == nullptr) return false;
    DbRef nameRef = DbRefGet(rec + kDbEntryName);
    DbRef valueRef = DbRefGet(rec + kDbEntryValue);
    // The link to the next entry is taken from the record now, but the walk follows it only after
    // this entry has passed every check.
    DbRef next = DbRefGet(rec + kDbEntryNext);
    // Every entry has a name and a value of at least 4 bytes; one that
    // has not is damage, never an item without a name.
    EnumItem item{0, cmdCopy(DbGetString(nameRef))};
    if (item.name.empty()) return cmdEnumEntryDamaged(e);
    const uint8_t *v = DbGetRecord(valueRef, kDbValueSize, kPfRead);
    // The value must declare at least 4 bytes of data, because item.value reads a 32-bit word from
    // its start.
    if (v == nullptr || bytes::Get32(v + kDbValueDataSize) < 4) return cmdEnumEntryDamaged(e);
    const uint8_t *d = DbGetValueData(v, kPfRead);
    if (d == nullptr) return cmdEnumEntryDamaged(e);
    item.value = bytes::Get32(d);
    out->push_back(std::move(item));
    e = next;
  }
  return true;
}

// Places one attribute entry and its enumeration items. Lookup and read failures set the block
// status and return false. A full buffer also returns false, and no status is set here.
bool cmdPlaceAttribute(BlockView &block, uint32_t component, uint32_t group, uint32_t attribute,
                       bool ex) {
  CmdAttrInfo info;
  const uint8_t *rec = DbFindAttribute(component, group, attribute);
  if (rec == nullptr || !cmdGetAttrInfo(component, group, attribute, &info)) {
    block.setStatus(DBERR_ATTRIBUTE_NOT_FOUND);
    return false;
  }
  rec = DbFindAttribute(component, group, attribute);
  std::vector<uint8_t> name = rec != nullptr ? cmdCopy(DbGetName(rec)) : std::vector<uint8_t>{};
  // The attribute's own value record must be readable; without it the entry cannot be described,
  // so the step ends with a file error.
  if (!DbRefIsSet(info.own) || DbGetRecord(info.own, kDbValueSize, kPfRead) == nullptr) {
    block.setStatus(SLERR_FILE_ERROR);
    return false;
  }
  std::vector<EnumItem> items;
  if (!cmdEnumItems(component, group, attribute, &items)) {
    block.setStatus(SLERR_FILE_ERROR);
    return false;
  }
  // The maximum size reported is derived by CmdValueRoom from the type and the stored maximum
  // size, not copied as stored.
  uint32_t maxSize = CmdValueRoom(info.type, info.maxSize);
  // Room for the enumeration items {value, name offset}; their names go
  // below the entry's strings.
  constexpr uint32_t kEnumItemSize = 8;
  // The slot reserves 8 bytes per item and carries no data; for example, 3 items reserve 24 bytes,
  // which the enumeration appends after the entry then fill.
  CmdString itemsSlot{nullptr, static_cast<uint32_t>(items.size() * kEnumItemSize)};
  uint8_t *entry;
  if (!ex) {
    entry = CmdAppendEntry(block, {cmdSlot(name), itemsSlot});
  } else {
    uint32_t flags = block.Get32(kCmdOffExFlags);
    std::vector<uint8_t> language = cmdCopy(DbGetComponentLanguage(component));
    std::vector<uint8_t> description;
    std::vector<uint8_t> pragma;
    if (flags & kCmdExWantsDescription)
      description = cmdCopy(DbGetAttributeDescription(component, group, attribute));
    if (flags & kCmdExWantsPragma)
      pragma = cmdCopy(DbGetAttributePragma(component, group, attribute));
    entry = CmdAppendEntry(block, {cmdSlot(name), cmdSlot(language), cmdSlot(description),
                                   cmdSlot(pragma), itemsSlot});
    if (entry != nullptr) {
      bytes::Put32(entry + 20, LangGetFallbackStatus());
      if (description.empty()) bytes::Put32(entry + 28, 0);
      if (pragma.empty()) bytes::Put32(entry + 32, 0);
    }
  }
  // A null entry means the buffer had no room; false ends the list, and the entries placed in
  // earlier steps stay.
  if (entry == nullptr) return false;
  bytes::Put32(entry + 0, attribute);
  bytes::Put32(entry + 8, info.access);
  bytes::Put32(entry + 12, info.type);
  bytes::Put32(entry + 16, maxSize);
  // Each item goes through the plain or Ex form of the append, matching the entry. The first item
  // that does not fit stops the step with false.
  for (const EnumItem &item : items) {
    const auto size = static_cast<uint32_t>(item.name.size());
    uint8_t *placed = ex ? CmdAppendEnumEntryEx(block, item.name.data(), size, item.value)
                         : CmdAppendEnumEntry(block, item.name.data(), size, item.value);
    if (placed == nullptr) return false;
  }
  return true;
}

}  // namespace

// Runs one step of a list. When cmdListBegin reports exact, only the attribute named at
// kOffAttribute is placed and the list ends. Otherwise the attribute after it is placed, its id is
// stored back at kOffAttribute, and kTmContinue asks for another step that resumes after it.
uint32_t CmdListAttribute(BlockView &block) {
  bool exact = cmdListBegin(block, cmd::kListFirstAttribute, cmd::kListNextAttribute,
                            cmd::kOffAttribute, cmd::kListAttribute, cmd::kListAttributeEx);
  uint32_t code = block.code();
  bool ex = code == cmd::kListAttributeEx || code == cmd::kListNextAttributeEx;
  uint32_t component = block.component();
  uint32_t group = block.Get32(cmd::kOffGroup);
  // A nonzero status for the component and group, checked with attribute 0, ends the list with
  // that status before any attribute is looked at.
  uint32_t missing = cmdMissingStatus(component, group, 0);
  if (missing != 0) return cmdListEndWith(block, missing);
  uint32_t attribute = block.Get32(cmd::kOffAttribute);
  if (!exact) {
    const uint8_t *next = DbNextAttribute(component, group, attribute);
    if (next == nullptr) {
      // With no further attribute, the list fails with not found only if no entry has been
      // confirmed in any step; otherwise it simply ends.
      if (block.confirmCount() == 0) return cmdListEndWith(block, DBERR_ATTRIBUTE_NOT_FOUND);
      return cmdListEnd(block);
    }
    attribute = bytes::Get32(next + kDbRecId);
  }
  // A failed placement ends the list with whatever status cmdPlaceAttribute left. An exact request
  // ends after its single entry.
  if (!cmdPlaceAttribute(block, component, group, attribute, ex) || exact) return cmdListEnd(block);
  block.Put32(cmd::kOffAttribute, attribute);
  return kTmContinue;
}
