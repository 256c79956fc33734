#include "clients/local/listener.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "clients/local/command_block.h"
#include "clients/local/indication_reader.h"
#include "clients/local/records.h"
#include "clients/local/session.h"
#include "datatypes/dmi_memory.h"
#include "dmi/indication_block.h"
#include "dmi/shm_protocol.h"
#include "platform/os/eventlog.h"
#include "platform/os/thread.h"

namespace lunmark {
namespace {

using Clock = std::chrono::steady_clock;

// The service layer's answer to a command under a management handle it
// does not know: it dropped the registration.
constexpr uint32_t kStatusUnknownRegistration = 0x203;
// The confirm a version read needs.
constexpr uint32_t kVersionConfirmBytes = 512;

// One forwarder table given to slot 3.
struct Table {
  DmiIndicationCallbacks forwarders{};
  bool removed = false;  // guarded by Listener::lock_
};

class Listener {
 public:
  static Listener& Get() {
    // Never destroyed: the indication thread runs until the process ends.
    static Listener* listener = new Listener;
    return *listener;
  }

  uint32_t Listen(const std::string& name, const DmiIndicationCallbacks& forwarders);
  uint32_t Stop(const std::string& name);
  uint32_t Hold(IndicationSink sink);
  void Release();
  void OnEvent(std::vector<uint8_t>&& m);
  [[nodiscard]] uint64_t dropped() {
    std::lock_guard<std::mutex> g(lock_);
    return dropped_;
  }
  void SetBound(IndicationQueueBound bound) {
    std::lock_guard<std::mutex> g(lock_);
    bound_ = bound;
  }
  [[nodiscard]] bool RegisteredWith(Session* s) {
    std::lock_guard<std::mutex> r(regLock_);
    return registered_ && registeredUnder_ == s->Epoch();
  }
  [[nodiscard]] uint64_t lost() {
    std::lock_guard<std::mutex> r(regLock_);
    return lost_;
  }
  [[nodiscard]] bool syncing() {
    std::lock_guard<std::mutex> r(regLock_);
    return syncing_;
  }
  void SetLookWait(uint32_t ms) { lookWaitMs_ = ms; }

 private:
  // Makes the registration match the tables: made (again, after a restart
  // of the service layer) while there is one, gone when there is none.
  // `waitMs` bounds the wait for the registration's confirm (0: the
  // caller's confirm wait). While another thread sends for it, returns 0
  // at once: that thread looks again before it is done, and a registration
  // that fails is made again at the next look.
  [[nodiscard]] uint32_t SyncRegistration(Session* s, uint32_t waitMs = 0);
  // Asks the service layer whether the registration still stands (it
  // drops one whose messages it could not deliver) and makes it again at
  // once when it does not. A probe or registration that got no confirm in
  // the look's wait is tried again at the next look.
  void CheckRegistration(Session* s);
  // Starts the indication thread once: false when it cannot be started.
  [[nodiscard]] bool StartThread(Session* s);
  // Is a registration wanted?
  [[nodiscard]] bool WantedLocked() const { return !tables_.empty() || sink_ != nullptr; }
  void Body();
  void Deliver(const Indication& ind);
  void ReportDropped();

  std::atomic<uint32_t> lookWaitMs_{kLunmarkLookWaitMs};
  // Guards the registration's state, never held while it is sent: one
  // thread at a time sends (syncing_), and a sync asked for meanwhile
  // makes it look again (resync_). Taken before lock_.
  std::mutex regLock_;
  bool syncing_ = false;         // guarded by regLock_
  bool resync_ = false;          // guarded by regLock_
  bool registered_ = false;      // guarded by regLock_
  uint32_t mgmtHandle_ = 0;      // guarded by regLock_
  uint64_t registeredUnder_ = 0; // guarded by regLock_
  uint64_t lost_ = 0;  // registrations found gone and made again; guarded by regLock_

