// The Table statement: rows of brace-enclosed, comma-separated values for
// the group that a class names, kept as cells for the BIF writer. One
// compilation at a time; not thread-safe.
#ifndef SERVICELAYER_MIF_MIF_TABLE_H_
#define SERVICELAYER_MIF_MIF_TABLE_H_

#include <cstdint>

#include "servicelayer/mif/mif_model.h"

// The cursor stands behind "Start Table".
void MifParseTable();
// The cursor stands behind the first "{".
void MifParseTableRows();
// A table without cells: error 3671 at the current token, and it goes.
void MifTableCheckRows();
// The closing error of a Table statement; drops the table record when
// the statement made one.
void MifTableMissingEnd(bool madeTable);
[[nodiscard]] uint32_t MifTableCellCount(uint32_t groupId);
// With *cursor null the n-th cell (n from 1) of the group's table, else
// the cell after *cursor; *cursor moves there. 0 past the end.
int MifTableNextValue(uint32_t groupId, uint32_t n, const MifCell** cursor, uint32_t* attrId,
                      uint32_t* kind, const uint8_t** value);
[[nodiscard]] MifTable* MifTableFirst();
void MifTableDropLast();
void MifTableListFree();

#endif  // SERVICELAYER_MIF_MIF_TABLE_H_
