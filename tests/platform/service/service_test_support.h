// Shared helpers of the service-manager tests: a private runtime folder and
// registry per test, the programs beside the test, bounded waits.
#ifndef TESTS_PLATFORM_SERVICE_SERVICE_TEST_SUPPORT_H_
#define TESTS_PLATFORM_SERVICE_SERVICE_TEST_SUPPORT_H_

#include <signal.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/module.h"
#include "platform/os/thread.h"
#include "platform/service/service_manager.h"

namespace service_test {

// How long a test waits for a service to reach a state.
inline constexpr uint32_t kStateWaitTimeoutMs = 20000;
inline constexpr uint32_t kPollIntervalMs = 5;

// Points the runtime folder into the test's scratch folder.
inline void UseScratchRuntimeFolder() {
  std::string dir = std::filesystem::current_path().string() + "/run";
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  setenv("DMI_RUNTIME_DIR", dir.c_str(), 1);
}

inline std::string BinPath(const char* program) {
  return platform::ProgramDirectory() + "/" + program;
}

// Waits until query reports `state`; false on time-out.
inline bool WaitForState(const std::string& name, uint32_t state,
                         platform::ServiceStatus* status = nullptr) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kStateWaitTimeoutMs);
  platform::ServiceStatus s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (platform::QueryServiceProcess(name, &s) == 0 && s.currentState == state) {
      if (status != nullptr) *status = s;
      return true;
    }
    platform::SleepMs(kPollIntervalMs);
  }
  return false;
}

// Waits until process `pid` (not our child) has ended; false on time-out.
// A pidfd turns readable at the end, zombie or not.
inline bool WaitForProcessEnd(uint32_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return errno == ESRCH;
  struct pollfd p = {fd, POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(kStateWaitTimeoutMs));
  ::close(fd);
  return n == 1;
}

// Runs a shell command line; *output gets stdout and stderr. Returns the
// exit status, or -1.
inline int RunCommand(const std::string& command, std::string* output) {
  output->clear();
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) output->append(buf, n);
  int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace service_test

#endif  // TESTS_PLATFORM_SERVICE_SERVICE_TEST_SUPPORT_H_
