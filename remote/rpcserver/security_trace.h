// The remote server's half of "trace.txt" in the "mifdb" folder of
// WIN32DMIPATH (an INI file written by appending, platform/os/trace_file.h):
// sections "GENERAL" with "NUMBER OF RPC SESSIONS", "MINIMUM SECURITY
// LEVEL" (at the start) and "LAST MA SECURITY LEVEL", and a "DMI-HANDLE:
// <n>" section per traced registration with "NUMBER OF COMMANDS",
// "SECURITY LEVEL", "USER" and "GROUPS". Written only while remote
// security and "SecurityTrace" are on and WIN32DMIPATH is set and not
// empty; the file is never reached through a link. Writes have no failure
// path. The session count is kept here and written under one lock.
#ifndef REMOTE_RPCSERVER_SECURITY_TRACE_H_
#define REMOTE_RPCSERVER_SECURITY_TRACE_H_

#include "dmi/dmi_api.h"
#include "platform/rpc/rpc.h"

namespace ruddock {

// At load: empties the file and writes the "GENERAL" lines.
void InitSecurityTrace();
// After a registration was recorded.
void TraceRpcSession(const platform::rpc::RpcBinding* binding, DmiHandle handle);

}  // namespace ruddock

#endif  // REMOTE_RPCSERVER_SECURITY_TRACE_H_
