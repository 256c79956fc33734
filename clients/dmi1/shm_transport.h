// The client side of the DMI 1.x shared-memory transport: a client's own
// named objects, sending one message to the service layer in chunks
// (with the reply for commands and indications), and receiving the service
// layer's messages. The library Brevik stands on it; tests of the service
// layer drive the server with it.
//
// Thread-safety: Send may be called from several threads (one send at a
// time, under the transport's send lock); Receive and PutReply belong to
// one receiving thread, which never waits for the send lock (a sender
// holds it while the service layer, which may be waiting for the
// receiver, answers). A sender whose confirm is already in the area may
// take it in the receiving thread's place (TryReceiveConfirm): the
// receiving role, a lock, keeps the two from handing messages on out of
// order. Constant after Create: name, pid, uniquifier.
#ifndef CLIENTS_DMI1_SHM_TRANSPORT_H_
#define CLIENTS_DMI1_SHM_TRANSPORT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dmi/shm_protocol.h"
#include "platform/ipc/named_mapping.h"
#include "platform/ipc/named_sync.h"
#include "platform/ipc/process_handle.h"

struct ShmTransportTimeouts {
  uint32_t waitMs = shm::kClientWaitMs;
};

// Which service layer a send may reach, and which one it reached. Each
// time a client opens a service layer's objects they get the next number
// (1, 2, ...) of that client: a service layer started again is a new one,
// and a call made for the old one must not reach it.
struct ShmSendGeneration {
  // 0: whichever runs; else a service layer of another number gets nothing
  // (529).
  uint64_t only = 0;
  // When set, told the number before the first byte goes out.
  std::atomic<uint64_t>* sentUnder = nullptr;
};

// Opens the mutex under which clients pick their names, when the service
// layer made it (it makes it at start): false when there is none or one of
// another account; the caller then goes on without it.
[[nodiscard]] bool ShmOpenNameMutex(platform::NamedMutex* out);

class ShmClientTransport {
 public:
  ShmClientTransport() = default;
  ShmClientTransport(const ShmClientTransport&) = delete;
  ShmClientTransport& operator=(const ShmClientTransport&) = delete;

