// Wendle, the mapping plug-in delivered with the mapper: one group record,
// the class "TessalyStringResource" without keys or attributes, and the
// mapper's string table, served by operation 13. No state beyond the
// static tables, no threads, no locks, no heap.
#include <string>
#include <type_traits>

#include "mapper/mapping_plugin.h"
#include "mapper/plugin/mapping_operations.h"
#include "mapper/plugin/string_table.h"
#include "platform/os/module.h"

namespace {

// Text 0 is both the record's class and its definition.
const char16_t* const kClass = wendle::kStringTable[0];
const uint32_t kClassBytes =
    static_cast<uint32_t>(std::char_traits<char16_t>::length(kClass) * sizeof(char16_t));

MifGroupRecord gRecords[] = {
    {u"en|US|iso8859-1", kClassBytes, kClass, kClassBytes, kClass, 0, nullptr, 0, nullptr},
};

const mapping_plugin::PluginTables kTables = {1, gRecords, wendle::kStringCount,
                                              wendle::kStringTable};

}  // namespace

DMI_EXPORT int32_t SarnowProDllMgr_Execute(uint32_t op, void* target, void* in, void* out) {
  return mapping_plugin::ExecuteMappingOperation(kTables, op, target, in, out);
}

namespace {
const platform::OrdinalEntry kOrdinals[] = {
    {kMappingPluginEntryOrdinal, kMappingPluginEntry,
     reinterpret_cast<void*>(&SarnowProDllMgr_Execute)},
    {0, nullptr, nullptr},
};
const platform::OrdinalTable kOrdinalTable = {platform::kOrdinalTableVersion, 1, kOrdinals};
}  // namespace

DMI_EXPORT const platform::OrdinalTable* DmiOrdinalTable() { return &kOrdinalTable; }

static_assert(std::is_same_v<decltype(&SarnowProDllMgr_Execute), MifExecuteFn>);
