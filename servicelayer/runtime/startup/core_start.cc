/*
 * Brings the service layer's core up and takes it down. SrvStartDatabase runs under the global
 * lock: it recovers the database, installs the own MIF when needed, writes and commits the core's
 * settings, reads its SP characteristics and security group, optionally shrinks, then installs
 * dropped MIFs, the name cache and the runtime hooks. SrvStart wraps it with the handlers, the
 * shared-memory configuration, the task thread, ShmInit, a commit, the listener and the backup
 * thread, in that order. SrvStop undoes this, and frees the shared memory and client list only
 * once every thread has ended. All of it shares the single Core returned by core().
 */
#include "servicelayer/runtime/startup/core_start.h"

#include <strings.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "base/bytes.h"
#include "platform/os/file.h"
#include "platform/os/file_ops.h"
#include "platform/os/module.h"
#include "platform/os/process_id.h"
#include "platform/os/thread.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/db_backup.h"
#include "servicelayer/db/db_directory.h"
#include "servicelayer/db/db_files.h"
#include "servicelayer/db/db_records.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/object_store.h"
#include "servicelayer/db/paged_file.h"
#include "servicelayer/dbfiles/db_autoinstall.h"
#include "servicelayer/dbfiles/db_shrink.h"
#include "servicelayer/dbfiles/scratch_files.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/mif/mif_lexer.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/platform/os_print.h"
#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/audit/audit_hooks.h"
#include "servicelayer/runtime/command/runtime_hooks.h"
#include "servicelayer/runtime/dispatch/dispatch_start.h"
#include "servicelayer/runtime/dispatch/privilege.h"
#include "servicelayer/runtime/handlers/cmd_db_handler.h"
#include "servicelayer/runtime/handlers/cmd_settings.h"
#include "servicelayer/runtime/install/install_commands.h"
#include "servicelayer/runtime/install/mif_install.h"
#include "servicelayer/runtime/namecache/name_cache.h"
#include "servicelayer/runtime/namecache/name_lookup.h"
#include "servicelayer/runtime/server/shm_server.h"
#include "servicelayer/runtime/startup/internal_commands.h"
#include "servicelayer/runtime/statistics/statistics_hooks.h"
#include "servicelayer/runtime/statistics/version_reply.h"
#include "servicelayer/runtime/tasks/task_manager.h"

