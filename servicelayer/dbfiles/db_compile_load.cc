/*
 * Compiles one MIF file into a scratch token table, writes a BIF file from it, then loads that BIF
 * into the open database. Each stage's reset runs whatever the stage returned, and both scratch
 * files are removed on every path.
 */
#include "servicelayer/dbfiles/db_compile_load.h"

#include <string>

#include "platform/os/file.h"
#include "platform/os/file_ops.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/dbfiles/db_merge.h"
#include "servicelayer/dbfiles/scratch_files.h"
#include "servicelayer/mif/bif_loader.h"
#include "servicelayer/mif/bif_writer.h"
#include "servicelayer/mif/mif_compile.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/platform/memory.h"
#include "servicelayer/platform/os_file.h"
#include "servicelayer/platform/os_locks.h"

uint32_t SlDbCompileAndLoad(const char* mif, const char* scratchDir) {
  OsAssertGlobalLockHeld();
  std::string tok = SlDbScratchFile(scratchDir, kSlScratchToken);
  std::string bif = SlDbScratchFile(scratchDir, kSlScratchBif);
  uint32_t rc = kSlErrFileError;
  if (!tok.empty() && !bif.empty()) {
    MifCompileIo io;
    int16_t severity = MifCompile(mif, tok.c_str(), &io);
    // The BIF is written only when the compiler's I/O succeeded and the severity is at most
    // kMifCompileFailed; otherwise the load is skipped too.
    int gen = io == MifCompileIo::kOk && severity <= kMifCompileFailed ? BifGenFile(bif.c_str())
                                                                       : kBifGenFailed;
    // The resets run even after a failure, so the next compile starts with no leftover compiler,
    // writer or loader state.
    BifGenReset();
    MifCompilerReset();
    int loaded = gen == kBifGenOk ? BifLoadFile(bif.c_str()) : kBifLoadFailed;
    BifLoadReset();
    DbAttrIndexFree();
    MemArenaFreeAll(0);
    rc = loaded == kBifLoadOk ? 0 : kSlErrBadMifFile;
  }
  // Each scratch file is removed on its own, which also covers the case where only one of them
  // could be named.
  if (!tok.empty()) platform::Fs().remove(tok);
  if (!bif.empty()) platform::Fs().remove(bif);
  return rc;
}