  // Creates the client's objects under ShmClientName-style name for (pid,
  // uniquifier), each new (an existing one of a live creator fails with
  // kErrorAlreadyExists), mode 0600 with the group of common/object_access.h.
  // With no object folder yet (no service layer started), or one this
  // account may not enter, it succeeds and the first Send makes them (or
  // answers 523).
  // The service's objects are accepted only from the owner of the object
  // folder (the service account) or our own account; `serviceUids` adds
  // accounts (tests).
  [[nodiscard]] bool Create(uint32_t pid, uint32_t uniquifier,
                            std::vector<uint32_t> serviceUids = {});
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] uint32_t pid() const { return pid_; }
  [[nodiscard]] uint32_t uniquifier() const { return uniquifier_; }

  // Sends `length` bytes at `message` (the header's sequence, identity,
  // pid and uniquifier are filled here). With `reply`, waits for the 40-byte
  // reply. 0, or 523 (the service mapping, or the folder of the objects,
  // may not be opened), 0x6081 (a
  // wait timed out), 529 (no service layer, not ready, it ended, or not
  // the one `generation.only` names).
  [[nodiscard]] uint32_t Send(uint8_t* message, uint32_t length, uint8_t* reply,
                              const ShmSendGeneration& generation = {});
  // The number of the service layer that runs now, its objects opened if
  // need be; 0 when none runs. Takes the send lock: never on the
  // receiving thread, nor under a lock the receiving thread takes.
  [[nodiscard]] uint64_t LiveGeneration();
  // The number of the service layer whose objects are open, without
  // looking further (it may have ended unseen); 0 when none is open. Takes
  // no lock: for the receiving thread and whatever it waits for.
  [[nodiscard]] uint64_t OpenGeneration() const;

  enum class Received { kMessage, kTimeout, kStopped, kServiceEnded, kDropped };
  // Receives the next message of the service layer into *out, waiting up
  // to `ms` (kInfinite: without limit, but never past Stop()).
  // kServiceEnded when a service layer ended (the handle is then
  // forgotten; endedGeneration() tells which; one end may be told twice,
  // never one that did not happen); kDropped for a message that could not be taken (answered
  // 516 where a reply is due).
  // With `role`, the receiving role is taken into *role as soon as the
  // wait has a message (before the area is read) or the service layer's
  // end, and left held for the caller to hand on under it what it got
  // (the message, or the fail-over's confirms).
  [[nodiscard]] Received Receive(std::vector<uint8_t>* out, uint32_t ms,
                                 std::unique_lock<std::mutex>* role = nullptr);
  // Takes the service layer's next message when it is there already, is
  // a confirm of one chunk, the receiving role is free and no end of a
  // service layer is still to be told: true with *out
  // as Receive would fill it and the role held in *role, to be handed on
  // under it. Otherwise false, and the message is left to Receive. Any
  // thread but the receiving one.
  [[nodiscard]] bool TryReceiveConfirm(std::vector<uint8_t>* out,
                                       std::unique_lock<std::mutex>* role);
  // The number of the service layer the last kServiceEnded was about.
  // Receiving thread only.
  [[nodiscard]] uint64_t endedGeneration() const { return endedGeneration_; }
  // Writes the reply to the message just received and waits for the
  // service layer to take it.
  void PutReply(uint32_t value);
  // Wakes a Receive and makes it return false.
  void Stop();
  // Sets the termination event (the library unloads).
  void SignalTermination();

  // The service layer's process, once a reply told who it is; until then
  // (or once it was seen to end) the mapping's creator, or null.
  [[nodiscard]] std::shared_ptr<platform::ProcessHandle> serviceProcess();
  // Forgets service layer `generation` if it is still the open one
  // (another that came since stays): its processes at once, its objects
  // now or, while a send runs, at the next send, which opens the next
  // service layer's. Never waits for a sender.
  void ForgetService(uint64_t generation);

  // Test hooks: stop a send after this many chunks (0: never), and the
  // waits' time-out.
  // With `keepMutex` the send mutex stays held, as by a sender that died
  // mid-message.
  void SetStopAfterChunksForTest(uint32_t chunks, bool keepMutex = false) {
    stopAfter_ = chunks;
    keepMutex_ = keepMutex;
  }
  void SetTimeoutsForTest(const ShmTransportTimeouts& t) { waitMs_ = t.waitMs; }
  // Test hooks: the next Send repeats the last sequence number; declares
  // `length` in the header in place of the true one (0: the true one).
  void RepeatSequenceForTest() { repeat_ = true; }
  void DeclareLengthForTest(uint32_t length) { declared_ = length; }
  // Chunks of the last Send and of the last Receive.
  [[nodiscard]] uint32_t chunksSent() const { return chunksSent_; }
  [[nodiscard]] uint32_t chunksReceived() const { return chunksReceived_; }
  // The last identity of the service layer received.
  void instance(uint32_t out[3]) const;

 private:
  // Makes our own objects; false with the last error (183 for a name a
  // live creator holds). REQUIRES: sendLock_.
  [[nodiscard]] bool CreateObjectsLocked();
  [[nodiscard]] uint32_t OpenService();
  // Opens the objects of the service layer that runs now (closing those of
  // one that ended): 0 or the status of Send. REQUIRES: sendLock_.
  [[nodiscard]] uint32_t OpenLiveLocked();
  // `report`: Receive is to tell the end of the service layer closed.
  void CloseServiceLocked(bool report);
  // The process to watch for the open service layer's end, and its number.
  [[nodiscard]] std::shared_ptr<platform::ProcessHandle> watched(uint64_t* generation);
  // True when the open service mapping is not ready or its creator ended.
  [[nodiscard]] bool ServiceStaleLocked();
  // Waits for `object` or the service layer's end (the process a reply
  // named, else the mapping's creator): 0, kStatusTimedOut or
  // kStatusServiceGone.
  [[nodiscard]] uint32_t WaitService(platform::IpcWaitable& object);
  // The same, watching `svc` (may be null): a send watches the service
  // layer it found at its start to its end, even once the receiver has
  // forgotten that one.
  [[nodiscard]] uint32_t WaitService(platform::IpcWaitable& object,
                                     const std::shared_ptr<platform::ProcessHandle>& svc);
  // The same, looking for `object` a short while (kReplySpin) before it
  // sleeps: for the reply, which a listener that answers at once gives
  // within that time.
  [[nodiscard]] uint32_t SpinThenWaitService(platform::NamedSemaphore& object,
                                             const std::shared_ptr<platform::ProcessHandle>& svc);

  std::string name_;
  uint32_t pid_ = 0, uniquifier_ = 0;
  std::vector<uint32_t> serviceUids_;
  std::atomic<uint32_t> waitMs_{shm::kClientWaitMs};
  std::atomic<uint32_t> stopAfter_{0};
  std::atomic<bool> keepMutex_{false};
  std::atomic<bool> stopping_{false};

  // Own objects, made by Create or, when there was no object folder yet, by
  // the first Send; not touched before objectsReady_ and never changed
  // after.
  std::atomic<bool> objectsReady_{false};
  platform::NamedMapping mapping_;
  platform::NamedSemaphore hasMsg_, msgTaken_, retvalPut_, retvalTaken_;
  platform::NamedSemaphore slHasMoreMsg_, slMsgTaken_, slRetvalPut_, slRetvalTaken_;
  platform::NamedEvent termination_;

  // The service layer's objects, under sendLock_.
  std::mutex sendLock_;
  platform::NamedMapping service_mapping_;
  platform::NamedSemaphore serviceHasMsg_;
  platform::NamedMutex sendMutex_;
  std::mutex serviceLock_;  // guards service_ and creator_ (taken inside sendLock_)
  std::shared_ptr<platform::ProcessHandle> service_;
  // The creator of the open service mapping: a mapping whose creator ended
  // is a dead service layer's, whatever it says about being ready.
  std::shared_ptr<platform::ProcessHandle> creator_;
  // The number of the open service layer (the last opened once closed),
  // written under sendLock_ and serviceLock_.
  uint64_t generation_ = 0;
  // generation_ while its objects are open and granted, else 0; written
  // under serviceLock_.
  std::atomic<uint64_t> openGeneration_{0};
  // Set to the number of a service layer whose objects a send closed (it
  // found it ended), so that Receive reports that end even when it no
  // longer watches its process.
  std::atomic<uint64_t> lostGeneration_{0};
  uint64_t endedGeneration_ = 0;  // receiving thread only
  uint32_t sequence_ = 0;
  uint32_t instance_[3] = {0, 0, 0};
  bool granted_ = false;

  // The receiving role (see the class comment).
  std::mutex receiveLock_;
  // The sequence of the message received last, which the reply to it
  // carries: written by the receiving thread, read by the one that
  // replies (their order comes through the service layer's process).
  std::atomic<uint32_t> receivedSequence_{0};
  bool repeat_ = false;
  std::atomic<uint32_t> declared_{0};
  std::atomic<uint32_t> chunksSent_{0};
  std::atomic<uint32_t> chunksReceived_{0};  // of the message Receive returned last
};

#endif  // CLIENTS_DMI1_SHM_TRANSPORT_H_
