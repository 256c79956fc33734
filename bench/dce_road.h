// The "dce" road for a benchmark or load run: scratch settings for a
// Kestrin started beside an endpoint mapper of the program's own, and the
// front end "Coldra.dll" bound by ordinal to register handles over it.
// "RemoteSecurity" is 0, since the remote server refuses TCP callers that
// do not authenticate; with it the secure provider passes every call on
// unchecked, so what is measured is the road itself.
#ifndef BENCH_DCE_ROAD_H_
#define BENCH_DCE_ROAD_H_

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "bench/kestrin_child.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "dmi/dmi_api.h"
#include "platform/os/module.h"
#include "platform/os/registry.h"
#include "platform/os/thread.h"
#include "platform/rpc/epm_client.h"

namespace dce_road {

inline constexpr char kColdraLibrary[] = "Coldra.dll";
inline constexpr char kSecurityKey[] = "SOFTWARE\\Ombrel\\Halvard\\Current Version\\Service Provider\\Security";
inline constexpr char kMapperReady[] = "epmapper: ready, ncacn_ip_tcp port ";
// How long Kestrin may take to serve "dce" once its window is there (its
// remote server and secure provider start after it), and how often to look.
inline constexpr auto kDceReadyTimeout = std::chrono::seconds(60);
inline constexpr uint32_t kPollMs = 50;

using DmiRemoteRegisterFn = uint32_t (*)(DmiHandle* handle, DmiNodeAddress* node);

// A road: the node's rpc, protocol sequence and address.
struct Road {
  const char* name;
  const char* rpc;
  const char* protseq;
  const char* address;
};

// Scratch folders and settings of the Kestrin (bench/kestrin_child.h),
// with Kestrin.mif, the local RPC folder and "RemoteSecurity" 0.
class Scratch {
 public:
  explicit Scratch(const std::string& name) : base_(name) {
    if (!base_.made()) return;
    std::error_code ec;
    std::filesystem::copy_file(std::string(DMI_SOURCE_DIR) + "/servicelayer/runtime/startup/Kestrin.mif",
                               base_.backupDir() + "/Kestrin.mif", ec);
    if (ec) return;
    ::setenv("DMI_RPC_DIR", rpcDir().c_str(), 1);
    ready_ = platform::RegSetDword(platform::kRegLocalMachine, kSecurityKey, "RemoteSecurity", 0) == 0;
  }
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] std::string rpcDir() const { return base_.dir() + "/rpc"; }

 private:
  BenchScratch base_;
  bool ready_ = false;
};

// The endpoint mapper on a port the kernel picks, named in the registry.
inline bool StartMapper(const Scratch& scratch, ChildProcess* mapper) {
  if (!mapper->Start("../bin/epmapper", {"--port", "0", "--ncalrpc-dir", scratch.rpcDir()})) return false;
  const std::string ready = mapper->ReadLine();
  if (ready.rfind(kMapperReady, 0) != 0) return false;
  const auto port = std::strtoul(ready.c_str() + std::char_traits<char>::length(kMapperReady), nullptr, 10);
  return port != 0 && platform::RegSetDword(platform::kRegLocalMachine, platform::rpc::kRpcSettingsKey,
                                            platform::rpc::kEpmapperPortValue,
                                            static_cast<uint32_t>(port)) == 0;
}

// The front end bound by ordinal. The library stays loaded for the
// process, as for a program linked with it: the transports keep their
// tables for the process's life.
struct Front {
  DmiRemoteRegisterFn remoteRegister = nullptr;
  DmiUnregisterFn unregisterFn = nullptr;
  DmiGetAttributeFn get = nullptr;

  bool Bind() {
    static platform::Module* module = new platform::Module(platform::Module::LoadSystemLibrary(kColdraLibrary));
    if (!module->loaded() || module->AttachStatus() != 0) return false;
    remoteRegister = module->OrdinalAs<DmiRemoteRegisterFn>(250);
    unregisterFn = module->OrdinalAs<DmiUnregisterFn>(201);
    get = module->OrdinalAs<DmiGetAttributeFn>(219);
    return remoteRegister != nullptr && unregisterFn != nullptr && get != nullptr;
  }
  uint32_t Register(const Road& road, DmiHandle* handle) const {
    DmiNodeAddress* node = DmiNewNodeAddress(road.address, road.rpc, road.protseq, nullptr, nullptr);
    if (node == nullptr) return DMIERR_OUT_OF_MEMORY;
    const uint32_t status = remoteRegister(handle, node);
    (void)DmiFreeNodeAddress(node, nullptr);
    return status;
  }
  // Registers, waiting while Kestrin's remote server comes up; the last
  // status.
  uint32_t RegisterWhenReady(const Road& road, DmiHandle* handle) const {
    const auto deadline = std::chrono::steady_clock::now() + kDceReadyTimeout;
    uint32_t status = 0;
    while ((status = Register(road, handle)) != 0 && std::chrono::steady_clock::now() < deadline) {
      platform::SleepMs(kPollMs);
    }
    return status;
  }
};

}  // namespace dce_road

#endif  // BENCH_DCE_ROAD_H_
