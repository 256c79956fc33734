// Benchmarks that start a Kestrin for their run: a scratch folder of this
// process under the system's temporary folder, made the working folder,
// with the IPC namespace, registry, event log and RPC folder inside it
// (unless the environment names them) and a fresh DMI path; removed again
// at the end. And installs through the dmi1 tool beside Kestrin.
#ifndef BENCH_KESTRIN_BENCH_FOLDER_H_
#define BENCH_KESTRIN_BENCH_FOLDER_H_

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/os/ipc_name.h"
#include "tests/servicelayer/host/kestrin_process.h"
#include "tests/servicelayer/host/kestrin_scratch.h"

class KestrinBenchFolder {
 public:
  // The folder "NAME.PID".
  explicit KestrinBenchFolder(const char* name) {
    namespace fs = std::filesystem;
    const std::string pid = std::to_string(::getpid());
    dir_ = fs::temp_directory_path() / (std::string(name) + "." + pid);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    setDefault(platform::kIpcNamespaceVariable, "bench" + pid + "_");
    setDefault("DMI_REGISTRY", (dir_ / "registry.reg").string());
    setDefault("DMI_EVENTLOG_DIR", (dir_ / "eventlog").string());
    setDefault("DMI_RPC_DIR", (dir_ / "rpc").string());
    (void)UseScratchDmiPath();
  }
  ~KestrinBenchFolder() {
    std::error_code ec;
    std::filesystem::current_path(std::filesystem::temp_directory_path(), ec);
    std::filesystem::remove_all(dir_, ec);
  }
  KestrinBenchFolder(const KestrinBenchFolder&) = delete;
  KestrinBenchFolder& operator=(const KestrinBenchFolder&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return dir_; }
  // The folder of the build's programs (Kestrin, the tools).
  [[nodiscard]] static std::string Programs() { return platform::ProgramDirectory() + "/../bin"; }

 private:
  static void setDefault(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 0);
  }

  std::filesystem::path dir_;
};

// Installs the MIF text `mif` through the dmi1 tool: false unless it says
// which component it made (*component).
inline bool InstallWithDmi1(const std::string& mif, uint32_t* component) {
  const kestrin_test::RunResult r = kestrin_test::run("../bin/dmi1", "install --text " + mif);
  return r.exit == 0 && std::sscanf(r.out.c_str(), "component %u", component) == 1;
}

#endif  // BENCH_KESTRIN_BENCH_FOLDER_H_
