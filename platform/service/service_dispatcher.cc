/*
 * Runs the service side of the control protocol. StartServiceCtrlDispatcher checks the marker
 * variables and claims the service's local endpoint, a termination-signal descriptor and an
 * eventfd. It then starts the service main on its own thread while the calling thread runs
 * controlLoop. Each connection carries one fixed-size request: admit checks it against the current
 * status, callHandler runs the registered handler, and the reply carries the status as it stands
 * afterwards. All mutable state sits in one function-local Dispatcher guarded by its mutex.
 * SetServiceStatus and the end of the main thread signal the loop through the eventfd so it
 * rechecks stopReported and mainEnded.
 */
#include "platform/service/service_dispatcher.h"

#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/env.h"
#include "platform/os/thread.h"
#include "platform/os/local_endpoint.h"
#include "platform/service/service_status_file.h"
#include "platform/service/termination_signal.h"

namespace platform {

namespace {

// registerHandler returns only this handle, and SetServiceStatus rejects any other; 0 means no
// handle.
constexpr ServiceStatusHandle kTheStatusHandle = 1;
// Wait hint of the START_PENDING the dispatcher reports for a new service.
constexpr uint32_t kInitialWaitHintMs = 2000;

// The one running dispatcher of the process.
struct Dispatcher {
  std::mutex mu;
  bool active = false;               // guarded by mu
  std::string name;                  // constant while active
  ServiceStatus status;              // guarded by mu
  bool stopReported = false;         // guarded by mu
  bool mainEnded = false;            // guarded by mu
  ServiceHandlerExFn handler = nullptr;  // guarded by mu
  ServiceHandlerFn simpleHandler = nullptr;  // guarded by mu
  void* context = nullptr;           // guarded by mu
  // wakeLoop writes it from other threads and controlLoop drains it. Because it is non-blocking, a
  // full counter makes a write fail instead of stalling the writer.
  UniqueFile wake;                   // eventfd: status changed or main ended
};

// Function-local static shared by the dispatcher thread, the service main thread and callers of
// SetServiceStatus.
Dispatcher& dispatcher() {
  static Dispatcher d;
  return d;
}

// Adds 1 to the eventfd counter so the poll in controlLoop returns and rechecks the shared state
// at the top of the loop.
void wakeLoop(Dispatcher& d) {
  uint64_t one = 1;
  ssize_t ignored = ::write(d.wake.get(), &one, sizeof(one));
  (void)ignored;
}

// Copies the handler under the lock but calls it outside, so a handler may call SetServiceStatus,
// which takes the same mutex. Precondition: admit succeeded, so at least one handler is set. A
// simple handler always counts as success. The Ex handler's 120 (not implemented) becomes the
// invalid-control error.
uint32_t callHandler(Dispatcher& d, uint32_t control) {
  ServiceHandlerExFn handler;
  ServiceHandlerFn simple;
  void* context;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    handler = d.handler;
    simple = d.simpleHandler;
    context = d.context;
  }
  if (simple != nullptr) {
    simple(control);
    return kErrorSuccess;
  }
  uint32_t rc = handler(control, context);
  if (rc == kErrorCallNotImplemented) return kErrorInvalidServiceControl;
  return rc;
}

// Whether `control` may go to the handler now: 0, or the error for it.
uint32_t admit(Dispatcher& d, uint32_t control) {
  std::lock_guard<std::mutex> lock(d.mu);
  // Order matters: no handler first, then STOPPED, then the per-control rules. Example: STOP
  // without the accept-stop bit gives cannot-accept during START_PENDING but invalid-control
  // during RUNNING.
  if (d.handler == nullptr && d.simpleHandler == nullptr) return kErrorServiceCannotAcceptCtrl;
  const uint32_t state = d.status.currentState;
  const uint32_t accepted = d.status.controlsAccepted;
  if (state == kServiceStopped) return kErrorServiceNotActive;
  switch (control) {
    case kServiceControlStop:
    case kServiceControlShutdown: {
      uint32_t bit = control == kServiceControlStop ? kServiceAcceptStop : kServiceAcceptShutdown;
      if ((accepted & bit) != 0) return kErrorSuccess;
      if (state == kServiceStartPending || state == kServiceStopPending) {
        return kErrorServiceCannotAcceptCtrl;
      }
      return kErrorInvalidServiceControl;
    }
    case kServiceControlPause:
    case kServiceControlContinue:
      return (accepted & kServiceAcceptPauseContinue) != 0 ? kErrorSuccess
                                                           : kErrorInvalidServiceControl;
    default:
      // User controls pass whatever controlsAccepted holds; codes outside all the known ranges are
      // an invalid parameter.
      if (control >= kServiceControlUserFirst && control <= kServiceControlUserLast) {
        return kErrorSuccess;
      }
      return kErrorInvalidParameter;
  }
}

// A short or late read, or a wrong magic or version, drops the connection without a reply.
// INTERROGATE skips admit and the handler and only reports status. The reply has the magic at 0,
// the version at 4, zero at 6, the result at 8 and the status at 12. The handler runs on this
// thread, so a slow handler delays every other request.
void serveConnection(Dispatcher& d, int fd) {
  uint8_t req[kControlRequestSize];
  if (RecvExact(fd, req, sizeof(req), kControlRequestReadTimeoutMs) != kErrorSuccess) return;
  if (bytes::Get32(req) != kControlRequestMagic || bytes::Get16(req + 4) != kControlVersion) {
    return;
  }
  const uint32_t control = bytes::Get32(req + 8);
  uint32_t result = kErrorSuccess;
  if (control != kServiceControlInterrogate) {
    result = admit(d, control);
    if (result == kErrorSuccess) result = callHandler(d, control);
  }
  uint8_t reply[kControlReplySize];
  bytes::Put32(reply, kControlReplyMagic);
  bytes::Put16(reply + 4, kControlVersion);
  bytes::Put16(reply + 6, 0);
  bytes::Put32(reply + 8, result);
  {
    std::lock_guard<std::mutex> lock(d.mu);
    PutStatusRecord(reply + 12, d.status);
  }
  (void)SendExact(fd, reply, sizeof(reply), kControlRequestReadTimeoutMs);
}

// Runs until the service stopped or its main ended.
void controlLoop(Dispatcher& d, LocalListener& listener, TerminationSignals& signals) {
  // Holds a termination signal until the service accepts STOP. Example: SIGTERM during
  // START_PENDING without the accept bit waits until a SetServiceStatus that adds the bit wakes
  // the loop.
  bool stopWanted = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(d.mu);
      // Checked before each wait, so a STOPPED report from a handler, or the main's end, ends the
      // loop on the next pass.
      if (d.stopReported || d.mainEnded) return;
    }
    if (stopWanted && admit(d, kServiceControlStop) == kErrorSuccess) {
      stopWanted = false;
      (void)callHandler(d, kServiceControlStop);
      // Loops back so the state is rechecked, since the handler may have just reported STOPPED.
      continue;
    }
    struct pollfd p[3] = {{listener.fd(), POLLIN, 0},
                          {signals.fd(), POLLIN, 0},
                          {d.wake.get(), POLLIN, 0}};
    // No timeout: only a connection, a signal or the eventfd wakes the loop. A poll error other
    // than EINTR ends the loop, and the caller then records STOPPED.
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((p[2].revents & POLLIN) != 0) {
      uint64_t count;
      // Draining resets the counter so the next poll blocks again; the wake carries no data.
      ssize_t ignored = ::read(d.wake.get(), &count, sizeof(count));
      (void)ignored;
    }
    if ((p[1].revents & POLLIN) != 0 && signals.Consume()) stopWanted = true;
    if ((p[0].revents & POLLIN) != 0) {
      UniqueFile conn;
      if (listener.Accept(-1, 0, &conn) == kErrorSuccess) serveConnection(d, conn.get());
    }
  }
}

