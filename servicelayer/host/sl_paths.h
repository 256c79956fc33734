// The DMI path and the tree the service host lays out under it.
//
// SlResolveDmiPath runs once on the start thread; the paths are constant
// afterwards and may be read on any thread.
#ifndef SERVICELAYER_HOST_SL_PATHS_H_
#define SERVICELAYER_HOST_SL_PATHS_H_

#include <cstdint>

#include "servicelayer/host/sl_options.h"

inline constexpr const char kSlDmiPathVariable[] = "WIN32DMIPATH";
inline constexpr const char kSlDefaultDmiPath[] = "/opt/dmi/win32";
inline constexpr const char kSlServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\Kestrin";
inline constexpr const char kSlEnvironmentKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
inline constexpr const char kSlClientFilePrefix[] = "VexaClient";

// `DmiPathLayout`: the DMI path and what lies under it.
struct SlPaths {
  char dmiPath[kSlMaxPath + 1];
  char mifdb[kSlMaxPath + 1];        // "mifdb"
  char database[kSlMaxPath + 1];     // "mifdb/sldb.dmi"
  char installTok[kSlMaxPath + 1];   // "mifdb/install.tok"
  char installBif[kSlMaxPath + 1];   // "mifdb/install.bif"
  char snapshotBak[kSlMaxPath + 1];  // "mifdb/sldbxxx1.bak"
  char snapshotTmp[kSlMaxPath + 1];  // "mifdb/sldbxxx1.tmp"
  char errorsLog[kSlMaxPath + 1];    // "mifdb/errors.log"
  char instanceLock[kSlMaxPath + 1];  // "mifdb/Kestrin.lck"
  char traceLog[kSlMaxPath + 1];     // "mifdb/trace.log"
  char mifs[kSlMaxPath + 1];         // "mifs"
  char backup[kSlMaxPath + 1];       // "mifs/backup"
  char backupDatabase[kSlMaxPath + 1];  // "mifs/backup/sldb.dmi"
  char ownMif[kSlMaxPath + 1];       // "mifs/backup/Kestrin.mif"
  char bin[kSlMaxPath + 1];          // "bin"
};
extern SlPaths gSlPaths;

// Reads "shrink" (into gSlOptions.shrinkAtStart) and the machine
// environment's WIN32DMIPATH into `registryPath` (kSlMaxPath + 1 bytes; it
// counts only as a REG_SZ that fits). True when the registry holds the path.
bool SlReadRegistrySettings(char* registryPath);

// The DMI path into gSlPaths.dmiPath: the registry's value, else the
// environment's, else the default, with trailing blanks, tabs and
// separators cut. A value too long for the buffer is ignored.
void SlResolveDmiPath();

// Builds the paths from gSlPaths.dmiPath (false when one is too long).
bool SlBuildPaths();

// Creates the DMI path's folders from the root down, then "mifdb", "mifs"
// and "mifs/backup", and builds the paths. Reports event 32 with the folder
// that failed and returns false; a folder that exists but is no folder of
// ours (a link, another owner) fails as well. Last "bin", the clients'
// marker folder: owned by the service's account, group the DMI users group
// (common/object_access.h), mode 3770, so that every member creates its
// own marker and none removes or replaces another's; an existing "bin"
// with a looser mode or another owner fails as above.
bool SlSetupPaths();

// Deletes every file in "bin" whose name begins with "VexaClient".
void SlDeleteClientFiles();

#endif  // SERVICELAYER_HOST_SL_PATHS_H_
