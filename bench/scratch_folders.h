// A scratch folder under /tmp for a benchmark's Kestrin: the DMI path's
// backup folder, the runtime folder (mode 0700), and the environment that
// points Kestrin and the clients there (DMI path, runtime folder, registry
// file, event log, a namespace of this process's own). Removed when it goes.
#ifndef BENCH_SCRATCH_FOLDERS_H_
#define BENCH_SCRATCH_FOLDERS_H_

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class ScratchFolders {
 public:
  // `name`: the folder's and the namespace's prefix.
  explicit ScratchFolders(const std::string& name) {
    std::string pattern = "/tmp/" + name + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    namespace fs = std::filesystem;
    fs::create_directories(dir_ + "/dmi/mifs/backup");
    fs::create_directories(dir_ + "/run");
    fs::permissions(dir_ + "/run", fs::perms::owner_all);
    ::setenv("WIN32DMIPATH", (dir_ + "/dmi").c_str(), 1);
    ::setenv("DMI_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    ::setenv("DMI_REGISTRY", (dir_ + "/registry.reg").c_str(), 1);
    ::setenv("DMI_EVENTLOG_DIR", (dir_ + "/eventlog").c_str(), 1);
    std::string ns = "b" + name + std::to_string(::getpid()) + "_";
    std::erase(ns, '-');
    ::setenv("DMI_IPC_NAMESPACE", ns.c_str(), 1);
  }
  ~ScratchFolders() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  ScratchFolders(const ScratchFolders&) = delete;
  ScratchFolders& operator=(const ScratchFolders&) = delete;
  // Empty when the folder could not be made.
  [[nodiscard]] const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

#endif  // BENCH_SCRATCH_FOLDERS_H_
