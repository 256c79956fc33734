// What an audit entry's fixed parts follow from: the event type by status,
// the category and the name by command code, the event id by the ids the
// command touched, the status's name and the message of a logging row's
// status mask. Pure functions over constant tables.
#ifndef EXTENSIONS_AUDITLOG_AUDIT_TABLES_H_
#define EXTENSIONS_AUDITLOG_AUDIT_TABLES_H_

#include <cstdint>
#include <string>

namespace fennick {

// Event ids of the entries, by what the command touched.
inline constexpr uint32_t kEventAttribute = 0x40020001;  // component, group, attribute
inline constexpr uint32_t kEventGroup = 0x40020002;      // component and group
inline constexpr uint32_t kEventComponent = 0x40020003;  // a component only
inline constexpr uint32_t kEventCommand = 0x40020004;    // anything else
// The message texts of status masks 0 to 7: kFirstMaskMessage + mask.
inline constexpr uint32_t kFirstMaskMessage = 0x40020009;
inline constexpr uint32_t kMaskMessageCount = 8;
// Categories 1 to 29 of the audit source.
inline constexpr uint16_t kCategoryCount = 29;

// 4 (information) for 0, 1 and 2; 0x10 (audit failure) for 515 and 523;
// 1 (error) for any other status.
[[nodiscard]] uint16_t AuditEventType(uint32_t status);
// 512 to 536 -> 1 to 25, 537 to 543 -> 29, 544 -> 26, 545 -> 27, 546 -> 28,
// else 0.
[[nodiscard]] uint16_t AuditCategory(uint32_t command);
[[nodiscard]] uint32_t AuditEventId(uint32_t compId, uint32_t groupId, uint32_t attrId);
// The command's name; "DmiUnknown" for a code without one.
[[nodiscard]] const char* AuditCommandName(uint32_t command);
// The status's name ("" for 519); a status without a name as "0x" and
// upper-case hex digits.
[[nodiscard]] std::string AuditStatusName(uint32_t status);
// The message of a status mask; 8 or more counts as 0.
[[nodiscard]] uint32_t AuditMaskIndex(uint32_t messageIndex);
[[nodiscard]] constexpr uint32_t AuditMessageId(uint32_t maskIndex) {
  return kFirstMaskMessage + maskIndex;
}

}  // namespace fennick

#endif  // EXTENSIONS_AUDITLOG_AUDIT_TABLES_H_
