// Test helper: the endpoint mapper daemon on a port the kernel picks, with
// the scratch local RPC folder, named in the registry (EndpointMapperPort)
// for every process of the test that resolves an endpoint.
#ifndef TESTS_PLATFORM_RPC_SCRATCH_MAPPER_H_
#define TESTS_PLATFORM_RPC_SCRATCH_MAPPER_H_

#include <memory>
#include <string>

#include "platform/os/registry.h"
#include "platform/rpc/epm_client.h"
#include "platform/rpc/transport.h"
#include "tests/platform/rpc/child_process.h"
#include "tests/platform/rpc/test_interface.h"

namespace rpctest {

// A mapper with its local endpoint in `dir`, on a port the kernel picks
// (in *port); null (and a test failure) when it does not start.
inline std::unique_ptr<Child> StartMapper(const std::string& dir, uint32_t* port) {
  auto mapper = std::make_unique<Child>(
      std::vector<std::string>{BinPath("epmapper"), "--port", "0", "--ncalrpc-dir", dir});
  const std::string ready = mapper->ReadLine();
  const std::string head = "epmapper: ready, ncacn_ip_tcp port ";
  EXPECT_EQ(0u, ready.rfind(head, 0)) << ready;
  if (ready.rfind(head, 0) != 0) return nullptr;
  *port = static_cast<uint32_t>(std::stoul(ready.substr(head.size())));
  return mapper;
}

// Null (and a test failure) when the mapper does not start.
inline std::unique_ptr<Child> StartScratchMapper() {
  uint32_t port = 0;
  auto mapper = StartMapper(UseScratchRpcFolder(), &port);
  if (mapper == nullptr) return nullptr;
  EXPECT_EQ(0u, platform::RegSetDword(platform::kRegLocalMachine, platform::rpc::kRpcSettingsKey,
                                      platform::rpc::kEpmapperPortValue, port));
  return mapper;
}

}  // namespace rpctest

#endif  // TESTS_PLATFORM_RPC_SCRATCH_MAPPER_H_
