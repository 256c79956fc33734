// Test helper: runs a body in two forked processes at the same time, as the
// tests of cross-process writers need.
#ifndef TESTS_PLATFORM_OS_TWO_PROCESSES_H_
#define TESTS_PLATFORM_OS_TWO_PROCESSES_H_

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

// Runs body(0) and body(1) in two child processes at once and expects both
// to return true.
inline void RunInTwoProcesses(const std::function<bool(int process)>& body) {
  pid_t children[2] = {-1, -1};
  for (int p = 0; p < 2; ++p) {
    children[p] = fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) _exit(body(p) ? 0 : 1);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

#endif  // TESTS_PLATFORM_OS_TWO_PROCESSES_H_
