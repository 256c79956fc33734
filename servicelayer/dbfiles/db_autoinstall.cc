/*
 * Installs MIF files into the live database, either for one request or by walking the files
 * dropped into the mifs folder at start. SlDbInstallMif takes a snapshot and runs the installer
 * set by SlDbSetMifInstaller while a writer handle and an error file are open. It then commits and
 * ends the change, and restores the snapshot on any failure. SlDbAutoInstallMifs copies each
 * dropped file into the backup folder and installs that copy through SlDbInstallMif. One
 * process-wide InstallState holds the installer, the success count and the flag that makes the
 * walk refresh the backup.
 */
#include "servicelayer/dbfiles/db_autoinstall.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/file_util.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/db_files.h"
#include "servicelayer/db/db_records.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/paged_file.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/platform/os_file.h"
#include "servicelayer/platform/os_locks.h"

namespace {

struct InstallState {
  SlDbMifInstaller installer = nullptr;
  // Raised only after a commit and SlDbEndChange both succeed; SlDbInstalledComponents reads it.
  uint32_t installed = 0;
  bool installedSomething = false;  // during one automatic install
};

InstallState& st() {
  static InstallState s;
  return s;
}

// P/mifdb/<base name without extension>.err, or false when it does not fit.
bool slDbErrorFilePath(const char* mifPath, char* out) {
  std::string base = FileBaseName(mifPath);
  // Only the last extension is cut: "a.b.mif" gives "a.b" and so "a.b.err"; a name without a dot
  // is used whole.
  size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.resize(dot);
  int n = std::snprintf(out, kSlDbPathMax, "%s/%s%s", SlDbMifdbDir(), base.c_str(),
                        kSlDbErrorFileExtension);
  // snprintf returns the length it needed, so a result of kSlDbPathMax or more means the path was
  // cut short and is refused.
  return n > 0 && static_cast<uint32_t>(n) < kSlDbPathMax;
}

uint32_t slDbRunInstaller(const char* path) {
  OsFile writer = kOsInvalidFile;
  // Without a writer handle the installer is never called; the handle is released only after the
  // error file is closed.
  if (PfOpenWriter(&writer) != kPfOk) return kSlErrFileError;
  uint32_t rc = kSlErrFileError;
  char errorFile[kSlDbPathMax];
  // A missing installer, an error path that does not fit or an error file that cannot be opened
  // each leave rc at kSlErrFileError.
  if (st().installer != nullptr && slDbErrorFilePath(path, errorFile) &&
      MifErrFileOpen(errorFile) == 0) {
    rc = st().installer(path);
    MifErrFileClose();
  }
  PfCloseWriter();
  return rc;
}

int slDbAutoInstallOne(const char* dropped, DirWalkContext*) {
  const char* name = FileBaseName(dropped);
  char target[kSlDbPathMax];
  int n = std::snprintf(target, sizeof target, "%s/%s", SlDbBackupDir(), name);
  bool ok = n > 0 && static_cast<uint32_t>(n) < sizeof target;
  if (ok && FileExists(target)) {
    // The folder length plus the slash tells SlDbUniqueName where the file name starts inside
    // target.
    uint32_t prefix = static_cast<uint32_t>(std::strlen(SlDbBackupDir()) + 1);
    ok = SlDbUniqueName(name, target, sizeof target, prefix) != 0;
  }
  // The backup copy, not the dropped file, is what gets installed, so a failed install leaves the
  // dropped file untouched.
  if (ok) ok = OsCopyFile(dropped, target, 1) != 0;
  if (!ok) {
    SlDbReportEvent(kSlDbEventMifNotInstalled, name);
    return 1;
  }
  SlDbInstallRequest request;
  request.path = target;
  if (SlDbInstallMif(&request) != 0) {
    // A compiler file that could not be written is named with the cause.
    const std::string& failure = MifErrFileFailure();
    SlDbReportEvent(kSlDbEventMifNotInstalled,
                    failure.empty() ? name : (std::string(name) + ": " + failure).c_str());
    // A failed install removes its copy, so the backup folder keeps only installed files.
    OsDeleteFile(target);
    return 1;
  }
  (void)FileMakeWritable(dropped);
  OsDeleteFile(dropped);
  st().installedSomething = true;
  return 1;
}

}  // namespace

void SlDbSetMifInstaller(SlDbMifInstaller installer) { st().installer = installer; }

uint32_t SlDbInstalledComponents() { return st().installed; }

uint32_t SlDbInstallMif(SlDbInstallRequest* request) {
  OsAssertGlobalLockHeld();
  if (request == nullptr || request->path == nullptr) return kSlErrIllFormedCommand;
  char* path = strdup(request->path);
  if (path == nullptr) return kSlErrOutOfMemory;
  // Cleared before the first failure return that follows, so a failed request reads 0.
  request->installedCount = 0;
  if (!SlDbSnapshot()) {
    std::free(path);
    return kSlErrFileError;
  }
  // Clears any earlier pending I/O error, so the check after the installer sees only this
  // install's page errors.
  PfClearIoError();
  uint32_t rc = slDbRunInstaller(path);
  std::free(path);
  // A page that could not be read or written is a file error whatever the
  // installer made of it (a failed read looks like "not there").
  if (PfIoErrorPending()) rc = kSlErrFileError;
  // Commits only when both the installer and the page I/O succeeded.
  if (rc == 0 && DbCommit(DbHandle()) != kPfOk) rc = kSlErrFileError;
  // Done only once the commit is durable and no snapshot can undo it.
  if (rc == 0 && !SlDbEndChange()) rc = kSlErrFileError;
  if (rc != 0) {
    (void)SlDbRestore(kSlDbFromSnapshot);
    return rc;
  }
  ++st().installed;
  ++request->installedCount;
  request->componentId = DbGetHighestComponentId();
  return 0;
}

uint32_t SlDbAutoInstallMifs() {
  OsAssertGlobalLockHeld();
  int made = DirCreate(SlDbBackupDir());
  // DirCreate results other than 0 and 183 end the call with 0, and no walk runs.
  if (made != 0 && made != 183) return 0;
  char pattern[kSlDbPathMax];
  int n = std::snprintf(pattern, sizeof pattern, "%s/%s", SlDbMifsDir(), kSlDbMifPattern);
  if (n <= 0 || static_cast<uint32_t>(n) >= sizeof pattern) return 0;
  // Reset before the walk, so only this walk's successes lead to a backup refresh.
  st().installedSomething = false;
  DirWalkContext context{};
  (void)DirWalk(pattern, slDbAutoInstallOne, &context);
  if (st().installedSomething && !DbInstallMode()) (void)SlDbRefreshBackup();
  // Counts the files the walk found, whether or not they were installed.
  return context.count;
}
