// The local DMI 2.0 API's one DMI 1.x client of the process and its handle
// table. The client is made on first need (never through the library
// Brevik) and sends one command at a time per call, each with its own
// confirm wait; many calls may be in flight at once.
//
// Handles are nonzero u32 ids of this process, each standing for one
// management registration {DMI 1.x management handle, language, the
// service layer it was made with}. A handle is checked at every use (515
// when not live). When the service layer that runs is not the one a handle
// was registered with, the next call on it registers it again with the
// same id and language, or gets 529 while no service layer runs; a block
// of the old registration never reaches the new service layer. In the
// service layer's own process, whose end can never be seen while a call
// waits, a call waiting for a confirm gets 529 once that service layer
// stopped serving. A call racing DmiUnregister completes or gets 515;
// calls still waiting when the unregistration is confirmed end with 522.
//
// Thread-safety: every member may be called from any thread; the handle
// table has its own lock, which is never held while a command is sent or
// waited for.
#ifndef CLIENTS_LOCAL_SESSION_H_
#define CLIENTS_LOCAL_SESSION_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clients/dmi1/client_core.h"
#include "clients/local/command_block.h"
#include "dmi/dmi_api.h"
#include "dmi/shm_protocol.h"

namespace lunmark {

// How long a call waits for one confirm.
inline constexpr uint32_t kLunmarkConfirmWaitMs = 130000;
// How long the library's own looks (the listener's and the instrumentation
// supervisor's: a probe, a registration made again) wait for a confirm
// before they try again at the next look. A confirm the service layer could
// not deliver never comes, and the look must not wait the caller's bound.
inline constexpr uint32_t kLunmarkLookWaitMs = 5000;
// At most this many registrations whose call gave up are watched for a
// late confirm, and as many of those confirmed kept to be taken back (a
// bound, not a tuning).
inline constexpr size_t kLunmarkStraysMax = 64;
// The confirm buffer a list or row read starts with; a buffer-full answer
// (0x200) doubles it up to the message limit.
inline constexpr uint32_t kLunmarkBufferBytes = 16384;

inline constexpr uint32_t kStatusIllegalHandle = DMIERR_ILLEGAL_HANDLE;
inline constexpr uint32_t kStatusServiceGone = DMIERR_SP_INACTIVE;
inline constexpr uint32_t kStatusAccessRefused = shm::kStatusAccessDenied;
inline constexpr uint32_t kStatusBadArgument = 513;
inline constexpr uint32_t kStatusNoMemory = 516;
inline constexpr uint32_t kStatusTimedOut = 0x6081;
inline constexpr uint32_t kStatusCallEnded = 522;

// What came back for one command.
struct Reply {
  uint32_t status = 0;
  uint32_t count = 0;               // block +40
  std::vector<uint8_t> block;       // the block as the confirm returned it
  std::vector<uint8_t> confirm;     // the confirm data, of the length asked for
  uint64_t generation = 0;          // the service layer it went to (0: not sent)
};

// A live handle as a call uses it.
struct Registration {
  uint32_t mgmtHandle = 0;
  std::string language;
  uint64_t generation = 0;  // the service layer it was made with
};

class Session {
 public:
  // The process's session, made on first need; null when the client could
  // not be named (no service layer has made its folders yet), and made by
  // a later call once it can be.
  static Session* Get();
  // The status of a call that found no session: 523 when this account may
  // not use the service's object folder (it is outside the DMI users'
  // group), else 529.
  [[nodiscard]] static uint32_t NoSessionStatus();

  // DmiRegister and DmiUnregister.
  [[nodiscard]] uint32_t Register(DmiHandle* handle);
  [[nodiscard]] uint32_t Unregister(DmiHandle handle);
  // The registration behind `handle`, registering it again after a restart
  // of the service layer: 0, 515 or the registration's status.
  [[nodiscard]] uint32_t Begin(DmiHandle handle, Registration* out);
  [[nodiscard]] uint32_t SetLanguage(DmiHandle handle, const std::string& language);
  [[nodiscard]] uint32_t MgmtHandle(DmiHandle handle, uint32_t* mgmtHandle);

