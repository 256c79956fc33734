// The group lists (0x204 to 0x206, 0x542 and 0x543): one group per step
// with its class string and its key attributes and their types.
#include <vector>

#include "base/bytes.h"
#include "servicelayer/db/db_records.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/handlers/cmd_handlers_internal.h"
#include "servicelayer/runtime/response/language_state.h"
#include "servicelayer/runtime/response/response.h"

namespace {

// Each key item is 12 bytes: the attribute id at +0 and its type at +4, with the last 4 bytes left
// zero.
constexpr uint32_t kKeyItemSize = 12;

// Places the entry of the group; false when the list ends (status set).
bool cmdPlaceGroup(BlockView &block, uint32_t component, uint32_t group, bool ex) {
  const uint8_t *rec = DbFindGroup(component, group);
  if (rec == nullptr) {
    block.setStatus(DBERR_GROUP_NOT_FOUND);
    return false;
  }
  std::vector<uint8_t> name = cmdCopy(DbGetName(rec));
  std::vector<uint8_t> klass = cmdCopy(DbGetGroupClass(component, group));
  std::vector<uint32_t> keyIds;
  if (!cmdGroupKeyIds(component, group, &keyIds)) {
    block.setStatus(SLERR_FILE_ERROR);
    return false;
  }
  std::vector<uint8_t> items(keyIds.size() * kKeyItemSize, 0);
  for (size_t i = 0; i < keyIds.size(); ++i) {
    CmdAttrInfo info;
    if (!cmdGetAttrInfo(component, group, keyIds[i], &info)) {
      block.setStatus(DBERR_ATTRIBUTE_NOT_FOUND);
      return false;
    }
    bytes::Put32(items.data() + i * kKeyItemSize, keyIds[i]);
    bytes::Put32(items.data() + i * kKeyItemSize + 4, info.type);
  }
  uint8_t *entry;
  if (!ex) {
    entry = CmdAppendEntry(block, {cmdSlot(name), cmdSlot(klass), cmdSlot(items)});
  } else {
    uint32_t flags = block.Get32(kCmdOffExFlags);
    std::vector<uint8_t> language = cmdCopy(DbGetComponentLanguage(component));
    std::vector<uint8_t> description;
    std::vector<uint8_t> pragma;
    if (flags & kCmdExWantsDescription)
      description = cmdCopy(DbGetGroupDescription(component, group));
    if (flags & kCmdExWantsPragma) pragma = cmdCopy(DbGetGroupPragma(component, group));
    entry = CmdAppendEntry(block, {cmdSlot(name), cmdSlot(klass), cmdSlot(items), cmdSlot(language),
                                   cmdSlot(description), cmdSlot(pragma)});
    if (entry != nullptr) {
      bytes::Put32(entry + 20, LangGetFallbackStatus());
      if (description.empty()) bytes::Put32(entry + 28, 0);
      if (pragma.empty()) bytes::Put32(entry + 32, 0);
    }
  }
  if (entry == nullptr) return false;
  bytes::Put32(entry + 0, group);
  // An empty class leaves 0 at +8, and no keys leave 0 at +16, in place of whatever CmdAppendEntry
  // wrote for those slots.
  if (klass.empty()) bytes::Put32(entry + 8, 0);
  bytes::Put32(entry + 12, static_cast<uint32_t>(keyIds.size()));
  if (keyIds.empty()) bytes::Put32(entry + 16, 0);
  return true;
}

}  // namespace

// Runs one step of a list, like the attribute list. The component must exist, the group id at
// kOffGroup is the resume point, and the id placed is stored back there.
uint32_t CmdListGroup(BlockView &block) {
  bool exact = cmdListBegin(block, cmd::kListFirstGroup, cmd::kListNextGroup, cmd::kOffGroup,
                            cmd::kListGroup, cmd::kListGroupEx);
  uint32_t code = block.code();
  bool ex = code == cmd::kListGroupEx || code == cmd::kListNextGroupEx;
  uint32_t component = block.component();
  if (DbFindComponent(component) == nullptr)
    return cmdListEndWith(block, DBERR_COMPONENT_NOT_FOUND);
  uint32_t group = block.Get32(cmd::kOffGroup);
  if (!exact) {
    const uint8_t *next = DbNextGroup(component, group);
    if (next == nullptr) {
      // A listing that finds no further group fails with not found only if nothing has been
      // confirmed yet.
      if (block.confirmCount() == 0) return cmdListEndWith(block, DBERR_GROUP_NOT_FOUND);
      return cmdListEnd(block);
    }
    group = bytes::Get32(next + kDbRecId);
  }
  if (!cmdPlaceGroup(block, component, group, ex) || exact) return cmdListEnd(block);
  block.Put32(cmd::kOffGroup, group);
  return kTmContinue;
}
