// Who may run a command: the decision over the policy rules for one caller,
// and the security trace that records each decision.
//
// A command is protected when some allow or deny rule applies to it (any
// role). A protected command runs when "DMI_DEFAULT" has an applying allow
// rule and no applying deny rule, or else when the first of the caller's
// roles that has an applying allow rule and no applying deny rule exists.
// A deny thus outweighs an allow only for the same role.
#ifndef EXTENSIONS_SECURITY_AUTHORISATION_H_
#define EXTENSIONS_SECURITY_AUTHORISATION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dmi/dmi_api.h"

namespace varnel {

inline constexpr uint32_t kInsufficientPrivileges = 523;
inline constexpr const char kDefaultRole[] = "DMI_DEFAULT";

using Roles = std::optional<std::vector<std::string>>;  // nullopt: not fetched

// The roles of `handle`'s caller (policy_cache.h RolesOfNames).
std::vector<std::string> CallerRoles(DmiHandle handle);

// The decision for one command kind on (compId, class, attrId): 0 or 523.
// Fetches `*roles` for `handle` when it needs them and they are not there.
uint32_t DecideCommand(DmiHandle handle, uint32_t kind, DmiId compId,
                       const std::string* className, DmiId attrId, Roles* roles);

// The whole check of a command of `kind` (kinds 1 to 4 and 6 read the
// group's class string first: 258, 260 or the lookup's status refuse),
// traced. 0 or the refusal status.
uint32_t AuthorizeCommand(DmiHandle handle, DmiId compId, DmiId groupId, DmiId attrId,
                          uint32_t kind);

// One decision in the security trace (when the "SecurityTrace" setting is
// on and WIN32DMIPATH is set): the file "mifdb/trace.txt" of WIN32DMIPATH
// (platform/os/trace_file.h: appended, rotated at 1 MiB), one section
// "DMI-HANDLE: <handle>" a decision with "NUMBER OF COMMANDS" n and
// "COMMAND #n NAME", "ROLES", "STATUS". The handle's n is counted here
// under one lock, which also holds each write.
void WriteSecurityTrace(uint32_t kind, DmiHandle handle, const Roles& roles, uint32_t status);

// Forgets the count of a handle that was unregistered.
void ForgetSecurityTrace(DmiHandle handle);

}  // namespace varnel

#endif  // EXTENSIONS_SECURITY_AUTHORISATION_H_