  std::mutex lock_;
  std::condition_variable wake_;     // a block queued
  std::condition_variable returned_; // a forwarder returned
  std::map<std::string, std::shared_ptr<Table>> tables_;  // guarded by lock_
  std::deque<std::vector<uint8_t>> queue_;                // guarded by lock_
  uint64_t queuedBytes_ = 0;                              // guarded by lock_
  IndicationQueueBound bound_ = kLunmarkIndicationQueue;  // guarded by lock_
  uint64_t dropped_ = 0;                                  // guarded by lock_
  uint64_t droppedReported_ = 0;                          // guarded by lock_
  Clock::time_point lastReport_{};                        // guarded by lock_
  bool reportedOnce_ = false;                             // guarded by lock_
  Table* running_ = nullptr;  // the table whose forwarder runs; guarded by lock_
  IndicationSink sink_ = nullptr;  // the forwarder's; guarded by lock_

  std::mutex startLock_;
  platform::Thread thread_;  // started on the first Listen; guarded by startLock_
  std::atomic<std::thread::id> threadId_{};
};

void onEvent(std::vector<uint8_t>&& m) { Listener::Get().OnEvent(std::move(m)); }

uint32_t Listener::SyncRegistration(Session* s, uint32_t waitMs) {
  std::unique_lock<std::mutex> r(regLock_);
  if (syncing_) {
    // Another thread is sending; it looks again before it is done, so
    // what changed here is made to match without waiting for its answer.
    resync_ = true;
    return 0;
  }
  syncing_ = true;
  uint32_t status = 0;
  for (;;) {
    resync_ = false;
    bool wanted = false;
    {
      std::lock_guard<std::mutex> g(lock_);
      wanted = WantedLocked();
    }
    if (registered_ && (!wanted || registeredUnder_ != s->Epoch())) {
      const uint32_t mgmt = mgmtHandle_;
      const uint64_t under = registeredUnder_;
      registered_ = false;
      if (wanted) ++lost_;  // its service layer ended
      r.unlock();
      (void)s->UnregisterListener(mgmt, under);
      r.lock();
      continue;
    }
    if (!wanted || registered_) break;
    r.unlock();
    uint32_t mgmt = 0;
    uint64_t made = 0;
    status = s->RegisterListener(&mgmt, &made, waitMs);
    // The service layer it was made with ended during the call: it is gone
    // with it, and made again with the next one on the next look.
    if (status == 0 && made != s->Epoch()) {
      (void)s->UnregisterListener(mgmt, made);
      status = kStatusServiceGone;
    }
    r.lock();
    if (status == 0) {
      registered_ = true;
      mgmtHandle_ = mgmt;
      registeredUnder_ = made;
    }
    // A registration that failed is tried again at the next look.
    if (status != 0 || !resync_) break;
  }
  syncing_ = false;
  return status;
}

void Listener::CheckRegistration(Session* s) {
  // What the probe needs is taken under the lock and sent without it: a
  // registration or a stop of another thread does not wait for the
  // service layer's answer.
  bool probe = false;
  uint32_t mgmt = 0;
  uint64_t under = 0;
  {
    std::lock_guard<std::mutex> r(regLock_);
    probe = registered_ && registeredUnder_ == s->Epoch();
    mgmt = mgmtHandle_;
    under = registeredUnder_;
  }
  if (probe) {
    CommandBlock version(kGetVersion, mgmt, "");
    version.For(under);
    Reply reply;
    if (s->Send(version, kVersionConfirmBytes, &reply, lookWaitMs_.load()) ==
        kStatusUnknownRegistration) {
      std::lock_guard<std::mutex> r(regLock_);
      // Unless another thread made it again or took it back meanwhile.
      if (registered_ && mgmtHandle_ == mgmt && registeredUnder_ == under) {
        registered_ = false;
        ++lost_;
      }
    }
  }
  s->DropStrays();
  (void)SyncRegistration(s, lookWaitMs_.load());
}

bool Listener::StartThread(Session* s) {
  std::lock_guard<std::mutex> g(startLock_);
  if (thread_.joinable()) return true;
  s->SetEventSink(&onEvent);
  return thread_.Start([this] { Body(); });
}

uint32_t Listener::Hold(IndicationSink sink) {
  Session* s = Session::Get();
  if (s == nullptr) return Session::NoSessionStatus();
  if (!StartThread(s)) return kStatusNoMemory;
  {
    std::lock_guard<std::mutex> g(lock_);
    sink_ = sink;
  }
  const uint32_t status = SyncRegistration(s);
  if (status != 0) Release();
  return status;
}

void Listener::Release() {
  {
    std::lock_guard<std::mutex> g(lock_);
    sink_ = nullptr;
  }
  Session* s = Session::Get();
  if (s != nullptr) (void)SyncRegistration(s);
}

uint32_t Listener::Listen(const std::string& name, const DmiIndicationCallbacks& forwarders) {
  Session* s = Session::Get();
  if (s == nullptr) return Session::NoSessionStatus();
  if (!StartThread(s)) return kStatusNoMemory;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (tables_.count(name) != 0) return CLERR_ALREADY_LISTENING;
    auto t = std::make_shared<Table>();
    t->forwarders = forwarders;
    tables_[name] = std::move(t);
  }
  const uint32_t status = SyncRegistration(s);
  if (status != 0) {
    {
      std::lock_guard<std::mutex> g(lock_);
      tables_.erase(name);
    }
    (void)SyncRegistration(s);
  }
  return status;
}

uint32_t Listener::Stop(const std::string& name) {
  Session* s = Session::Get();
  if (s == nullptr) return 0;
  {
    std::unique_lock<std::mutex> g(lock_);
    auto it = tables_.find(name);
    if (it == tables_.end()) return 0;
    std::shared_ptr<Table> t = it->second;
    t->removed = true;
    tables_.erase(it);
    // Held here until its running forwarder returned; on time-out the
    // indication thread still holds it.
    if (std::this_thread::get_id() != threadId_) {
      (void)returned_.wait_for(g, std::chrono::milliseconds(kLunmarkStopWaitMs),
                               [&] { return running_ != t.get(); });
    }
  }
  (void)SyncRegistration(s);
  return 0;
}

void Listener::OnEvent(std::vector<uint8_t>&& m) {
  bool report = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!WantedLocked()) return;
    if (queue_.size() >= bound_.blocks || queuedBytes_ + m.size() > bound_.bytes) {
      ++dropped_;
      report = !reportedOnce_ || Clock::now() - lastReport_ >=
                                     std::chrono::milliseconds(kLunmarkDropReportMs);
    } else {
      queuedBytes_ += m.size();
      queue_.push_back(std::move(m));
      wake_.notify_one();
    }
  }
  if (report) ReportDropped();
}

