/*
 * Turns completed commands into audit records for the monitor callback that AuditSetMonitor
 * installs. AuditCommand walks the block's code and confirm with auditItems, which gives one Item
 * per component, group or attribute the answer touched. AuditSend then builds one AuditRecord per
 * item, and only the last item carries the block's real status. AuditUninstall reads the component
 * name before it runs the uninstall, then sends one record. AuditInstallHooks puts these entry
 * points into the runtime's hook table, so the runtime calls them.
 */
#include "servicelayer/runtime/audit/audit_hooks.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "dmi/audit_record.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/audit/audit_map.h"
#include "servicelayer/runtime/audit/client_identity.h"
#include "servicelayer/runtime/command/command_block.h"
#include "servicelayer/runtime/command/runtime_hooks.h"
#include "servicelayer/runtime/dispatch/dispatch.h"
#include "servicelayer/runtime/namecache/name_cache.h"

namespace {

// Null means no monitor, and every audit entry point then returns before building anything;
// AuditSetMonitor sets it under the global lock.
MonitorAudOrIndFn gAudOrInd = nullptr;  // guarded by the global lock

// Entry sizes of the list confirms and where their fields lie.
constexpr uint32_t kCompEntrySize = 28;
// Within a 28-byte component entry, the group count is at +12 and the confirm offset of its group
// list is at +16; each group item is 8 bytes, with the group id first.
constexpr uint32_t kCompGroupCount = 12;
constexpr uint32_t kCompGroupList = 16;
constexpr uint32_t kCompGroupItemSize = 8;
// Extended group and attribute entries are larger (36 and 44 against 20 and 28), so the size
// chosen from the command code decides where entry i starts.
constexpr uint32_t kGroupEntrySize = 20;
constexpr uint32_t kGroupExEntrySize = 36;
constexpr uint32_t kAttrEntrySize = 28;
constexpr uint32_t kAttrExEntrySize = 44;
// A get entry is 16 bytes: group at +0, attribute at +4, and a value word at +12 that is zero when
// no value was answered.
constexpr uint32_t kGetEntrySize = 16;
constexpr uint32_t kGetEntryValue = 12;
// A row confirm has a 16-byte head (group at +0, value count at +12), followed by 16-byte values
// whose first word is the attribute id.
constexpr uint32_t kRowHeadSize = 16;
constexpr uint32_t kRowHeadGroup = 0;
constexpr uint32_t kRowHeadValueCount = 12;
constexpr uint32_t kRowValueSize = 16;

// A zero field means that level is not named; a plain component-list item fills only comp.
struct Item {
  uint32_t comp = 0, group = 0, attr = 0;
};

// A DmiString over a NUL-terminated text (its size counts the NUL); the
// text must outlive it.
DmiString auditView(char* text) {
  return DmiString{static_cast<uint32_t>(std::strlen(text) + 1), text};
}

// False for commands whose audit the rules leave out.
bool auditWanted(const CallerInfo* caller, uint32_t markedCode) {
  // With no caller information everything is audited. An internal group list is never audited, and
  // an own-process call is audited only when its marked code is kAuditInternalSet.
  if (caller == nullptr) return true;
  if (caller->internalGroupList) return false;
  if (caller->ownProcess) return markedCode == kAuditInternalSet;
  return true;
}

// The ids of entry i of a list confirm: entry i's first word.
bool entryId(const BlockView& b, uint32_t entrySize, uint32_t i, uint32_t off, uint32_t* id) {
  // The offset is computed in 64 bits so a large index cannot wrap below the bounds check: i
  // 0x10000000 with entry size 28 gives 0x1C0000000, not a small 32-bit value.
  const uint64_t at = uint64_t{i} * entrySize + off;
  if (!b.ConfirmInside(at, 4)) return false;
  *id = b.ConfirmGet32(at);
  return true;
}

bool isCompList(uint32_t c) {
  return (c >= cmd::kListComponent && c <= cmd::kListNextComponent) ||
         c == cmd::kListComponentEx || c == cmd::kListNextComponentEx;
}
bool isGroupList(uint32_t c) {
  return (c >= cmd::kListGroup && c <= cmd::kListNextGroup) || c == cmd::kListGroupEx ||
         c == cmd::kListNextGroupEx;
}
bool isAttrList(uint32_t c) {
  return (c >= cmd::kListAttribute && c <= cmd::kListNextAttribute) ||
         c == cmd::kListAttributeEx || c == cmd::kListNextAttributeEx;
}

// The items a completed command audits, in answer order.
void auditItems(const BlockView& b, const CallerInfo* caller, std::vector<Item>* items) {
  const uint32_t code = b.code();
  const uint32_t count = b.confirmCount();
  const uint32_t comp = b.Get32(cmd::kOffComponent);
  const uint32_t status = b.status();
  if (code == cmd::kRegisterMgmt || code == cmd::kUnregisterMgmt) {
    items->push_back({});
  } else if (isCompList(code)) {
    // An internal next-component walk that runs past the last component makes no record at all.
    if (caller != nullptr && caller->internalNextComponent && status == DBERR_COMPONENT_NOT_FOUND) {
      return;
    }
    // An internal component list gives one item per component and group pair from each entry's
    // group list. A count or list outside the confirm stops the walk.
    const bool byGroup = caller != nullptr && caller->internalComponentList;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t id = 0;
      if (!entryId(b, kCompEntrySize, i, 0, &id)) break;
      if (!byGroup) {
        items->push_back({id});
        continue;
      }
      uint32_t n = 0, list = 0;
      if (!entryId(b, kCompEntrySize, i, kCompGroupCount, &n) ||
          !entryId(b, kCompEntrySize, i, kCompGroupList, &list) ||
          !b.ConfirmInside(list, uint64_t{n} * kCompGroupItemSize)) {
        break;
      }
      for (uint32_t g = 0; g < n; ++g) {
        items->push_back({id, b.ConfirmGet32(list + uint64_t{g} * kCompGroupItemSize)});
      }
    }
    // If no entry could be read, the requested component is still audited, so a failed list leaves
    // one record; the group and attribute branches do the same.
    if (items->empty()) items->push_back({comp});
  } else if (isGroupList(code)) {
    // Any group-list code at or above kListGroupEx uses the 36-byte extended entry.
    const uint32_t size = code >= cmd::kListGroupEx ? kGroupExEntrySize : kGroupEntrySize;
    for (uint32_t i = 0, id = 0; i < count && entryId(b, size, i, 0, &id); ++i) {
      items->push_back({comp, id});
    }
    if (items->empty()) items->push_back({comp, b.Get32(cmd::kOffGroup)});
  } else if (isAttrList(code)) {
    const uint32_t size = code >= cmd::kListAttributeEx ? kAttrExEntrySize : kAttrEntrySize;
    const uint32_t group = b.Get32(cmd::kOffGroup);
    for (uint32_t i = 0, id = 0; i < count && entryId(b, size, i, 0, &id); ++i) {
      items->push_back({comp, group, id});
    }
    if (items->empty()) items->push_back({comp, group, b.Get32(cmd::kOffAttribute)});
  } else if (code == cmd::kGetAttribute || code == cmd::kSetAttribute) {
    // Get: the answered entries with a value; set: the requests done.
    // Then the request that failed.
    const bool get = code == cmd::kGetAttribute;
    for (uint32_t i = 0; i < count; ++i) {
      if (get) {
        uint32_t group = 0, attr = 0, value = 0;
        if (!entryId(b, kGetEntrySize, i, 0, &group) || !entryId(b, kGetEntrySize, i, 4, &attr) ||
            !entryId(b, kGetEntrySize, i, kGetEntryValue, &value)) {
          break;
        }
        if (value != 0) items->push_back({comp, group, attr});
      } else {
        BlockRequest r;
        if (!b.Request(i, true, &r)) break;
        items->push_back({comp, r.group, r.attribute});
      }
    }
    BlockRequest failed;
    // A status above 0x2 is a failure. The request at index count, just past the ones answered, is
    // the one that failed, and it gets its own item.
    if (status > SLERR_DEFAULT_LANGUAGE_RETURNED && b.Request(count, !get, &failed)) {
      items->push_back({comp, failed.group, failed.attribute});
    }
  } else if (code >= cmd::kGetRow && code <= cmd::kGetNextRow) {
    // The confirm head's group overrides the block's group when the head fits in the confirm.
    uint32_t group = b.Get32(cmd::kOffGroup);
    uint32_t placed = 0, last = 0;
    if (b.ConfirmInside(0, kRowHeadSize)) {
      group = b.ConfirmGet32(kRowHeadGroup);
      const uint32_t values = b.ConfirmGet32(kRowHeadValueCount);
      for (uint32_t i = 0; i < values; ++i) {
        const uint64_t at = kRowHeadSize + uint64_t{i} * kRowValueSize;
        if (!b.ConfirmInside(at, 4)) break;
        last = b.ConfirmGet32(at);
        items->push_back({comp, group, last});
        ++placed;
      }
    }
    if (status > SLERR_DEFAULT_LANGUAGE_RETURNED) {
      uint32_t next = b.Get32(cmd::kOffRowStartAttr);
      // On failure the item is the block's start attribute if no value was placed; otherwise it is
      // the attribute after the last one placed, or 0 when the name cache reports none.
      if (placed != 0 && NameCacheNextAttrId(comp, group, last, &next) == 0) next = 0;
      items->push_back({comp, group, next});
    }
  } else if (code == cmd::kCiInstall || code == cmd::kAddLanguage || code == cmd::kListLanguages ||
             code == cmd::kAddComponent || code == cmd::kCiUninstall ||
             code == cmd::kDeleteComponent || code == cmd::kDeleteLanguage) {
    items->push_back({comp});
  } else if (code == cmd::kAddGroup) {
    // The new group is the confirm's first word; +68 of an install block
    // is its file count. A failed add made no group.
    const bool made = status == 0 && b.confirmCount() != 0 && b.ConfirmInside(0, 4);
    items->push_back({comp, made ? b.ConfirmGet32(0) : 0});
  } else if (code == cmd::kDeleteGroup || code == cmd::kAddRow || code == cmd::kDeleteRow) {
    items->push_back({comp, b.Get32(cmd::kOffGroup)});
  }
}

}  // namespace

