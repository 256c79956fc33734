// The account store of Windows NT authentication: which local accounts may
// log in over the network, each with its NT hash (a password equivalent).
// One line "name:32 hex digits" per account, nothing else; the file is
// "/etc/opt/dmi/ntlm.passwd" or the one the REG_SZ "CredentialsFile" under
// "SOFTWARE\Ombrel\Halvard\Current Version\Rpc" names.
//
// Trust: the store is read only when it is a regular file (never through a
// link) of root (or of the process's own account, for a test run by it),
// with no access for its group or others, in a folder that passes
// IsTrustedDirectory. Anything else is "untrusted": nobody logs in.
//
// Writes (tools/dmi-passwd) take the store's lock file ("<store>.lock"),
// write a new file beside it (mode 0600), sync it, rename it over the store
// and sync the folder: a reader sees the old store or the new one, and what
// was reported done survives a power cut. Files go through platform/os's
// file_ops table, so tests can fail calls and drop unsynced writes.
//
// Hashes leave this module only in the caller's ntlm::Key; nothing here
// logs or prints one. Thread-safe: no state.
#ifndef PLATFORM_RPC_NTLM_ACCOUNTS_H_
#define PLATFORM_RPC_NTLM_ACCOUNTS_H_

#include <cstdint>
#include <string>

#include "platform/rpc/ntlm_crypto.h"
#include "platform/rpc/ntlm_session.h"

namespace platform::rpc {

inline constexpr char kDefaultAccountStorePath[] = "/etc/opt/dmi/ntlm.passwd";
inline constexpr char kCredentialsFileValue[] = "CredentialsFile";
// The longest account name the store takes (NSS names are shorter).
inline constexpr size_t kMaxStoreNameLength = 256;
// How long a writer waits for another writer's lock.
inline constexpr uint32_t kAccountStoreLockWaitMs = 10000;

// The store's path: the registry's setting, else the default.
[[nodiscard]] std::string AccountStorePath();

// Whether `name` can stand in the store: not empty, at most
// kMaxStoreNameLength bytes, no ':', NUL, CR, LF or blank.
[[nodiscard]] bool IsStoreName(const std::string& name);

// The NT hash of `name` from the store at `path`: kOk, kNotInStore (also
// for a missing store), or kStoreUntrusted with *why saying what failed
// (the path and the check; never file contents).
[[nodiscard]] ntlm::LoginResult AccountStoreLookup(const std::string& path, const std::string& name,
                                                   ntlm::Key* ntHash, std::string* why);

// Sets (adds or replaces) or deletes `name`. 0 on success; otherwise a
// Win32 error (5 for an untrusted store or lock file, 13 for a store with
// a line that does not parse, 2 when deleting a name that is not there,
// 87 for a name the store cannot hold, 33 when another writer holds the
// lock past kAccountStoreLockWaitMs) with *why saying what failed; the store
// is then as it was.
[[nodiscard]] uint32_t AccountStoreSet(const std::string& path, const std::string& name, const ntlm::Key& ntHash,
                                       std::string* why);
[[nodiscard]] uint32_t AccountStoreDelete(const std::string& path, const std::string& name, std::string* why);

}  // namespace platform::rpc

#endif  // PLATFORM_RPC_NTLM_ACCOUNTS_H_
