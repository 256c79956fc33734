// Test helper: Kestrin started by a test in process mode on its scratch DMI
// path, and the command-line tools run beside it.
#ifndef TESTS_SERVICELAYER_HOST_KESTRIN_PROCESS_H_
#define TESTS_SERVICELAYER_HOST_KESTRIN_PROCESS_H_

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/module.h"
#include "platform/os/thread.h"
#include "platform/service/window.h"

namespace kestrin_test {

struct RunResult {
  int exit = -1;
  std::string out;
};

// Runs the tool `tool` of the build with `args`: its exit status and its
// output (stderr too).
inline RunResult run(const std::string& tool, const std::string& args) {
  RunResult r;
  FILE* p = ::popen((platform::ProgramDirectory() + "/" + tool + " " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = ::pclose(p);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}
inline RunResult dmi1(const std::string& args) { return run("dmi1", args); }
inline RunResult dmi2(const std::string& args) { return run("dmi2", args); }

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Kestrin in process mode, killed with the test process whatever ends it
// (a crashed test must not leave it running, nor holding the test's
// output open).
class KestrinProcess {
 public:
  static constexpr auto kWindowTimeout = std::chrono::seconds(20);
  static constexpr uint32_t kWindowPollMs = 5;

  // Kestrin of the build's programs in `dir` (those beside this program by
  // default).
  explicit KestrinProcess(std::string dir = platform::ProgramDirectory()) : dir_(std::move(dir)) {}
  KestrinProcess(const KestrinProcess&) = delete;
  KestrinProcess& operator=(const KestrinProcess&) = delete;
  ~KestrinProcess() { Kill(); }
  bool Start() {
    const std::string path = dir_ + "/Kestrin";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::execl(path.c_str(), path.c_str(), "-c", "-i", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid_ > 0;
  }
  // Start, then waits until its window is there.
  bool StartAndWait() {
    if (!Start()) return false;
    const auto deadline = std::chrono::steady_clock::now() + kWindowTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (platform::FindWindow("Kestrin_CLASS", "KestrinWindow") != 0) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) != 0) return false;
      platform::SleepMs(kWindowPollMs);
    }
    return false;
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
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace kestrin_test

#endif  // TESTS_SERVICELAYER_HOST_KESTRIN_PROCESS_H_
