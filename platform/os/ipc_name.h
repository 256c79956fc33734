// Names of the system's cross-process objects. Every name gets the prefix
// held by the environment variable DMI_IPC_NAMESPACE (default empty) in
// front, so that parallel test runs never meet; the prefix may hold only
// letters, digits, "_", "." and "-". A qualified name is a single file name
// component: it never holds "/", "..", or NUL, and is never ".".
// Thread-safe: the variable is read through platform/os/env.h on each call.
#ifndef PLATFORM_OS_IPC_NAME_H_
#define PLATFORM_OS_IPC_NAME_H_

#include <string>
#include <string_view>

namespace platform {

inline constexpr const char kIpcNamespaceVariable[] = "DMI_IPC_NAMESPACE";

// The variable's value as it stands, "" when unset. It may be one that
// IpcQualifiedName refuses; build names only through that function.
[[nodiscard]] std::string IpcNamespacePrefix();

// True when `prefix` holds only [A-Za-z0-9_.-] (the empty prefix too).
[[nodiscard]] bool IpcNamespacePrefixIsValid(std::string_view prefix);

// The prefix followed by `name`. Fails with kErrorInvalidParameter (87),
// leaving *qualified unchanged, when the prefix is not valid, `name` is
// empty, or the result is no single safe file name component (see above).
[[nodiscard]] bool IpcQualifiedName(std::string_view name, std::string* qualified);

}  // namespace platform

#endif  // PLATFORM_OS_IPC_NAME_H_
