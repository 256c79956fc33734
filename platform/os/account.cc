/*
 * Maps Unix users and groups to SIDs and back, converts SIDs between their text and binary forms,
 * and resolves names, group lists and administrator status through NSS. Every NSS lookup goes
 * through NssGet, which grows a scratch buffer until the entry fits and copies the needed fields
 * out before the buffer is freed; NssFound turns its outcome into the thread's last error. Text
 * parsing rests on ParseNumber. Both SID readers build a local Sid and assign the out-parameter
 * only once the whole input has been accepted. CallerAccountNames combines the lookups: the user's
 * name, the group names, then the administrator check.
 */
#include "platform/os/account.h"

#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "base/bytes.h"
#include "platform/os/win32_error.h"

namespace platform {

namespace {

// Revision byte, count byte and six authority bytes; each sub-authority adds four, so
// S-1-22-1-1000 takes 8 + 4 x 2 = 16 bytes.
constexpr size_t kSidHeaderBytes = 8;
constexpr size_t kNssFirstBufferBytes = 1024;
// NSS entries are small; one that needs more than this means a broken source.
constexpr size_t kNssMaxBufferBytes = size_t{1} << 20;
// Start and cap for the getgrouplist array, counted in entries.
constexpr size_t kFirstGroupListSize = 32;
constexpr size_t kMaxGroupListSize = 65536;

// Turns an NSS lookup's outcome into the module's result. The reentrant
// functions report a missing entry as success with no result, and some NSS
// sources as one of these numbers.
bool NssFound(int rc, bool haveResult) {
  // rc 0 without a result is how the reentrant functions say "no such entry"; an ERANGE still left
  // at the buffer cap falls to the mapped branch below.
  if (rc == 0 && haveResult) return true;
  if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) {
    SetLastError(kErrorNoneMapped);
  } else {
    SetLastErrorFromErrno(rc);
  }
  return false;
}

// Runs a reentrant NSS getter `fetch(&entry, buffer, size, &result)`,
// growing the buffer while the entry does not fit, and hands the entry
// found to `take`.
template <typename Entry, typename Fetch, typename Take>
bool NssGet(Fetch fetch, Take take) {
  std::vector<char> buffer;
  Entry entry;
  Entry* result = nullptr;
  size_t size = kNssFirstBufferBytes;
  int rc;
  // EINTR retries at the same size; ERANGE doubles the buffer (1024, 2048, ... up to 1 MiB) and
  // stops at the cap with rc still ERANGE.
  for (;;) {
    buffer.resize(size);
    rc = fetch(&entry, buffer.data(), buffer.size(), &result);
    if (rc == EINTR) continue;
    if (rc != ERANGE || size >= kNssMaxBufferBytes) break;
    size *= 2;
  }
  // take runs while the buffer is alive: the entry's strings point into it, so they must be copied
  // out here.
  if (!NssFound(rc, result != nullptr)) return false;
  take(*result);
  return true;
}

// The parts of a passwd entry that outlive the lookup buffer: the name for getgrouplist and the
// primary gid.
struct PasswdEntry {
  std::string name;
  uint32_t gid = 0;
};

bool LookupPasswd(uint32_t uid, PasswdEntry* out) {
  return NssGet<struct passwd>(
      [uid](struct passwd* e, char* buf, size_t size, struct passwd** result) {
        return ::getpwuid_r(static_cast<uid_t>(uid), e, buf, size, result);
      },
      [out](const struct passwd& pw) {
        out->name = pw.pw_name;
        out->gid = static_cast<uint32_t>(pw.pw_gid);
      });
}

// Digits only, in base 10 or 16, with a value of at most `max`.
bool ParseNumber(std::string_view digits, uint64_t base, uint64_t max, uint64_t* out) {
  // The range is checked after each digit, so with max at most 2^48 and base at most 16 the
  // running value never overflows 64 bits. Example: "1F" in base 16 gives 1, then 31; "1a" in base
  // 10 fails at 'a', since 10 >= base.
  if (digits.empty()) return false;
  uint64_t value = 0;
  for (char c : digits) {
    uint64_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint64_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint64_t>(c - 'A' + 10);
    } else {
      return false;
    }
    if (d >= base) return false;
    value = value * base + d;
    if (value > max) return false;
  }
  *out = value;
  return true;
}

bool UnixIdFromSid(const Sid& sid, uint32_t kindRid, uint32_t* id) {
  // Only two-part SIDs under authority 22 qualify: S-1-22-1-1000 with kindRid 1 gives 1000;
  // S-1-22-1-1000-5 and S-1-22-2-1000 give false.
  if (sid.authority != kSidUnixAuthority || sid.subAuthorities.size() != 2 ||
      sid.subAuthorities[0] != kindRid) {
    return false;
  }
  *id = sid.subAuthorities[1];
  return true;
}

}  // namespace

bool SidIsValid(const Sid& sid) {
  return sid.authority <= kSidMaxAuthority && sid.subAuthorities.size() <= kSidMaxSubAuthorities;
}

