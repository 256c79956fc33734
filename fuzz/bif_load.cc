// Arbitrary bytes loaded as a BIF file into a scratch database: every input
// must end in one of the loader's results, never a crash, a hang or an
// allocation beyond the input's size.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_scratch.h"
#include "platform/os/file.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/db_table.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/mif/bif_loader.h"
#include "servicelayer/platform/memory.h"
#include "servicelayer/platform/os_file.h"
#include "servicelayer/platform/os_locks.h"

namespace {

const fuzz::ScratchDir& scratch() {
  static const fuzz::ScratchDir s("bif_load", {});
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  OsGlobalLockGuard lock;  // as the service holds it around every database call
  static const std::string bif = scratch().path("input.bif");
  static const std::string db = scratch().path("sldb.dmi");
  if (!platform::WriteWholeFile(bif, data, size)) return 0;
  OsSetDatabasePath(db.c_str());
  if (DbCreate(db.c_str(), kDbHeaderText, kDbDefaultSlots) != 0) return 0;
  int result = BifLoadFile(bif.c_str());
  if (result != kBifLoadOk && result != kBifLoadFailed && result != kBifLoadUnreadable) {
    __builtin_trap();
  }
  (void)DbClose(0);
  DbResetCaches();
  DbAttrIndexFree();
  DbTableCacheClear();
  MemArenaFreeAll(0);
  return 0;
}
