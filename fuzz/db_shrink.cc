// Arbitrary bytes opened as the live database "sldb.dmi" and shrunk: the
// export of every component variant of a damaged file, the loads of the
// exported BIF files into the fresh database and the swap must end in a
// result, never a crash or a hang.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_scratch.h"
#include "platform/os/file.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/db_files.h"
#include "servicelayer/db/db_table.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/paged_file.h"
#include "servicelayer/dbfiles/db_shrink.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/platform/os_locks.h"

namespace {

// The DMI path lives as long as the process.
const fuzz::ScratchDir& scratch() {
  static const fuzz::ScratchDir s("db_shrink", {"mifdb", "mifs/backup"});
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  OsGlobalLockGuard lock;  // as the service holds it around every database call
  if (!SlDbSetDmiPath(scratch().dir().string().c_str())) return 0;
  if (!platform::WriteWholeFile(SlDbLivePath(), data, size)) return 0;
  uint32_t existing = 0;
  if (SlDbOpen(&existing) == 0) (void)ShrinkDatabase(SlDbLivePath());
  (void)DbClose(0);
  PfCacheReset();
  DbResetCaches();
  DbAttrIndexFree();
  DbTableCacheClear();
  MifCompilerReset();
  return 0;
}
