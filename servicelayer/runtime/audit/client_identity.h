// Who a local client is, for the audit: the account and SID of the uid the
// transport verified for its client record (ShmClientRecord::uid), never
// of a pid or name the client states. The account is "DOMAIN\user" with
// the host as domain (platform/os/account.h) and the SID S-1-22-1-<uid>;
// a uid NSS does not know gives "0x%x" with the pid and no SID. What was
// found is kept in the client record under the client-list lock.
//
// Ownership: the texts and SIDs returned are allocated on the standard
// heap (malloc); the caller frees them with free (the SID record and its
// bytes separately). Thread-safe: NSS is asked without any lock held.
#ifndef SERVICELAYER_RUNTIME_AUDIT_CLIENT_IDENTITY_H_
#define SERVICELAYER_RUNTIME_AUDIT_CLIENT_IDENTITY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "datatypes/dmi_types.h"
#include "servicelayer/runtime/command/caller_info.h"

// 1 with *account (and, when `wantSid` and known, *sid = {length, bytes})
// for the listed client with `pid`; 0 with both outputs null when no
// listed client has that pid or memory ran out.
uint32_t IdentGetClientCredentials(uint32_t pid, char** account, bool wantSid,
                                   DmiOctetString** sid);

// The pid of the client that sent a command, 0 when its client record is
// gone (or for a command of the service layer's own process).
[[nodiscard]] uint32_t IdentGetCommandPid(const CallerInfo& caller);

// The account text and binary SID of `uid`; false when NSS has no name
// for it. What IdentGetClientCredentials finds for a client record.
[[nodiscard]] bool IdentAccountOfUid(uint32_t uid, std::string* account, std::vector<uint8_t>* sid);

// Frees what IdentGetClientCredentials returned; null is allowed.
void IdentFreeSid(DmiOctetString* sid);

#endif  // SERVICELAYER_RUNTIME_AUDIT_CLIENT_IDENTITY_H_