std::string SidToString(const Sid& sid) {
  if (!SidIsValid(sid)) return std::string();
  char part[24];
  // Example: authority 5 prints "5"; authority 2^40 prints "0x010000000000".
  if (sid.authority <= UINT32_MAX) {
    std::snprintf(part, sizeof part, "%" PRIu64, sid.authority);
  } else {
    std::snprintf(part, sizeof part, "0x%012" PRIX64, sid.authority);
  }
  std::string text = "S-1-";
  text += part;
  for (uint32_t sub : sid.subAuthorities) {
    std::snprintf(part, sizeof part, "-%" PRIu32, sub);
    text += part;
  }
  return text;
}

bool SidFromString(std::string_view text, Sid* out) {
  // Only an upper-case S and a lower-case x are accepted: "s-1-5" and "S-1-0X16" fail.
  constexpr std::string_view kPrefix = "S-1-";
  if (text.substr(0, kPrefix.size()) != kPrefix) return false;
  text.remove_prefix(kPrefix.size());

  Sid sid;
  bool first = true;
  for (;;) {
    // Each round takes the text up to the next dash; an empty field, from "--" or a trailing dash,
    // fails in ParseNumber. "S-1-5" gives authority 5 with no sub-authorities.
    size_t dash = text.find('-');
    std::string_view field = text.substr(0, dash);
    uint64_t value = 0;
    if (first) {
      bool ok = field.substr(0, 2) == "0x"
                    ? ParseNumber(field.substr(2), 16, kSidMaxAuthority, &value)
                    : ParseNumber(field, 10, kSidMaxAuthority, &value);
      if (!ok) return false;
      sid.authority = value;
      first = false;
    } else {
      // Checked before the push, so a sixteenth sub-authority is refused.
      if (sid.subAuthorities.size() == kSidMaxSubAuthorities) return false;
      if (!ParseNumber(field, 10, UINT32_MAX, &value)) return false;
      sid.subAuthorities.push_back(static_cast<uint32_t>(value));
    }
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
  }
  *out = std::move(sid);
  return true;
}

size_t SidByteLength(const Sid& sid) {
  return SidIsValid(sid) ? kSidHeaderBytes + 4 * sid.subAuthorities.size() : 0;
}

std::vector<uint8_t> SidToBytes(const Sid& sid) {
  std::vector<uint8_t> out(SidByteLength(sid));
  if (out.empty()) return out;
  uint8_t* p = out.data();
  // Example, S-1-22-1-1000: 01 02 00 00 00 00 00 16, then 01 00 00 00 and E8 03 00 00; the
  // authority is big-endian, the sub-authorities little-endian.
  bytes::Put8(p, 1);
  bytes::Put8(p + 1, static_cast<uint8_t>(sid.subAuthorities.size()));
  bytes::Put16Be(p + 2, static_cast<uint16_t>(sid.authority >> 32));
  bytes::Put32Be(p + 4, static_cast<uint32_t>(sid.authority));
  p += kSidHeaderBytes;
  for (uint32_t sub : sid.subAuthorities) {
    bytes::Put32(p, sub);
    p += 4;
  }
  return out;
}

bool SidFromBytes(const uint8_t* data, size_t size, Sid* out, size_t* used) {
  if (data == nullptr || size < kSidHeaderBytes) return false;
  size_t count = bytes::Get8(data + 1);
  // The count is checked before the length is computed, so length is at most 8 + 4 x 15 = 68
  // bytes.
  if (bytes::Get8(data) != 1 || count > kSidMaxSubAuthorities) return false;
  size_t length = kSidHeaderBytes + 4 * count;
  if (size < length) return false;

  Sid sid;
  sid.authority = static_cast<uint64_t>(bytes::Get16Be(data + 2)) << 32 | bytes::Get32Be(data + 4);
  sid.subAuthorities.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    sid.subAuthorities.push_back(bytes::Get32(data + kSidHeaderBytes + 4 * i));
  }
  *out = std::move(sid);
  if (used != nullptr) *used = length;
  return true;
}

Sid SidOfUser(uint32_t uid) { return Sid{kSidUnixAuthority, {kSidUnixUserRid, uid}}; }

Sid SidOfGroup(uint32_t gid) { return Sid{kSidUnixAuthority, {kSidUnixGroupRid, gid}}; }

bool UidFromSid(const Sid& sid, uint32_t* uid) { return UnixIdFromSid(sid, kSidUnixUserRid, uid); }

bool GidFromSid(const Sid& sid, uint32_t* gid) { return UnixIdFromSid(sid, kSidUnixGroupRid, gid); }

// Effective ids, the ones the kernel checks for access, not the real ids.
uint32_t CurrentUid() { return static_cast<uint32_t>(::geteuid()); }

uint32_t CurrentGid() { return static_cast<uint32_t>(::getegid()); }

bool AccountNameOfUid(uint32_t uid, std::string* name) {
  PasswdEntry entry;
  if (!LookupPasswd(uid, &entry)) return false;
  *name = std::move(entry.name);
  return true;
}

