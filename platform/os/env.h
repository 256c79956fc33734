// The process environment. Names compare with case, as Linux has them.
//
// GetEnv, SetEnv, UnsetEnv and ExpandEnvironmentStrings serialise through
// one process-wide lock, so they are safe against each other. They are not
// safe against code that calls getenv/setenv directly (the C runtime,
// libraries): a setenv may move the environment under such a reader. Set
// variables before starting threads where that matters.
#ifndef PLATFORM_OS_ENV_H_
#define PLATFORM_OS_ENV_H_

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The variable's value (possibly empty), or nothing when it is not set or
// `name` is empty or holds "=" or NUL.
[[nodiscard]] std::optional<std::string> GetEnv(std::string_view name);

// Sets or replaces a variable. Fails with kErrorInvalidParameter when
// `name` is empty or holds "=" or NUL, or `value` holds NUL; with
// kErrorOutOfMemory when the system runs out of memory.
[[nodiscard]] bool SetEnv(std::string_view name, std::string_view value);

// Removes a variable; true also when it was not set. Fails with
// kErrorInvalidParameter for a name SetEnv would refuse.
[[nodiscard]] bool UnsetEnv(std::string_view name);

// Replaces each "%NAME%" by the value of variable NAME. A reference to a
// variable that is not set stays as it stands, "%%" stays "%%", and a "%"
// without a closing one is copied.
[[nodiscard]] std::string ExpandEnvironmentStrings(std::string_view text);

}  // namespace platform

#endif  // PLATFORM_OS_ENV_H_
