// A remote-interface module for the glue's tests: its start answers
// STUB_STARTS (1 or 0); both exports count their calls.
#include <atomic>

#include "platform/os/module.h"

namespace {
std::atomic<int> g_starts{0};
std::atomic<int> g_stops{0};
}  // namespace

DMI_EXPORT int StartupDmiRpcServer() {
  ++g_starts;
  return STUB_STARTS;
}
DMI_EXPORT void ShutdownDmiRpcServer() { ++g_stops; }
DMI_EXPORT int StubStarts() { return g_starts; }
DMI_EXPORT int StubStops() { return g_stops; }
