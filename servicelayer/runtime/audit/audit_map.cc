/*
 * Turns a completed command's code into the audit record's command code in two steps. First,
 * AuditMarkedCode swaps an attribute or component-list code for one of the three internal audit
 * codes when the caller carries an internal mark. Then AuditMapCommand maps that marked code to
 * its audit code, with 0 meaning the code is not audited. No state is kept; only the block's
 * class-filter field is read.
 */
#include "servicelayer/runtime/audit/audit_map.h"

#include "dmi/audit_record.h"
#include "servicelayer/runtime/command/command_block.h"

namespace {

// A range test. Any code numerically between kSetAttribute and kGetNextRow counts as an attribute
// code, so the order of those constants in the layout header matters.
bool isAttributeCode(uint32_t code) {
  return code == cmd::kGetAttribute || (code >= cmd::kSetAttribute && code <= cmd::kGetNextRow);
}

bool isSetCode(uint32_t code) {
  return code >= cmd::kSetAttribute && code <= cmd::kSetReleaseAttribute;
}

}  // namespace

uint32_t AuditMarkedCode(uint32_t code, const CallerInfo* caller) {
  if (caller == nullptr) return code;
  // The attribute mark is checked first and applies only to attribute codes. A marked caller with
  // another code falls through to the component-list check.
  if (caller->internalAttribute && isAttributeCode(code)) {
    return isSetCode(code) ? kAuditInternalSet : kAuditInternalGet;
  }
  // This mark is applied whatever the code is. For example, code 0x200 from a marked caller
  // becomes 0x552, which AuditMapCommand then audits as kAuditDmiListClassNames.
  if (caller->internalComponentList) return kAuditInternalComponentList;
  return code;
}

// Expects a code already passed through AuditMarkedCode, which is why the internal codes 0x546,
// 0x547 and 0x552 have their own cases next to the public ones.
uint32_t AuditMapCommand(uint32_t code, const BlockView& block) {
  switch (code) {
    case cmd::kRegisterMgmt:
      return kAuditDmiRegister;
    case cmd::kUnregisterMgmt:
      return kAuditDmiUnregister;
    case cmd::kListComponent:
    case cmd::kListFirstComponent:
    case cmd::kListNextComponent:
    case cmd::kListComponentDesc:
    case cmd::kListComponentEx:
    case cmd::kListNextComponentEx:
      // The filter is read with Get32, so a block too short to hold it reads 0 and is audited as a
      // plain component list.
      return block.Get32(cmd::kOffClassFilter) != 0 ? kAuditDmiListComponentsByClass
                                                    : kAuditDmiListComponents;
    case cmd::kListGroup:
    case cmd::kListFirstGroup:
    case cmd::kListNextGroup:
    case cmd::kListGroupDesc:
    case cmd::kListGroupEx:
    case cmd::kListNextGroupEx:
      return kAuditDmiListGroups;
    case cmd::kListAttribute:
    case cmd::kListFirstAttribute:
    case cmd::kListNextAttribute:
    case cmd::kListAttributeDesc:
    case cmd::kListAttributeEx:
    case cmd::kListNextAttributeEx:
      return kAuditDmiListAttributes;
    case cmd::kGetAttribute:
      return kAuditDmiGetAttribute;
    case cmd::kSetAttribute:
      return kAuditDmiSetAttribute;
    case cmd::kGetRow:
    case cmd::kGetFirstRow:
    case cmd::kGetNextRow:
    case kAuditInternalGet:
      return kAuditDmiGetMultiple;
    case kAuditInternalSet:
      return kAuditDmiSetMultiple;
    case kAuditInternalComponentList:
      return kAuditDmiListClassNames;
    case cmd::kRegisterCi:
      return kAuditDmiRegisterCi;
    case cmd::kUnregisterCi:
      return kAuditDmiUnregisterCi;
    case cmd::kCiInstall:
    case cmd::kAddComponent:
      return kAuditDmiAddComponent;
    case cmd::kCiUninstall:
    case cmd::kDeleteComponent:
      return kAuditDmiDeleteComponent;
    case cmd::kAddRow:
      return kAuditDmiAddRow;
    case cmd::kDeleteRow:
      return kAuditDmiDeleteRow;
    case cmd::kAddLanguage:
      return kAuditDmiAddLanguage;
    case cmd::kDeleteLanguage:
      return kAuditDmiDeleteLanguage;
    case cmd::kAddGroup:
      return kAuditDmiAddGroup;
    case cmd::kDeleteGroup:
      return kAuditDmiDeleteGroup;
    case cmd::kListLanguages:
      return kAuditDmiListLanguages;
    case cmd::kDeliverEvent:
      return kAuditDmiOriginateEvent;
    // Any code without a case gives 0, which tells the caller not to audit the command.
    default:
      return 0;
  }
}
