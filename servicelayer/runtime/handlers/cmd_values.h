// The value rules of the DMI 1.x command handlers that need no command
// block: the acceptance check of a value to be stored (CmdCheckValue: only
// dates are checked), the sizes of values as commands carry them, the
// class-filter match of the list commands and the class-string field
// helper, and the write of a new value into the database.
//
// Values as commands carry them: fixed-size by their DmiDataType (4, 8 or
// 28 bytes), or a counted string {u32 length, bytes} for the octet and
// display strings; the database stores them the same way (a string's
// current length counts its 4-byte length word).
//
// Thread-safety: CmdWriteValue reads and writes the database (global lock
// held); the others have no state.
#ifndef SERVICELAYER_RUNTIME_HANDLERS_CMD_VALUES_H_
#define SERVICELAYER_RUNTIME_HANDLERS_CMD_VALUES_H_

#include <cstdint>

#include "servicelayer/db/paged_file.h"

// Dates: "yyyymmddHHMMSS.uuuuuu" then a sign and three digits (25
// characters), padded to 28 bytes.
inline constexpr uint32_t kCmdDateChecked = 25;
// The largest value a set or an add-row stores: a counted string of this
// length and its length word fill one 512-byte record.
inline constexpr uint32_t kCmdMaxValueSize = 508;

// 1 when a value of `type` (`size` bytes at `value`) may be stored: every
// type but the date passes; a date must follow the layout above with month
// 01-12, day 01 to the month's last day (29 in February, 31 when the month
// is all "*"), hour 00-24, minute and second 00-59, digits for the
// fraction and the zone. Any of the year, month, day, hour, minute and
// second fields may be all "*" instead; the year's characters are not
// checked. A date shorter than kCmdDateChecked bytes gives 0.
[[nodiscard]] int CmdCheckValue(uint32_t type, const uint8_t *value, uint32_t size);

// The size that counts against an attribute's maximum: the fixed size, or
// a string's length without its length word. REQUIRES: the value was
// checked to hold its type's size (BlockView::Value).
[[nodiscard]] uint32_t CmdValueLimitSize(uint32_t type, const uint8_t *value);
// 1 for the two string types.
[[nodiscard]] int CmdIsStringType(uint32_t type);
// The most bytes a value of `type` may count against an attribute whose
// value record allows `maxSize` bytes: a string's length word is not
// counted (0 when the record cannot even hold it); other types the whole.
[[nodiscard]] uint32_t CmdValueRoom(uint32_t type, uint32_t maxSize);

// 1 when the class string (counted) matches the filter (counted): the
// filter's "|"-separated parts are compared in order with the class
// string's; an empty filter part matches anything, the others must be
// equal. Trailing NUL bytes of either are not part of the text. A null
// class string matches only a filter whose parts are all empty.
[[nodiscard]] int CmdClassMatches(const uint8_t *classString, const uint8_t *filter);
// The part of the class text after its second "|" (its length in *length),
// or null when it has fewer than two.
[[nodiscard]] const char *CmdGetClassField(const uint8_t *classString, uint32_t *length);

// Stores `value` (CmdValueSize bytes of `type`) as the new value of the
// value record `valueRef`: 1 when it was stored, 0 when it fails
// CmdCheckValue, exceeds the record's maximum size, or the database
// refuses it (nothing changed in every case but a failed page access).
[[nodiscard]] int CmdWriteValue(DbRef valueRef, uint32_t type, const uint8_t *value, uint32_t size);

#endif  // SERVICELAYER_RUNTIME_HANDLERS_CMD_VALUES_H_
