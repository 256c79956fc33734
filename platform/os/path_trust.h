// Whether a path can be trusted not to be changed or redirected by another
// local account. Thread-safe: no state.
#ifndef PLATFORM_OS_PATH_TRUST_H_
#define PLATFORM_OS_PATH_TRUST_H_

#include <string>

namespace platform {

// A folder the service writes in: a real folder (not a link) owned by the
// effective user or by root. Another account that could plant a link in it,
// or replace it by one, could otherwise redirect what the service writes.
// False (with the last error 2 when missing, 5 when it is a link, no folder,
// or of another owner) otherwise.
[[nodiscard]] bool IsTrustedDirectory(const std::string& path);

// A file or folder the service loads code from (a plug-in, the folder it
// lies in): true when `path` (links followed) exists, is owned by root or by
// the process's effective user, and is not writable by others (the "other"
// write bit is clear). False otherwise, with the thread's last error set
// from the failing stat, or kErrorAccessDenied (5) for an owner or mode that
// fails the test.
[[nodiscard]] bool IsSafeFromOtherAccounts(const std::string& path);

}  // namespace platform

#endif  // PLATFORM_OS_PATH_TRUST_H_
