// Named cross-process objects: mappings, semaphores with a maximum,
// manual- and auto-reset events, recursive mutexes that report "abandoned",
// process handles and waits on several of them, between processes of
// different users.
//
// Where they live. Every object is one file "<prefix><name>" in the object
// folder (platform/ipc/object_directory.h), the prefix being
// DMI_IPC_NAMESPACE (platform/os/ipc_name.h). Only the service account can
// make that folder and only the DMI users' group can enter it. The file is
// a 4096-byte header page of our own layout (magic, layout version, kind,
// creator pid, payload size, then the futex words of a wait object)
// followed, for a mapping, by its payload.
//
// Create-or-open initialises once: a creator builds the whole file as an
// unnamed temporary file (O_TMPFILE), sets mode and group, fills the header
// and only then links it under its name; linking fails when the name
// exists, and the loser opens the winner's object. An opener therefore
// never sees a half-made object.
//
// Squatting. Names are opened without following links (O_NOFOLLOW). An
// existing file that is not a regular file, whose owner the caller does not
// accept (IpcOpenOptions::owners, folderOwner), whose mode gives others any
// access or carries set-id or sticky bits, is refused with
// kErrorAccessDenied (5); one whose size, magic, version or kind do not
// match with kErrorInvalidData (13). Nothing is mapped before its size was
// checked, and only that size is mapped.
//
// Access. A created object gets IpcAccess::mode (default 0660, the umask is
// not applied) and IpcAccess::gid (default: the folder's group, which the
// folder gives every new file). Grant() gives one more user read and write
// access through an access-control list, so that a client's own objects can
// be open to its user and the service account only.
//
// Lifetime. Only the creator unlinks a name, when its handle closes, unless
// the object was made with IpcOpenOptions::keepName. A name left by a
// creator that died is stale: a create-or-open with replaceStale removes it
// (only when it is ours, whatever its size or contents) and creates afresh;
// replaceAny (the service's start) removes whatever holds the name.
// UnlinkIfCreatorDead() lets the last user clean up after a crashed
// creator.
//
// Hostile peers. Everything read from a shared header is copied once and
// checked; wait objects are plain 32-bit words (no pointers live in shared
// memory), so a peer that scribbles on one can make waits end early or time
// out, never make this process follow an address. A creator can put its
// header back (RepairHeader) after a member of the group wrote over it.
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
  // Accept an existing object made by the owner of the object folder, the
  // service account (a client opening the service's objects).
  bool folderOwner = false;
  // Accept an existing object whatever its owner (the service opening a
  // client's objects; their owner is then checked against the client).
  bool anyOwner = false;
  // The creator leaves the name in place when it closes.
  bool keepName = false;
  // Open an existing object for reading only (its pages mapped read-only):
  // a reader with read access alone, such as a member of the object's
  // group. Only with IpcDisposition::kOpenExisting (else 87).
  bool readOnly = false;
  // A create-or-open that finds an object of ours whose creator died, or a
  // file of ours that is no valid object, removes it and creates afresh.
  bool replaceStale = false;
  // A create-or-open removes whatever holds the name (any owner, kind,
  // size or contents) and creates afresh: the service's start, which
  // reuses nothing of an earlier run. Needs the right to remove the name
  // (the folder's owner has it).
  bool replaceAny = false;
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

  // Writes the identity fields of the header (magic, version, kind,
  // creator, payload size) again from this handle's copy. Only for the
  // object's creator; a no-op otherwise.
  void RepairHeader();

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
  uint32_t kind_ = 0;
  uint64_t payload_ = 0;
  uint64_t dev_ = 0, ino_ = 0;
  std::string qualified_;
};

// True when process `pid` exists (also when it belongs to another user)
// and has not ended: a zombie its parent has not reaped yet is gone.
[[nodiscard]] bool IpcProcessAlive(uint32_t pid);
// The process (thread group) of thread `tid`; 0 when there is no such
// thread.
[[nodiscard]] uint32_t IpcProcessOfThread(uint32_t tid);
// True when thread `tid` exists and belongs to process `pid` (also of
// another user): the same answer as IpcProcessOfThread(tid) == pid for a
// nonzero pid, in one system call.
[[nodiscard]] bool IpcThreadOfProcess(uint32_t tid, uint32_t pid);
// The calling thread's id.
[[nodiscard]] uint32_t IpcCurrentThread();

// Removes from the object folder every object whose name begins with
// `prefix` and whose creator is gone: no process has the creator's pid, or
// the one that has it started after the object was last changed (the pid
// was taken again). An object whose creator may still live is kept. Needs
// the right to remove others' names (the folder's owner has it). The number
// of names removed.
size_t IpcRemoveObjectsOfDeadCreators(std::string_view prefix);
// Removes the objects whose name begins with `prefix` that process `pid`
// made (at the end of a run: the names of its own clients' objects, which
// it may still hold open). The number of names removed.
size_t IpcRemoveObjectsOfCreator(std::string_view prefix, uint32_t pid);

}  // namespace platform

#endif  // PLATFORM_IPC_NAMED_OBJECT_H_
