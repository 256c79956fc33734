// Test helper: Kestrin in process mode ("-c -i") as a child, killed with
// the test process whatever ends it (a crashed test must not leave it
// running, nor holding the test's output open).
#ifndef TESTS_SERVICELAYER_HOST_KESTRIN_PROCESS_H_
#define TESTS_SERVICELAYER_HOST_KESTRIN_PROCESS_H_

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/os/module.h"

class KestrinProcess {
 public:
  KestrinProcess() = default;
  KestrinProcess(const KestrinProcess&) = delete;
  KestrinProcess& operator=(const KestrinProcess&) = delete;
  ~KestrinProcess() { Kill(); }
  bool Start() {
    const std::string path = platform::ProgramDirectory() + "/Kestrin";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::execl(path.c_str(), path.c_str(), "-c", "-i", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid_ > 0;
  }
  // SIGKILL, and reaped.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    (void)::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // SIGTERM, and reaped: its exit status.
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    (void)::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

#endif  // TESTS_SERVICELAYER_HOST_KESTRIN_PROCESS_H_
