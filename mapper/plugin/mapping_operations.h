// The fourteen operations of the mapping-plug-in interface
// (include/mapper/mapping_plugin.h), over one plug-in's static tables. Every
// plug-in's export hands its arguments to ExecuteMappingOperation with its
// own tables; the operations keep no state of their own.
//
// Each operation returns S_OK or E_FAIL; out arguments are written only on
// success, except that MifOpKnownClass writes null when nothing matches. A
// null argument that an operation needs fails it. Thread-safety: see the
// interface header (9 and 10 write the record they are given; the caller
// keeps others off that record meanwhile).
#ifndef MAPPER_PLUGIN_MAPPING_OPERATIONS_H_
#define MAPPER_PLUGIN_MAPPING_OPERATIONS_H_

#include <cstdint>

#include "mapper/mapping_plugin.h"

namespace mapping_plugin {

// A plug-in's data: its group records and its string table (none: 0, null).
struct PluginTables {
  int32_t recordCount;
  MifGroupRecord* records;
  int32_t stringCount;
  const char16_t* const* strings;
};

// Runs operation `op` (a MifOperationType); E_FAIL at once for any other op.
// Operations that take a record (2, 4 to 10) work on any record given, the
// plug-in's own or not; 11 tells whether a record is one of `tables`.
[[nodiscard]] int32_t ExecuteMappingOperation(const PluginTables& tables, uint32_t op,
                                              void* target, void* in, void* out);

}  // namespace mapping_plugin

#endif  // MAPPER_PLUGIN_MAPPING_OPERATIONS_H_
