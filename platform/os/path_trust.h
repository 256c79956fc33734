// Whether a folder can be trusted not to send the service's files elsewhere:
// a real folder (not a link) owned by the effective user or by root.
// Another account that could plant a link in it, or replace it by one,
// could otherwise redirect what the service writes. Thread-safe.
#ifndef PLATFORM_OS_PATH_TRUST_H_
#define PLATFORM_OS_PATH_TRUST_H_

#include <string>

namespace platform {

// False (with the last error 2 when missing, 5 when it is a link, no
// folder, or of another owner) otherwise.
[[nodiscard]] bool IsTrustedDirectory(const std::string& path);

}  // namespace platform

#endif  // PLATFORM_OS_PATH_TRUST_H_
