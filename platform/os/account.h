// Accounts, groups and security identifiers. A Unix user is the SID
// S-1-22-1-<uid> and a group S-1-22-2-<gid>; names come from NSS, and the
// domain of every local account is the host name. "Administrators" are uid 0
// and the members of the Unix group the caller names (the "AdminGroupName"
// setting), when that group exists.
//
// SIDs are plain values; functions return owned strings and vectors.
// Functions that fail return false, leave their out-parameters unchanged and
// set the thread's last error: kErrorNoneMapped when the account or group
// does not exist, kErrorInvalidParameter for a SID or name they cannot
// read, otherwise the number mapped from the NSS error. The SID conversions
// and UidFromSid/GidFromSid are pure: they leave the last error alone.
// Thread-safe: NSS is called only through its reentrant forms.
#ifndef PLATFORM_OS_ACCOUNT_H_
#define PLATFORM_OS_ACCOUNT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/win32_error.h"

namespace platform {

inline constexpr size_t kSidMaxSubAuthorities = 15;
inline constexpr uint64_t kSidMaxAuthority = (uint64_t{1} << 48) - 1;
// The authority of the SIDs that stand for Unix users and groups, and the
// first sub-authority that tells which of the two a SID is.
inline constexpr uint64_t kSidUnixAuthority = 22;
inline constexpr uint32_t kSidUnixUserRid = 1;
inline constexpr uint32_t kSidUnixGroupRid = 2;

// Well-known SIDs, as text for SidFromString.
inline constexpr const char kSidEveryone[] = "S-1-1-0";
inline constexpr const char kSidBuiltinAdministrators[] = "S-1-5-32-544";
inline constexpr const char kSidLocalSystem[] = "S-1-5-18";

// A revision-1 SID. A valid one has an authority of at most 48 bits and at
// most kSidMaxSubAuthorities sub-authorities.
struct Sid {
  uint64_t authority = 0;
  std::vector<uint32_t> subAuthorities;

  bool operator==(const Sid&) const = default;
};

[[nodiscard]] bool SidIsValid(const Sid& sid);

// "S-1-<authority>-<sub>-...": the authority in decimal below 2^32, else as
// "0x" and 12 upper-case hex digits. An invalid SID gives "".
[[nodiscard]] std::string SidToString(const Sid& sid);
// The text form back. Strict: "S-1-" (upper-case S, revision 1), then the
// authority in decimal or "0x" hex within 48 bits, then at most 15
// sub-authorities, each a decimal number within 32 bits, separated by single
// "-"; nothing else, no blanks. False on anything else.
[[nodiscard]] bool SidFromString(std::string_view text, Sid* out);

// The binary form that SIDs take in stored records and messages: revision
// byte 1, sub-authority count byte, the authority in 6 big-endian bytes,
// then each sub-authority as a little-endian u32 (8 + 4 x count bytes). An
// invalid SID gives an empty vector.
[[nodiscard]] size_t SidByteLength(const Sid& sid);
[[nodiscard]] std::vector<uint8_t> SidToBytes(const Sid& sid);
// Reads a binary SID from the first `size` bytes at `data`. False when they
// are too few for the header or for the count it gives, or when the revision
// is not 1 or the count above 15. Bytes beyond the SID are not read;
// *used (when given) gets the SID's length.
[[nodiscard]] bool SidFromBytes(const uint8_t* data, size_t size, Sid* out, size_t* used = nullptr);

[[nodiscard]] Sid SidOfUser(uint32_t uid);
[[nodiscard]] Sid SidOfGroup(uint32_t gid);
// The uid or gid a SID stands for; false for any other SID.
[[nodiscard]] bool UidFromSid(const Sid& sid, uint32_t* uid);
[[nodiscard]] bool GidFromSid(const Sid& sid, uint32_t* gid);

// The effective uid and gid of the calling process.
[[nodiscard]] uint32_t CurrentUid();
[[nodiscard]] uint32_t CurrentGid();

[[nodiscard]] bool AccountNameOfUid(uint32_t uid, std::string* name);
// The uid of the account NSS knows by exactly `name`.
[[nodiscard]] bool UidOfAccountName(const std::string& name, uint32_t* uid);
[[nodiscard]] bool GroupNameOfGid(uint32_t gid, std::string* name);
[[nodiscard]] bool GroupIdOfName(const std::string& name, uint32_t* gid);
// Every group of the user, the primary group first, then the supplementary
// groups NSS lists for the user's name.
[[nodiscard]] bool GroupsOfUser(uint32_t uid, std::vector<uint32_t>* gids);
// False also when the group or the user does not exist.
[[nodiscard]] bool UserIsInGroup(uint32_t uid, const std::string& groupName);

// The domain of local accounts: the host name. Empty when it cannot be read.
[[nodiscard]] std::string DomainName();

// SID_NAME_USE numbers.
enum class AccountKind : uint32_t { kUser = 1, kGroup = 2 };

struct AccountInfo {
  std::string name;
  std::string domain;
  AccountKind kind = AccountKind::kUser;
};

// The account a Unix user or group SID stands for. Other SIDs, and uids or
// gids without an NSS entry, fail with kErrorNoneMapped.
[[nodiscard]] bool LookupAccountSid(const Sid& sid, AccountInfo* out);

// True for uid 0, and for members of the group `adminGroupName` when that
// group exists.
[[nodiscard]] bool IsAdministrator(uint32_t uid, const std::string& adminGroupName);

// The names a caller is known by, as the secure provider matches them with
// its rules: slot 0 the account of `uid`, then the name of each of `gids`
// in the given order (the primary group first), a uid or gid without an
// NSS entry left empty (nullopt), then "Administrators" when
// IsAdministrator(uid, adminGroupName) holds. Local accounts have the host
// as their domain, so every name is plain.
[[nodiscard]] std::vector<std::optional<std::string>> CallerAccountNames(
    uint32_t uid, const std::vector<uint32_t>& gids, const std::string& adminGroupName);
inline constexpr const char kAdministratorsName[] = "Administrators";

}  // namespace platform

#endif  // PLATFORM_OS_ACCOUNT_H_
