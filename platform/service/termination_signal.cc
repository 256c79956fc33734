/*
 * Turns SIGTERM and SIGINT into a readable descriptor and runs a thread that calls back once per
 * signal. Open blocks both signals in the calling thread and opens a non-blocking signalfd for
 * them, and Consume reads one pending signal from it. TerminationWatcher::Start moves that
 * descriptor into shared state, adds an eventfd used to stop, and starts a thread that polls both.
 * Stop writes to the eventfd and joins the thread, detaching it after
 * kTerminationWatcherStopTimeoutMs.
 */
#include "platform/service/termination_signal.h"

#include <signal.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/thread.h"
#include "platform/os/win32_error.h"

namespace platform {

uint32_t TerminationSignals::Open(TerminationSignals* out) {
  // Any earlier descriptor is dropped first, so *out holds none if a later step fails.
  out->fd_.reset();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // The signals must be blocked before signalfd can collect them; unblocked, their default action
  // would end the process instead.
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return SetLastErrorFromErrno(err);
  }
  UniqueFile fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd.valid()) return SetLastErrorFromErrno(errno);
  out->fd_ = std::move(fd);
  return kErrorSuccess;
}

uint32_t IgnoreHangupSignal() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGHUP, &ignore, nullptr) != 0) return SetLastErrorFromErrno(errno);
  return kErrorSuccess;
}

bool TerminationSignals::Consume() {
  struct signalfd_siginfo info;
  for (;;) {
    // The descriptor is non-blocking, so with no signal pending the read fails with EAGAIN and
    // this returns false instead of waiting.
    ssize_t n = ::read(fd_.get(), &info, sizeof(info));
    if (n == static_cast<ssize_t>(sizeof(info))) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

struct TerminationWatcher::State {
  TerminationSignals signals;
  UniqueFile stop;  // eventfd
  std::function<void()> onSignal;
  Thread thread;
};

uint32_t TerminationWatcher::Start(TerminationSignals signals, std::function<void()> onSignal) {
  // A running watcher is stopped first, so Start may be called again on the same object.
  Stop();
  if (!signals.valid() || !onSignal) return SetLastErrorFromErrno(EINVAL);
  auto state = std::make_shared<State>();
  state->signals = std::move(signals);
  state->onSignal = std::move(onSignal);
  state->stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->stop.valid()) return SetLastErrorFromErrno(errno);
  // The thread keeps its own reference, so a watcher that gave up waiting
  // for it frees nothing it uses.
  bool started = state->thread.Start([state] {
    for (;;) {
      struct pollfd p[2] = {{state->signals.fd(), POLLIN, 0}, {state->stop.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // When stop and a signal arrive in the same wake-up, stop wins and no further callback runs.
      if ((p[1].revents & POLLIN) != 0) return;
      if ((p[0].revents & POLLIN) != 0 && state->signals.Consume()) state->onSignal();
    }
  });
  if (!started) return LastError();
  state_ = std::move(state);
  return kErrorSuccess;
}

void TerminationWatcher::Stop() {
  if (!state_) return;
  uint64_t one = 1;
  ssize_t ignored = ::write(state_->stop.get(), &one, sizeof(one));
  (void)ignored;
  if (!state_->thread.Join(kTerminationWatcherStopTimeoutMs)) state_->thread.Detach();
  state_.reset();
}

}  // namespace platform
