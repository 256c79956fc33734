// Registering with the remote server at a node (procedure 0), with or
// without an account, and the account a registration was made with: slots
// 5, 32 and 33 of the "dce" transport.
//
// Slot 32 with security information binds the registration's connections,
// the first and every later one, at level 6 as that account (credentials.h);
// with null information it registers as slot 5 does. A login the server
// refuses answers RPCERR_ACCESS_DENIED (0x505) and registers nothing; a
// caller the server does not admit gets the server's status (523).
//
// Slot 33 gives a new DmiSecurityInfo through the calling thread's slot-0
// descriptor: the first octet string the account as it was given, the
// second empty, never the password. A registration made without an
// account gives two empty strings.
//
// Thread-safe.
#ifndef CLIENTS_DCE_SECURE_REGISTRATION_H_
#define CLIENTS_DCE_SECURE_REGISTRATION_H_

#include <cstdint>

#include "clients/dce/node_binding.h"
#include "datatypes/dmi_types.h"
#include "dmi/dmi_api.h"

namespace dunholt {

// Binds to `target`, registers and records the registration: 0 and *th
// (nonzero), or the status with *th 0 and nothing kept.
[[nodiscard]] uint32_t RegisterAtTarget(NodeTarget target, DmiHandle* th);

// Slot 5: (out transport handle, node). RPCERR_BAD_BINDING for a null
// handle pointer; otherwise as RegisterAtTarget, or ResolveNode's status.
[[nodiscard]] uint32_t RemoteRegister(DmiHandle* th, DmiNodeAddress* node);

// Slot 32: (out transport handle, node, security information or null).
// RPCERR_BAD_BINDING, nothing sent, for information without a usable
// account (CredentialsFromSecurityInfo).
[[nodiscard]] uint32_t RemoteRegisterSecure(DmiHandle* th, DmiNodeAddress* node, DmiSecurityInfo* info);

// Slot 33: (transport handle, out information). DMIERR_ILLEGAL_HANDLE for
// an unknown handle, RPCERR_BAD_BINDING for a null out pointer; *info null
// on failure.
[[nodiscard]] uint32_t GetSecurityInfo(DmiHandle th, DmiSecurityInfo** info);

}  // namespace dunholt

#endif  // CLIENTS_DCE_SECURE_REGISTRATION_H_
