// The service layer's side of the DMI 1.x shared-memory transport: the
// service objects, the listener that receives client messages, the sending
// of messages to one client, the waits of the exchange and the registry of
// known clients. The layouts are dmi/shm_protocol.h; the
// session diagram and the rules are docs/ipc.md.
//
// Complete messages go up through the dispatch seam (ShmDispatchHooks), set
// before ShmInit; the command entry fills it, tests fill it with a small
// dispatcher. The listener is the only reader of the service mapping.
//
// Client records are shared (ShmClientRef): a sender may keep one while the
// listener removes it from the list; its objects close when the last
// reference goes. The list has its own lock, taken inside the global lock
// and never the other way round; no function here holds it across a wait.
#ifndef SERVICELAYER_RUNTIME_SERVER_SHM_SERVER_H_
#define SERVICELAYER_RUNTIME_SERVER_SHM_SERVER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dmi/shm_protocol.h"
#include "platform/ipc/named_mapping.h"
#include "platform/ipc/named_sync.h"
#include "platform/ipc/process_handle.h"

// {start time in seconds, milliseconds of the start, process id} of this
// run of the service layer.
struct SlInstanceId {
  uint32_t seconds = 0;
  uint32_t millis = 0;
  uint32_t pid = 0;
  bool operator==(const SlInstanceId&) const = default;
};

struct ShmClientRecord {
  std::string name;                  // "VexaClient" + pid + uniquifier
  uint32_t pid = 0;
  uint32_t uniquifier = 0;
  uint32_t uid = 0;                  // owner of every one of the client's objects
  bool ownProcess = false;           // the service layer's own process
  uint32_t lastSequence = 0;         // of the last message received
  bool hasSequence = false;
  uint32_t sendSequence = 0;         // of the service layer's last send to it
  // The message ShmTrySend left in the area is still to be counted taken:
  // ShmSettle, and any send before it writes the area, waits for that
  // (written under `mutex`).
  std::atomic<bool> takenOwed{false};
  // That message was given up by a send that could wait no longer for it;
  // ShmSettle reports it (written under `mutex`).
  std::atomic<bool> takenLost{false};
  // The receiver's wake-up for that message, held back until the reply
  // to the client's own message is out (docs/ipc.md).
  std::atomic<bool> wakeOwed{false};
  // The caller identity, filled on demand by the audit (guarded by the
  // client-list lock: read and set them only through ShmClientIdentity
  // and ShmClientSetIdentity).
  std::string account;               // "DOMAIN\\user", or "" until known
  std::vector<uint8_t> sid;

  platform::NamedMapping mapping;
  platform::NamedMutex mutex;             // "SharedMemEmptySemName"
  platform::NamedSemaphore hasMsg;        // service layer -> client
  platform::NamedSemaphore msgTaken;
  platform::NamedSemaphore retvalPut;
  platform::NamedSemaphore retvalTaken;
  platform::NamedSemaphore slHasMoreMsg;  // client -> service layer
  platform::NamedSemaphore slMsgTaken;
  platform::NamedSemaphore slRetvalPut;
  platform::NamedSemaphore slRetvalTaken;
  platform::NamedEvent termination;
  platform::ProcessHandle process;
};
using ShmClientRef = std::shared_ptr<ShmClientRecord>;

// A complete message copied out of the area, with room for its confirm.
struct ShmMessage {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;      // allocated: total length (+ confirm length)
  uint32_t length = 0;  // total length of the message
};

// The seam to the command entry. DispMessage owns `message` and returns the
// value for the client's reply; DispDropConnection drops what the client
// registered (its record has left the list by then).
struct ShmDispatchHooks {
  uint32_t (*pfnDispMessage)(ShmMessage message, const ShmClientRef& client, void* context) =
      nullptr;
  void (*pfnDispDropConnection)(const ShmClientRef& client, void* context) = nullptr;
  // Reports an event of the service layer (shm::kEventSharedMemory).
  void (*pfnReportEvent)(uint32_t eventId, void* context) = nullptr;
  // Reports an event a client caused, with its text (rate-limited per
  // process and account: client_limits.h).
  void (*pfnReportClientEvent)(uint32_t eventId, const char* text) = nullptr;
  void* context = nullptr;
};

