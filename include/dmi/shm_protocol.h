// The DMI 1.x shared-memory protocol, laid out once for both sides: the
// service layer's listener and senders (servicelayer/runtime/server) and the
// client library (clients/dmi1). Names of the named objects, the layout of
// a mapping (the area), the reply, the message header and the fields of
// each message kind, the command codes' properties, the statuses the
// transport gives and every time-out of the exchange.
//
// All integers are u32, little-endian, read and written only through
// base/bytes.h. Fields that held an address in the original (header +36,
// the function fields at +40, block +32, +44, +56, +60, +64) hold opaque
// 32-bit tokens that only the side that made them resolves (docs/ipc.md).
// Header-only: constants and the client name.
#ifndef DMI_SHM_PROTOCOL_H_
#define DMI_SHM_PROTOCOL_H_

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace shm {

// Raised when a layout below changes meaning (it never has: the layout is
// the system's own and fixed).
inline constexpr uint32_t kShmLayoutVersion = 1;

// Named objects of the service layer, all made by it afresh at each start
// (the send and naming mutexes too: no client makes them).
inline constexpr const char kShmServiceMapping[] = "VexaSharedMem";
inline constexpr const char kShmServiceHasMsgSem[] = "VexaSharedMemHasMsgSem";
inline constexpr const char kShmClientSendMutex[] = "VexaSharedMemEmptySem";
// The mutex under which a client picks its name.
inline constexpr const char kShmClientNameMutex[] = "DMICreateClientNameSemName";

// A client is "VexaClient" + pid + uniquifier in lower-case hexadecimal.
inline constexpr const char kShmClientPrefix[] = "VexaClient";
[[nodiscard]] inline std::string ShmClientName(uint32_t pid, uint32_t uniquifier) {
  char buf[40];
  std::snprintf(buf, sizeof(buf), "%s%" PRIx32 "%" PRIx32, kShmClientPrefix, pid, uniquifier);
  return buf;
}
// Suffixes of each client's objects.
inline constexpr const char kShmSufMapping[] = "SharedMemName";
inline constexpr const char kShmSufMutex[] = "SharedMemEmptySemName";
inline constexpr const char kShmSufHasMsg[] = "SharedMemHasMsgSemName";
inline constexpr const char kShmSufMsgTaken[] = "SharedMemMsgTakenSemName";
inline constexpr const char kShmSufRetvalPut[] = "SharedMemRetvalPutSemName";
inline constexpr const char kShmSufRetvalTaken[] = "SharedMemRetvalTakenSemName";
inline constexpr const char kShmSufTermination[] = "ClientTerminationSignal";
inline constexpr const char kShmSufHasMoreMsg[] = "VexaSharedMemHasMoreMsgSem";
inline constexpr const char kShmSufSlMsgTaken[] = "VexaSharedMemMsgTakenSem";
inline constexpr const char kShmSufSlRetvalPut[] = "VexaSharedMemRetvalPutSem";
inline constexpr const char kShmSufSlRetvalTaken[] = "VexaSharedMemRetvalTakenSem";
// Maximum of the client's has-message semaphore (the others have 1).
inline constexpr uint32_t kShmClientHasMsgMax = 0x7fffffff;

// The area: the layout of both kinds of mapping.
inline constexpr size_t kShmAreaSize = 10288;
inline constexpr size_t kShmChunkSize = 10240;
inline constexpr size_t kShmOffReply = 10240;
inline constexpr size_t kShmReplySize = 40;
inline constexpr size_t kShmOffReady = 10280;      // service mapping: 1 while accepting
inline constexpr size_t kShmOffReceiving = 10284;  // client mapping: receiving mark
// Client mapping, the ready flag's place: the sequence number of the
// message its client is sending, 0 between sends. Only the client and the
// service account can write a client's mapping, so the number there proves
// the sender of a message that claims that client.
inline constexpr size_t kShmOffSending = 10280;
static_assert(kShmOffReply == kShmChunkSize);
static_assert(kShmOffReply + kShmReplySize == kShmOffReady);
static_assert(kShmOffSending == kShmOffReady);
static_assert(kShmOffReceiving + 4 == kShmAreaSize);

// The reply, at kShmOffReply.
inline constexpr size_t kReplyOffKind = 0;
inline constexpr size_t kReplyOffLoops = 4;
// The sequence number of the message answered (bytes the original left
// unused): a reply that does not echo the message's number is dropped.
inline constexpr size_t kReplyOffSequence = 8;
inline constexpr size_t kReplyOffInstance = 24;  // SlInstanceId, 12 bytes
inline constexpr size_t kReplyOffValue = 36;
static_assert(kReplyOffValue + 4 == kShmReplySize);

// Message kinds. DO NOT CHANGE.
enum ShmMsgKind : uint32_t {
  SHMMSG_COMMAND = 0x77000001,
  SHMMSG_CI_INDICATE = 0x77000002,
  SHMMSG_CONFIRM = 0x77000003,
  SHMMSG_INDICATE_CONFIRM = 0x77000004,
  SHMMSG_CI_ACCESS = 0x77000005,
  SHMMSG_CI_CANCEL = 0x77000006,
  SHMMSG_EVENT = 0x77000007,
  SHMMSG_CI_RESPONSE = 0x77000008,
  SHMMSG_DISCARD = 0x77000009,
  SHMMSG_RETURN = 0x7700000A,
  SHMMSG_NOOP = 0x7700000E,
  SHMMSG_RECEIVING = 0x7700000F,
  SHMMSG_REFUSED = 0x77000010,
  SHMMSG_CHUNK_TAKEN = 0x77000012,
};

// The message header.
inline constexpr size_t kHdrOffKind = 0;
inline constexpr size_t kHdrOffLength = 4;
inline constexpr size_t kHdrOffPid = 8;
inline constexpr size_t kHdrOffUniquifier = 12;
inline constexpr size_t kHdrOffConfirmLength = 16;  // SHMMSG_COMMAND
inline constexpr size_t kHdrOffSequence = 20;
inline constexpr size_t kHdrOffInstance = 24;  // SlInstanceId, 12 bytes
inline constexpr size_t kHdrOffTag = 36;
inline constexpr size_t kHdrOff40 = 40;
inline constexpr size_t kHdrOff44 = 44;
inline constexpr size_t kHdrOff48 = 48;
inline constexpr size_t kShmHeaderSize = 52;
inline constexpr size_t kInstanceSize = 12;
static_assert(kHdrOffInstance + kInstanceSize == kHdrOffTag);

// Where the kinds put their parts (see docs/ipc.md for the full table).
inline constexpr size_t kMsgOffBlock = 52;         // CONFIRM, CI_ACCESS, CI_RESPONSE
inline constexpr size_t kCmdOffName = 52;          // COMMAND: name at 52, block after it
inline constexpr size_t kCmdOffBlockNoName = 53;   // COMMAND without a name
inline constexpr size_t kIndOffName = 48;          // CI_INDICATE: name at 48
inline constexpr size_t kIndOffBlockBase = 49;     // CI_INDICATE: block at 49 + name length
inline constexpr size_t kIndConfirmOffBlock = 44;  // INDICATE_CONFIRM
inline constexpr size_t kEventOffBlock = 48;       // EVENT

// Smallest message the listener takes, and the largest message or confirm
// length it allocates for (larger is treated as a failed allocation).
inline constexpr uint32_t kShmMinMessageLength = 52;
inline constexpr uint64_t kShmMaxMessageLength = uint64_t{16} << 20;

// DmiCommandBlock fields the transport touches.
inline constexpr size_t kBlkOffLevel = 0;
inline constexpr size_t kBlkOffCode = 4;
inline constexpr size_t kBlkOffLength = 8;
inline constexpr size_t kBlkOffMgmtHandle = 12;
inline constexpr size_t kBlkOffConfirmLength = 28;
inline constexpr size_t kBlkOffConfirmBuffer = 32;
inline constexpr size_t kBlkOffStatus = 44;
inline constexpr size_t kBlkOffWritePosition = 56;
inline constexpr size_t kBlkOffResponseFn = 60;
inline constexpr size_t kBlkOffRequests = 64;  // 0x100: response function; 0x400: component id
inline constexpr size_t kMinBlockLength = 64;
// An indication block: its length at +8, its completion function at +44.
inline constexpr size_t kIndBlkOffLength = 8;
inline constexpr size_t kIndBlkOffCompletion = 44;
inline constexpr uint32_t kMinIndicationLength = 52;

inline constexpr uint32_t kLevelCheck = 0x444D4931;
inline constexpr uint32_t kLevelCheckLow = 0x444D3131;
inline constexpr uint32_t kLevelCheckHigh = 0x444D3231;
[[nodiscard]] constexpr bool LevelCheckOk(uint32_t v) {
  return v == kLevelCheck || (v >= kLevelCheckLow && v <= kLevelCheckHigh);
}

// Codes whose caller waits for the confirm, and which carry the client name.
[[nodiscard]] constexpr bool CodeWaits(uint32_t code) {
  return (code >= 0x400 && code <= 0x403) || (code >= 0x502 && code <= 0x505) || code == 0x50A ||
         code == 0x50B;
}
[[nodiscard]] constexpr bool CodeCarriesName(uint32_t code) {
  return code == 0x100 || CodeWaits(code);
}
// Codes without confirm data: their confirm length counts as 0.
[[nodiscard]] constexpr bool CodeHasNoConfirmData(uint32_t code) {
  return code == 0x101 || code == 0x401 || code == 0x402 || code == 0x403 || code == 0x500 ||
         code == 0x501 || code == 0x503 || code == 0x505;
}
inline constexpr uint32_t kCodeMask = 0x3FFFFFFF;
inline constexpr uint32_t kCodeRegisterMgmt = 0x100;
inline constexpr uint32_t kCodeUnregisterMgmt = 0x101;

// Statuses of the transport.
inline constexpr uint32_t kStatusBadBlockLength = 513;
inline constexpr uint32_t kStatusRefused = 515;
inline constexpr uint32_t kStatusNoMemory = 516;
inline constexpr uint32_t kStatusBadLevelCheck = 520;
inline constexpr uint32_t kStatusAccessDenied = 523;
inline constexpr uint32_t kStatusServiceGone = 529;
inline constexpr uint32_t kStatusFromCallback = 0x6001;
inline constexpr uint32_t kStatusTimedOut = 0x6081;
inline constexpr uint32_t kStatusCiBusy = 0x10002;

// Event of the service layer when its shared memory cannot be set up.
inline constexpr uint32_t kEventSharedMemory = 19;

// Time-outs of the exchange, in milliseconds.
inline constexpr uint32_t kClientWaitMs = 120000;       // every wait of the client library
inline constexpr uint32_t kServerChunkWaitMs = 20000;   // the service layer's chunk and reply waits
inline constexpr uint32_t kServerMutexWaitMs = 30000;   // the service layer's take of a client mutex
inline constexpr uint32_t kWaitListRetryMs = 1000;      // a failed wait-list allocation
inline constexpr uint32_t kWaitGroupSliceMs = 500;      // one group of a wait on more than 64
inline constexpr uint32_t kFailedWaitPauseMs = 100;     // after a failed wait

}  // namespace shm

#endif  // DMI_SHM_PROTOCOL_H_
