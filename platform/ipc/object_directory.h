// The folder every named object of the system lives in.
//
// Layout. The base folder is $DMI_IPC_DIR when set, else kIpcBaseDirectory
// ("/run/dmi-ipc", under /run, where only root can make it). In it, one
// object folder per namespace (DMI_IPC_NAMESPACE, platform/os/ipc_name.h):
// "objects" for the empty namespace, "objects-<prefix>" otherwise, so that
// parallel runs with other settings (another group) never share one.
//
// Who may do what. Only the service layer makes the folders
// (IpcCreateObjectDirectory, at its start): the base folder mode 0755,
// owned by its account; the object folder mode kIpcDirectoryMode (3770:
// set-group-id, sticky, rwx for the owner and the group) with the group of
// the DMI users. So an account outside that group can neither enter the
// folder nor put a name in it first; a member can make its own objects but
// can neither remove nor rename another's (sticky), and every new file
// takes the folder's group (set-group-id). The service account, owner of
// the folder, may remove any name in it.
//
// Checks on every use. Both folders are opened without following a link;
// the base folder must be owned by root or the caller and writable by
// nobody else, the object folder must be a real folder that others (not
// owner, not group) cannot write. The owner of the object folder is the
// service account: a client accepts the service's objects only from it
// (IpcOpenOptions::folderOwner, named_object.h).
//
// Thread-safe: no state besides the file system and the environment.
#ifndef PLATFORM_IPC_OBJECT_DIRECTORY_H_
#define PLATFORM_IPC_OBJECT_DIRECTORY_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

inline constexpr const char kIpcDirectoryVariable[] = "DMI_IPC_DIR";
inline constexpr const char kIpcBaseDirectory[] = "/run/dmi-ipc";
inline constexpr uint32_t kIpcBaseDirectoryMode = 0755;
inline constexpr uint32_t kIpcDirectoryMode = 03770;

// The base folder: $DMI_IPC_DIR, else kIpcBaseDirectory.
[[nodiscard]] std::string IpcBaseDirectory();
// The object folder of the current namespace; "" (last error 87) for a
// namespace that IpcQualifiedName refuses.
[[nodiscard]] std::string IpcObjectDirectory();

// The path of the object `name` (for tools and tests that look at the
// file); "" for a name IpcQualifiedName refuses.
[[nodiscard]] std::string IpcObjectPath(std::string_view name);

// The service's start: makes the base folder and the object folder when
// missing and checks them; gives the object folder kIpcDirectoryMode and
// the group `gid` (0xFFFFFFFF: the caller's group). False with error 5 when
// a folder is a link, no folder, of another owner or writable by others
// (the base folder also by its group); else the mapped error.
[[nodiscard]] bool IpcCreateObjectDirectory(uint32_t gid);

// Opens the object folder for *at calls after the checks above (read
// only, close-on-exec); its owner in *ownerUid (may be null). -1 on
// failure with the last error set: 2 when it does not exist (no service
// layer made it yet), 5 when a check fails.
[[nodiscard]] int IpcOpenObjectDirectory(uint32_t* ownerUid);

// True when the object folder exists but this account may not use it (it
// is outside the DMI users' group, or the folder fails the checks above):
// whether or not a service layer runs, its objects cannot be opened.
[[nodiscard]] bool IpcObjectDirectoryRefused();

}  // namespace platform

#endif  // PLATFORM_IPC_OBJECT_DIRECTORY_H_