  // Sends `block` with a command handle (+16) of its own and waits for its
  // confirm (confirm data of up to `confirmLength` bytes) up to the confirm
  // wait, whatever the code: the status the service layer gave, or the
  // transport's (529 when it is gone, or is not the one the block is
  // `For`). On time-out the command is
  // cancelled (0x102), its late confirm dropped, and the call gets 0x6081;
  // a registration (0x100, 0x400) whose confirm comes after that is taken
  // back by the next DropStrays. `waitMs` (0: the confirm wait) bounds the
  // wait of this one command.
  [[nodiscard]] uint32_t Send(const CommandBlock& block, uint32_t confirmLength, Reply* out,
                              uint32_t waitMs = 0);
  // Unregisters the registrations made by calls that gave up before their
  // confirm came (the service layer made them all the same), so none is
  // left serving or listening twice. Sends: only on a thread holding no
  // lock of this library.
  void DropStrays();

  // Sends the indication block `block` (SHMMSG_CI_INDICATE) and returns
  // the service layer's reply value, or the transport's status (529 when it
  // is gone, 516 past the message limit). Defined in originate.cc.
  [[nodiscard]] uint32_t Indicate(const std::vector<uint8_t>& block);
  // True when the service layer last heard from runs in this process.
  [[nodiscard]] bool InServiceProcess();

  // The receiver hands every SHMMSG_EVENT message to `sink` (clients/
  // local/listener.h); without one they are dropped.
  using EventSink = void (*)(std::vector<uint8_t>&& message);
  void SetEventSink(EventSink sink) { eventSink_ = sink; }
  // The listener's management registration (0x100 with an indication
  // callback): its status, the management handle and the service layer it
  // was made with in the outs; `waitMs` as for Send.
  [[nodiscard]] uint32_t RegisterListener(uint32_t* mgmtHandle, uint64_t* made,
                                          uint32_t waitMs = 0);
  // Its unregistration (0x101); 0 when that service layer is gone.
  [[nodiscard]] uint32_t UnregisterListener(uint32_t mgmtHandle, uint64_t made);
  // The receiver hands every SHMMSG_CI_ACCESS and SHMMSG_CI_CANCEL message
  // to `sink` (clients/local/instrumentation.h) and replies with what it
  // returns; without one they are refused (515).
  using CiSink = uint32_t (*)(std::vector<uint8_t>&& message);
  void SetCiSink(CiSink sink) { ciSink_ = sink; }
  // Sends the SHMMSG_CI_RESPONSE of `length` bytes at `message` to
  // service layer `generation` only: 0, or the transport's status (529
  // when another runs).
  [[nodiscard]] uint32_t SendCiResponse(uint8_t* message, uint32_t length, uint64_t generation);
  // The service layer whose objects the client has open (the client core's
  // number for it), 0 when none is: a registration made with another is
  // gone. It may have ended unseen; what is sent for it then fails. Takes
  // no lock, so the receiver and whatever holds a lock the receiver takes
  // may ask.
  [[nodiscard]] uint64_t Epoch() { return core_.transport().OpenGeneration(); }

  // The first confirm buffer of lists and row reads.
  [[nodiscard]] uint32_t bufferBytes() const { return bufferBytes_; }

  // Test hooks: the confirm wait, and the first buffer (512 bytes shows the
  // paging with few entries).
  void SetConfirmWaitForTest(uint32_t ms) { confirmWaitMs_ = ms; }
  void SetBufferBytesForTest(uint32_t bytes) { bufferBytes_ = bytes; }
  // Test hook: the confirm of the next call of a command of `code` (one
  // the service layer takes) is held back and comes only once that call
  // gave up, through the receiver's road, as from a service layer that
  // was stopped or slow.
  void DelayNextConfirmForTest(uint32_t code) { delayConfirmOf_ = code; }

