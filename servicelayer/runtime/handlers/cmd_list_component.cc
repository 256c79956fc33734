// The component lists (0x200 to 0x202, 0x540 and 0x541): one component per
// step, selected by an optional class filter and optional key values.
#include <cstring>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "servicelayer/db/db_records.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/handlers/cmd_handlers_internal.h"
#include "servicelayer/runtime/handlers/cmd_values.h"
#include "servicelayer/runtime/response/language_state.h"
#include "servicelayer/runtime/response/response.h"

namespace {

// Each group item is two 32-bit words: the group id, then the offset of its name in the confirm
// buffer (0 for no name).
constexpr uint32_t kGroupItemSize = 8;

struct GroupName {
  uint32_t id;
  std::vector<uint8_t> name;
};

// The groups of the component in order, with their names.
bool cmdComponentGroups(uint32_t component, std::vector<GroupName> *out) {
  // The bound is checked after each push, so 65535 groups are accepted and a chain reaching a
  // 65536th fails as damaged.
  out->clear();
  for (DbRef g = DbFirstGroupRef(component); DbRefIsSet(g); g = DbNextGroupRef(g)) {
    const uint8_t *rec = DbGetRecord(g, kDbGroupSize, kPfRead);
    if (rec == nullptr) return false;
    uint32_t id = bytes::Get32(rec + kDbRecId);
    out->push_back(GroupName{id, cmdCopy(DbGetName(rec))});
    if (out->size() > 0xFFFF) return false;  // a damaged chain
  }
  return true;
}

// kYesServed marks a component that qualified through a key attribute whose own value
// CmdValueNamesPath accepts. kError means a record could not be read, and it ends the whole list.
enum class Qualifies { kNo, kYes, kYesServed, kError };

// Whether the component passes the filter and the keys: with keys, each
// group of the filter's class is tried in order until one has exactly those
// key attributes and either a key served by instrumentation or a row with
// those values.
Qualifies cmdQualifies(const BlockView &block, uint32_t component, const uint8_t *filter,
                       const std::vector<CmdKey> &keys) {
  // With neither filter nor keys, every component qualifies and its groups are never read.
  if (filter == nullptr && keys.empty()) return Qualifies::kYes;
  std::vector<GroupName> groups;
  if (!cmdComponentGroups(component, &groups)) return Qualifies::kError;
  for (const GroupName &g : groups) {
    if (filter != nullptr) {
      std::vector<uint8_t> klass = cmdCopy(DbGetGroupClass(component, g.id));
      // An empty class string is passed as nullptr, so CmdClassMatches decides how a group with no
      // class compares against the filter.
      if (!CmdClassMatches(klass.empty() ? nullptr : klass.data(), filter)) continue;
    }
    // With a filter but no keys, the first group of a matching class is enough.
    if (keys.empty()) return Qualifies::kYes;
    // A group whose keys are other attributes cannot hold the row; the
    // next group of the class may.
    if (!CmdCheckKeys(component, g.id, keys.data(), static_cast<uint32_t>(keys.size()), nullptr))
      continue;
    for (const CmdKey &k : keys) {
      CmdAttrInfo info;
      if (!cmdGetAttrInfo(component, g.id, k.attribute, &info) || !DbRefIsSet(info.own) ||
          DbGetRecord(info.own, kDbValueSize, kPfRead) == nullptr)
        return Qualifies::kError;
      // The first key attribute whose own value CmdValueNamesPath accepts settles the answer as
      // served, without searching for a row.
      if (CmdValueNamesPath(info.own)) return Qualifies::kYesServed;
    }
    // Otherwise the row is searched by all the keys, starting from the first key's attribute. Only
    // a nonzero row number counts as found.
    uint32_t row = 0;
    DbRef value;
    if (CmdFindValue(cmdOwner(block), component, g.id, keys[0].attribute, keys.data(),
                     static_cast<uint32_t>(keys.size()), CmdRowMode::kByKeys, false, &row,
                     &value) &&
        row != 0)
      return Qualifies::kYes;
  }
  return Qualifies::kNo;
}

// Places the entry of `component`; false when the buffer is full (status
// set) or a record cannot be read (*status set).
bool cmdPlaceComponent(BlockView &block, uint32_t component, bool served, bool ex,
                       uint32_t *status) {
  const uint8_t *rec = DbFindComponent(component);
  if (rec == nullptr) {
    *status = DBERR_COMPONENT_NOT_FOUND;
    return false;
  }
  std::vector<uint8_t> name = cmdCopy(DbGetName(rec));
  if (name.empty()) {
    *status = DBERR_DATABASE_CORRUPT;
    return false;
  }
  if (!ex) {
    std::vector<GroupName> groups;
    if (!cmdComponentGroups(component, &groups)) {
      *status = SLERR_FILE_ERROR;
      return false;
    }
    // The sizes are summed in 64 bits. For example, two groups named with 10 and 20 bytes need 16
    // + 30 = 46 bytes. A total past 0xFFFFFFFF is reported as out of memory instead of wrapping.
    uint64_t itemsSize = uint64_t{kGroupItemSize} * groups.size();
    uint64_t total = itemsSize;
    for (const GroupName &g : groups) total += g.name.size();
    if (total > 0xFFFFFFFFu) {
      *status = SLERR_OUT_OF_MEMORY;
      return false;
    }
    uint8_t *entry =
        CmdAppendEntry(block, {CmdString{name.data(), static_cast<uint32_t>(name.size())},
                               CmdString{nullptr, static_cast<uint32_t>(total)}});
    if (entry == nullptr) return false;
    // +16 holds the confirm-buffer offset given to the second slot. The group items start there,
    // and the group names follow directly after all the items.
    uint32_t itemsAt = bytes::Get32(entry + 16);
    bytes::Put32(entry + 0, component);
    bytes::Put32(entry + 4, served ? 1 : 0);
    bytes::Put32(entry + 12, static_cast<uint32_t>(groups.size()));
    bytes::Put32(entry + 20, 0);
    bytes::Put32(entry + 24, 0);
    uint64_t nameAt = uint64_t{itemsAt} + itemsSize;
    uint8_t *confirm = block.confirm();
    for (size_t i = 0; i < groups.size(); ++i) {
      const GroupName &g = groups[i];
      uint64_t itemAt = uint64_t{itemsAt} + kGroupItemSize * i;
      // An item or name that would fall outside the confirm buffer stops the loop, and the entry
      // still counts as placed.
      if (!block.ConfirmInside(itemAt, kGroupItemSize) ||
          !block.ConfirmInside(nameAt, g.name.size()))
        break;
      bytes::Put32(confirm + itemAt, g.id);
      // An empty name gets offset 0 and takes no space, so the next name starts at the same
      // nameAt.
      bytes::Put32(confirm + itemAt + 4, g.name.empty() ? 0 : static_cast<uint32_t>(nameAt));
      if (!g.name.empty()) std::memcpy(confirm + nameAt, g.name.data(), g.name.size());
      nameAt += g.name.size();
    }
    return true;
  }
  // An Ex entry needs the component's language; an empty one is treated as a corrupt database.
  std::vector<uint8_t> language = cmdCopy(DbGetComponentLanguage(component));
  if (language.empty()) {
    *status = DBERR_DATABASE_CORRUPT;
    return false;
  }
  uint32_t flags = block.Get32(kCmdOffExFlags);
  std::vector<uint8_t> description;
  std::vector<uint8_t> pragma;
  if (flags & kCmdExWantsDescription) description = cmdCopy(DbGetComponentDescription(component));
  if (flags & kCmdExWantsPragma) pragma = cmdCopy(DbGetComponentPragma(component));
  uint8_t *entry = CmdAppendEntry(
      block,
      {CmdString{name.data(), static_cast<uint32_t>(name.size())},
       CmdString{language.data(), static_cast<uint32_t>(language.size())},
       CmdString{description.empty() ? nullptr : description.data(),
                 static_cast<uint32_t>(description.size())},
       CmdString{pragma.empty() ? nullptr : pragma.data(), static_cast<uint32_t>(pragma.size())}});
  if (entry == nullptr) return false;
  bytes::Put32(entry + 0, component);
  bytes::Put32(entry + 4, served ? 1 : 0);
  bytes::Put32(entry + 12, LangGetFallbackStatus());
  if (description.empty()) bytes::Put32(entry + 20, 0);
  if (pragma.empty()) bytes::Put32(entry + 24, 0);
  return true;
}

}  // namespace

