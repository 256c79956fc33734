// The two settings of the DMI 1.x command handlers that the core sets from
// its options and registry: whether sets of read-only attributes are
// carried out ("-o SET_READ_ONLY") and the group whose members count as
// administrators besides uid 0 ("AdminGroupName", "Administrators" by
// default).
//
// Thread-safety: set once before the task thread starts; read under the
// global lock.
#ifndef SERVICELAYER_RUNTIME_HANDLERS_CMD_SETTINGS_H_
#define SERVICELAYER_RUNTIME_HANDLERS_CMD_SETTINGS_H_

#include <string>

void CmdSetAllowReadOnlySet(bool allow);
[[nodiscard]] bool CmdAllowReadOnlySet();
void CmdSetAdminGroupName(const std::string &name);
[[nodiscard]] const std::string &CmdAdminGroupName();

#endif  // SERVICELAYER_RUNTIME_HANDLERS_CMD_SETTINGS_H_