namespace {

// Attribute ids inside the SP characteristics group, and the value-type words that readInteger and
// writeText compare against.
constexpr uint32_t kSpRestrictAttr = 1;
constexpr uint32_t kSpRefuseAttr = 2;
constexpr uint32_t kTypeInteger = 5;
constexpr uint32_t kTypeDisplayString = 8;
constexpr uint32_t kSrvThreadStopMs = 5000;
// Bounds the group walk in SrvReadSpCharacteristics, so it ends even if DbNextGroup never returns
// null.
constexpr uint32_t kMaxGroupWalk = 0x10000;

using SecurityHookFn = int (*)(const void* block, uint32_t length);

// securityHook points into securityLibrary and is usable only while that module stays loaded.
// spGroup 0 means no SP characteristics group was found. shmUp tells SrvStop that ShmInit
// succeeded, so ShmTerm runs once.
struct Core {
  SrvCoreState state;
  SrvSecurityConfig security;
  platform::Module securityLibrary;
  SecurityHookFn securityHook = nullptr;
  bool spGroupSearched = false;
  uint32_t spGroup = 0;
  std::unique_ptr<platform::Thread> listener;
  bool shmUp = false;
};

// Made on first use and shared by every function here; it takes no lock of its own.
Core& core() {
  static Core c;
  return c;
}

// The value of an attribute of component 1: its type and data bytes.
bool readAttr(uint32_t group, uint32_t attribute, uint32_t* type, std::vector<uint8_t>* data) {
  const uint8_t* attr = DbFindAttribute(kSrvOwnComponent, group, attribute);
  if (attr == nullptr) return false;
  const uint8_t* value = DbGetAttributeValue(attr, kPfRead);
  if (value == nullptr) return false;
  *type = bytes::Get32(value + kDbValueType);
  uint32_t size = bytes::Get32(value + kDbValueDataSize);
  uint8_t copy[kDbValueSize];
  std::memcpy(copy, value, kDbValueSize);
  const uint8_t* d = size == 0 ? nullptr : DbGetValueData(copy, kPfRead);
  if (size != 0 && d == nullptr) return false;
  data->assign(d, d + size);
  return true;
}

// False unless the value is of integer type with at least 4 bytes; only the first 4 are read.
bool readInteger(uint32_t group, uint32_t attribute, uint32_t* out) {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (!readAttr(group, attribute, &type, &data) || type != kTypeInteger || data.size() < 4)
    return false;
  *out = bytes::Get32(data.data());
  return true;
}

// Sets a display-string attribute of component 1 (read-only or not: the
// core writes its own settings). 1, or 0 when it is missing or too long.
int writeText(uint32_t group, uint32_t attribute, const std::string& text) {
  DbRef attr = DbFindAttributeRef(kSrvOwnComponent, group, attribute);
  DbRef value;
  uint32_t type = 0, maxSize = 0;
  if (!DbRefIsSet(attr) || !DbGetFieldRef(attr, kDbAttrValue, &value) ||
      !DbGetField32(value, kDbValueType, &type) || !DbGetField32(value, kDbValueMaxSize, &maxSize))
    return 0;
  uint64_t n = 4 + uint64_t{text.size()};
  if (type != kTypeDisplayString || n > maxSize || n > kDbValueMaxData) return 0;
  if (!DbUpdateValue(value, static_cast<uint32_t>(n), static_cast<uint32_t>(n))) return 0;
  DbRef data;
  if (!DbGetFieldRef(value, kDbValueData, &data)) return 0;
  uint8_t* p = DbGetRecord(data, static_cast<uint32_t>(n), kPfDirty);
  if (p == nullptr) return 0;
  bytes::Put32(p, static_cast<uint32_t>(text.size()));
  std::memcpy(p + 4, text.data(), text.size());
  return 1;
}

// The words of a compilation of the own MIF that failed: "PATH: N errors,
// see ERRFILE (mifc PATH gives each message's meaning)" (ERROR and FATAL
// reports counted), or PATH alone when the error file holds none.
std::string ownMifFailure(const char* path, const std::string& errorFile) {
  std::string reports;
  if (!platform::ReadWholeFile(errorFile, &reports)) return path;
  unsigned errors = 0;
  for (size_t at = 0; at < reports.size();) {
    if (reports.compare(at, 7, "ERROR: ") == 0 || reports.compare(at, 7, "FATAL: ") == 0) ++errors;
    const size_t end = reports.find('\n', at);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (errors == 0) return path;
  return std::string(path) + ": " + std::to_string(errors) + (errors == 1 ? " error" : " errors") +
         ", see " + errorFile + " (mifc " + path + " gives each message's meaning)";
}

// Installs the own MIF: 0, 6, 7 or 9. Into an existing database it runs
// under a snapshot and a failure rolls back to it; a new database that
// fails is deleted, so the next start begins afresh.
uint32_t installOwnMif(const char* path, bool existing) {
  // A null path counts as a file error and so reports event 7; any other encoding failure reports
  // event 6.
  uint16_t enc = path == nullptr ? SLERR_FILE_ERROR : MifCheckEncoding(path, "iso8859-1");
  if (enc != 0) {
    uint32_t ev = enc == SLERR_FILE_ERROR ? kSrvEvOwnMifMissing : kSrvEvOwnMifNotIso;
    SlDbReportEvent(ev, path);
    if (!existing) {
      (void)DbClose(0);
      (void)platform::Fs().remove(SlDbLivePath());
    }
    return ev;
  }
  // The snapshot is taken before anything changes, so every later failure can restore it.
  if (existing && !SlDbSnapshot()) {
    SlDbReportEvent(kSrvEvOwnMifFailed, path);
    return kSrvEvOwnMifFailed;
  }
  // Into an existing database the new records take component 1's place; a
  // new database gives its first component id 1 anyway.
  DbSetOwnComponentMode(existing);
  DbResetCaches();
  std::string err = std::string(SlDbMifdbDir()) + "/" + MifBaseName(path) + kSlDbErrorFileExtension;
  // If the error file cannot be opened, nothing is installed. MifErrFileClose runs either way.
  uint32_t rc = MifErrFileOpen(err.c_str()) == 0 ? MifInstallFile(path) : SLERR_FILE_ERROR;
  MifErrFileClose();
  DbSetOwnComponentMode(false);
  DbResetCaches();
  // Commit, and for an existing database the end of the change, must both succeed; either failure
  // falls through to the event 9 path and the rollback.
  if (rc == 0 && DbCommit(DbHandle()) != kPfOk) rc = SLERR_FILE_ERROR;
  if (rc == 0 && existing && !SlDbEndChange()) rc = SLERR_FILE_ERROR;
  if (rc == 0) return 0;
  // A compiler file that could not be written (a full disk) is named with
  // the cause: the report in the error file says only 4900.
  std::string words = ownMifFailure(path, err);
  if (!MifErrFileFailure().empty()) words += "; " + MifErrFileFailure();
  SlDbReportEvent(kSrvEvOwnMifFailed, words.c_str());
  if (existing) {
    (void)SlDbRestore(kSlDbFromSnapshot);
  } else {
    (void)DbClose(0);
    (void)platform::Fs().remove(SlDbLivePath());
  }
  return kSrvEvOwnMifFailed;
}

// Codes at or above the limit, or with a zero flag, pass (1). A flagged code with no hook is
// refused (0). Otherwise the hook's verdict on the block's bytes decides.
int commandSecurity(uint32_t code, BlockView& block) {
  Core& c = core();
  if (code >= kSrvSecurityCodeLimit || c.security.flags[code] == 0) return 1;
  if (c.securityHook == nullptr) return 0;
  return c.securityHook(block.data(), block.length()) != 0 ? 1 : 0;
}

int refuseOverride() { return core().state.refuseOverride != 0 ? 1 : 0; }

// With no library configured, securityConfigured stays false and commandSecurity is never
// installed. A configured library that fails to load, or lacks its entry point, leaves
// securityHook null, so every flagged command is refused.
void configureSecurity() {
  Core& c = core();
  c.security = SrvSecurityConfig{};
  SrvReadSecurityConfig(&c.security);
  if (!SrvSecurityLibraryConfigured(c.security.library)) return;
  c.state.securityConfigured = true;
  std::string path = SrvSecurityLibraryPath(c.security.library);
  uint32_t error = 0;
  if (!path.empty()) c.securityLibrary = platform::Module::Load(path, &error);
  if (!c.securityLibrary.loaded()) {
    SlDbReportEvent(kSrvEvSecurityLibrary, path.empty() ? c.security.library.c_str() : path.c_str());
    return;
  }
  c.state.securityLibraryPath = path;
  OsErrorLogPrint(("Per-command security library loaded from " + path + "\n").c_str());
  if (c.security.entryPoint.empty()) return;
  c.securityHook = c.securityLibrary.SymbolAs<SecurityHookFn>(c.security.entryPoint.c_str());
  c.state.securityEntryFound = c.securityHook != nullptr;
  if (c.securityHook == nullptr) SlDbReportEvent(kSrvEvSecurityEntry, c.security.entryPoint.c_str());
}

// Adapts MifInstallFile to the installer signature SlDbSetMifInstaller takes.
uint32_t installDropped(const char* path) { return MifInstallFile(path); }

// A commit of the start that failed: event 16, saying why when a file
// operation failed.
void reportFailedCommit() {
  std::string why;
  if (PfIoErrorPending()) why = std::string(PfLastIoErrorText()) + ": " + SlDbLivePath();
  SlDbReportEvent(kSrvEvBadChecksum, why.empty() ? nullptr : why.c_str());
}

// Adapts SlDbReportEvent to the shared-memory hook signature; the context is unused.
void reportShmEvent(uint32_t id, void*) { SlDbReportEvent(id, nullptr); }

}  // namespace

const SrvCoreState& SrvState() { return core().state; }

// The description is stored as a 4-byte length and its text. With 10 data bytes, n = 6 is checked
// but n = 7 gives 0. A missing or mistyped attribute also gives 0, meaning no reinstall.
int SrvOwnMifOutdated() {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (!readAttr(kSrvGroupIdentity, kSrvAttrDescription, &type, &data)) return 0;
  if (type != kTypeDisplayString || data.size() < 4) return 0;
  uint32_t n = bytes::Get32(data.data());
  if (n > data.size() - 4) return 0;
  return SrvDescriptionOutdated(reinterpret_cast<const char*>(data.data()) + 4, n);
}

// Both writes are attempted even when the first fails.
int SrvWriteSelfInfo() {
  int a = writeText(kSrvGroupDatabase, kSrvAttrDatabaseDir, SlDbMifdbDir());
  int b = writeText(kSrvGroupIdentity, kSrvAttrDescription, kSrvProviderDescription);
  return a && b ? 1 : 0;
}

// Both outputs start at 0. The group search runs once per start; SrvStartDatabase clears the
// cached result.
void SrvReadSpCharacteristics(uint32_t* restrict, uint32_t* refuseOverride) {
  *restrict = 0;
  *refuseOverride = 0;
  Core& c = core();
  if (!c.spGroupSearched) {
    c.spGroupSearched = true;
    uint32_t g = 0;
    for (uint32_t n = 0; n < kMaxGroupWalk; ++n) {
      const uint8_t* rec = DbNextGroup(kSrvOwnComponent, g);
      if (rec == nullptr) break;
      // g advances before the class check, so a group without a class is skipped and the walk
      // continues from it.
      g = bytes::Get32(rec + kDbRecId);
      const uint8_t* cls = DbGetGroupClass(kSrvOwnComponent, g);
      if (cls == nullptr) continue;
      // The class is length-prefixed; trailing NULs are stripped, then a whole-length,
      // case-insensitive match is required.
      std::string text(reinterpret_cast<const char*>(cls) + 4, bytes::Get32(cls));
      while (!text.empty() && text.back() == '\0') text.pop_back();
      if (text.size() == sizeof(kSrvSpCharacteristicsClass) - 1 &&
          strncasecmp(text.c_str(), kSrvSpCharacteristicsClass, text.size()) == 0) {
        c.spGroup = g;
        break;
      }
    }
  }
  if (c.spGroup == 0) return;
  uint32_t r = 0, o = 0;
  // Both values must read, or both outputs stay 0.
  if (readInteger(c.spGroup, kSpRestrictAttr, &r) && readInteger(c.spGroup, kSpRefuseAttr, &o)) {
    *restrict = r;
    *refuseOverride = o;
  }
}

// The buffer begins with one 16-byte entry per attribute: group, id, type, then the offset of its
// data. That offset is the buffer's size at that moment, so the first data begins at 16 ×
// kSrvSecurityAttrCount. A short read leaves *out as it was.
void SrvReadSecurityConfig(SrvSecurityConfig* out) {
  // The answers as a get of attributes 1 to 28 would give them, in order;
  // the first that cannot be read ends them.
  std::vector<uint8_t> confirm(16 * kSrvSecurityAttrCount);
  uint32_t count = 0;
  for (uint32_t id = 1; id <= kSrvSecurityAttrCount; ++id, ++count) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (!readAttr(kSrvGroupSecurity, id, &type, &data)) break;
    uint8_t* e = confirm.data() + 16 * count;
    bytes::Put32(e, kSrvGroupSecurity);
    bytes::Put32(e + 4, id);
    bytes::Put32(e + 8, type);
    bytes::Put32(e + 12, static_cast<uint32_t>(confirm.size()));
    confirm.insert(confirm.end(), data.begin(), data.end());
  }
  if (count != kSrvSecurityAttrCount) return;  // group 3 incomplete: nothing configured
  SrvParseSecurityAnswers(confirm.data(), static_cast<uint32_t>(confirm.size()), count, out);
}

