// A TCP server listens on the address its setting names, and only there.
#include <gtest/gtest.h>

#include "platform/os/registry.h"
#include "platform/rpc/rpc.h"
#include "tests/platform/rpc/test_interface.h"

namespace {

using namespace platform::rpc;

TEST(RpcListenAddress, OnlyTheConfiguredAddress) {
  // The listen address is written to the settings before the TCP protocol sequence is used, so it
  // is in place when the server opens its TCP listener.
  ASSERT_EQ(0u, platform::RegSetString(platform::kRegLocalMachine, kRpcSettingsKey, kRpcListenAddressValue,
                                       "127.0.0.1"));
  ASSERT_EQ(kRpcOk, RpcServerUseProtseqA(kProtseqTcp, 10, nullptr));
  ASSERT_EQ(kRpcOk, RpcServerRegisterIf(&rpctest::TestInterface(), nullptr));
  ASSERT_EQ(kRpcOk, RpcServerListen(1, 10, true));
  RpcBindingVector* v = nullptr;
  ASSERT_EQ(kRpcOk, RpcServerInqBindings(&v));
  // Exactly one binding: the server listens on the configured address alone, with no other TCP
  // address beside it.
  ASSERT_EQ(1u, v->binding.size());
  EXPECT_EQ("127.0.0.1", v->binding[0]->netaddr);
  std::string port = v->binding[0]->endpoint;
  (void)RpcBindingVectorFree(&v);
  // Each connect gets a 2000 ms time-out: IPv4 loopback is answered, and IPv6 loopback must fail
  // with kRpcServerUnavailable because nothing listens there.
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    Socket s;
    EXPECT_EQ(std::string(host) == "127.0.0.1" ? kRpcOk : kRpcServerUnavailable,
              ConnectTcp(host, port, 2000, &s));
  }
  std::vector<Listener> out;
  EXPECT_EQ(kRpcInvalidNetAddr, ListenTcp("", &out, "not-an-address"));
  // Stopping, then waiting, closes the listener before the test returns.
  ASSERT_EQ(kRpcOk, RpcMgmtStopServerListening(nullptr));
  EXPECT_EQ(kRpcOk, RpcMgmtWaitServerListen());
}

}  // namespace
