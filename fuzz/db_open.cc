// Arbitrary bytes opened as the live database "sldb.dmi" and walked: the
// open with its start-up results, the checksum check, the text dump of
// every record and the lookups of every component, group and attribute
// must end in a result, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "fuzz/fuzz_scratch.h"
#include "platform/os/file.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/db_dump.h"
#include "servicelayer/db/db_files.h"
#include "servicelayer/db/db_records.h"
#include "servicelayer/db/db_table.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/paged_file.h"
#include "servicelayer/platform/os_locks.h"

namespace {

// Lookups are bounded by the file; these bounds only keep one input short.
constexpr uint32_t kMaxComponents = 64;
constexpr uint32_t kMaxItems = 256;

// The DMI path lives as long as the process.
const fuzz::ScratchDir& scratch() {
  static const fuzz::ScratchDir s("db_open", {"mifdb", "mifs/backup"});
  return s;
}

void walk() {
  uint32_t id = 0;
  for (uint32_t c = 0; c < kMaxComponents && DbNextComponent(id, &id) != nullptr; ++c) {
    (void)DbCountLanguages(id);
    (void)DbCountDistinctPaths(id);
    uint32_t g = 0;
    for (uint32_t n = 0; n < kMaxItems; ++n) {
      const uint8_t* group = DbNextGroup(id, g);
      if (group == nullptr) break;
      g = bytes::Get32(group + kDbRecId);
      (void)DbGetGroupClass(id, g);
      (void)DbCountTableCells(DbFindTableOfGroup(id, g));
      uint32_t a = 0;
      for (uint32_t m = 0; m < kMaxItems; ++m) {
        const uint8_t* attr = DbNextAttribute(id, g, a);
        if (attr == nullptr) break;
        a = bytes::Get32(attr + kDbRecId);
        (void)DbGetAttrEnumCount(attr);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  OsGlobalLockGuard lock;  // as the service holds it around every database call
  if (!SlDbSetDmiPath(scratch().dir().string().c_str())) return 0;
  if (!platform::WriteWholeFile(SlDbLivePath(), data, size)) return 0;
  uint32_t existing = 0;
  if (SlDbOpen(&existing) == 0) {
    (void)DbVerifyChecksum(DbHandle());
    std::string dump;
    (void)DbDump(DbDumpOptions{}, &dump);
    walk();
  }
  (void)DbClose(0);
  PfCacheReset();
  DbResetCaches();
  DbAttrIndexFree();
  DbTableCacheClear();
  return 0;
}
