// The printable names of the command codes and of the status words: the
// one source of those names for the whole service layer (the command
// trace, logs, tools). The status values themselves are
// servicelayer/platform/sl_status.h. Tables are constant; safe on any
// thread.
#ifndef SERVICELAYER_RUNTIME_TRACE_NAME_TABLES_H_
#define SERVICELAYER_RUNTIME_TRACE_NAME_TABLES_H_

#include <cstddef>
#include <cstdint>

struct NameTableEntry {
  const char* name;
  int32_t code;
};

// In table order, each ended by {"Unknown", -1}.
extern const NameTableEntry kCommandNameTable[];
extern const size_t kCommandNameCount;  // 47 names
extern const NameTableEntry kStatusNameTable[];
extern const size_t kStatusNameCount;   // 86 names

// The name of a code or status (the first match), or null.
[[nodiscard]] const char* TraceCommandName(uint32_t code);
[[nodiscard]] const char* TraceStatusName(uint32_t status);

#endif  // SERVICELAYER_RUNTIME_TRACE_NAME_TABLES_H_
