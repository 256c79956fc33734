// The setting of the DMI 1.x command handlers that the core sets from its
// options: whether sets of read-only attributes are carried out
// ("-o SET_READ_ONLY").
//
// Thread-safety: set once before the task thread starts; read under the
// global lock.
#ifndef SERVICELAYER_RUNTIME_HANDLERS_CMD_SETTINGS_H_
#define SERVICELAYER_RUNTIME_HANDLERS_CMD_SETTINGS_H_

void CmdSetAllowReadOnlySet(bool allow);
[[nodiscard]] bool CmdAllowReadOnlySet();

#endif  // SERVICELAYER_RUNTIME_HANDLERS_CMD_SETTINGS_H_
