// The single-instance lock: a lock that dies with its process, so that a
// crashed holder never blocks the next start. It is an exclusive flock on
// the file "<dir>/<prefix><name>.lock" (prefix from DMI_IPC_NAMESPACE,
// platform/os/ipc_name.h) in a folder only the calling account can write:
// SingleInstanceDirectory(). The file is created mode 0600, opened without
// following a link, and never unlinked (unlinking races with a second opener
// that would then lock a file nobody else sees).
//
// Another account can neither create, link nor open the file, so it cannot
// hold the lock or point it elsewhere: a folder or file that is a link, or
// is not the caller's own with no access for group and others, is refused
// with 5.
//
// The lock belongs to the open file description: a second Acquire of the
// same name, in this process or another, is refused while this one lives,
// and a child made by fork shares the parent's lock rather than taking its
// own. SingleInstance is move-only and releases the lock when destroyed or
// Released; the kernel releases it when the process dies. Not thread-safe
// per object; distinct objects may be used on any threads.
#ifndef PLATFORM_OS_SINGLE_INSTANCE_H_
#define PLATFORM_OS_SINGLE_INSTANCE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os/file.h"

namespace platform {

// The folder of the locks of root; a folder of /run only root can make.
inline constexpr const char kSingleInstanceRootDirectory[] = "/run/dmi";

// kSingleInstanceRootDirectory for root; for another account
// "$XDG_RUNTIME_DIR/dmi" when that variable is set (the session's private
// folder), else "/dev/shm/dmi-<uid>". Made mode 0700 when missing.
[[nodiscard]] std::string SingleInstanceDirectory();

class SingleInstance {
 public:
  SingleInstance() = default;
  SingleInstance(SingleInstance&&) noexcept = default;
  SingleInstance& operator=(SingleInstance&&) noexcept = default;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Takes the lock `name` without waiting. On failure the result holds no
  // lock and *error (when given) and the thread's last error hold
  // kErrorAlreadyExists (183) when someone else holds it,
  // kErrorInvalidParameter (87) for a name IpcQualifiedName refuses,
  // kErrorAccessDenied (5) for a folder or file refused as above, or the
  // number mapped from the failing open or flock; on success *error is 0.
  [[nodiscard]] static SingleInstance Acquire(std::string_view name, uint32_t* error = nullptr);

  // The lock file of `name`, or "" (with the last error 87) for a name
  // Acquire refuses.
  [[nodiscard]] static std::string LockPath(std::string_view name);

  [[nodiscard]] bool held() const { return file_.valid(); }
  [[nodiscard]] const std::string& path() const { return path_; }

  // Gives the lock up now; the object holds nothing afterwards.
  void Release();

 private:
  UniqueFile file_;
  std::string path_;
};

}  // namespace platform

#endif  // PLATFORM_OS_SINGLE_INSTANCE_H_
