/*
 * Resolves the DMI root directory and lays out the tree beneath it in the global gSlPaths.
 * SlResolveDmiPath picks the root from the registry, the environment or the default. SlSetupPaths
 * creates the root's components, calls SlBuildPaths to join each fixed suffix onto the root, then
 * creates the fixed folders and the group-writable "bin" folder. On the first failure it reports
 * kEvCreateDirectory. SlDeleteClientFiles clears the client files out of "bin". dmiPath must be
 * resolved before SlSetupPaths runs, since every other path is built from it.
 */
#include "servicelayer/host/sl_paths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/delimiters.h"
#include "common/object_access.h"
#include "platform/os/env.h"
#include "platform/os/file.h"
#include "platform/os/path_trust.h"
#include "platform/os/registry.h"
#include "platform/os/win32_error.h"
#include "servicelayer/host/sl_events.h"
#include "servicelayer/messages/event_messages.h"

// Written only by SlResolveDmiPath and SlBuildPaths; each field is a buffer of kSlMaxPath + 1
// bytes.
SlPaths gSlPaths;

// users.gid is handed to MakeGroupDropFolder unconverted, so the two "no group" values must be
// equal.
static_assert(kObjectAccessNoGroup == platform::kKeepFolderGroup);

namespace {

// `out` = dmiPath + suffix; false when it does not fit.
bool slJoin(char* out, const char* suffix) {
  // snprintf returns the length it wanted, not what it wrote. If kSlMaxPath were 20,
  // "/opt/dmi/win32" (14) plus "/mifdb" (6) gives 20 and fits, but plus "/mifs/backup" (12) gives
  // 26 and fails.
  int n = std::snprintf(out, kSlMaxPath + 1, "%s%s", gSlPaths.dmiPath, suffix);
  return n >= 0 && n <= static_cast<int>(kSlMaxPath);
}

// Creates `path` unless it is a folder already; a folder that exists must be
// a trusted one when `mustTrust`. On failure *why is the event's text: the
// path and the system's words.
bool slMakeFolder(const std::string& path, bool mustTrust, std::string* why) {
  // An existing entry is not an error here; the kind check below decides whether that entry is a
  // folder.
  if (!platform::CreateDirectory(path) && platform::LastError() != platform::kErrorAlreadyExists &&
      platform::LastError() != platform::kErrorFileExists) {
    const int err = errno;
    *why = path + ": " + std::strerror(err);
    return false;
  }
  if (platform::GetPathKind(path) != platform::PathKind::kDirectory) {
    *why = path + ": " + std::strerror(ENOTDIR);
    return false;
  }
  // Only the tree's own folders demand trust; the root's components (mustTrust false) may belong
  // to anyone.
  if (mustTrust && !platform::IsTrustedDirectory(path)) {
    *why = path + ": a link, or a folder of another account than the service's and root";
    return false;
  }
  return true;
}

}  // namespace

bool SlReadRegistrySettings(char* registryPath) {
  // Emptied first, so a false return always leaves an empty string.
  registryPath[0] = '\0';
  platform::RegKey key = 0;
  if (platform::RegOpenKey(platform::kRegLocalMachine, kSlServiceKey, platform::kRegRead, &key) ==
      platform::kErrorSuccess) {
    // Missing "shrink" leaves the option as it was; any nonzero byte sets it, so bytes 0,1,0,0
    // count as true.
    uint8_t data[4] = {};
    uint32_t cb = sizeof(data);
    if (platform::RegQueryValue(key, "shrink", nullptr, data, &cb) == platform::kErrorSuccess) {
      gSlOptions.shrinkAtStart = (data[0] | data[1] | data[2] | data[3]) != 0;
    }
    platform::RegCloseKey(key);
  }
  if (platform::RegOpenKey(platform::kRegLocalMachine, kSlEnvironmentKey, platform::kRegRead,
                           &key) != platform::kErrorSuccess) {
    return false;
  }
  uint32_t type = 0;
  // One byte short of the buffer, so the terminator written at registryPath[cb] always fits.
  uint32_t cb = kSlMaxPath;
  std::vector<uint8_t> data(kSlMaxPath + 1, 0);
  uint32_t rc = platform::RegQueryValue(key, kSlDmiPathVariable, &type, data.data(), &cb);
  platform::RegCloseKey(key);
  // A value that does not fit, or that needs expanding, is not used.
  if (rc != platform::kErrorSuccess || type != platform::kRegSz) return false;
  std::memcpy(registryPath, data.data(), cb);
  registryPath[cb] = '\0';
  return true;
}

