// The termination signals (SIGTERM, SIGINT) as something a loop can wait
// on: Open blocks them in the calling thread, so that every thread started
// after it inherits the block and the process is no longer ended by them,
// and returns a descriptor that is readable while one is pending.
//
// REQUIRES: Open is called before the process starts threads that must not
// receive the signals (a thread started earlier still gets them and dies by
// the default action). The block stays when the object dies; only the
// descriptor is closed. Not thread-safe per object.
#ifndef PLATFORM_SERVICE_TERMINATION_SIGNAL_H_
#define PLATFORM_SERVICE_TERMINATION_SIGNAL_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/os/file.h"

namespace platform {

class TerminationSignals {
 public:
  // Returns a Win32 error number; *out holds no descriptor on failure.
  [[nodiscard]] static uint32_t Open(TerminationSignals* out);

  [[nodiscard]] bool valid() const { return fd_.valid(); }
  // Readable while a signal is pending.
  [[nodiscard]] int fd() const { return fd_.get(); }
  // Takes one pending signal: true when there was one.
  bool Consume();

 private:
  UniqueFile fd_;
};

// Makes the process ignore SIGHUP: a service is detached and has no
// terminal whose hang-up could concern it. Returns a Win32 error number.
[[nodiscard]] uint32_t IgnoreHangupSignal();

// How long a watcher's destructor waits for its thread.
inline constexpr uint32_t kTerminationWatcherStopTimeoutMs = 5000;

// A thread that calls `onSignal` each time a termination signal arrives,
// until the watcher dies. Not thread-safe per object.
class TerminationWatcher {
 public:
  TerminationWatcher() = default;
  ~TerminationWatcher() { Stop(); }
  TerminationWatcher(const TerminationWatcher&) = delete;
  TerminationWatcher& operator=(const TerminationWatcher&) = delete;

  // Takes over `signals` (opened) and starts the thread. Returns a Win32
  // error number.
  [[nodiscard]] uint32_t Start(TerminationSignals signals, std::function<void()> onSignal);
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform

#endif  // PLATFORM_SERVICE_TERMINATION_SIGNAL_H_
