// Windows NT authentication against an independent client: impacket's
// DCE RPC with set_credentials and set_auth_level, over ncacn_ip_tcp, at
// levels 2, 5 and 6; refused logins (a wrong password, an account NSS does
// not know, one missing from the store, NTLMv1 responses); a sealed request
// with a flipped byte and a replayed request PDU, each closing the
// connection with nothing run.
#include <gtest/gtest.h>

#include <string>

#include "platform/rpc/ntlm_accounts.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/server_limits.h"
#include "platform/rpc/transport.h"
#include "tests/platform/rpc/child_process.h"
#include "tests/platform/rpc/churn.h"
#include "tests/platform/rpc/ntlm_test_server.h"

namespace {

using namespace platform::rpc;
using namespace rpctest;

TestState gState;
std::string gPort;

std::string Impacket(const std::string& args) {
  return CommandOutput("/usr/bin/python3 " DMI_SOURCE_DIR "/tests/platform/rpc/ntlm_impacket.py " + gPort + " " +
                       args + " 2>&1");
}

class NtlmImpacketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string store;
    StartNtlmTestServer(&gState, &gPort, &store);
    // Refused logins are many here: no lockout in the way.
    ServerLimits lim;
    lim.maxFailedLogins = 1000;
    platform::rpc::testing::SetServerLimits(lim);
  }
};

TEST_F(NtlmImpacketTest, LevelsServe) {
  std::string text(6000, 'q');  // fragments each way
  for (const char* level : {"2", "5", "6"}) {
    SCOPED_TRACE(level);
    EXPECT_EQ("ok 6000 same\n", Impacket(std::string("call root 'root pass' ") + level + " " + text));
  }
}

// The independent peer pausing 100 ms between bind and rpc_auth_3 while 16
// addresses (its own among them) churn unauthenticated connections.
TEST_F(NtlmImpacketTest, APausedHandshakeIsServedUnderChurn) {
  ServerLimits lim;
  lim.maxFailedLogins = 1000;
  platform::rpc::testing::SetServerLimits(lim);
  RpcServerRequireAuthentication(true);
  {
    Churn churn(gPort, TestInterface().id, 16, 8);
    churn.WaitFor(4 * 16 * 8);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ("ok 5 same\n", Impacket("slow root 'root pass' 6 hello 100"));
    }
  }
  RpcServerRequireAuthentication(false);
}

TEST_F(NtlmImpacketTest, LoginsRefused) {
  struct Case {
    const char* name;
    const char* args;
  } cases[] = {
      {"wrong password", "call root guess 6 x"},
      {"unknown to NSS", "call ghost-account x 6 x"},
      {"missing from the store", "call daemon x 6 x"},
      {"NTLMv1 responses", "ntlmv1 root 'root pass'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int before = gState.echoes.load();
    std::string out = Impacket(c.args);
    EXPECT_EQ(0u, out.rfind("refused: ", 0)) << out;
    EXPECT_EQ(before, gState.echoes.load());
  }
}

TEST_F(NtlmImpacketTest, TamperedAndReplayedRequestsRunNothing) {
  struct Case {
    const char* name;
    const char* args;
  } cases[] = {
      {"a flipped byte in a sealed request", "flip root 'root pass'"},
      {"a replayed sealed request", "replay root 'root pass' 6"},
      {"a replayed signed request", "replay root 'root pass' 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int before = gState.echoes.load();
    std::string out = Impacket(c.args);
    EXPECT_EQ(0u, out.rfind("first 5\nrefused: ", 0)) << out;
    if (std::string(c.args).rfind("replay", 0) == 0) {
      EXPECT_EQ("first 5\nrefused: fault 0x5, closed\n", out);
    }
    EXPECT_EQ(before + 1, gState.echoes.load()) << "only the first call ran";
  }
}

}  // namespace
