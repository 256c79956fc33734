/*
 * Writes the remote server's security trace. InitSecurityTrace empties or creates the file, resets
 * the session count, stores the "GENERAL" head that Head() hands to every append, and only then
 * enables tracing. TraceRpcSession then adds two sections for each registration: a "GENERAL" one
 * with the new session count and the last level, and a per-handle one with the level, user and
 * groups. The counter and its "GENERAL" append share g_countLock.
 */
#include "remote/rpcserver/security_trace.h"

#include <mutex>
#include <optional>
#include <string>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "dmi/secure_provider.h"
#include "platform/os/env.h"
#include "platform/os/file.h"
#include "platform/os/trace_file.h"
#include "remote/rpcserver/call_identity.h"
#include "remote/rpcserver/provider_binding.h"
#include "remote/rpcserver/security_settings.h"

namespace ruddock {
namespace {

constexpr char kGeneral[] = "GENERAL";
constexpr char kSessions[] = "NUMBER OF RPC SESSIONS";
constexpr char kMinimumLevel[] = "MINIMUM SECURITY LEVEL";
constexpr char kLocalUser[] = "! LPC through DCE !";
constexpr char kNoGroups[] = "! NO GROUPS !";

// Set only by InitSecurityTrace, and only after the file could be opened, so a failed or skipped
// init leaves TraceRpcSession writing nothing.
bool g_traceOn = false;
// What each file of the trace begins with, the first as every rotated one;
// made when first used, as the library's attach runs before the file's
// globals are built.
platform::TraceHead& Head() {
  static platform::TraceHead head;
  return head;
}
std::mutex g_countLock;
uint32_t g_sessions = 0;  // registrations traced since the start, under g_countLock

// No path when WIN32DMIPATH is unset or empty; both callers then return without writing.
std::optional<std::string> TracePath() {
  const auto root = platform::GetEnv("WIN32DMIPATH");
  if (!root || root->empty()) return std::nullopt;
  return *root + "/mifdb/trace.txt";
}

}  // namespace

void InitSecurityTrace() {
  g_traceOn = false;
  if (!Settings().trace) return;
  const auto path = TracePath();
  if (!path) return;
  // kCreateAlways empties an existing trace; the handle is dropped right after, since later
  // appends reach the file by path.
  platform::UniqueFile file(platform::FileOpenNoFollow(*path, platform::FileAccess::kWrite,
                                                       platform::FileDisposition::kCreateAlways, 0600));
  if (!file.valid()) return;
  file = platform::UniqueFile();
  g_traceOn = true;
  {
    std::lock_guard<std::mutex> lock(g_countLock);
    g_sessions = 0;
  }
  // With remote security off this is "0", so the head records 0 while the registry's
  // MinConnectLevel is ignored.
  const std::string level = std::to_string(GetMinConnectLevel(Settings().remoteSecurity));
  Head() = {kGeneral, {{kMinimumLevel, level}}};
  (void)platform::TraceAppendSection(*path, kGeneral, {{kSessions, "0"}, {kMinimumLevel, level}},
                                     platform::kTraceFileDefaultMaxBytes, &Head());
}

void TraceRpcSession(const platform::rpc::RpcBinding* binding, DmiHandle handle) {
  if (!Settings().remoteSecurity || !g_traceOn) return;
  const auto path = TracePath();
  if (!path) return;
  // One general and one handle section appended a registration: the cost
  // of a registration does not grow with the trace.
  platform::ProfileEntries general;
  platform::ProfileEntries session = {{"NUMBER OF COMMANDS", "0"}};
  AuthInfo auth;
  // Three cases: 0 records the level and principal; no authentication records level 0 and no user
  // or groups; any other failure records no level and the local marker as user.
  const uint32_t rc = QueryAuthInfo(binding, &auth);
  std::string user;
  bool groupsToo = true;
  if (rc == 0) {
    session.emplace_back("SECURITY LEVEL", std::to_string(auth.level));
    general.emplace_back("LAST MA SECURITY LEVEL", std::to_string(auth.level));
    user = auth.principal;
  } else if (rc == platform::rpc::kRpcBindingHasNoAuth) {
    session.emplace_back("SECURITY LEVEL", "0");
    general.emplace_back("LAST MA SECURITY LEVEL", "0");
    groupsToo = false;
  } else {
    user = kLocalUser;
  }
  if (groupsToo) {
    if (!user.empty()) session.emplace_back("USER", user);
    auto getGroups = ProviderFn<GetMAGroupsFn>(kOrdinalGetMAGroups);
    // A missing provider entry point or a null list both give "! NO GROUPS !".
    DmiStringList* names = getGroups != nullptr ? getGroups(handle) : nullptr;
    if (names == nullptr) {
      session.emplace_back("GROUPS", kNoGroups);
    } else {
      std::string groups;
      for (uint32_t i = 0; i < names->size; ++i) {
        const DmiString* n = names->list[i];
        // Null entries are skipped without a separator, e.g. a, null, b gives "a", "b" quoted.
        if (n == nullptr || n->body == nullptr) continue;
        if (!groups.empty()) groups += ", ";
        groups += "\"" + std::string(n->body) + "\"";
      }
      (void)DmiFreeStringList(names, DmiGetSysMemDsc(nullptr));
      session.emplace_back("GROUPS", groups);
    }
  }
  {
    // The increment and its append share one lock, so counts reach the file in order and sit first
    // in their section.
    std::lock_guard<std::mutex> lock(g_countLock);
    general.insert(general.begin(), {kSessions, std::to_string(++g_sessions)});
    (void)platform::TraceAppendSection(*path, kGeneral, general, platform::kTraceFileDefaultMaxBytes, &Head());
  }
  (void)platform::TraceAppendSection(*path, "DMI-HANDLE: " + std::to_string(handle), session,
                                     platform::kTraceFileDefaultMaxBytes, &Head());
}

}  // namespace ruddock