 private:
  struct Handle {
    uint32_t mgmtHandle = 0;
    std::string language;
    uint64_t generation = 0;  // the service layer it was registered with
  };
  // A call waiting for its confirm; written by the receiver under waitLock_.
  struct Waiting {
    Reply* reply = nullptr;
    uint32_t confirmLength = 0;
    uint32_t mgmtHandle = 0;
  };
  // A registration whose call gave up: its command code (0x100 or 0x400)
  // and the service layer it went to; once its confirm came, the handle it
  // carries.
  struct Stray {
    uint32_t code = 0;
    uint64_t generation = 0;
    uint32_t handle = 0;
  };

  [[nodiscard]] bool Start();
  // A confirm for `tag` that no call waits for: kept as a stray when it is
  // the confirm of a registration that gave up. REQUIRES: waitLock_.
  void TakeStrayLocked(uint32_t tag, const std::vector<uint8_t>& m);
  // The service layer that runs now, looked for (and its objects opened)
  // if need be; 0 while none runs. Takes the transport's send lock: only
  // on a caller's thread holding no lock of this library.
  [[nodiscard]] uint64_t LiveEpoch() { return core_.transport().LiveGeneration(); }
  void OnMessage(std::vector<uint8_t>&& m);
  // Waits up to the confirm wait for `rec`'s confirm from service layer
  // `generation`: 0, kStatusTimedOut, or, in the service layer's own
  // process, kStatusServiceGone once that service layer stopped serving.
  [[nodiscard]] uint32_t AwaitConfirm(dmi1client::PendingCommand& rec, uint64_t generation,
                                      uint32_t limit);
  // Sends 0x102 for the command `commandHandle` of `mgmtHandle`, to
  // service layer `generation` only.
  void Cancel(uint32_t mgmtHandle, uint32_t commandHandle, uint64_t generation);
  // Ends the calls still waiting under `mgmtHandle` with 522: its
  // unregistration is confirmed and the service layer sends them nothing
  // more.
  void EndWaitingCalls(uint32_t mgmtHandle);
  // Sends 0x100 (with `indicationToken` as its indication callback, 0 for
  // none) and returns its status, the new management handle in *out and
  // the service layer it went to in *generation.
  [[nodiscard]] uint32_t RegisterMgmt(const std::string& language, uint32_t* out,
                                      uint64_t* generation, uint32_t indicationToken = 0,
                                      uint32_t waitMs = 0);
  // Sends 0x101 for `mgmtHandle` of service layer `generation`: 0 when
  // that one is gone.
  [[nodiscard]] uint32_t UnregisterMgmt(uint32_t mgmtHandle, uint64_t generation);

  dmi1client::ClientCore core_;
  std::atomic<uint32_t> confirmWaitMs_{kLunmarkConfirmWaitMs};
  std::atomic<uint32_t> bufferBytes_{kLunmarkBufferBytes};
  std::atomic<EventSink> eventSink_{nullptr};
  std::atomic<CiSink> ciSink_{nullptr};
  std::atomic<uint32_t> delayConfirmOf_{0};

  std::mutex waitLock_;
  std::map<uint32_t, Waiting> waiting_;  // by tag; guarded by waitLock_
  std::map<uint32_t, Stray> givenUp_;    // registrations by tag, no confirm yet; waitLock_
  std::vector<Stray> strays_;            // confirmed after their call gave up; waitLock_
  uint32_t delayTag_ = 0;                // the call DelayNextConfirmForTest holds; waitLock_
  std::vector<uint8_t> delayed_;         // the confirm it held back; waitLock_

  std::mutex handleLock_;
  uint32_t nextHandle_ = 0;               // guarded by handleLock_
  std::map<DmiHandle, Handle> handles_;   // guarded by handleLock_
};

}  // namespace lunmark

#endif  // CLIENTS_LOCAL_SESSION_H_
