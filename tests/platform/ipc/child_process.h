// Test helper: a program of the build started as a child process with its
// stdout on a pipe, so a test can wait for the line that says the child is
// ready, kill it at a chosen point and reap it. The child is started with
// posix_spawn (no fork inside a threaded test); the destructor kills and
// reaps a child that is still running.
#ifndef TESTS_PLATFORM_IPC_CHILD_PROCESS_H_
#define TESTS_PLATFORM_IPC_CHILD_PROCESS_H_

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

// How long a test waits for a child to report a step.
inline constexpr int kChildLineTimeoutMs = 10000;

// The folder of the running test program (the build's bin/).
inline std::string TestBinDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    Kill();
    if (out_ >= 0) ::close(out_);
  }

  // Starts bin/<program> with `args`. False when it cannot be started.
  bool Start(const std::string& program, const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    std::string path = TestBinDir() + "/" + program;
    std::vector<std::string> all{path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    int rc = ::posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = fds[0];
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  // The next line the child writes (without its newline), or "" on end of
  // output or after kChildLineTimeoutMs.
  std::string ReadLine() {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildLineTimeoutMs);
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::string();
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out_, buf, sizeof(buf));
      if (n <= 0) return std::string();
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  // Waits for the child's end; its exit code, or -1 when killed.
  int Wait() {
    if (pid_ < 0) return exit_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_;
  }

  // Sends SIGKILL without reaping the child.
  void Signal() {
    if (pid_ >= 0) ::kill(pid_, SIGKILL);
  }
  void Kill() {
    if (pid_ < 0) return;
    Signal();
    Wait();
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int exit_ = -1;
  std::string buffer_;
};

#endif  // TESTS_PLATFORM_IPC_CHILD_PROCESS_H_
