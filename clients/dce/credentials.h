// The account a secure registration (slot 32) binds with: every connection
// of the registration authenticates with Windows NT authentication at level
// 6 (packet privacy) to the server principal "DMI ZELL".
//
// Only the NT hash of the password is kept: the password is read in place
// from the caller's DmiSecurityInfo and never copied (the hashing's own
// UTF-16 copy is wiped by the runtime). The hash is wiped when the last
// registration or connection holding the credentials goes.
//
// No state; thread-safe (credentials are immutable once made).
#ifndef CLIENTS_DCE_CREDENTIALS_H_
#define CLIENTS_DCE_CREDENTIALS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "datatypes/dmi_types.h"
#include "platform/rpc/rpc.h"

namespace dunholt {

inline constexpr char kServerPrincipal[] = "DMI ZELL";
inline constexpr uint32_t kSecureAuthnLevel = platform::rpc::kAuthnLevelPktPrivacy;

struct NodeCredentials {
  std::string account;  // as the caller named it: "NAME" or "DOMAIN\NAME"
  platform::rpc::RpcAuthIdentity identity;
};

// From the caller's security information: the first octet string the
// account, the second the password (one terminating zero byte of either is
// not part of it). 0 and *out, or RPCERR_BAD_BINDING (*out null) when the
// account is missing, empty, holds a zero byte or has an empty name after
// its domain, or when the password string is missing.
[[nodiscard]] uint32_t CredentialsFromSecurityInfo(const DmiSecurityInfo& info,
                                                   std::shared_ptr<const NodeCredentials>* out);

// Makes every later connection of `binding` authenticate with `c` at
// kSecureAuthnLevel. 0, or MapRpcStatus of the runtime's refusal.
[[nodiscard]] uint32_t ApplyCredentials(platform::rpc::RpcBinding* binding, const NodeCredentials& c);

}  // namespace dunholt

#endif  // CLIENTS_DCE_CREDENTIALS_H_
