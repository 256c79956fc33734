// The endpoint mapper daemon for a test process: started on a port the
// kernel picks with the scratch local RPC folder, its port written where
// the runtime looks for it. Null when it did not start (the reason is
// reported as a test failure).
#ifndef TESTS_REMOTE_RPCSERVER_MAPPER_DAEMON_H_
#define TESTS_REMOTE_RPCSERVER_MAPPER_DAEMON_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/os/registry.h"
#include "platform/rpc/epm_client.h"
#include "tests/platform/rpc/child_process.h"
#include "tests/platform/rpc/test_interface.h"

namespace rpctest {

inline std::unique_ptr<Child> StartMapperDaemon() {
  const std::string dir = UseScratchRpcFolder();
  auto mapper = std::make_unique<Child>(std::vector<std::string>{BinPath("epmapper"), "--port", "0", "--ncalrpc-dir", dir});
  const std::string ready = mapper->ReadLine();
  const std::string head = "epmapper: ready, ncacn_ip_tcp port ";
  if (ready.rfind(head, 0) != 0) {
    ADD_FAILURE() << "epmapper: " << ready;
    return nullptr;
  }
  const auto port = static_cast<uint32_t>(std::stoul(ready.substr(head.size())));
  if (platform::RegSetDword(platform::kRegLocalMachine, platform::rpc::kRpcSettingsKey,
                            platform::rpc::kEpmapperPortValue, port) != 0) {
    ADD_FAILURE() << "cannot set the mapper's port";
    return nullptr;
  }
  return mapper;
}

}  // namespace rpctest

#endif  // TESTS_REMOTE_RPCSERVER_MAPPER_DAEMON_H_