struct ShmConfig {
  SlInstanceId instance;
  std::string dmiPath;      // client marker files are "bin/<name>" under it
  uint32_t usersGid = platform::kIpcNoGroup;  // group of the service objects
  bool restricted = false;  // the restricting SP characteristic
  uint32_t adminGid = platform::kIpcNoGroup;  // its admin group; none: fail closed
  ShmDispatchHooks hooks;
};

// Fills config->usersGid from the "DmiUsersGroup" setting and, with
// `restricted`, config->adminGid from "AdminGroupName" ("Administrators"
// when missing), both under kShmSecurityKey of HKEY_LOCAL_MACHINE. A group
// that does not resolve leaves kIpcNoGroup: the creator's group for the
// users, the service account alone for the restricted mapping.
inline constexpr const char kShmSecurityKey[] =
    "SOFTWARE\\Ombrel\\Halvard\\Current Version\\Service Provider\\Security";
void ShmAccessFromSettings(bool restricted, ShmConfig* config);
// The "AdminGroupName" setting under kShmSecurityKey, "Administrators"
// when missing: with uid 0, its members are the administrators.
std::string ShmAdminGroupName();

// The exchange's time-outs; tests shorten them through ShmSetTimeoutsForTest.
struct ShmTimeouts {
  uint32_t chunkMs = shm::kServerChunkWaitMs;
  uint32_t mutexMs = shm::kServerMutexWaitMs;
  uint32_t groupSliceMs = shm::kWaitGroupSliceMs;
};
void ShmSetTimeoutsForTest(const ShmTimeouts& timeouts);

// Tests of a whole service shorten the waits for a client (the chunk,
// reply and client-mutex waits; never lengthen them) through this variable
// of the service's environment: milliseconds, at least kShmTestWaitMinMs.
// ShmTimeoutsFromEnvironment applies it when it is set and valid; else the
// waits stay as they are.
inline constexpr const char kShmTestWaitVariable[] = "DMI_TEST_SHM_WAIT_MS";
inline constexpr uint32_t kShmTestWaitMinMs = 100;
void ShmTimeoutsFromEnvironment();

// Bounds of the period at which the idle listener looks after the shared
// words (a quarter of the chunk time-out): object headers and the ready
// word put back, and a send mutex held a whole chunk time-out with nothing
// sent taken back from its holder (whose registrations are dropped).
inline constexpr uint32_t kShmWatchdogMinMs = 10;
inline constexpr uint32_t kShmWatchdogMaxMs = 1000;

// Makes the object folder (platform/ipc/object_directory.h) with the
// users' group, removes the objects of clients whose process is gone, and
// makes in it afresh, whatever held their names before: the
// service mapping, its has-message semaphore, the clients' send mutex
// ("VexaSharedMemEmptySem") and the naming mutex. False (event 19 through
// the hook) when the folder is refused or an object cannot be made. With
// `restricted` and no admin group the mapping is the service account's
// alone.
[[nodiscard]] bool ShmInit(const ShmConfig& config);
// Removes every client (through the drop hook) and closes the service
// objects. REQUIRES: the listener has ended.
void ShmTerm();
void ShmSetReady();
void ShmClearReady();
// Wakes the listener once (it then sees the stopping flag).
void ShmKick();
// Asks the listener to end at its next wake-up (ShmKick wakes it).
void ShmRequestStop();

// The listener's body; returns when stopping was requested.
void ShmListenerThread();

// Sends `length` bytes of `message` to `client`; when `reply` is given,
// waits for the client's 40-byte reply into it. 1 when the message was
// taken (and the reply read), else 0 with {SHMMSG_RETURN, SHMMSG_REFUSED}
// in `reply`. The header's sequence field is set here.
[[nodiscard]] int ShmSend(const ShmClientRef& client, uint8_t* message, uint32_t length,
                          uint8_t* reply, uint32_t replyLength);

