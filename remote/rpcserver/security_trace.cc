#include "remote/rpcserver/security_trace.h"

#include <mutex>
#include <optional>
#include <string>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "dmi/secure_provider.h"
#include "platform/os/env.h"
#include "platform/os/file.h"
#include "platform/os/profile.h"
#include "remote/rpcserver/call_identity.h"
#include "remote/rpcserver/provider_binding.h"
#include "remote/rpcserver/security_settings.h"

namespace ruddock {
namespace {

constexpr char kGeneral[] = "GENERAL";
constexpr char kSessions[] = "NUMBER OF RPC SESSIONS";
constexpr char kLocalUser[] = "! LPC through DCE !";
constexpr char kNoGroups[] = "! NO GROUPS !";

bool g_traceOn = false;
std::mutex g_countLock;

std::optional<std::string> TracePath() {
  const auto root = platform::GetEnv("WIN32DMIPATH");
  if (!root || root->empty()) return std::nullopt;
  return *root + "/mifdb/trace.txt";
}

void Set(const std::string& path, const std::string& section, const char* key, const std::string& value) {
  (void)platform::ProfileSetString(path, section, key, value);
}

}  // namespace

void InitSecurityTrace() {
  g_traceOn = false;
  if (!Settings().trace) return;
  const auto path = TracePath();
  if (!path) return;
  platform::UniqueFile file(platform::FileOpenNoFollow(*path, platform::FileAccess::kWrite,
                                                       platform::FileDisposition::kCreateAlways, 0600));
  if (!file.valid()) return;
  file = platform::UniqueFile();
  g_traceOn = true;
  (void)platform::ProfileReplaceSection(*path, kGeneral, {{kSessions, "0"}});
  Set(*path, kGeneral, "MINIMUM SECURITY LEVEL", std::to_string(GetMinConnectLevel(Settings().remoteSecurity)));
}

void TraceRpcSession(const platform::rpc::RpcBinding* binding, DmiHandle handle) {
  if (!Settings().remoteSecurity || !g_traceOn) return;
  const auto path = TracePath();
  if (!path) return;
  {
    std::lock_guard<std::mutex> lock(g_countLock);
    const uint32_t count = platform::ProfileGetInt(*path, kGeneral, kSessions, 0);
    Set(*path, kGeneral, kSessions, std::to_string(count + 1));
  }
  const std::string section = "DMI-HANDLE: " + std::to_string(handle);
  (void)platform::ProfileReplaceSection(*path, section, {{"NUMBER OF COMMANDS", "0"}});
  AuthInfo auth;
  const uint32_t rc = QueryAuthInfo(binding, &auth);
  std::string user;
  if (rc == 0) {
    Set(*path, section, "SECURITY LEVEL", std::to_string(auth.level));
    Set(*path, kGeneral, "LAST MA SECURITY LEVEL", std::to_string(auth.level));
    user = auth.principal;
  } else if (rc == platform::rpc::kRpcBindingHasNoAuth) {
    Set(*path, section, "SECURITY LEVEL", "0");
    Set(*path, kGeneral, "LAST MA SECURITY LEVEL", "0");
    return;
  } else {
    user = kLocalUser;
  }
  if (!user.empty()) Set(*path, section, "USER", user);
  auto getGroups = ProviderFn<GetMAGroupsFn>(kOrdinalGetMAGroups);
  DmiStringList* names = getGroups != nullptr ? getGroups(handle) : nullptr;
  if (names == nullptr) {
    Set(*path, section, "GROUPS", kNoGroups);
    return;
  }
  std::string groups;
  for (uint32_t i = 0; i < names->size; ++i) {
    const DmiString* n = names->list[i];
    if (n == nullptr || n->body == nullptr) continue;
    if (!groups.empty()) groups += ", ";
    groups += "\"" + std::string(n->body) + "\"";
  }
  (void)DmiFreeStringList(names, DmiGetSysMemDsc(nullptr));
  Set(*path, section, "GROUPS", groups);
}

}  // namespace ruddock
