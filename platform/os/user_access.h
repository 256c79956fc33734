// Reading a file on behalf of another local account: the service opens a
// path a client named only when that client's account could read it
// itself. Thread-safe: no state.
#ifndef PLATFORM_OS_USER_ACCESS_H_
#define PLATFORM_OS_USER_ACCESS_H_

#include <cstdint>
#include <string>

#include "platform/os/file.h"

namespace platform {

// Opens the regular file `path` for reading when account `uid` may read
// it: every folder on the way searchable by the account and the opened
// file itself readable by it (owner, group or other bits, the account's
// groups from NSS; uid 0 may read anything). The permission of the file is
// checked on the file that was opened, so swapping the file after the
// check does not help. Returns the handle, or kInvalidFile with the last
// error 2 (missing), 5 (the account may not read it, or not a regular
// file) or another number.
[[nodiscard]] FileHandle OpenFileForUser(const std::string& path, uint32_t uid);

}  // namespace platform

#endif  // PLATFORM_OS_USER_ACCESS_H_
