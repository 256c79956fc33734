// How the DMI 1.x command handlers find what a request names: the check of
// a request's keys against its group, the value record of one attribute
// (in a scalar group, in a table's first row, or in the row that given key
// values select, or the row after it), the row with given keys, and the
// row after a management application's current row.
//
// Keys come from the command block, already checked to lie inside it
// (CmdKey); rows are numbered from 1, 0 is none. Table walks go through the
// calling application's cursors (`owner`, null for the global ones).
//
// Ownership: nothing is kept; references are valid until the database
// changes. Thread-safety: none; every caller holds the global lock.
#ifndef SERVICELAYER_RUNTIME_HANDLERS_CMD_FIND_H_
#define SERVICELAYER_RUNTIME_HANDLERS_CMD_FIND_H_

#include <cstdint>

#include "servicelayer/db/db_table.h"
#include "servicelayer/db/paged_file.h"

// One key of a request: an attribute id, its DmiDataType and its value
// (`size` bytes: the fixed size, or a counted string with its length word).
struct CmdKey {
  uint32_t attribute = 0;
  uint32_t type = 0;
  const uint8_t *value = nullptr;
  uint32_t size = 0;
};

// How CmdFindValue picks the row of a table.
enum class CmdRowMode {
  kByKeys,    // the first row whose key cells equal the keys (row 1 without keys)
  kFirstRow,  // row 1, whatever keys are given
};

// 1 when the keys are exactly the group's key attributes, in order, each
// with its attribute's type; 0 otherwise (also for a group without keys or
// a record that cannot be read). *status, when given, gets the status of a
// missing component (0x102) or group (0x104), else 0.
[[nodiscard]] int CmdCheckKeys(uint32_t componentId, uint32_t groupId, const CmdKey *keys,
                               uint32_t nKeys, uint32_t *status);

// Finds the value record of `attributeId`. A scalar group: the attribute's
// own value record (none for an unsupported attribute). A table: the row is
// *row when not 0, else row 1 (kFirstRow, or no keys), else the first row
// whose key cells equal the keys (dates over their first 25 bytes; a cell
// naming a path never equal; a missing cell equal unless the key
// attribute's own value names a path), and with `next` the row after that
// one; *row gets the row used. Then the attribute's cell in that row, or
// without one the attribute's own value record when it names a path.
// Returns 1 with *value, or 0 (*value none).
[[nodiscard]] int CmdFindValue(DbTableOwner *owner, uint32_t componentId, uint32_t groupId,
                               uint32_t attributeId, const CmdKey *keys, uint32_t nKeys,
                               CmdRowMode mode, bool next, uint32_t *row, DbRef *value);

// The row whose key cells hold exactly the keys (dates over all 28 bytes),
// or 0; keys that fail CmdCheckKeys and unreadable records give 0.
[[nodiscard]] uint32_t CmdFindRow(DbTableOwner *owner, uint32_t componentId, uint32_t groupId,
                                  const CmdKey *keys, uint32_t nKeys);

// The row after `current` when `current` is a row of the table other than
// its last and each of its key cells holds exactly the given key value (no
// cell naming a path); else 0. `keyServed` (may be null) tells whether an
// instrumentation serves a key attribute, which also gives 0.
[[nodiscard]] uint32_t CmdNextRowOf(DbTableOwner *owner, uint32_t componentId, uint32_t groupId,
                                    const CmdKey *keys, uint32_t nKeys, uint32_t current,
                                    bool (*keyServed)(uint32_t componentId, uint32_t groupId,
                                                      uint32_t attributeId, void *context),
                                    void *context);

// The row count of the group's table: 1 with *count, 0 when the group has
// no table or it cannot be read.
[[nodiscard]] int CmdTableRowCount(uint32_t componentId, uint32_t groupId, DbRef *table,
                                   uint32_t *count);

// 1 when the value record at `valueRef` names a path (type 0xFFFF0001).
[[nodiscard]] int CmdValueNamesPath(DbRef valueRef);

#endif  // SERVICELAYER_RUNTIME_HANDLERS_CMD_FIND_H_
