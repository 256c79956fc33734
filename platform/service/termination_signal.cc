#include "platform/service/termination_signal.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/win32_error.h"

namespace platform {

uint32_t TerminationSignals::Open(TerminationSignals* out) {
  out->fd_.reset();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return SetLastErrorFromErrno(err);
  }
  UniqueFile fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd.valid()) return SetLastErrorFromErrno(errno);
  out->fd_ = std::move(fd);
  return kErrorSuccess;
}

bool TerminationSignals::Consume() {
  struct signalfd_siginfo info;
  for (;;) {
    ssize_t n = ::read(fd_.get(), &info, sizeof(info));
    if (n == static_cast<ssize_t>(sizeof(info))) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace platform
