// The management interface as this library serves it: the 23 DceDmi*
// managers behind clients/dmirpc's procedure table, and the runtime's
// rundown of a connection (registrations.h).
//
// Every manager but DmiRegister's checks its caller (caller_checks.h;
// procedures 1 to 22 the credentials, 515 when refused, the provider
// untouched), converts its in parameters into records in call memory,
// makes the RPC memory descriptor the thread's current one around the
// provider's function of the same ordinal (undone on every path), and
// encodes the results, which live in call memory and go after marshalling.
//
// File types 2 and 6 name a file of this host: a caller not over ncalrpc
// gets 528; an ncalrpc caller's file is read as that caller's account (64
// MiB at most) and passed on as MIF text (types 3 and 7); a refused read
// answers as the DMI 1.x install does (0x201 when the account may not read
// it, 0x20D otherwise).
#ifndef REMOTE_RPCSERVER_MANAGEMENT_INTERFACE_H_
#define REMOTE_RPCSERVER_MANAGEMENT_INTERFACE_H_

#include <cstdint>

#include "datatypes/dmi_types.h"
#include "platform/rpc/interface.h"

namespace ruddock {

inline constexpr uint32_t DMIERR_FILE_TYPE_NOT_SUPPORTED = 528;
inline constexpr uint64_t kMaxServerFileBytes = uint64_t{64} << 20;

[[nodiscard]] const platform::rpc::RpcInterface& ManagementInterface();

// The RPC memory descriptor the managers install (null while stopped).
void SetCallDescriptor(DmiMemDsc* dsc);

}  // namespace ruddock

#endif  // REMOTE_RPCSERVER_MANAGEMENT_INTERFACE_H_