// Each step reads the class filter and key list again from the block, so they must stay unchanged
// between steps of one list.
uint32_t CmdListComponent(BlockView &block) {
  bool exact = cmdListBegin(block, cmd::kListFirstComponent, cmd::kListNextComponent,
                            cmd::kOffComponent, cmd::kListComponent, cmd::kListComponentEx);
  uint32_t code = block.code();
  bool ex = code == cmd::kListComponentEx || code == cmd::kListNextComponentEx;
  BlockBytes filter;
  uint32_t filterOff = block.Get32(cmd::kOffClassFilter);
  // Offset 0 means no class filter. A nonzero offset must point at a counted string inside the
  // block.
  if (filterOff != 0 && !block.CountedString(filterOff, &filter))
    return cmdListEndWith(block, SLERR_ILL_FORMED_COMMAND);
  std::vector<CmdKey> keys;
  uint32_t keyCount = block.Get32(cmd::kOffKeyCount);
  if (keyCount != 0 && !cmdReadKeys(block, block.Get32(cmd::kOffKeyList), keyCount, &keys))
    return cmdListEndWith(block, SLERR_ILL_FORMED_COMMAND);

  uint32_t start = block.component();
  for (;;) {
    uint32_t id = start;
    if (exact) {
      // An exact request only checks that the component exists; whether it qualifies is decided
      // below.
      if (DbFindComponent(id) == nullptr) return cmdListEndWith(block, DBERR_COMPONENT_NOT_FOUND);
    } else if (DbNextComponent(start, &id) == nullptr) {
      if (block.confirmCount() == 0) return cmdListEndWith(block, DBERR_COMPONENT_NOT_FOUND);
      return cmdListEnd(block);
    }
    Qualifies q = cmdQualifies(block, id, filterOff != 0 ? filter.data : nullptr, keys);
    if (q == Qualifies::kError) return cmdListEndWith(block, SLERR_FILE_ERROR);
    // A component that does not qualify ends an exact request with not found. A listing instead
    // moves on from it within the same step, so one step can skip many components.
    if (q == Qualifies::kNo) {
      if (exact) return cmdListEndWith(block, DBERR_COMPONENT_NOT_FOUND);
      start = id;
      continue;
    }
    uint32_t status = SLERR_NO_ERROR;
    // The status is set only when cmdPlaceComponent supplied one; a full buffer ends the list with
    // the status untouched.
    if (!cmdPlaceComponent(block, id, q == Qualifies::kYesServed, ex, &status)) {
      if (status != SLERR_NO_ERROR) block.setStatus(status);
      return cmdListEnd(block);
    }
    if (exact) return cmdListEnd(block);
    // The id placed is stored so that the next step resumes after it.
    block.Put32(cmd::kOffComponent, id);
    return kTmContinue;
  }
}