void AuditSetMonitor(MonitorAudOrIndFn audOrInd) {
  OsAssertGlobalLockHeld();
  gAudOrInd = audOrInd;
}

MonitorAudOrIndFn AuditMonitor() { return gAudOrInd; }

void AuditSend(const BlockView& block, const CallerInfo* caller, uint32_t status,
               uint32_t compId, uint32_t groupId, uint32_t attrId, char* componentName,
               char* groupName, char* attributeName, bool isIndication) {
  // Names frees the three strings on every return, including the early ones, so the caller gives
  // up ownership of them on each call.
  struct Names {
    char* p[3];
    ~Names() {
      for (char* n : p) std::free(n);
    }
  } names{{componentName, groupName, attributeName}};
  const MonitorAudOrIndFn audOrInd = gAudOrInd;
  if (audOrInd == nullptr) return;
  const uint32_t marked = AuditMarkedCode(block.code(), caller);
  if (!auditWanted(caller, marked)) return;
  AuditRecord r{};
  r.lockHeld = 1;
  if (caller != nullptr) r.clientProcessId = IdentGetCommandPid(*caller);
  if (isIndication) {
    r.command = kAuditDmiOriginateEvent;
  } else {
    r.command = AuditMapCommand(marked, block);
    r.managementHandle = block.mgmtHandle();
  }
  // A command that AuditMapCommand maps to 0 has no audit record.
  if (r.command == 0) return;
  r.status = status;
  r.compId = compId;
  r.groupId = groupId;
  r.attrId = attrId;
  // The record points into these views and into classView, which live in this frame, so the
  // pointers are valid only during the monitor call below.
  DmiString views[3];
  DmiString** slots[3] = {&r.componentName, &r.groupName, &r.attributeName};
  for (int i = 0; i < 3; ++i) {
    if (names.p[i] == nullptr) continue;
    views[i] = auditView(names.p[i]);
    *slots[i] = &views[i];
  }
  DmiString classView{};
  if (compId != 0 && groupId != 0) {
    if (const uint8_t* counted = NameCacheGetGroupClass(compId, groupId)) {
      // The group class is a counted string, a 32-bit length followed by the bytes, and is viewed
      // in place.
      classView = DmiString{bytes::Get32(counted),
                            reinterpret_cast<char*>(const_cast<uint8_t*>(counted) + 4)};
      r.className = &classView;
    }
  }
  (void)audOrInd(&r);
}

