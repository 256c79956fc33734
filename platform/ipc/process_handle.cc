#include "platform/ipc/process_handle.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace platform {

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept { *this = std::move(other); }

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    pid_ = other.pid_;
    uid_ = other.uid_;
  }
  return *this;
}

void ProcessHandle::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ProcessHandle::Open(uint32_t pid, ProcessHandle* out) {
  if (pid == 0 || pid > 0x3FFFFFFF) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
  if (fd < 0) {
    SetLastError(errno == ESRCH ? kErrorInvalidParameter : Win32FromErrno(errno));
    return false;
  }
  ProcessHandle h;
  h.fd_ = fd;
  h.pid_ = pid;
  // The owner of /proc/<pid> is the process's uid; it is read after the
  // pidfd exists and trusted only while the pidfd shows the process alive,
  // so a reused pid cannot lend its uid.
  struct stat st;
  std::string proc = "/proc/" + std::to_string(pid);
  if (::stat(proc.c_str(), &st) != 0 || h.HasEnded()) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  h.uid_ = st.st_uid;
  *out = std::move(h);
  return true;
}

bool ProcessHandle::HasEnded() const {
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

uint32_t ProcessHandle::TryWait() {
  if (fd_ < 0) return kWaitFailed;
  return HasEnded() ? kWaitObject0 : kWaitTimeout;
}

std::atomic<uint32_t>* ProcessHandle::SleepWord(uint32_t* value, bool* polled) {
  *polled = true;
  return nullptr;
}

}  // namespace platform
