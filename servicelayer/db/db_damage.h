// Damage that the checksum cannot see: a file whose whole-file sum holds
// but whose records are not what their readers expect. Readers of the
// open database check what they read (a record's kind, an id in its
// chain's ascending order, a data type and an access mode in range, a
// length or a reference inside its page and the file, a chain that ends)
// and, meeting a record that fails, note it here and treat the record as
// unreadable, never serving it. The command handlers compare the count
// before and after a step and answer DBERR_DATABASE_CORRUPT when it grew.
//
// Each page is reported once per open file (a damaged file read by many
// commands would otherwise flood the event log), at most kDbDamageReports
// pages a file; the count keeps growing regardless.
//
// Thread-safety: none; every caller holds the global lock.
#ifndef SERVICELAYER_DB_DB_DAMAGE_H_
#define SERVICELAYER_DB_DB_DAMAGE_H_

#include <cstdint>

inline constexpr uint32_t kDbDamageReports = 32;
// The event the service reports a damaged record with ("Error in
// Database, magic number corrupted"), the file and page as its insertion.
inline constexpr uint32_t kSlDbEventDamagedRecord = 11;

// Called for the first note of a page in an open file, with the page and
// what was wrong there (a fixed text). Null: nothing is reported.
using DbDamageReporter = void (*)(uint32_t page, const char* what);
void DbSetDamageReporter(DbDamageReporter reporter);

// Notes damage found on `page` of the open database.
void DbNoteDamage(uint32_t page, const char* what);
// How many notes were taken since the process started.
[[nodiscard]] uint32_t DbDamageCount();

// The range checks of a record's fields, shared by every reader.
// A DmiDataType the store can hold: 1 to 11.
[[nodiscard]] bool DbTypeInRange(uint32_t type);
// An access mode (storage bit cleared): 0 to 4.
[[nodiscard]] bool DbAccessInRange(uint32_t access);
// The field checks of an attribute record in hand (kDbAttrSize bytes): its
// data type and access mode in range. What is wrong, or null.
[[nodiscard]] const char* DbAttributeFieldsWrong(const uint8_t* rec);
// No field checks: null.
[[nodiscard]] inline const char* DbNoFieldChecks(const uint8_t*) { return nullptr; }

#endif  // SERVICELAYER_DB_DB_DAMAGE_H_