// The global lock is held throughout. State and the SP cache are reset so a second start searches
// afresh. Scratch files are removed before recovery.
uint32_t SrvStartDatabase(const SrvStartOptions& options) {
  OsGlobalLockGuard lock;
  Core& c = core();
  c.state = SrvCoreState{};
  c.spGroupSearched = false;
  c.spGroup = 0;
  // What an install of a run killed midway left; no install runs yet.
  (void)SlDbRemoveScratchFiles(SlDbMifdbDir());
  uint32_t existing = 0;
  uint32_t rc = SlDbRecover(options.recomputeChecksum, &existing);
  if (rc != 0) return rc;
  int reinstall = options.reinstall;
  // Only an existing database is checked for an outdated description; a new one always installs.
  if (existing != 0 && reinstall == 0) reinstall = SrvOwnMifOutdated();
  if (existing == 0 || reinstall != 0) {
    rc = installOwnMif(options.ownMifPath, existing != 0);
    if (rc != 0) return rc;
  }
  // A failure here is only logged; the start goes on.
  if (!SrvWriteSelfInfo()) OsErrorLogPrint("The own component's settings could not be written\n");
  if (DbCommit(DbHandle()) != kPfOk) {
    reportFailedCommit();
    return kSrvEvBadChecksum;
  }
  SlDbReadBackupSettings();
  SrvReadSpCharacteristics(&c.state.restrictShm, &c.state.refuseOverride);
  configureSecurity();
  if (!DbInstallMode()) (void)SlDbRefreshBackup();
  // The shrink runs only when asked and when the update count is above 0. It leaves the database
  // closed, so it is reopened.
  if (options.shrink != 0 && DbHdrGetUpdateCount(DbHandle()) > 0) {
    std::string live = SlDbLivePath();
    if (ShrinkDatabase(live.c_str()) != kShrinkOk) SlDbReportEvent(kSrvEvShrinkFailed, "");
    uint32_t again = 0;  // the shrink leaves the database closed
    rc = SlDbOpen(&again);
    if (rc != 0) return rc;
  }
  if (DbCommit(DbHandle()) != kPfOk) {
    reportFailedCommit();
    return kSrvEvBadChecksum;
  }
  SlDbSetMifInstaller(installDropped);
  (void)SlDbAutoInstallMifs();
  NameCacheInstallHooks();
  (void)NameCacheBuild();
  AuditInstallHooks();  // idle until the DMI 2.0 glue loads a monitor
  SlRuntimeHooks h = SlRuntime();
  // commandSecurity is installed only when a library is configured, even one that failed to load.
  h.pfnCommandSecurity = c.state.securityConfigured ? commandSecurity : nullptr;
  h.pfnRefuseCiOverride = refuseOverride;
  h.pfnReportEvent = SlDbReportEvent;  // unknown message kinds, unresponsive clients
  SlSetRuntimeHooks(&h);
  return 0;
}