// Splits at every separator and keeps empty pieces: "a", separator, separator, "b" gives "a", "",
// "b". An unset or empty variable gives no parameters.
std::vector<std::string> startParameters() {
  std::vector<std::string> args;
  auto joined = GetEnv(kServiceArgsVariable);
  if (!joined || joined->empty()) return args;
  size_t start = 0;
  for (;;) {
    size_t end = joined->find(kServiceArgsSeparator, start);
    args.push_back(joined->substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

// The ready descriptor from the environment, or -1.
int readyDescriptor() {
  auto text = GetEnv(kServiceReadyFdVariable);
  if (!text || text->empty() || text->size() > 6) return -1;
  int fd = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return -1;
    fd = fd * 10 + (c - '0');
  }
  return fd > 2 ? fd : -1;
}

}  // namespace

bool StartServiceCtrlDispatcher(std::span<const ServiceTableEntry> table,
                                uint32_t errorWithoutManager) {
  auto marker = GetEnv(kServiceMarkerVariable);
  if (!marker || marker->empty()) {
    SetLastError(errorWithoutManager);
    return false;
  }
  const ServiceTableEntry* entry = nullptr;
  // There is no break, so when several names match, the last matching entry wins.
  for (const ServiceTableEntry& e : table) {
    if (e.name != nullptr && e.main != nullptr && ::strcasecmp(e.name, marker->c_str()) == 0) {
      entry = &e;
    }
  }
  // A table of one entry serves any marker value.
  if (entry == nullptr && table.size() == 1 && table[0].main != nullptr) entry = &table[0];
  if (entry == nullptr) {
    SetLastError(kErrorServiceDoesNotExist);
    return false;
  }
  const std::string name = *marker;
  // Both values are read before the UnsetEnv calls below remove their variables.
  const int readyFd = readyDescriptor();
  std::vector<std::string> params = startParameters();
  (void)UnsetEnv(kServiceMarkerVariable);
  (void)UnsetEnv(kServiceReadyFdVariable);
  (void)UnsetEnv(kServiceArgsVariable);
  // Owning the descriptor closes it on every early return below.
  UniqueFile ready(readyFd);

  Dispatcher& d = dispatcher();
  {
    std::lock_guard<std::mutex> lock(d.mu);
    // Checked before taking the endpoint, so a second dispatcher in the process fails here.
    if (d.active) {
      SetLastError(kErrorServiceAlreadyRunning);
      return false;
    }
  }
  LocalListener listener;
  if (uint32_t rc = LocalListener::Open(kServiceEndpointPrefix + name, &listener);
      rc != kErrorSuccess) {
    // The endpoint is already held means another live instance of this service.
    SetLastError(rc == kErrorAlreadyExists ? kErrorServiceAlreadyRunning : rc);
    return false;
  }
  TerminationSignals signals;
  if (uint32_t rc = TerminationSignals::Open(&signals); rc != kErrorSuccess) {
    SetLastError(rc);
    return false;
  }
  UniqueFile wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  ServiceStatus initial;
  initial.currentState = kServiceStartPending;
  initial.waitHint = kInitialWaitHintMs;
  initial.processId = static_cast<uint32_t>(::getpid());
  {
    std::lock_guard<std::mutex> lock(d.mu);
    d.active = true;
    d.name = name;
    d.status = initial;
    d.stopReported = false;
    d.mainEnded = false;
    // Clears any handler left from an earlier run in this process.
    d.handler = nullptr;
    d.simpleHandler = nullptr;
    d.context = nullptr;
    d.wake = std::move(wake);
  }
  (void)WriteServiceStatusFile(name, initial);
  // The status file is written before the ready byte, so it exists by the time the starter reads
  // 'R' in readReady.
  if (ready.valid()) {
    const char up = 'R';
    ssize_t ignored = ::write(ready.get(), &up, 1);
    (void)ignored;
    ready.reset();
  }

  // argv lives as long as the main thread, which may outlive this call.
  struct Args {
    std::vector<std::string> words;
    std::vector<char*> argv;
  };
  auto args = std::make_shared<Args>();
  args->words.push_back(name);
  for (std::string& p : params) args->words.push_back(std::move(p));
  // argv points into the words' buffers, which are not changed afterwards.
  for (std::string& w : args->words) args->argv.push_back(w.data());
  args->argv.push_back(nullptr);
  ServiceMainFn main = entry->main;
  Thread mainThread;
  // When main returns, mainEnded is set under the lock and the loop is woken, which ends
  // controlLoop.
  bool started = mainThread.Start([&d, args, main] {
    main(static_cast<uint32_t>(args->words.size()), args->argv.data());
    std::lock_guard<std::mutex> lock(d.mu);
    d.mainEnded = true;
    wakeLoop(d);
  });
  if (started) controlLoop(d, listener, signals);

  {
    std::lock_guard<std::mutex> lock(d.mu);
    // Reached when the main returned, the loop failed or the thread never started without STOPPED
    // being reported. The status is then recorded as STOPPED with the process-aborted exit code.
    if (!d.stopReported) {
      d.status.currentState = kServiceStopped;
      d.status.controlsAccepted = 0;
      d.status.win32ExitCode = kErrorProcessAborted;
      d.stopReported = true;
      (void)WriteServiceStatusFile(name, d.status);
    }
  }
  // Closed before joining so no new control request is accepted.
  listener.Close();
  // A main still running after the timeout is detached, not killed; the lambda's copy of args
  // keeps argv alive.
  if (started && !mainThread.Join(kServiceMainExitTimeoutMs)) mainThread.Detach();
  {
    std::lock_guard<std::mutex> lock(d.mu);
    // From here on RegisterServiceCtrlHandler and SetServiceStatus fail; the last status is kept.
    d.active = false;
    d.handler = nullptr;
    d.simpleHandler = nullptr;
  }
  if (!started) SetLastError(kErrorNotEnoughMemory);
  return started;
}

namespace {

// Replaces any earlier registration. Public callers pass exactly one non-null handler, so a later
// registration of either kind displaces the other kind.
ServiceStatusHandle registerHandler(std::string_view name, ServiceHandlerFn simple,
                                    ServiceHandlerExFn handler, void* context) {
  Dispatcher& d = dispatcher();
  std::lock_guard<std::mutex> lock(d.mu);
  if (!d.active) {
    SetLastError(kErrorFailedServiceControllerConnect);
    return 0;
  }
  // One service per process: the name is not checked, as for the
  // original's own-process services.
  (void)name;
  d.simpleHandler = simple;
  d.handler = handler;
  d.context = context;
  return kTheStatusHandle;
}

}  // namespace

ServiceStatusHandle RegisterServiceCtrlHandler(std::string_view name, ServiceHandlerFn handler) {
  if (handler == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  return registerHandler(name, handler, nullptr, nullptr);
}

ServiceStatusHandle RegisterServiceCtrlHandlerEx(std::string_view name,
                                                 ServiceHandlerExFn handler, void* context) {
  if (handler == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  return registerHandler(name, nullptr, handler, context);
}

bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
  // Range is checked before locking. Once STOPPED has been reported, any further update is
  // rejected below.
  if (status.currentState < kServiceStopped || status.currentState > kServicePaused) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  Dispatcher& d = dispatcher();
  std::lock_guard<std::mutex> lock(d.mu);
  if (!d.active || handle != kTheStatusHandle || d.stopReported) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  d.status = status;
  // The caller's processId is always overwritten.
  d.status.processId = static_cast<uint32_t>(::getpid());
  if (status.currentState == kServiceStopped) d.stopReported = true;
  if (uint32_t rc = WriteServiceStatusFile(d.name, d.status); rc != kErrorSuccess) {
    SetLastError(rc);
    return false;
  }
  // Wakes the loop so it sees a STOPPED report or a newly accepted STOP for a held signal.
  wakeLoop(d);
  return true;
}

}  // namespace platform
