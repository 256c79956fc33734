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

}  // namespace platform

#endif  // PLATFORM_SERVICE_TERMINATION_SIGNAL_H_