void AuditCommand(BlockView& block, const CallerInfo* caller) {
  if (gAudOrInd == nullptr) return;
  if (!auditWanted(caller, AuditMarkedCode(block.code(), caller))) return;
  std::vector<Item> items;
  auditItems(block, caller, &items);
  const uint32_t status = block.status();
  // Earlier items carry 0, or 0x2 when the status is SLERR_DEFAULT_LANGUAGE_RETURNED. For example,
  // three group entries with status 0x104 send 0, 0, 0x104.
  const uint32_t others = status == SLERR_DEFAULT_LANGUAGE_RETURNED ? status : 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    AuditSend(block, caller, i + 1 == items.size() ? status : others, it.comp, it.group, it.attr,
              nullptr, nullptr, nullptr, false);
  }
}

void AuditUninstall(BlockView& block, const CallerInfo* caller,
                    uint32_t (*uninstall)(BlockView& block)) {
  // The decision is made before the uninstall runs, and the name is read then as well.
  const bool audited =
      gAudOrInd != nullptr && auditWanted(caller, AuditMarkedCode(block.code(), caller));
  char* componentName = audited ? NameCacheGetComponentName(block.component()) : nullptr;
  block.setStatus(uninstall(block));
  if (!audited) return;
  std::vector<Item> items;
  auditItems(block, caller, &items);
  // No items means auditItems knows no target for this code; the name is freed here because
  // AuditSend is not called.
  if (items.empty()) {
    std::free(componentName);
    return;
  }
  // An uninstall sends only its first item, with the component name.
  const Item& it = items.front();
  AuditSend(block, caller, block.status(), it.comp, it.group, it.attr, componentName, nullptr,
            nullptr, false);
}

