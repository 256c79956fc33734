// The library's frame: the entry builder of the process, the registration
// of the event source at load (which also tells the losses an earlier run
// left owed), the exports DmiGenerateLog and DmiFlushLog with their ordinal
// table.
#include "dmi/audit_log_record.h"
#include "extensions/auditlog/audit_log_entry.h"
#include "platform/os/eventlog.h"
#include "platform/os/module.h"
#include "platform/os/registry.h"

namespace fennick {
namespace {

CAuditLogEntry g_entry;
// True once the source is registered; without it nothing is written.
bool g_sourceReady = false;

// Registers "KestrinAudit" under "Application" with its message library
// unless the source has its message file already (an administrator's
// registration stays as it is, and stays when the library unloads).
__attribute__((constructor)) void Attach() {
  if (platform::RegGetString(platform::kRegLocalMachine, kAuditSourceKey,
                             platform::kEventMessageFileValue)) {
    g_sourceReady = true;
  } else {
    g_sourceReady = platform::EventLogRegisterSource(platform::kDefaultEventLog, kAuditSource,
                                                     kAuditMessageLibrary) == 0;
  }
  g_entry.losses().Start(CAuditLosses::Clock::now());
}

}  // namespace
}  // namespace fennick

DMI_EXPORT bool DmiGenerateLog(AuditLogRecord* record) {
  if (record == nullptr) return false;
  if (!fennick::g_sourceReady) {
    fennick::g_entry.CountLost();
    return false;
  }
  return fennick::g_entry.Write(*record);
}

DMI_EXPORT void DmiFlushLog() {
  fennick::g_entry.FlushSummaries();
  fennick::g_entry.losses().Flush(fennick::CAuditLosses::Clock::now());
}

namespace {

const platform::OrdinalEntry kEntries[] = {
    platform::OrdinalEntry{kGenerateLogOrdinal, kGenerateLogSymbol,
                           reinterpret_cast<void*>(&DmiGenerateLog)},
    platform::OrdinalEntry{kFlushLogOrdinal, kFlushLogSymbol, reinterpret_cast<void*>(&DmiFlushLog)},
    platform::OrdinalEntry{0, nullptr, nullptr},
};
const platform::OrdinalTable kTable = {platform::kOrdinalTableVersion,
                                       sizeof(kEntries) / sizeof(kEntries[0]) - 1, kEntries};

}  // namespace

DMI_EXPORT const platform::OrdinalTable* DmiOrdinalTable() { return &kTable; }
