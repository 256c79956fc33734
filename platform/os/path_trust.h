// Whether a path can be trusted not to be changed or redirected by another
// local account, and the folder and file steps that keep it so. Thread-safe:
// no state.
#ifndef PLATFORM_OS_PATH_TRUST_H_
#define PLATFORM_OS_PATH_TRUST_H_

#include <cstdint>
#include <string>

namespace platform {

// A folder the service writes in: a real folder (not a link) owned by the
// effective user or by root. Another account that could plant a link in it,
// or replace it by one, could otherwise redirect what the service writes.
// False (with the last error 2 when missing, 5 when it is a link, no folder,
// or of another owner) otherwise.
[[nodiscard]] bool IsTrustedDirectory(const std::string& path);

// A file or folder the service loads code from (a plug-in, the folder it
// lies in): true when `path` (links followed) exists, is owned by root or by
// the process's effective user, and is not writable by others (the "other"
// write bit is clear). False otherwise, with the thread's last error set
// from the failing stat, or kErrorAccessDenied (5) for an owner or mode that
// fails the test.
[[nodiscard]] bool IsSafeFromOtherAccounts(const std::string& path);

// The mode of a folder every member of a group may create its own files in
// but none may remove, rename or replace another's: group-writable with the
// sticky bit, and set-group-id so that what is made there takes its group.
inline constexpr uint32_t kGroupDropFolderMode = 03770;

// Makes `path` such a folder: created when missing, then given the group
// `gid` (unless it is kKeepFolderGroup) and exactly kGroupDropFolderMode. An
// existing entry must be a real folder (never a link) of the effective user;
// one of another mode is set to kGroupDropFolderMode with the event
// kEventFolderModeSet. A link, anything but a folder, or another owner's
// folder is refused with 5 and left as it is, `why` (when not null) saying
// which in words. False, with the last error set, when refused or when a
// step fails.
inline constexpr uint32_t kKeepFolderGroup = 0xFFFFFFFF;
[[nodiscard]] bool MakeGroupDropFolder(const std::string& path, uint32_t gid,
                                       std::string* why = nullptr);

// Removes the regular file `path` when it belongs to the effective user; a
// link (never followed), a folder or another's file is left alone (false,
// with the last error 5). False with the mapped error when the removal fails.
bool RemoveOwnRegularFile(const std::string& path);

}  // namespace platform

#endif  // PLATFORM_OS_PATH_TRUST_H_