uint32_t AuditDeliverIndicationCallback(uint32_t lockHeld, void* block) {
  // Returns 1 on every path; a null block or one shorter than kIndMinLength is dropped without a
  // broadcast.
  if (block == nullptr) return 1;
  uint8_t* p = static_cast<uint8_t*>(block);
  const uint32_t total = bytes::Get32(p + cmd::kOffLength);
  if (total < cmd::kIndMinLength) return 1;
  BlockView view(p, total, 0);
  // A nonzero lockHeld means the caller already holds the global lock; otherwise the lock is taken
  // for the broadcast only.
  if (lockHeld != 0) {
    MaBroadcastIndication(view);
  } else {
    OsGlobalLockGuard lock;
    MaBroadcastIndication(view);
  }
  return 1;
}

uint32_t AuditClientIdentityCallback(uint32_t pid, char** account, uint32_t wantSid,
                                     DmiOctetString** sid) {
  return IdentGetClientCredentials(pid, account, wantSid != 0, sid);
}

void AuditInstallHooks() {
  // The current hooks are copied, the four audit entries replaced and the copy set back, so every
  // other hook stays as it was.
  SlRuntimeHooks h = SlRuntime();
  h.pfnAuditCommand = [](BlockView& block, const CallerInfo* caller) {
    AuditCommand(block, caller);
  };
  h.pfnAuditIndication = [](BlockView& block, const CallerInfo* caller) {
    if (gAudOrInd != nullptr) {
      AuditSend(block, caller, 0, 0, 0, 0, nullptr, nullptr, nullptr, true);
    }
  };
  h.pfnAuditCiItem = [](BlockView& block, const CallerInfo* caller, uint32_t status,
                        uint32_t group, uint32_t attribute) {
    if (gAudOrInd != nullptr) {
      AuditSend(block, caller, status, block.component(), group, attribute, nullptr, nullptr,
                nullptr, false);
    }
  };
  h.pfnAuditUninstall = AuditUninstall;
  (void)SlSetRuntimeHooks(&h);
}
