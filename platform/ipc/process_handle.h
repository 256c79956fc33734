// A handle of another process, for waiting on its end: a pidfd, so a pid
// that is reused after the process ended never passes for it. The handle
// is signalled once the process has ended and stays signalled.
//
// Move-only; one handle may be waited on by several threads.
#ifndef PLATFORM_IPC_PROCESS_HANDLE_H_
#define PLATFORM_IPC_PROCESS_HANDLE_H_

#include <atomic>
#include <cstdint>

#include "platform/ipc/named_sync.h"

namespace platform {

class ProcessHandle final : public IpcWaitable {
 public:
  ProcessHandle() = default;
  ~ProcessHandle() { Close(); }
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  // Opens process `pid`. Fails with kErrorInvalidParameter (87) when there
  // is no such process, as the original's OpenProcess. *out is untouched on
  // failure.
  [[nodiscard]] static bool Open(uint32_t pid, ProcessHandle* out);

  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  [[nodiscard]] uint32_t pid() const { return pid_; }
  // The process's real uid, read once when opened (the kernel's word, not
  // the process's).
  [[nodiscard]] uint32_t uid() const { return uid_; }
  [[nodiscard]] bool HasEnded() const;
  void Close();

  uint32_t TryWait() override;
  std::atomic<uint32_t>* SleepWord(uint32_t* value, bool* polled) override;

 private:
  int fd_ = -1;
  uint32_t pid_ = 0;
  uint32_t uid_ = 0;
};

}  // namespace platform

#endif  // PLATFORM_IPC_PROCESS_HANDLE_H_