void Listener::ReportDropped() {
  uint64_t count = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    count = dropped_ - droppedReported_;
    droppedReported_ = dropped_;
    lastReport_ = Clock::now();
    reportedOnce_ = true;
  }
  const std::string strings[] = {std::to_string(count) +
                                 " indications dropped: the indication queue is full"};
  (void)platform::EventLogReport(kLunmarkEventSource, platform::kEventWarning, 0,
                                 kLunmarkEventDropped, "", strings);
}

// The sender every forwarder is given: this machine's service layer.
char gEmpty[] = "";
char gLocal[] = "local";
DmiString gSenderAddress{1, gEmpty};
DmiString gSenderRpc{6, gLocal};
DmiString gSenderTransport{1, gEmpty};
DmiNodeAddress gSender{&gSenderAddress, &gSenderRpc, &gSenderTransport};

uint32_t forward(const DmiIndicationCallbacks& f, const Indication& ind) {
  DmiNodeAddress sender = gSender;
  switch (ind.type) {
    case kIndEvent:
      if (f.deliverEvent == nullptr) return 0;
      return f.deliverEvent(0, &sender, ind.language, ind.compId, ind.time, ind.rows);
    case kIndComponentAdded:
      return f.componentAdded == nullptr ? 0 : f.componentAdded(0, &sender, ind.component);
    case kIndComponentDeleted:
      return f.componentDeleted == nullptr ? 0 : f.componentDeleted(0, &sender, ind.compId);
    case kIndLanguageAdded:
      return f.languageAdded == nullptr ? 0
                                        : f.languageAdded(0, &sender, ind.compId, ind.language);
    case kIndLanguageDeleted:
      return f.languageDeleted == nullptr
                 ? 0
                 : f.languageDeleted(0, &sender, ind.compId, ind.language);
    case kIndGroupAdded:
      return f.groupAdded == nullptr ? 0 : f.groupAdded(0, &sender, ind.compId, ind.group);
    case kIndGroupDeleted:
      return f.groupDeleted == nullptr ? 0
                                       : f.groupDeleted(0, &sender, ind.compId, ind.groupId);
    default:
      return 0;
  }
}

