// A stand-in of the monitor whose Init does not end for a long while, as a
// monitor walking a damaged table would not: it marks its start in
// "$WIN32DMIPATH/slow-monitor.started", then holds the start for
// kHoldMs. Loaded through KESTRIN_TEST_MONITOR.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "dmi/monitor.h"
#include "platform/os/thread.h"

namespace {

constexpr uint32_t kHoldMs = 120000;

}  // namespace

#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

STUB_EXPORT uint32_t Init(uint32_t, uint32_t, AuditDeliverIndicationFn, AuditClientIdentityFn,
                          NameCacheLookupFn, uint32_t* loggingGroupId) {
  const char* dmi = std::getenv("WIN32DMIPATH");
  if (dmi != nullptr) std::ofstream(std::string(dmi) + "/slow-monitor.started") << "started\n";
  platform::SleepMs(kHoldMs);
  *loggingGroupId = 0;
  return 0;
}
STUB_EXPORT uint32_t AudOrInd(AuditRecord*) { return 1; }
STUB_EXPORT uint32_t UpdateCache(PolicyRowValue*, uint32_t) { return 1; }
STUB_EXPORT void Terminate() {}
