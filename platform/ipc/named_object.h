// Named cross-process objects: mappings, semaphores with a maximum,
// manual- and auto-reset events, recursive mutexes that report "abandoned",
// process handles and waits on several of them, between processes of
// different users.
//
// Where they live. Every object is one file "<prefix><name>" in
// kIpcDirectory (/dev/shm), the prefix being DMI_IPC_NAMESPACE
// (platform/os/ipc_name.h). The file is a 4096-byte header page of our own
// layout (magic, layout version, kind, creator pid, payload size, then the
// futex words of a wait object) followed, for a mapping, by its payload.
//
// Create-or-open initialises once: a creator builds the whole file as an
// unnamed temporary file (O_TMPFILE), sets mode and group, fills the header
// and only then links it under its name; linking fails when the name
// exists, and the loser opens the winner's object. An opener therefore
// never sees a half-made object.
//
// Squatting. Names are opened without following links (O_NOFOLLOW). An
// existing file that is not a regular file, whose owner the caller does not
// accept (IpcOpenOptions::owners), whose size, magic, version or kind do not
// match, is refused with kErrorAccessDenied (5) or kErrorInvalidData (13),
// never adopted.
//
// Access. A created object gets IpcAccess::mode (default 0660, the umask is
// not applied) and IpcAccess::gid (default: the creator's group). Grant()
// gives one more user read and write access through an access-control list,
// so that a client's own objects can be open to its user and the service
// account only.
//
// Lifetime. Only the creator unlinks a name, when its handle closes, unless
// the object was made with IpcOpenOptions::keepName (the shared client mutex
// is never unlinked by a client). A name left by a creator that died is
// stale: a create-or-open with replaceStale removes it (only when it is
// ours) and creates afresh; UnlinkIfCreatorDead() lets the last user clean
// up after a crashed creator.
//
// Hostile peers. Everything read from a shared header is copied once and
// checked; wait objects are plain 32-bit words (no pointers live in shared
// memory), so a peer that scribbles on one can make waits end early or time
// out, never make this process follow an address.
//
// Handles are move-only RAII values. One handle may be used by several
// threads at once for waits and releases; Close/move need exclusive use.
// Failing calls return false (or kWaitFailed) and set the thread's last
// error; out-parameters are untouched on failure.
#ifndef PLATFORM_IPC_NAMED_OBJECT_H_
#define PLATFORM_IPC_NAMED_OBJECT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/win32_error.h"

namespace platform {

inline constexpr const char kIpcDirectory[] = "/dev/shm";
inline constexpr uint32_t kIpcDefaultMode = 0660;
inline constexpr uint32_t kIpcNoGroup = 0xFFFFFFFF;
// Size of the header page in front of every object's payload.
inline constexpr size_t kIpcHeaderSize = 4096;
// Layout of the header page. DO NOT CHANGE the offsets; a change of meaning
// raises kIpcLayoutVersion.
inline constexpr uint32_t kIpcMagic = 0x4F494D44;  // "DMIO"
inline constexpr uint32_t kIpcLayoutVersion = 1;

enum class IpcKind : uint32_t { kMapping = 1, kSemaphore = 2, kEvent = 3, kMutex = 4 };

enum class IpcDisposition {
  kCreateOrOpen,  // the Win32 "create" call: opens an existing object
  kOpenExisting,  // fails with kErrorFileNotFound (2) when missing
  kCreateNew,     // fails with kErrorAlreadyExists (183) when it exists
};

struct IpcAccess {
  uint32_t mode = kIpcDefaultMode;  // permission bits of a created object
  uint32_t gid = kIpcNoGroup;       // its group; kIpcNoGroup: the creator's
};

struct IpcOpenOptions {
  IpcAccess access;
  // Owners accepted for an existing object besides the caller's own uid.
  std::vector<uint32_t> owners;
  // Accept an existing object whatever its owner (for an object that any
  // member of the group may create, as the shared client mutex).
  bool anyOwner = false;
  // The creator leaves the name in place when it closes.
  bool keepName = false;
  // A create-or-open that finds an object of ours whose creator died
  // removes it and creates afresh.
  bool replaceStale = false;
};

// The common part of every named object: the file, its header page and the
// name. Not used on its own.
class NamedObject {
 public:
  NamedObject() = default;
  ~NamedObject() { Close(); }
  NamedObject(NamedObject&& other) noexcept;
  NamedObject& operator=(NamedObject&& other) noexcept;
  NamedObject(const NamedObject&) = delete;
  NamedObject& operator=(const NamedObject&) = delete;

  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // True when this handle made the object (it existed not before).
  [[nodiscard]] bool created() const { return created_; }
  [[nodiscard]] const std::string& name() const { return qualified_; }
  // The owner uid and group of the object's file, as found when opened.
  [[nodiscard]] uint32_t ownerUid() const { return ownerUid_; }
  [[nodiscard]] uint32_t ownerGid() const { return ownerGid_; }
  // The pid recorded by the object's creator.
  [[nodiscard]] uint32_t creatorPid() const { return creatorPid_; }

  // Gives `uid` read and write access besides the mode bits. Only the
  // owner (or a privileged caller) can; fails with the mapped error.
  [[nodiscard]] bool Grant(uint32_t uid);

  // Removes the name when it still denotes this object and the creator
  // recorded in it is no longer alive. True when it removed it.
  bool UnlinkIfCreatorDead();

  // Unmaps and closes; a creator also unlinks the name (see keepName).
  void Close();

 protected:
  // Opens or creates `name` of `kind` with `payload` bytes after the header.
  // `init` (may be null) fills the header page of a new object before it is
  // published.
  [[nodiscard]] bool OpenObject(std::string_view name, IpcKind kind, size_t payload,
                                IpcDisposition disposition, const IpcOpenOptions& options,
                                void (*init)(uint8_t* header, const void* arg), const void* arg);
  [[nodiscard]] uint8_t* header() const { return base_; }

 private:
  void Reset();

  int fd_ = -1;
  uint8_t* base_ = nullptr;  // the whole file mapped read-write
  size_t mapSize_ = 0;
  bool created_ = false;
  bool keepName_ = false;
  uint32_t ownerUid_ = 0;
  uint32_t ownerGid_ = 0;
  uint32_t creatorPid_ = 0;
  uint64_t dev_ = 0, ino_ = 0;
  std::string qualified_;
};

// True when process `pid` exists (also when it belongs to another user).
[[nodiscard]] bool IpcProcessAlive(uint32_t pid);

}  // namespace platform

#endif  // PLATFORM_IPC_NAMED_OBJECT_H_
