/*
 * Maps an audit record's status and command code to the fixed parts of its event-log entry: event
 * type, category, event id and the names used as insertion strings. Command names are indexed by
 * their code's offset, and status names are searched in ascending order. Both tables are checked
 * at compile time, one for size and one for strict order. The functions keep no state and take no
 * lock.
 */
#include "extensions/auditlog/audit_tables.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "dmi/audit_record.h"

namespace fennick {
namespace {

// By code, kAuditFirstCommand to kAuditLastCommand. DO NOT CHANGE: the
// texts, "DmiListLanguage" and "DmiAddrow" with them, are what existing
// readers of the log match.
constexpr const char* kCommandNames[] = {
    "DmiRegister",         "DmiUnregister",       "DmiGetVersion",
    "DmiGetConfig",        "DmiSetConfig",        "DmiListComponents",
    "DmiListComponentsByClass", "DmiListLanguage", "DmiListClassNames",
    "DmiListGroups",       "DmiListAttributes",   "DmiAddrow",
    "DmiDeleteRow",        "DmiGetMultiple",      "DmiSetMultiple",
    "DmiAddComponent",     "DmiAddLanguage",      "DmiAddGroup",
    "DmiDeleteComponent",  "DmiDeleteLanguage",   "DmiDeleteGroup",
    "DmiGetAttribute",     "DmiSetAttribute",     "DmiRemoteRegister",
    "DmiRemoteUnregister", "DmiUnknown",          "DmiUnknown",
    "DmiUnknown",          "DmiUnknown",          "DmiUnknown",
    "DmiUnknown",          "DmiUnknown",          "DmiCiRegister",
    "DmiCiUnregister",     "DmiOriginateEvent",
};
// There is one name per code from kAuditFirstCommand to kAuditLastCommand, so the indexing in
// AuditCommandName stays inside the table.
static_assert(std::size(kCommandNames) == kAuditLastCommand - kAuditFirstCommand + 1);
constexpr const char kUnknownCommand[] = "DmiUnknown";

struct StatusName {
  uint32_t status;
  const char* name;
};

// Ascending by status. DO NOT CHANGE; 519 has the empty text.
constexpr StatusName kStatusNames[] = {
    {0, "DMIERR_NO_ERROR"},
    {1, "DMIERR_NO_ERROR_MORE_DATA"},
    {2, "DMIERR_DEFAULT_LANGUAGE_RETURNED"},
    {256, "DMIERR_ATTRIBUTE_NOT_FOUND"},
    {257, "DMIERR_VALUE_EXCEEDS_MAXSIZE"},
    {258, "DMIERR_COMPONENT_NOT_FOUND"},
    {259, "DMIERR_ENUM_ERROR"},
    {260, "DMIERR_GROUP_NOT_FOUND"},
    {261, "DMIERR_ILLEGAL_KEYS"},
    {262, "DMIERR_ILLEGAL_TO_SET"},
    {263, "DMIERR_OVERLAY_NAME_NOT_FOUND"},
    {264, "DMIERR_ILLEGAL_TO_GET"},
    {265, "DMIERR_NO_DESCRIPTION"},
    {266, "DMIERR_ROW_NOT_FOUND"},
    {267, "DMIERR_DIRECT_INTERFACE_NOT_REGISTERED"},
    {268, "DMIERR_DATABASE_CORRUPT"},
    {269, "DMIERR_ATTRIBUTE_NOT_SUPPORTED"},
    {270, "DMIERR_NO_PRAGMA"},
    {271, "DMIERR_VALUE_UNKNOWN"},
    {512, "DMIERR_BUFFER_FULL"},
    {513, "DMIERR_ILL_FORMED_COMMAND"},
    {514, "DMIERR_ILLEGAL_COMMAND"},
    {515, "DMIERR_ILLEGAL_HANDLE"},
    {516, "DMIERR_OUT_OF_MEMORY"},
    {517, "DMIERR_NULL_COMPLETION_FUNCTION"},
    {518, "DMIERR_NULL_RESPONSE_BUFFER"},
    {519, ""},
    {520, "DMIERR_ILLEGAL_DMI_LEVEL"},
    {521, "DMIERR_UNKNOWN_CI_REGISTRY"},
    {522, "DMIERR_COMMAND_CANCELED"},
    {523, "DMIERR_INSUFFICIENT_PRIVILEGES"},
    {524, "DMIERR_NULL_ACCESS_FUNCTION"},
    {525, "DMIERR_FILE_ERROR"},
    {526, "DMIERR_EXEC_FAILURE"},
    {527, "DMIERR_BAD_SCHEMA_DESCRIPTION_FILE"},
    {528, "DMIERR_INVALID_FILE_TYPE"},
    {529, "DMIERR_SP_INACTIVE"},
    {530, "DMIERR_UNICODE_NOT_SUPPORTED"},
    {531, "DMIERR_CANT_UNINSTALL_SP_COMPONENT"},
    {532, "DMIERR_NULL_CANCEL_FUNCTION"},
    {533, "DMIERR_INVALID_POOL"},
    {534, "DMIERR_INVALID_PTR"},
    {535, "DMIERR_NO_POOL"},
    {536, "DMIERR_FILE_TYPE_NOT_SUPPORTED"},
    {537, "DMIERR_CANT_UNINSTALL_COMPONENT_LANGUAGE"},
    {538, "DMIERR_CANT_UNINSTALL_GROUP"},
    {539, "DMIERR_UNABLE_TO_ADD_ROW"},
    {540, "DMIERR_UNABLE_TO_DELETE_ROW"},
    {0x6000, "DMIERR_COULDNT_PIPE_COMMAND_TO_COMPONENT"},
    {0x6001, "DMIERR_SL_CALLED_WITH_CALLBACK_THREADID"},
    {0x6002, "DMIERR_COULDNT_CREATE_COMPONENT_THREAD"},
    {0x6003, "DMIERR_COULDNT_CREATE_COMPONENT_HANDLES"},
    {0x6004, "DMIERR_COMMAND_FAILED_SECURITY"},
    {0x6005, "DMIERR_TOO_MANY_KEYS_IN_GROUP"},
    {0x6080, "DMIERR_SP_LOW_RESOURCES"},
    {0x6081, "DMIERR_SP_TOO_BUSY"},
    {0x10000, "DMIERR_CI_MODULE_REMOVED"},
    {0x10001, "DMIERR_CI_CANCEL_ERROR"},
    {0x10002, "DMIERR_CI_INVALID_OVERLAY"},
    {0x10003, "DMIERR_CI_TERMINATED"},
    {0x10004, "DMIERR_CI_GET_ERROR"},
    {0x10005, "DMIERR_CI_KEY_ERROR"},
    {0x10006, "DMIERR_CI_RELEASE_ERROR"},
    {0x10007, "DMIERR_CI_RESERVE_ERROR"},
    {0x10008, "DMIERR_CI_ROW_ERROR"},
    {0x10009, "DMIERR_CI_SET_ERROR"},
    {0x1000A, "DMIERR_CI_COMPONENT_UNREGISTERED"},
    {0x1000B, "DMIERR_CI_CANT_LOAD_COMPONENT"},
    {0x1000C, "DMIERR_CI_CANT_FIND_PROC_ADDR"},
};

// Strict ascent is what the lower_bound in AuditStatusName needs, and it also rules out two names
// for one status.
constexpr bool StatusNamesAscend() {
  for (size_t i = 1; i < std::size(kStatusNames); ++i) {
    if (kStatusNames[i - 1].status >= kStatusNames[i].status) return false;
  }
  return true;
}
static_assert(StatusNamesAscend());

// Codes 537 to 543 share category 29.
constexpr uint32_t kFirstUnnamedCommand = 537;
constexpr uint32_t kLastUnnamedCommand = 543;
constexpr uint16_t kUnnamedCommandCategory = 29;

}  // namespace

// Statuses 515 and 523 are DMIERR_ILLEGAL_HANDLE and DMIERR_INSUFFICIENT_PRIVILEGES in
// kStatusNames; only these two give type 0x10.
uint16_t AuditEventType(uint32_t status) {
  switch (status) {
    case 0:
    case 1:
    case 2:
      return 4;
    case 515:
    case 523:
      return 0x10;
    default:
      return 1;
  }
}

uint16_t AuditCategory(uint32_t command) {
  // Here the category is the code's offset from kAuditFirstCommand plus one, so kAuditFirstCommand
  // gives 1. The range tests run before the switch, so a code inside either range never reaches
  // it.
  if (command >= kAuditDmiRegister && command <= kAuditDmiRemoteUnregister) {
    return static_cast<uint16_t>(command - (kAuditFirstCommand - 1));
  }
  if (command >= kFirstUnnamedCommand && command <= kLastUnnamedCommand) {
    return kUnnamedCommandCategory;
  }
  switch (command) {
    case kAuditDmiRegisterCi:
      return 26;
    case kAuditDmiUnregisterCi:
      return 27;
    case kAuditDmiOriginateEvent:
      return 28;
    default:
      return 0;
  }
}

// compId decides first: when it is 0 the id is kEventCommand whatever else is set. A group with an
// attribute gives kEventAttribute, and a group alone gives kEventGroup. An attribute without a
// group, as in (5, 0, 3), falls back to kEventCommand.
uint32_t AuditEventId(uint32_t compId, uint32_t groupId, uint32_t attrId) {
  if (compId == 0) return kEventCommand;
  if (groupId != 0) return attrId != 0 ? kEventAttribute : kEventGroup;
  return attrId == 0 ? kEventComponent : kEventCommand;
}

const char* AuditCommandName(uint32_t command) {
  // Codes outside the table's span get the shared unknown text; unnamed codes inside it already
  // hold "DmiUnknown" in the table.
  if (command < kAuditFirstCommand || command > kAuditLastCommand) return kUnknownCommand;
  return kCommandNames[command - kAuditFirstCommand];
}

std::string AuditStatusName(uint32_t status) {
  const auto* end = std::end(kStatusNames);
  // Binary search by status, where a hit needs an exact match, so 519 yields its empty name rather
  // than the hex form.
  const auto* it = std::lower_bound(
      std::begin(kStatusNames), end, status,
      [](const StatusName& entry, uint32_t value) { return entry.status < value; });
  if (it != end && it->status == status) return it->name;
  // Sixteen bytes hold "0x", up to eight hex digits of a 32-bit value and the terminator; unnamed
  // 0x6006 comes out as "0x6006".
  char text[16];
  std::snprintf(text, sizeof(text), "0x%X", static_cast<unsigned>(status));
  return text;
}

uint32_t AuditMaskIndex(uint32_t messageIndex) {
  // An index of 8 or more falls back to mask 0, so AuditMessageId stays within the
  // kMaskMessageCount messages: 7 stays 7, and 9 becomes 0.
  return messageIndex < kMaskMessageCount ? messageIndex : 0;
}

}  // namespace fennick
