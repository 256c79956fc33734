// The library's frame: Init and Terminate, the two entries the service
// layer calls per command and per changed logging row, and the ordinal
// table.
//
// Test builds (ORMSBY_TEST_HOOKS) take the names of the secure provider
// and the audit writer from ORMSBY_TEST_SECURITY_PROVIDER and
// ORMSBY_TEST_AUDIT_LOG when set; both must lie in the library directory.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "dmi/audit_log_record.h"
#include "dmi/secure_provider.h"
#include "extensions/monitor/audit_monitor.h"
#include "extensions/monitor/exports.h"
#include "extensions/monitor/local_api.h"
#include "platform/os/module.h"

namespace {

struct MonitorLibraries {
  platform::Module provider;
  platform::Module auditLog;
};

MonitorLibraries& libraries() {
  static MonitorLibraries l;
  return l;
}

// Set by Init, taken by Terminate; AudOrInd and UpdateCache read it.
std::atomic<ormsby::CAuditMonitor*> g_monitor{nullptr};

std::string libraryName(const char* builtIn, [[maybe_unused]] const char* testVariable) {
#ifdef ORMSBY_TEST_HOOKS
  const char* name = std::getenv(testVariable);
  if (name != nullptr && *name != '\0') return name;
#endif
  return builtIn;
}

}  // namespace

ORMSBY_EXPORT uint32_t Init(uint32_t /*reserved1*/, uint32_t /*reserved2*/,
                            AuditDeliverIndicationFn deliver, AuditClientIdentityFn identity,
                            NameCacheLookupFn names, uint32_t* loggingGroupId) {
  if (loggingGroupId != nullptr) *loggingGroupId = 0;
  if (g_monitor.load() != nullptr) return 0;
  MonitorLibraries& l = libraries();
  ormsby::MonitorCallbacks cb;
  cb.deliver = deliver;
  cb.identity = identity;
  cb.names = names;
  l.provider = platform::Module::LoadSystemLibrary(
      libraryName(kSecureProviderLibrary, "ORMSBY_TEST_SECURITY_PROVIDER"));
  cb.getRpcInfo = l.provider.SymbolAs<GetRpcInfoFn>("GetRpcInfo");
  l.auditLog = platform::Module::LoadSystemLibrary(
      libraryName(kAuditLogLibrary, "ORMSBY_TEST_AUDIT_LOG"));
  cb.generateLog = l.auditLog.SymbolAs<DmiGenerateLogFn>(kGenerateLogSymbol);
  auto* monitor = new (std::nothrow) ormsby::CAuditMonitor(cb);
  if (monitor == nullptr) {
    l.provider.Close();
    l.auditLog.Close();
    return 0;
  }
  uint32_t group = 0;
  if (ormsby::LocalApiBind()) monitor->cache().Load(&group);
  if (loggingGroupId != nullptr) *loggingGroupId = group;
  g_monitor.store(monitor);
  return 1;
}

ORMSBY_EXPORT uint32_t AudOrInd(AuditRecord* record) {
  ormsby::CAuditMonitor* monitor = g_monitor.load();
  if (monitor != nullptr && record != nullptr) monitor->AuditOrIndicate(record);
  return 1;
}

ORMSBY_EXPORT uint32_t UpdateCache(PolicyRowValue* pairs, uint32_t op) {
  ormsby::CAuditMonitor* monitor = g_monitor.load();
  if (monitor == nullptr || pairs == nullptr) return 1;
  return monitor->cache().Update(pairs, op);
}

ORMSBY_EXPORT void Terminate() {
  ormsby::CAuditMonitor* monitor = g_monitor.exchange(nullptr);
  if (monitor != nullptr) {
    monitor->cache().Clear();
    monitor->cache().Unregister();
    delete monitor;
  }
  ormsby::LocalApiUnbind();
  // The writer tells the losses it still owes before it goes.
  if (auto flush = libraries().auditLog.SymbolAs<DmiFlushLogFn>(kFlushLogSymbol)) flush();
  libraries().auditLog.Close();
  libraries().provider.Close();
}

namespace {

#define ORMSBY_ORDINAL(n, fn) \
  platform::OrdinalEntry { n, #fn, reinterpret_cast<void*>(&fn) }

const platform::OrdinalEntry kEntries[] = {
    ORMSBY_ORDINAL(kMonitorAudOrIndOrdinal, AudOrInd),
    ORMSBY_ORDINAL(kMonitorInitOrdinal, Init),
    ORMSBY_ORDINAL(kMonitorTerminateOrdinal, Terminate),
    ORMSBY_ORDINAL(kMonitorUpdateCacheOrdinal, UpdateCache),
    platform::OrdinalEntry{0, nullptr, nullptr},
};

const platform::OrdinalTable kTable = {platform::kOrdinalTableVersion,
                                       sizeof(kEntries) / sizeof(kEntries[0]) - 1, kEntries};

}  // namespace

DMI_EXPORT const platform::OrdinalTable* DmiOrdinalTable() { return &kTable; }