bool UidOfAccountName(const std::string& name, uint32_t* uid) {
  // An embedded NUL would cut the name short in c_str() and look up a different account.
  if (name.empty() || name.find('\0') != std::string::npos) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  return NssGet<struct passwd>(
      [&name](struct passwd* e, char* buf, size_t size, struct passwd** result) {
        return ::getpwnam_r(name.c_str(), e, buf, size, result);
      },
      [uid](const struct passwd& pw) { *uid = static_cast<uint32_t>(pw.pw_uid); });
}

bool GroupNameOfGid(uint32_t gid, std::string* name) {
  return NssGet<struct group>(
      [gid](struct group* e, char* buf, size_t size, struct group** result) {
        return ::getgrgid_r(static_cast<gid_t>(gid), e, buf, size, result);
      },
      [name](const struct group& gr) { *name = gr.gr_name; });
}

bool GroupIdOfName(const std::string& name, uint32_t* gid) {
  // An embedded NUL would cut the name short in c_str() and look up a different group.
  if (name.find('\0') != std::string::npos) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  return NssGet<struct group>(
      [&name](struct group* e, char* buf, size_t size, struct group** result) {
        return ::getgrnam_r(name.c_str(), e, buf, size, result);
      },
      [gid](const struct group& gr) { *gid = static_cast<uint32_t>(gr.gr_gid); });
}

bool GroupsOfUser(uint32_t uid, std::vector<uint32_t>* gids) {
  PasswdEntry entry;
  if (!LookupPasswd(uid, &entry)) return false;

  std::vector<gid_t> list(kFirstGroupListSize);
  for (;;) {
    int n = static_cast<int>(list.size());
    if (::getgrouplist(entry.name.c_str(), static_cast<gid_t>(entry.gid), list.data(), &n) >= 0) {
      list.resize(static_cast<size_t>(n));
      break;
    }
    // -1: the list was too short; n now holds the size it needs.
    size_t need = std::max(static_cast<size_t>(n), list.size() * 2);
    // Growth at least doubles: with 32 slots and 40 needed the list becomes 64. Past 65536 entries
    // the call gives up.
    if (need > kMaxGroupListSize) {
      SetLastError(kErrorInsufficientBuffer);
      return false;
    }
    list.resize(need);
  }

  // The primary gid leads. getgrouplist also lists the gid it was given, and the find keeps only
  // the first appearance, so each gid occurs once.
  std::vector<uint32_t> result{entry.gid};
  for (gid_t g : list) {
    uint32_t gid = static_cast<uint32_t>(g);
    if (std::find(result.begin(), result.end(), gid) == result.end()) result.push_back(gid);
  }
  *gids = std::move(result);
  return true;
}

bool UserIsInGroup(uint32_t uid, const std::string& groupName) {
  uint32_t gid = 0;
  std::vector<uint32_t> gids;
  // A missing group or user makes one of the calls fail, and the answer is false.
  if (!GroupIdOfName(groupName, &gid) || !GroupsOfUser(uid, &gids)) return false;
  return std::find(gids.begin(), gids.end(), gid) != gids.end();
}

std::string DomainName() {
  // Zero-filled and passed one byte short, so the name stays NUL-terminated even when gethostname
  // truncates it.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) {
    SetLastErrorFromErrno(errno);
    return std::string();
  }
  return std::string(name);
}

bool LookupAccountSid(const Sid& sid, AccountInfo* out) {
  uint32_t id = 0;
  AccountInfo info;
  bool found;
  // The user form is tried first; a SID that matches neither form gets kErrorNoneMapped.
  if (UidFromSid(sid, &id)) {
    info.kind = AccountKind::kUser;
    found = AccountNameOfUid(id, &info.name);
  } else if (GidFromSid(sid, &id)) {
    info.kind = AccountKind::kGroup;
    found = GroupNameOfGid(id, &info.name);
  } else {
    SetLastError(kErrorNoneMapped);
    found = false;
  }
  if (!found) return false;
  // The domain is read only after a name was found. When the host name cannot be read the domain
  // is empty and the lookup still succeeds.
  info.domain = DomainName();
  *out = std::move(info);
  return true;
}

bool IsAdministrator(uint32_t uid, const std::string& adminGroupName) {
  // uid 0 counts as an administrator without any NSS lookup.
  return uid == 0 || UserIsInGroup(uid, adminGroupName);
}

std::vector<std::optional<std::string>> CallerAccountNames(uint32_t uid,
                                                           const std::vector<uint32_t>& gids,
                                                           const std::string& adminGroupName) {
  std::vector<std::optional<std::string>> names;
  // Room for the user, each group and a possible Administrators entry.
  names.reserve(gids.size() + 2);
  std::string name;
  // name is reused across the calls, but a failed lookup stores nullopt, so a name left over from
  // an earlier lookup never fills a slot.
  names.push_back(AccountNameOfUid(uid, &name) ? std::optional<std::string>(name) : std::nullopt);
  for (uint32_t gid : gids) {
    names.push_back(GroupNameOfGid(gid, &name) ? std::optional<std::string>(name) : std::nullopt);
  }
  if (IsAdministrator(uid, adminGroupName)) names.emplace_back(kAdministratorsName);
  return names;
}

}  // namespace platform
