// Whether a file or folder is safe from other local accounts: before the
// service loads code from a path (a plug-in, the folder it lies in), it
// checks that no other account could have put it there or changed it.
// Thread-safe: no state.
#ifndef PLATFORM_OS_PATH_TRUST_H_
#define PLATFORM_OS_PATH_TRUST_H_

#include <string>

namespace platform {

// True when `path` (links followed) exists, is owned by root or by the
// process's effective user, and is not writable by others (the "other"
// write bit is clear). False otherwise, with the thread's last error set
// from the failing stat, or kErrorAccessDenied (5) for an owner or mode
// that fails the test.
[[nodiscard]] bool IsSafeFromOtherAccounts(const std::string& path);

}  // namespace platform

#endif  // PLATFORM_OS_PATH_TRUST_H_
