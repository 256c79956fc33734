/*
 * Runs the dmi2 indication forwarder: it binds four entry points of the local API library by
 * ordinal, starts the forwarder, registers one set of callbacks for each RPC name over the DCE
 * transport, prints "forwarding", then waits for SIGINT or SIGTERM before stopping every name and
 * shutting down. Each callback ignores its payload, prints one send line and returns the status
 * given to Dmi2Forward.
 */
#include "tools/dmi2/dmi2_forward.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "dmi/local_api.h"
#include "platform/os/module.h"
#include "tools/dmi2/dmi2_values.h"
#include "tools/dmi_printer/dmi_printer.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitStatus = 1;
constexpr int kExitNoService = 3;
constexpr const char kTransport[] = "DCE";

// Read by every callback to answer the library; gOut keeps callback lines and the "forwarding"
// line from interleaving.
std::atomic<uint32_t> gResult{0};
std::mutex gOut;

// One line: "send KIND[ DETAIL] id HANDLE to RPC TRANSPORT ADDRESS".
uint32_t printed(const char* kind, const std::string& detail, DmiHandle handle,
                 const DmiNodeAddress* node) {
  using dmi2_values::text;
  // detail is empty or starts with its own space, e.g. " expired 1" gives "send
  // subscription-notice expired 1 id 5 to ...".
  std::string line = std::string("send ") + kind + detail + " id " + std::to_string(handle) + " to";
  for (const DmiString* s : {node->rpc, node->transport, node->address})
    line += " " + DmiPrintText(text(s));
  std::lock_guard<std::mutex> g(gOut);
  std::puts(line.c_str());
  std::fflush(stdout);
  // The same status answers every indication, whatever its kind.
  return gResult.load();
}

uint32_t sendEvent(DmiHandle h, DmiNodeAddress* n, DmiString*, DmiId, DmiTimestamp*,
                   DmiMultiRowData*) {
  return printed("event", "", h, n);
}
uint32_t sendComponentAdded(DmiHandle h, DmiNodeAddress* n, DmiComponentInfo*) {
  return printed("component-added", "", h, n);
}
uint32_t sendComponentDeleted(DmiHandle h, DmiNodeAddress* n, DmiId) {
  return printed("component-deleted", "", h, n);
}
uint32_t sendLanguageAdded(DmiHandle h, DmiNodeAddress* n, DmiId, DmiString*) {
  return printed("language-added", "", h, n);
}
uint32_t sendLanguageDeleted(DmiHandle h, DmiNodeAddress* n, DmiId, DmiString*) {
  return printed("language-deleted", "", h, n);
}
uint32_t sendGroupAdded(DmiHandle h, DmiNodeAddress* n, DmiId, DmiGroupInfo*) {
  return printed("group-added", "", h, n);
}
uint32_t sendGroupDeleted(DmiHandle h, DmiNodeAddress* n, DmiId, DmiId) {
  return printed("group-deleted", "", h, n);
}
uint32_t sendNotice(DmiHandle h, DmiNodeAddress* n, DmiBoolean expired, DmiRowData*) {
  return printed("subscription-notice", std::string(" expired ") + (expired ? "1" : "0"), h, n);
}

}  // namespace

int Dmi2Forward(const std::vector<std::string>& rpcNames, uint32_t result) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before the library starts, so any thread it creates inherits the mask and both signals
  // stay pending for the sigwait below instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  gResult = result;
  platform::Module lib = platform::Module::LoadSystemLibrary(kLocalApiLibrary);
  auto startUp = lib.OrdinalAs<StartUpIndicationForwarderFn>(kOrdinalStartUpIndicationForwarder);
  auto shutDown = lib.OrdinalAs<ShutDownIndicationForwarderFn>(kOrdinalShutDownIndicationForwarder);
  auto start = lib.OrdinalAs<StartForwardingIndicationFn>(kOrdinalStartForwardingIndication);
  auto stop = lib.OrdinalAs<StopForwardingIndicationFn>(kOrdinalStopForwardingIndication);
  // All four are needed; a missing one exits with 3 before anything starts.
  if (startUp == nullptr || shutDown == nullptr || start == nullptr || stop == nullptr) {
    std::fprintf(stderr, "dmi2: cannot bind the forwarder of %s: %s\n", kLocalApiLibrary,
                 platform::Module::LastLoadError().c_str());
    return kExitNoService;
  }
  uint32_t st = startUp();
  if (st != 0) {
    std::fputs(DmiPrintStatus("dmi2", st).c_str(), stderr);
    return kExitNoService;
  }
  DmiIndicationCallbacks senders{sendEvent,         sendComponentAdded, sendComponentDeleted,
                                 sendLanguageAdded, sendLanguageDeleted, sendGroupAdded,
                                 sendGroupDeleted,  sendNotice};
  int rc = kExitOk;
  // The first name that fails ends the loop with exit 1, skipping the wait.
  for (const std::string& name : rpcNames) {
    st = start(&senders, name.c_str(), kTransport);
    if (st != 0) {
      std::fputs(DmiPrintStatus("dmi2", st).c_str(), stderr);
      rc = kExitStatus;
      break;
    }
  }
  if (rc == kExitOk) {
    {
      std::lock_guard<std::mutex> g(gOut);
      std::puts("forwarding");
      std::fflush(stdout);
    }
    int sig = 0;
    (void)sigwait(&set, &sig);
  }
  // stop runs for every name, including those after a failure, and its status is ignored; shutDown
  // follows the stops.
  for (const std::string& name : rpcNames) (void)stop(name.c_str());
  shutDown();
  return rc;
}