void SlResolveDmiPath() {
  char fromEnvironment[kSlMaxPath + 1] = "";
  bool haveEnvironment = false;
  if (auto value = platform::GetEnv(kSlDmiPathVariable); value && value->size() <= kSlMaxPath) {
    std::strcpy(fromEnvironment, value->c_str());
    haveEnvironment = true;
  }
  char fromRegistry[kSlMaxPath + 1];
  // Both sources are read every time; the registry wins even when the environment also holds a
  // path.
  const bool haveRegistry = SlReadRegistrySettings(fromRegistry);
  const char* chosen = haveRegistry ? fromRegistry
                       : haveEnvironment ? fromEnvironment
                                         : kSlDefaultDmiPath;
  std::strcpy(gSlPaths.dmiPath, chosen);
  // After trimming, "/opt/dmi/" becomes "/opt/dmi", so the joins yield "/opt/dmi/mifdb" and not
  // "/opt/dmi//mifdb".
  StrTrimTrailingSeparators(gSlPaths.dmiPath);
}

bool SlBuildPaths() {
  // The && chain stops at the first path that is too long; the fields after it keep their earlier
  // contents.
  return slJoin(gSlPaths.mifdb, "/mifdb") && slJoin(gSlPaths.database, "/mifdb/sldb.dmi") &&
         slJoin(gSlPaths.installTok, "/mifdb/install.tok") &&
         slJoin(gSlPaths.installBif, "/mifdb/install.bif") &&
         slJoin(gSlPaths.snapshotBak, "/mifdb/sldbxxx1.bak") &&
         slJoin(gSlPaths.snapshotTmp, "/mifdb/sldbxxx1.tmp") &&
         slJoin(gSlPaths.errorsLog, "/mifdb/errors.log") &&
         slJoin(gSlPaths.instanceLock, "/mifdb/Kestrin.lck") &&
         slJoin(gSlPaths.traceLog, "/mifdb/trace.log") && slJoin(gSlPaths.mifs, "/mifs") &&
         slJoin(gSlPaths.backup, "/mifs/backup") &&
         slJoin(gSlPaths.backupDatabase, "/mifs/backup/sldb.dmi") &&
         slJoin(gSlPaths.ownMif, "/mifs/backup/Kestrin.mif") && slJoin(gSlPaths.bin, "/bin");
}

bool SlSetupPaths() {
  const std::string root = gSlPaths.dmiPath;
  // From the first component down; a leading separator is skipped.
  for (size_t i = 1; i <= root.size(); ++i) {
    // Each separator and the string's end mark a prefix; for "/opt/dmi" this yields "/opt", then
    // "/opt/dmi".
    if (i != root.size() && root[i] != '/' && root[i] != '\\') continue;
    const std::string folder = root.substr(0, i);
    if (folder.empty() || folder == "/") continue;
    std::string why;
    if (!slMakeFolder(folder, false, &why)) {
      SL_REPORT_EVENT(kEvCreateDirectory, why.c_str());
      return false;
    }
  }
  // Only a too-long path fails here, and the event then names the root, not a single path.
  if (!SlBuildPaths()) {
    SL_REPORT_EVENT(kEvCreateDirectory, gSlPaths.dmiPath);
    return false;
  }
  // The order matters: "mifs" is created before "mifs/backup", so its parent already exists.
  for (const char* folder : {gSlPaths.mifdb, gSlPaths.mifs, gSlPaths.backup}) {
    std::string why;
    if (!slMakeFolder(folder, true, &why)) {
      SL_REPORT_EVENT(kEvCreateDirectory, why.c_str());
      return false;
    }
  }
  ObjectAccess users;
  InitObjectAccess(&users);
  std::string why;
  if (!platform::MakeGroupDropFolder(gSlPaths.bin, users.gid, &why)) {
    // The event carries only the path, so stderr gets the cause, with the system error number when
    // no text was given.
    if (why.empty()) why = "error " + std::to_string(platform::LastError());
    SL_REPORT_EVENT(kEvCreateDirectory, gSlPaths.bin);
    std::fprintf(stderr, "%s refused: %s\n", gSlPaths.bin, why.c_str());
    return false;
  }
  return true;
}

void SlDeleteClientFiles() {
  std::vector<std::string> names;
  // A failed listing ends quietly; each delete's result is ignored, so one failure does not stop
  // the rest.
  if (!platform::ListFiles(std::string(gSlPaths.bin) + "/" + kSlClientFilePrefix + "*", &names)) {
    return;
  }
  for (const std::string& name : names) {
    (void)platform::DeleteFile(std::string(gSlPaths.bin) + "/" + name);
  }
}
