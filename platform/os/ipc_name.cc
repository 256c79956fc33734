/*
 * Builds cross-process object names by putting the environment's namespace prefix in front of the
 * name. Any result that is not one plain file name component is refused, and the thread's last
 * error is set to invalid parameter.
 */
#include "platform/os/ipc_name.h"

#include "platform/os/env.h"
#include "platform/os/win32_error.h"

namespace platform {

std::string IpcNamespacePrefix() { return GetEnv(kIpcNamespaceVariable).value_or(std::string()); }

bool IpcNamespacePrefixIsValid(std::string_view prefix) {
  for (char c : prefix) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IpcQualifiedName(std::string_view name, std::string* qualified) {
  const std::string prefix = IpcNamespacePrefix();
  std::string full = prefix + std::string(name);
  // The two-character view puts the NUL byte into the searched set. A ".." is refused anywhere in
  // the name, so "a..b" fails too.
  if (!IpcNamespacePrefixIsValid(prefix) || name.empty() ||
      full.find_first_of(std::string_view("/\0", 2)) != std::string::npos ||
      full.find("..") != std::string::npos || full == ".") {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  *qualified = std::move(full);
  return true;
}

}  // namespace platform
