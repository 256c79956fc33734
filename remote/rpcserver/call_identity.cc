#include "remote/rpcserver/call_identity.h"

#include <mutex>

#include "clients/dmirpc/status_map.h"
#include "platform/os/module.h"

namespace ruddock {
namespace {

std::mutex g_queryLock;

#ifdef RUDDOCK_TEST_HOOKS
// 0: the runtime answers; else the status (0 meaning success is given as
// kScriptedOk) and level a test scripted.
constexpr uint32_t kScriptedOk = 0xFFFFFFFF;
uint32_t g_scriptedStatus = 0;
uint32_t g_scriptedLevel = 0;
#endif

}  // namespace

uint32_t QueryCallerAddress(const platform::rpc::RpcBinding* binding, CallerAddress* out) {
  using namespace platform::rpc;
  RpcBinding* server = nullptr;
  RpcStatus rc = RpcBindingServerFromClient(binding, &server);
  if (rc != kRpcOk && rc != kRpcCannotSupport) return dmirpc::RPCERR_OTHER;
  if (server == nullptr) return dmirpc::RPCERR_OTHER;
  std::string text;
  rc = RpcBindingToStringBindingA(server, &text);
  if (rc == kRpcOk) rc = RpcStringBindingParseA(text, nullptr, &out->protseq, &out->netaddr, nullptr, nullptr);
  (void)RpcBindingFree(&server);
  return rc == kRpcOk ? 0 : dmirpc::RPCERR_OTHER;
}

bool IsLocalProtseq(const std::string& protseq) {
  if (protseq.size() != 7) return false;
  static constexpr char kLocal[] = "ncalrpc";
  for (size_t i = 0; i < 7; ++i) {
    if ((protseq[i] | 0x20) != kLocal[i]) return false;
  }
  return true;
}

uint32_t QueryAuthInfo(const platform::rpc::RpcBinding* binding, AuthInfo* out) {
  std::lock_guard<std::mutex> lock(g_queryLock);
  uint32_t service = 0;
  uint32_t rc = platform::rpc::RpcBindingInqAuthClientA(binding, &out->principal, &out->level, &service);
#ifdef RUDDOCK_TEST_HOOKS
  if (g_scriptedStatus != 0) {
    rc = g_scriptedStatus == kScriptedOk ? 0 : g_scriptedStatus;
    out->level = g_scriptedLevel;
    if (rc == 0 && out->principal.empty()) out->principal = "TESTHOST\\remote";
  }
#endif
  return rc;
}

}  // namespace ruddock

#ifdef RUDDOCK_TEST_HOOKS
// Scripts the authentication query of every call: status 0xFFFFFFFF
// answers success at `level`, another nonzero status fails with it, 0
// lets the runtime answer again.
DMI_EXPORT void RuddockTestSetAuth(uint32_t status, uint32_t level) {
  std::lock_guard<std::mutex> lock(ruddock::g_queryLock);
  ruddock::g_scriptedStatus = status;
  ruddock::g_scriptedLevel = level;
}
#endif
