// Child processes for the RPC tests that run the daemons: a program of the
// build folder with its stdin and stdout on pipes, read line by line with a
// bounded wait, killed (SIGKILL) and reaped when the object goes.
#ifndef TESTS_PLATFORM_RPC_CHILD_PROCESS_H_
#define TESTS_PLATFORM_RPC_CHILD_PROCESS_H_

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rpctest {

// Bounded waits for a line from a child process.
inline constexpr int kLineTimeoutMs = 30000;

// A program beside the running test program.
inline std::string BinPath(const std::string& name) {
  char self[4096] = {};
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
  return dir.substr(0, dir.rfind('/') + 1) + name;
}

// What the shell command line `command` writes to its stdout (callers add
// "2>&1" for stderr too).
inline std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

// A child process with its stdin and stdout on pipes.
class Child {
 public:
  // `asUid`: run as that uid when not -1, with gid `asGid` (-1: the same
  // number as the uid) and no supplementary groups. `before`, when given,
  // runs in the child just before the exec (after the uid change).
  explicit Child(std::vector<std::string> argv, int asUid = -1, void (*before)() = nullptr,
                 int asGid = -1) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const gid_t gid = static_cast<gid_t>(asGid >= 0 ? asGid : asUid);
      if (asUid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 ||
                         ::setuid(static_cast<uid_t>(asUid)) != 0)) {
        ::_exit(126);
      }
      if (before != nullptr) before();
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  ~Child() {
    if (toChild_ >= 0) ::close(toChild_);
    if (fromChild_ >= 0) ::close(fromChild_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line without its newline; "" after `timeoutMs` or at the end.
  std::string ReadLine(int timeoutMs = kLineTimeoutMs) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // What is there already is read even when the time is up.
      pollfd p{fromChild_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) {
        if (left.count() <= 0) return "";
        continue;
      }
      char chunk[256];
      ssize_t n = ::read(fromChild_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  void WriteLine(const std::string& line) {
    std::string text = line + "\n";
    EXPECT_EQ(static_cast<ssize_t>(text.size()), ::write(toChild_, text.data(), text.size()));
  }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // True while the process has not ended.
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    if (r == pid_) {
      status_ = status;
      pid_ = -1;
    }
    return false;
  }
  // The wait status once it ended (see Running).
  [[nodiscard]] int status() const { return status_; }
  // SIGKILL, and waits for the end.
  void Kill() {
    ::kill(pid_, SIGKILL);
    (void)::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string buffer_;
};

}  // namespace rpctest

#endif  // TESTS_PLATFORM_RPC_CHILD_PROCESS_H_