// Sends `message` (no reply) to `client` at once when nothing is to be
// waited for: it fits in one chunk, the client's mutex is free and the
// client took its last message. 1 when it is in the client's area, 0 when
// it would have had to wait: nothing was written then. Its "taken" is
// owed: ShmSettle waits for it, and every later send to the client before
// it writes.
[[nodiscard]] int ShmTrySend(const ShmClientRef& client, uint8_t* message, uint32_t length);
// Waits (at most the chunk time-out) until the client took the message
// ShmTrySend left in its area: 1 when it did, or when nothing is owed any
// more; 0 when it did not, or the client's mutex was not to be had (the
// message is given up, as a ShmSend not taken).
[[nodiscard]] int ShmSettle(const ShmClientRef& client);

enum class ShmWaitOutcome { kSignalled, kTimeout, kClientGone };
[[nodiscard]] ShmWaitOutcome ShmWaitClient(platform::IpcWaitable& object,
                                           const ShmClientRecord& client, uint32_t ms);
// The index of the signalled handle, or handles.size() when `ms` passed;
// more than 64 are waited on in groups.
[[nodiscard]] size_t ShmWaitAny(const std::vector<platform::IpcWaitable*>& handles,
                                uint32_t ms = platform::kInfinite);

// The registry.
void ShmClientListInit();
void ShmClientListFree();
// Opens the objects of client (pid, uniquifier) and binds the record to
// their owner and to the live process of that uid; null when that fails.
// The record is not listed yet (so a message of a client this run no
// longer knows can be answered through it).
[[nodiscard]] ShmClientRef ShmClientOpen(uint32_t pid, uint32_t uniquifier);
// Lists a record ShmClientOpen made.
void ShmClientAdd(const ShmClientRef& client);
[[nodiscard]] ShmClientRef ShmClientFind(uint32_t pid, uint32_t uniquifier);
[[nodiscard]] ShmClientRef ShmClientFindByPid(uint32_t pid);
[[nodiscard]] ShmClientRef ShmClientFindByHandle(const platform::IpcWaitable* handle);
void ShmClientRemove(const ShmClientRef& client);
void ShmClientDeleteFile(const ShmClientRecord& client);
[[nodiscard]] std::vector<ShmClientRef> ShmClientSnapshot();
// The identity fields of the listed client with `pid`, read under the
// client-list lock: false when no listed client has that pid (outputs
// unchanged). *account is "" until ShmClientSetIdentity filled it.
[[nodiscard]] bool ShmClientIdentity(uint32_t pid, uint32_t* uid, std::string* account,
                                     std::vector<uint8_t>* sid);
// Stores the identity found for the client with `pid` (first one wins:
// an identity already stored is kept). False when it is no longer listed.
bool ShmClientSetIdentity(uint32_t pid, const std::string& account,
                          const std::vector<uint8_t>& sid);

// The event of a client refused or dropped past its bounds
// (client_limits.h): "Cant initialize resources", with the reason.
inline constexpr uint32_t kShmEventClientBound = 47;
// The event of a client dropped for stalling the listener: "Unregistering
// unreponsive MA".
inline constexpr uint32_t kShmEventClientStalled = 38;
// Reports a client's event through the hook, rate-limited.
void ShmReportClientEvent(const ShmClientRecord& client, uint32_t eventId,
                          const std::string& text);
// How many listed clients process `pid` and account `uid` hold.
void ShmClientCounts(uint32_t pid, uint32_t uid, uint32_t* ofProcess, uint32_t* ofAccount);

// The listener's count of received messages (informative; tests wait on it).
[[nodiscard]] uint32_t ShmLoopCount();

#endif  // SERVICELAYER_RUNTIME_SERVER_SHM_SERVER_H_
