// Reading a file on behalf of another local account: the service opens a
// path a client named only when that client's account could read it
// itself. Thread-safe: no state.
#ifndef PLATFORM_OS_USER_ACCESS_H_
#define PLATFORM_OS_USER_ACCESS_H_

#include <cstdint>
#include <string>

#include "platform/os/file.h"

namespace platform {

// Opens the regular file at the absolute `path` for reading when account
// `uid` may read it: every folder on the way searchable by the account and
// the file itself readable by it (owner, group or other bits, the account's
// groups from NSS; uid 0 may read anything). The path is walked from "/"
// one component at a time, each opened below the folder checked before it,
// so the checked folders and file are the ones opened, whatever is renamed
// or linked meanwhile; ".." goes back to the folder before. A link on the
// way or at the end is refused, never followed. Returns the handle, or
// kInvalidFile with the last error 2 or 3 (missing), 5 (the account may not
// read it, a link, or not a regular file), 161 (a relative path), 206 (a
// path over 4096 bytes) or another number.
[[nodiscard]] FileHandle OpenFileForUser(const std::string& path, uint32_t uid);

}  // namespace platform

#endif  // PLATFORM_OS_USER_ACCESS_H_
