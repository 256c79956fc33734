// Arbitrary bytes loaded as a BIF file into a scratch database: every input
// must end in one of the loader's results, never a crash, a hang or an
// allocation beyond the input's size.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#include "platform/os/file.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/db_table.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/mif/bif_loader.h"
#include "servicelayer/platform/memory.h"
#include "servicelayer/platform/os_file.h"

namespace {

// The scratch folder lives as long as the process.
struct Scratch {
  std::filesystem::path dir;
  std::string bif;
  std::string db;
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

const Scratch& scratch() {
  static const Scratch s = [] {
    std::random_device random;
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("bif_load." + std::to_string(random()));
    std::filesystem::create_directories(dir);
    return Scratch{dir, (dir / "input.bif").string(), (dir / "sldb.dmi").string()};
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Scratch& s = scratch();
  if (!platform::WriteWholeFile(s.bif, data, size)) return 0;
  OsSetDatabasePath(s.db.c_str());
  if (DbCreate(s.db.c_str(), kDbHeaderText, kDbDefaultSlots) != 0) return 0;
  int result = BifLoadFile(s.bif.c_str());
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