// The client list comes first, and the database is set up before the install handlers.
uint32_t SrvStart(const SrvStartOptions& options) {
  ShmClientListInit();
  if (!CmdInitVersionInfo()) return kSrvNoVersionInfo;
  CmdInstallDbHandler();
  StatInstallRuntimeHooks();
  SrvInstallInternalCommands();
  uint32_t rc = SrvStartDatabase(options);
  if (rc != 0) return rc;
  InstInstallHandlers();
  ShmConfig config;
  // Seconds from time(), milliseconds 0, and this process id.
  config.instance = {static_cast<uint32_t>(std::time(nullptr)), 0, platform::CurrentProcessId()};
  config.dmiPath = options.dmiPath != nullptr ? options.dmiPath : "";
  ShmAccessFromSettings(core().state.restrictShm != 0, &config);
  // Who besides uid 0 may change component 1 and the protected groups.
  SlSetAdminGroupName(ShmAdminGroupName());
  // DispInstall fills the hooks, then the event hook is replaced by reportShmEvent.
  DispInstall(&config.hooks);
  config.hooks.pfnReportEvent = reportShmEvent;
  ShmTimeoutsFromEnvironment();
  // Before any client can send: the first of their commands is held too.
  TmHoldClients(options.holdClients);
  if (!DispStartTaskThread()) {
    SlDbReportEvent(kSrvEvThreadNotStarted, nullptr);
    return kSrvEvThreadNotStarted;
  }
  // The task thread runs before ShmInit; if ShmInit fails, it is stopped before returning event
  // 19.
  if (!ShmInit(config)) {
    (void)DispStopTaskThread();
    return kSrvEvNoSharedMemory;
  }
  core().shmUp = true;
  bool committed = false;
  {
    OsGlobalLockGuard lock;
    committed = DbCommit(DbHandle()) == kPfOk;
  }
  // A failure from here on stops what was started, outside the lock: the
  // task thread takes it before it can end.
  if (!committed) {
    reportFailedCommit();
    (void)SrvStop(nullptr);
    return kSrvEvBadChecksum;
  }
  core().listener = std::make_unique<platform::Thread>();
  // On a failed start the pointer is reset, so SrvStop does not join it.
  if (!core().listener->Start(&ShmListenerThread)) {
    core().listener.reset();
    SlDbReportEvent(kSrvEvListenerNotStarted, nullptr);
    (void)SrvStop(nullptr);
    return kSrvEvListenerNotStarted;
  }
  // Ready is set only after the listener runs. The backup thread's result is ignored.
  ShmSetReady();
  (void)SlDbStartBackupThread();
  return 0;
}

void SrvServeClients() { TmHoldClients(false); }

// Ready is cleared first, then stop is requested and the listener is kicked, because it reads the
// flag only when woken. On a failed join the Thread object is released rather than destroyed while
// its thread may still run.
uint32_t SrvStop(int* allThreadsEnded) {
  Core& c = core();
  bool all = true;
  ShmClearReady();
  if (c.listener != nullptr) {
    ShmRequestStop();
    ShmKick();
    if (c.listener->Join(kSrvThreadStopMs)) {
      c.listener.reset();
    } else {
      c.listener->Detach();
      (void)c.listener.release();
      all = false;
    }
  }
  if (!DispStopTaskThread(kSrvThreadStopMs)) all = false;
  if (SlDbStopBackupThread() == 0) all = false;
  // ShmTerm requires the listener to have ended, so it runs, and the client list is freed, only
  // when every thread ended.
  if (all && c.shmUp) {
    ShmTerm();
    c.shmUp = false;
  }
  if (all) ShmClientListFree();
  if (allThreadsEnded != nullptr) *allThreadsEnded = all ? 1 : 0;
  return 0;
}
