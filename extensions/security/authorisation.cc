/*
 * Decides whether a caller may run a command under the policy rules and records each decision in a
 * trace file. AuthorizeCommand reads the group's class name for the kinds that need it, hands it
 * to DecideCommand and then traces the outcome. Roles are fetched only when needed, and whether
 * they were fetched shapes the trace's ROLES entry. Trace sections are numbered per handle by a
 * map kept under one lock, which ForgetSecurityTrace clears for a handle.
 */
#include "extensions/security/authorisation.h"

#include <mutex>
#include <unordered_map>

#include "extensions/security/class_table.h"
#include "extensions/security/ma_table.h"
#include "extensions/security/policy_cache.h"
#include "extensions/security/provider_state.h"
#include "platform/os/env.h"
#include "platform/os/trace_file.h"

namespace varnel {
namespace {

std::mutex g_traceLock;
// An entry is created by a handle's first trace and removed only by ForgetSecurityTrace.
std::unordered_map<DmiHandle, uint32_t> g_commandCounts;  // traced so far, by handle

bool RoleAuthorises(const std::string& role, uint32_t kind, DmiId compId,
                    const std::string* className, DmiId attrId) {
  // Both checks are needed: a match with the false flag vetoes the role even when the true-flag
  // rules also match.
  return MatchPolicyRule(&role, kind, false, compId, className, attrId) == 0 &&
         MatchPolicyRule(&role, kind, true, compId, className, attrId) != 0;
}

const char* KindName(uint32_t kind) {
  static constexpr const char* kNames[] = {
      "DmiGetAttribute", "DmiSetAttribute",    "DmiAddRow",         "DmiDeleteRow",
      "DmiAddGroup",     "DmiDeleteGroup",     "DmiAddComponent",   "DmiDeleteComponent",
      "DmiAddLanguage",  "DmiDeleteLanguage",  "DmiList",           "DmiGetMultiple",
      "DmiSetMultiple"};
  // Kinds are 1-based; 0 or anything above 13 traces as "UNKNOWN".
  return kind >= 1 && kind <= 13 ? kNames[kind - 1] : "UNKNOWN";
}

bool KindReadsClass(uint32_t kind) {
  return (kind >= kKindGetAttribute && kind <= kKindDeleteRow) || kind == kKindDeleteGroup;
}

}  // namespace

std::vector<std::string> CallerRoles(DmiHandle handle) { return RolesOfNames(CallerNames(handle)); }

uint32_t DecideCommand(DmiHandle handle, uint32_t kind, DmiId compId,
                       const std::string* className, DmiId attrId, Roles* roles) {
  // The null role asks whether any rule of any role applies; a command no rule touches is allowed
  // without fetching roles.
  const bool protectedCommand =
      MatchPolicyRule(nullptr, kind, true, compId, className, attrId) != 0 ||
      MatchPolicyRule(nullptr, kind, false, compId, className, attrId) != 0;
  if (!protectedCommand) return 0;
  // The default role is tried first, so a default allow never fetches the caller's roles.
  if (RoleAuthorises(kDefaultRole, kind, compId, className, attrId)) return 0;
  // Roles are fetched at most once per decision and stay in *roles so the trace can show them.
  if (!*roles) *roles = CallerRoles(handle);
  for (const std::string& role : **roles) {
    if (RoleAuthorises(role, kind, compId, className, attrId)) return 0;
  }
  return kInsufficientPrivileges;
}

uint32_t AuthorizeCommand(DmiHandle handle, DmiId compId, DmiId groupId, DmiId attrId,
                          uint32_t kind) {
  if (!State().securityOn) return 0;
  Roles roles;
  uint32_t result = 0;
  std::string className;
  bool haveClass = false;
  if (KindReadsClass(kind)) {
    result = GetGroupClassName(compId, groupId, &className);
    // A failed class lookup becomes the result, DecideCommand is skipped and roles stay unfetched,
    // so the trace shows "! NO ROLES !".
    haveClass = result == 0;
  }
  if (result == 0) {
    result = DecideCommand(handle, kind, compId, haveClass ? &className : nullptr, attrId, &roles);
  }
  // Every decision is traced, including class lookup failures; only the security-off case returns
  // untraced.
  WriteSecurityTrace(kind, handle, roles, result);
  return result;
}

void WriteSecurityTrace(uint32_t kind, DmiHandle handle, const Roles& roles, uint32_t status) {
  if (!State().traceOn) return;
  const auto root = platform::GetEnv("WIN32DMIPATH");
  // An unset or empty WIN32DMIPATH turns the trace off.
  if (!root || root->empty()) return;
  const std::string path = *root + "/mifdb/trace.txt";
  const std::string section = "DMI-HANDLE: " + std::to_string(handle);
  std::string rolesText;
  if (roles && !roles->empty()) {
    for (const std::string& role : *roles) {
      if (!rolesText.empty()) rolesText += ", ";
      if (role.empty()) {
        // An empty role string is shown as *WILDCARD*.
        rolesText += "*WILDCARD*";
        continue;
      }
      std::string shown = role;
      for (char& c : shown) {
        // CR and LF become spaces so a role cannot split its entry over several lines.
        if (c == '\r' || c == '\n') c = ' ';
      }
      rolesText += "\"" + shown + "\"";
    }
  } else {
    // With no roles, a refusal shows "! NO ROLES !" and an allowed command, such as one no rule
    // protects, shows "! UNPROTECTED !".
    rolesText = status != 0 ? "! NO ROLES !" : "! UNPROTECTED !";
  }
  char hex[16];
  // Status 523, for example, is written as "0x20b".
  std::snprintf(hex, sizeof hex, "0x%x", status);
  // The count lives here, not in the file: a decision appends one section
  // whatever the file's length, and numbers never repeat.
  std::lock_guard<std::mutex> hold(g_traceLock);
  // A handle's first trace gives 1; the same lock covers the append, so sections reach the file in
  // number order.
  const uint32_t n = ++g_commandCounts[handle];
  const std::string prefix = "COMMAND #" + std::to_string(n);
  // A file the provider's write begins after a rotation starts as the
  // remote server's trace does.
  const platform::TraceHead head{"GENERAL",
                                 {{"MINIMUM SECURITY LEVEL", std::to_string(State().minConnectLevel)}}};
  (void)platform::TraceAppendSection(path, section,
                                     {{"NUMBER OF COMMANDS", std::to_string(n)},
                                      {prefix + " NAME", KindName(kind)},
                                      {prefix + " ROLES", rolesText},
                                      {prefix + " STATUS", hex}},
                                     platform::kTraceFileDefaultMaxBytes, &head);
}

void ForgetSecurityTrace(DmiHandle handle) {
  std::lock_guard<std::mutex> hold(g_traceLock);
  // After erasure a reused handle value starts counting again at 1.
  g_commandCounts.erase(handle);
}

}  // namespace varnel
