// A Kestrin -c -i a benchmark starts as a child, on scratch folders and
// settings of its own: the DMI path, the runtime folder, the registry file,
// the event log and a named-object namespace, all below one temporary
// folder that goes with the object.
#ifndef BENCH_KESTRIN_CHILD_H_
#define BENCH_KESTRIN_CHILD_H_

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/os/thread.h"
#include "platform/service/window.h"
#include "tests/platform/ipc/child_process.h"

// The temporary folder "/tmp/<name>-XXXXXX" with "dmi/mifs/backup" and a
// private "run", named by the variables every program of the system reads.
// The caller puts the own MIF into backupDir() before Kestrin starts.
class BenchScratch {
 public:
  explicit BenchScratch(const std::string& name) {
    std::string pattern = "/tmp/" + name + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(backupDir(), ec);
    fs::create_directories(dir_ + "/run", ec);
    fs::permissions(dir_ + "/run", fs::perms::owner_all, ec);
    if (ec) return;
    ::setenv("WIN32DMIPATH", (dir_ + "/dmi").c_str(), 1);
    ::setenv("DMI_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    ::setenv("DMI_REGISTRY", (dir_ + "/registry.reg").c_str(), 1);
    ::setenv("DMI_EVENTLOG_DIR", (dir_ + "/eventlog").c_str(), 1);
    std::string ns = "b" + name + std::to_string(::getpid()) + "_";
    std::erase(ns, '-');
    ::setenv("DMI_IPC_NAMESPACE", ns.c_str(), 1);
    made_ = true;
  }
  ~BenchScratch() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  BenchScratch(const BenchScratch&) = delete;
  BenchScratch& operator=(const BenchScratch&) = delete;
  [[nodiscard]] bool made() const { return made_; }
  [[nodiscard]] const std::string& dir() const { return dir_; }
  [[nodiscard]] std::string backupDir() const { return dir_ + "/dmi/mifs/backup"; }

 private:
  std::string dir_;
  bool made_ = false;
};

// Kestrin in console mode from the build's bin/, stopped with SIGTERM and
// reaped; left running it would hold the benchmark's output (or a report
// pipe) open and its parent would wait for ever.
class BenchKestrin {
 public:
  // How long Kestrin may take to make its window, and how often to look.
  static constexpr auto kStartTimeout = std::chrono::seconds(60);
  static constexpr uint32_t kPollMs = 50;

  bool Start() {
    if (!child_.Start("../bin/Kestrin", {"-c", "-i"})) return false;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (platform::FindWindow("Kestrin_CLASS", "KestrinWindow") != 0) return true;
      if (::waitpid(child_.pid(), nullptr, WNOHANG) != 0) return false;
      platform::SleepMs(kPollMs);
    }
    return false;
  }
  void Stop() {
    if (!stopped_ && child_.pid() > 0) {
      ::kill(child_.pid(), SIGTERM);
      (void)child_.Wait();
    }
    stopped_ = true;
  }
  ~BenchKestrin() { Stop(); }

 private:
  ChildProcess child_;
  bool stopped_ = false;
};

#endif  // BENCH_KESTRIN_CHILD_H_
