/*
 * Reads, sets, removes and expands environment variables, each under one process-wide mutex from
 * EnvLock. GetEnvLocked is the read without locking that both GetEnv and ExpandEnvironmentStrings
 * use, so an expansion reads all its variables under one hold of the non-recursive mutex.
 */
#include "platform/os/env.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/os/win32_error.h"

namespace platform {

namespace {

std::mutex& EnvLock() {
  static std::mutex mu;
  return mu;
}

bool ValidName(std::string_view name) {
  // The explicit length 2 puts NUL in the set as well as "="; a plain "=\0" would give a
  // one-character view.
  return !name.empty() && name.find_first_of(std::string_view("=\0", 2)) == std::string_view::npos;
}

// REQUIRES: EnvLock() held.
std::optional<std::string> GetEnvLocked(std::string_view name) {
  if (!ValidName(name)) return std::nullopt;
  // The copy gives getenv the terminating NUL that a string_view lacks.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  // Copied while the lock is held, before a later setenv through these functions could replace the
  // value.
  return std::string(value);
}

}  // namespace

std::optional<std::string> GetEnv(std::string_view name) {
  std::lock_guard<std::mutex> lock(EnvLock());
  return GetEnvLocked(name);
}

bool SetEnv(std::string_view name, std::string_view value) {
  if (!ValidName(name) || value.find('\0') != std::string_view::npos) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  std::lock_guard<std::mutex> lock(EnvLock());
  if (setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool UnsetEnv(std::string_view name) {
  if (!ValidName(name)) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  std::lock_guard<std::mutex> lock(EnvLock());
  if (unsetenv(std::string(name).c_str()) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

std::string ExpandEnvironmentStrings(std::string_view text) {
  std::lock_guard<std::mutex> lock(EnvLock());
  std::string out;
  out.reserve(text.size());
  // Example with A unset: "x%A%y%" copies "x", keeps "%A%", finds no closing "%" after "y" and
  // appends "y%". "%%" asks for an empty name, which ValidName refuses, so it stays as it is.
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find('%', pos);
    if (open == std::string_view::npos) break;
    const size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    const std::optional<std::string> value = GetEnvLocked(text.substr(open + 1, close - open - 1));
    if (value) {
      out.append(*value);
    } else {
      out.append(text.substr(open, close - open + 1));
    }
    pos = close + 1;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace platform
