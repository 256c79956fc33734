// The database the handler fuzz targets start each input from: the
// handlers' test component compiled and loaded once per process into a
// scratch "sldb.dmi" (the live path), its bytes kept, handler 0 and the
// language hooks installed. Fuzz targets run single-threaded, under the
// global lock.
#ifndef FUZZ_HANDLER_DATABASE_H_
#define FUZZ_HANDLER_DATABASE_H_

#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz/fuzz_scratch.h"
#include "platform/os/file.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/db_table.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/dbfiles/db_compile_load.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/platform/os_file.h"
#include "servicelayer/runtime/handlers/cmd_db_handler.h"
#include "servicelayer/runtime/response/language_state.h"
#include "servicelayer/runtime/statistics/ma_cursors.h"
#include "tests/servicelayer/runtime/handlers/handler_fixture_mif.h"

namespace fuzz {

struct HandlerDatabase {
  explicit HandlerDatabase(const char* name) : dir(name, {}), live(dir.path("sldb.dmi")) {}
  ScratchDir dir;
  std::string live;
  std::string pristine;  // the bytes of the loaded database
};

// Closes the database and empties every cache of the engine.
inline void ResetHandlerEngine() {
  DbClose(0);
  PfCacheReset();
  DbResetCaches();
  DbAttrIndexFree();
  DbTableCacheClear();
  MaResetAll();
}

// The process's database, made at the first call (aborts when it cannot be).
inline HandlerDatabase& TheHandlerDatabase(const char* name) {
  static HandlerDatabase* made = [name] {
    auto* d = new HandlerDatabase(name);
    OsSetDatabasePath(d->live.c_str());
    LangInstallDbHooks();
    CmdInstallDbHandler();
    std::string mif = d->dir.path("fuzz.mif");
    std::ofstream(mif) << handlertest::FixtureMif();
    if (DbCreate(d->live.c_str(), kDbHeaderText, kDbDefaultSlots) != 0 ||
        MifErrFileOpen(d->dir.path("fuzz.err").c_str()) != 0 ||
        SlDbCompileAndLoad(mif.c_str(), d->dir.dir().string().c_str()) != 0 || DbClose(1) != 0)
      std::abort();
    MifErrFileClose();
    MifCompilerReset();
    if (!platform::ReadWholeFile(d->live, &d->pristine)) std::abort();
    return d;
  }();
  return *made;
}

}  // namespace fuzz

#endif  // FUZZ_HANDLER_DATABASE_H_
