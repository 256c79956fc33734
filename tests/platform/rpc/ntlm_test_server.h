// The server of the Windows NT authentication tests: the test interface
// over ncacn_ip_tcp with "DMI ZELL" registered for service 10, and a
// scratch account store (named through the test's registry, and used alone
// by tests of other servers) holding root ("root pass"), nobody ("nobody
// pass") and "ghost-account", which NSS does not know.
#ifndef TESTS_PLATFORM_RPC_NTLM_TEST_SERVER_H_
#define TESTS_PLATFORM_RPC_NTLM_TEST_SERVER_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/os/registry.h"
#include "platform/rpc/ntlm_accounts.h"
#include "platform/rpc/transport.h"
#include "tests/platform/rpc/test_interface.h"

namespace rpctest {

// The scratch store "store/ntlm.passwd" in the test's folder with the
// three accounts, named by "CredentialsFile"; *store its path.
inline void UseScratchAccountStore(std::string* store) {
  namespace fs = std::filesystem;
  fs::path dir = fs::current_path() / "store";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  *store = (dir / "ntlm.passwd").string();
  ASSERT_EQ(0u, platform::RegSetString(platform::kRegLocalMachine, kRpcSettingsKey, kCredentialsFileValue, *store));
  std::string why;
  for (const auto& [name, password] : {std::pair{"root", "root pass"}, std::pair{"nobody", "nobody pass"},
                                       std::pair{"ghost-account", "x"}}) {
    ASSERT_EQ(0u, AccountStoreSet(*store, name, ntlm::NtHashOfPassword(password), &why)) << why;
  }
}

// Starts the server; *port its TCP endpoint, *store the store's path.
inline void StartNtlmTestServer(TestState* state, std::string* port, std::string* store) {
  UseScratchAccountStore(store);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(kRpcOk, RpcServerUseProtseqA(kProtseqTcp, 10, nullptr));
  ASSERT_EQ(kRpcOk, RpcServerRegisterIf(&TestInterface(), state));
  ASSERT_EQ(kRpcOk, RpcServerRegisterAuthInfoA("DMI ZELL", kAuthnWinNt));
  ASSERT_EQ(kRpcOk, RpcServerListen(1, 10, true));
  *port = ServerTcpPort();
  ASSERT_FALSE(port->empty());
}

}  // namespace rpctest

#endif  // TESTS_PLATFORM_RPC_NTLM_TEST_SERVER_H_
