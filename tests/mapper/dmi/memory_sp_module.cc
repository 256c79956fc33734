// A transport module over the test program's in-memory service provider:
// its MipGetInfo asks the program (MemorySpFillEntryTable, exported by the
// test) to fill the table, so the calls the front end hands to the module
// reach the provider the test sets up. Built as "Lunmark" for the "local"
// transport and as "Dunholt" for "dce".
#include <dlfcn.h>

#include <cstdint>

#include "dmi/mip_entry_table.h"
#include "platform/os/module.h"

using FillFn = uint32_t (*)(uint16_t* major, uint16_t* minor, MipEntryTable* table);

DMI_EXPORT uint32_t MipGetInfo(const char*, uint16_t* major, uint16_t* minor, MipEntryTable* table) {
  auto fill = reinterpret_cast<FillFn>(dlsym(RTLD_DEFAULT, "MemorySpFillEntryTable"));
  return fill != nullptr ? fill(major, minor, table) : 1;
}