void Listener::Deliver(const Indication& ind) {
  std::vector<std::shared_ptr<Table>> tables;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& [name, t] : tables_) tables.push_back(t);
  }
  for (const std::shared_ptr<Table>& t : tables) {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (t->removed) continue;
      running_ = t.get();
    }
    (void)forward(t->forwarders, ind);
    {
      std::lock_guard<std::mutex> g(lock_);
      running_ = nullptr;
    }
    returned_.notify_all();
  }
}

void Listener::Body() {
  threadId_ = std::this_thread::get_id();
  Session* s = Session::Get();
  Clock::time_point checked = Clock::now();
  for (;;) {
    // Looked at on time whether indications come or not: a burst is
    // what makes the service layer drop a registration.
    if (Clock::now() - checked >= std::chrono::milliseconds(kLunmarkReconnectMs)) {
      CheckRegistration(s);
      checked = Clock::now();
    }
    std::vector<uint8_t> m;
    {
      std::unique_lock<std::mutex> g(lock_);
      (void)wake_.wait_for(g, std::chrono::milliseconds(kLunmarkReconnectMs),
                           [&] { return !queue_.empty(); });
      if (!queue_.empty()) {
        m = std::move(queue_.front());
        queue_.pop_front();
        queuedBytes_ -= m.size();
      }
    }
    if (m.empty()) continue;
    const size_t length = bytes::Get32(m.data() + shm::kHdrOff44);
    DmiMemDsc* dsc = DmiGetMemDsc(0, nullptr);
    auto* ind = new Indication;
    if (m.size() < shm::kEventOffBlock ||
        ReadIndication(m.data() + shm::kEventOffBlock,
                       std::min(length, m.size() - shm::kEventOffBlock), dsc, ind) != 0) {
      delete ind;
      std::lock_guard<std::mutex> g(lock_);
      ++dropped_;
      continue;
    }
    std::shared_ptr<const Indication> held(ind, [dsc](const Indication* p) {
      auto* owned = const_cast<Indication*>(p);
      FreeIndication(owned, dsc);
      delete owned;
    });
    Deliver(*held);
    IndicationSink sink = nullptr;
    {
      std::lock_guard<std::mutex> g(lock_);
      sink = sink_;
    }
    if (sink != nullptr) sink(std::move(held));
  }
}

std::string nameOf(const DmiString* s) { return s == nullptr ? std::string() : SentText(s); }

}  // namespace

uint32_t IndicationListen(DmiString* transportName, DmiStringList* /*addresses*/,
                          DmiIndicationCallbacks* forwarders) {
  if (transportName == nullptr || forwarders == nullptr) return kStatusBadArgument;
  return Listener::Get().Listen(nameOf(transportName), *forwarders);
}

uint32_t StopIndicationListening(DmiString* transportName) {
  if (transportName == nullptr) return kStatusBadArgument;
  return Listener::Get().Stop(nameOf(transportName));
}

uint64_t DroppedIndications() { return Listener::Get().dropped(); }

uint64_t LostListenerRegistrations() { return Listener::Get().lost(); }

uint32_t HoldListener(IndicationSink sink) {
  if (sink == nullptr) return kStatusBadArgument;
  return Listener::Get().Hold(sink);
}

void ReleaseListener() { Listener::Get().Release(); }

void SetIndicationQueueBoundForTest(IndicationQueueBound bound) { Listener::Get().SetBound(bound); }

void SetListenerLookWaitForTest(uint32_t ms) { Listener::Get().SetLookWait(ms); }

bool ListenerRegisteredForTest() {
  Session* s = Session::Get();
  return s != nullptr && Listener::Get().RegisteredWith(s);
}

bool ListenerSendingForTest() { return Listener::Get().syncing(); }

}  // namespace lunmark
