// What every DMI 1.x client of a process does alike, one object per client:
// its name (the marker file under the DMI path's "bin" and its own named
// objects), the receiver thread, the pending commands and indications with
// their tags, and the fail-over when the service layer ends. The library
// Brevik and the local DMI 2.0 API each make one; what they do with the
// messages is theirs.
//
// Threads. The receiver hands every message of the service layer to the
// sink given to Start; when the service layer ends it hands the sink, for
// every call pending with it, a confirm (or indication confirm) with status
// 529 as if the service layer had sent it, and forgets the service layer's
// objects. Calls are told apart by the service layer they went to (the
// transport's numbers): the end of one never fails a call sent to the one
// that came after it, even when the end is seen only then. The pending
// tables are guarded by one lock of the core; no lock of the core is held
// while the sink runs.
#ifndef CLIENTS_DMI1_CLIENT_CORE_H_
#define CLIENTS_DMI1_CLIENT_CORE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clients/dmi1/shm_transport.h"
#include "platform/os/sync.h"
#include "platform/os/thread.h"

namespace dmi1client {

// A command sent and not yet completed. `block` is the caller's command
// block (the fail-over copies it into its synthetic confirm).
struct PendingCommand {
  uint8_t* block = nullptr;
  uint32_t code = 0;
  uint32_t responseToken = 0;  // what the confirm message carries at +40
  bool confirmed = false;      // guarded by the core's record lock
  platform::Semaphore done{0, 1};
  // The number of the service layer it went to; 0 while not yet sent.
  std::atomic<uint64_t> generation{0};
};

// An indication sent and not yet confirmed.
struct PendingIndication {
  uint8_t* block = nullptr;
  uint32_t completionToken = 0;
  bool confirmed = false;
};

// The root of the DMI installation: the registry's WIN32DMIPATH, else the
// environment's, else the default, without trailing separators.
[[nodiscard]] std::string DmiPath();

class ClientCore {
 public:
  using Sink = std::function<void(std::vector<uint8_t>&& message)>;

  ClientCore() = default;
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  // Names the client under `dmiPath` and starts the receiver, which hands
  // what it takes to `sink` on its own thread. False when the client could
  // not be named or the thread not started.
  [[nodiscard]] bool Start(std::string dmiPath, Sink sink);
  // Sets the termination event, stops the receiver and waits up to
  // `ms` for it. False when it did not stop: the core must then be left
  // alive, as the thread still uses it.
  [[nodiscard]] bool Stop(uint32_t ms);

  [[nodiscard]] ShmClientTransport& transport() { return transport_; }
  [[nodiscard]] const std::string& dmiPath() const { return dmiPath_; }
  // How many times a service layer was seen to end since Start (each end
  // counted once).
  [[nodiscard]] uint64_t serviceEnds() const { return serviceEnds_; }

  // Sends the command block `block` of `length` bytes (at least the fixed
  // fields, at most the message limit) as the message of pending command
  // `tag`, with the client's name for the codes that carry it, and waits
  // for the service layer's reply: 0 with *replyValue its value, or the
  // transport's status (516 when the message cannot be allocated). With
  // `only` nonzero, a service layer of another number gets nothing (529).
  [[nodiscard]] uint32_t SendCommand(const uint8_t* block, uint32_t length, uint32_t tag,
                                     uint32_t* replyValue, uint64_t only = 0);

  // Records `command` under a new tag (nonzero, not in use) and returns it.
  [[nodiscard]] uint32_t AddCommand(std::shared_ptr<PendingCommand> command);
  // The pending command of `tag` not yet confirmed, else null.
  [[nodiscard]] std::shared_ptr<PendingCommand> FindCommand(uint32_t tag);
  // Marks the command confirmed and wakes its caller; one that does not
  // wait for its confirm is forgotten here. The caller holds a reference
  // to `command` (the wake-up comes after the lock is left).
  void CompleteCommand(uint32_t tag, PendingCommand& command);
  // Waits for the confirm of `command`, whose command was answered: when a
  // confirm is in the area already and the receiver is not handing on a
  // message, this thread takes it and hands it to the sink itself (the
  // receiver's wake-up and the hand-back to this thread are saved).
  void AwaitConfirm(PendingCommand& command);
  void ForgetCommand(uint32_t tag);

  [[nodiscard]] uint32_t AddIndication(const PendingIndication& indication);
  // Sends the SHMMSG_CI_INDICATE message `message` of pending indication
  // `tag` and waits for the reply, as ShmClientTransport::Send.
  [[nodiscard]] uint32_t SendIndication(uint32_t tag, uint8_t* message, uint32_t length,
                                        uint8_t* reply);
  // Takes the pending indication of `tag` out of the table; false if none.
  [[nodiscard]] bool TakeIndication(uint32_t tag, PendingIndication* out);
  void ForgetIndication(uint32_t tag);

 private:
  [[nodiscard]] bool Name();
  [[nodiscard]] uint32_t NewTagLocked();  // under recordLock_
  // Fails the calls sent to service layer `generation` (or an earlier one).
  void FailOver(uint64_t generation);
  void ReceiverBody();

  struct IndicationEntry {
    PendingIndication indication;
    std::shared_ptr<std::atomic<uint64_t>> generation;  // as PendingCommand's
  };

  ShmClientTransport transport_;
  std::string dmiPath_;
  Sink sink_;
  std::atomic<uint64_t> serviceEnds_{0};
  uint64_t lastEnded_ = 0;  // the highest number failed over; receiver only

  std::mutex recordLock_;
  uint32_t nextTag_ = 0;                                         // guarded by recordLock_
  std::map<uint32_t, std::shared_ptr<PendingCommand>> commands_;  // guarded by recordLock_
  std::map<uint32_t, IndicationEntry> indications_;               // guarded by recordLock_

  platform::Thread receiver_;
};

}  // namespace dmi1client

#endif  // CLIENTS_DMI1_CLIENT_CORE_H_
