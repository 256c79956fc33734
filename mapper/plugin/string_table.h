// The mapper's string table: kStringCount constant UTF-16 texts, indexed by
// their StringTableId. Text 0 is the class name of Wendle's one group
// record; text 47 is the mapper's own component-ID class string, whose GUID
// never changes (installed databases hold it); text 54 is the installed
// library directory. The texts are constant and live as long as the library.
#ifndef MAPPER_PLUGIN_STRING_TABLE_H_
#define MAPPER_PLUGIN_STRING_TABLE_H_

#include <cstdint>

namespace wendle {

inline constexpr int32_t kStringCount = 353;

extern const char16_t* const kStringTable[kStringCount];

}  // namespace wendle

#endif  // MAPPER_PLUGIN_STRING_TABLE_H_
