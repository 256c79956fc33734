// The per-management-application cursors of the command side: for each
// registered management handle, where its last DmiGetNextRowCmd stopped in
// each group (the row iteration), and the table cursors (row, column, cell
// and next cell) that table storage resumes its walks from for that
// application alone (DbTableOwner, db_table.h).
//
// Cursors are hints: table storage checks each against the record it names
// before use. The row iteration is not: a stale one would make a walk skip
// or repeat rows, so every row deletion empties every application's state
// (MaResetCursors).
//
// Ownership: the state of a handle lives from its first use until
// MaForgetCursors (the application's removal) or MaResetAll; the
// DbTableOwner pointer MaTableOwner gives stays valid until then.
// Thread-safety: none; every caller holds the global lock.
#ifndef SERVICELAYER_RUNTIME_STATISTICS_MA_CURSORS_H_
#define SERVICELAYER_RUNTIME_STATISTICS_MA_CURSORS_H_

#include <cstdint>

#include "servicelayer/db/db_table.h"

// No row recorded.
inline constexpr uint32_t kMaNoRow = 0;

// Records `row` (numbered from 1) as the application's current row of
// (component, group). Dropped silently when memory runs out.
void MaSetRowIterator(uint32_t handle, uint32_t component, uint32_t group, uint32_t row);
// The row recorded for (component, group), or kMaNoRow.
[[nodiscard]] uint32_t MaGetRowIterator(uint32_t handle, uint32_t component, uint32_t group);

// The table cursors of the application, made empty on first use; null only
// when memory runs out (the caller then walks with the global cursors).
[[nodiscard]] DbTableOwner *MaTableOwner(uint32_t handle);

// Empties every application's row iterations and table cursors (after a
// row deletion). Handles stay known.
void MaResetCursors();
// Drops the state of one application (its removal).
void MaForgetCursors(uint32_t handle);
// Drops every application's state (shutdown, tests).
void MaResetAll();

#endif  // SERVICELAYER_RUNTIME_STATISTICS_MA_CURSORS_H_
