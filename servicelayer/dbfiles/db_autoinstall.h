// Installing one MIF file into the live database with the snapshot and
// rollback every install uses, and the automatic install at start of the
// MIF files somebody dropped into "mifs".
//
// The compile and load (MifInstallFile of the install command) is reached
// through SlDbSetMifInstaller; until it is set every install fails with 525.
// The install request stands for the internal install command block: the
// command handler copies the file name out of the block into it and the
// counts back.
//
// Thread-safety: none; under the global lock (the automatic install runs on
// the start-up thread before the task thread exists).
#ifndef SERVICELAYER_DBFILES_DB_AUTOINSTALL_H_
#define SERVICELAYER_DBFILES_DB_AUTOINSTALL_H_

#include <cstdint>

#include "servicelayer/dbfiles/db_merge.h"
inline constexpr char kSlDbMifPattern[] = "*.mif";
inline constexpr char kSlDbErrorFileExtension[] = ".err";

// Compiles `path` and loads it into the open database: 0 or a status. It
// holds no file of its own open when it returns.
using SlDbMifInstaller = uint32_t (*)(const char* path);
// Null: none.
void SlDbSetMifInstaller(SlDbMifInstaller installer);

struct SlDbInstallRequest {
  const char* path = nullptr;   // the MIF file
  uint32_t installedCount = 0;  // out: 1 after a successful install
  uint32_t componentId = 0;     // out: the new component's id (the highest id)
};

// Snapshot; hold the database write handle; open P/mifdb/<base>.err;
// compile and load; close it; release the handle; commit. A failed install
// or commit restores the snapshot (in install mode, without one, the
// database is only reopened). Returns the install's result, or 513 no path,
// 516 the name cannot be copied, 525 no snapshot, error file, write handle
// or commit, or a snapshot that cannot be removed after success (the
// install is then rolled back, so a success is never undone later).
uint32_t SlDbInstallMif(SlDbInstallRequest* request);

// Components installed since the process started (the statistics count).
[[nodiscard]] uint32_t SlDbInstalledComponents();

// For each file "*.mif" (any case; folders are skipped) in P/mifs: keeps a
// copy in P/mifs/backup under its name or the first free numbered one,
// installs that copy, and on success removes the dropped file; on any
// failure reports event 40 with the name, removes the copy and leaves the
// dropped file. Refreshes the backup copy when something was installed
// (not in install mode). Returns the number of files found; 0 when the
// backup folder cannot be made.
uint32_t SlDbAutoInstallMifs();

#endif  // SERVICELAYER_DBFILES_DB_AUTOINSTALL_H_
