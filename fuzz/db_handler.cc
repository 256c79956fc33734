// Arbitrary command blocks through task handler 0 over the handlers' test
// component (scalars of every access mode, keyed tables): every list,
// get, set and row command, step after step, must end in a status, never
// a crash, a hang or a read outside the block. The first four bytes give
// the confirm length; the rest is the block (its length word is set to its
// true size, as the command entry's checks guarantee). Each input starts
// from the same database.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "fuzz/fuzz_scratch.h"
#include "platform/os/file.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/db_table.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/dbfiles/db_compile_load.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/platform/os_file.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/runtime/handlers/cmd_db_handler.h"
#include "servicelayer/runtime/response/language_state.h"
#include "servicelayer/runtime/statistics/ma_cursors.h"
#include "tests/servicelayer/runtime/handlers/handler_fixture_mif.h"

namespace {

constexpr uint32_t kMaxConfirm = 4096;
constexpr int kMaxSteps = 256;

struct Fixture {
  fuzz::ScratchDir dir{"db_handler", {}};
  std::string live = dir.path("sldb.dmi");
  std::string pristine;
};

void resetEngine() {
  DbClose(0);
  PfCacheReset();
  DbResetCaches();
  DbAttrIndexFree();
  DbTableCacheClear();
  MaResetAll();
}

Fixture &fixture() {
  static Fixture *f = [] {
    auto *made = new Fixture;
    OsSetDatabasePath(made->live.c_str());
    LangInstallDbHooks();
    CmdInstallDbHandler();
    std::string mif = made->dir.path("fuzz.mif");
    std::ofstream(mif) << handlertest::FixtureMif();
    if (DbCreate(made->live.c_str(), kDbHeaderText, kDbDefaultSlots) != 0 ||
        MifErrFileOpen(made->dir.path("fuzz.err").c_str()) != 0 ||
        SlDbCompileAndLoad(mif.c_str(), made->dir.dir().string().c_str()) != 0 || DbClose(1) != 0)
      std::abort();
    MifErrFileClose();
    MifCompilerReset();
    if (!platform::ReadWholeFile(made->live, &made->pristine)) std::abort();
    return made;
  }();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  OsGlobalLockGuard lock;  // as the service holds it around every database call
  Fixture &f = fixture();
  if (size < 4 + 64) return 0;
  uint32_t confirm = bytes::Get32(data) % kMaxConfirm;
  uint32_t length = static_cast<uint32_t>(size - 4);
  resetEngine();
  if (!platform::WriteWholeFile(f.live, f.pristine.data(), f.pristine.size()) ||
      DbOpen(f.live.c_str(), kDbHeaderText) != 0)
    std::abort();
  std::vector<uint8_t> bytes(data + 4, data + size);
  bytes.resize(size_t{length} + confirm, 0);
  bytes::Put32(bytes.data() + 8, length);
  bytes::Put32(bytes.data() + 28, confirm);
  BlockView view(bytes.data(), length, confirm);
  TmData task;
  uint32_t result = kTmContinue;
  for (int i = 0; i < kMaxSteps && result == kTmContinue; ++i) result = CmdDbHandler(view, task);
  return 0;
}
