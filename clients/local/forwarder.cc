// The forwarder's working parts:
//
//   listener's indication thread --sink--> input_ (kLunmarkForwarderQueue)
//   forwarder thread: takes the indications waiting in input_ (as many as
//       the queues have room for), reads the tables once for them, checks the dates, puts each subscriber's
//       items on its own queue (kLunmarkSubscriptionQueue) in the order
//       they came, and the subscription on ready_
//   sender threads (kLunmarkSenderThreads): take a ready subscription,
//       send its first item, put it back on ready_ while it has more.
//
// Invariants, under mu_:
//  1. A subscription is on ready_ at most once (`ready`) and on a sender
//     thread at most once (`busy`), never both: its items go in order.
//  2. An entry's `inFlight` counts its senders that run; 503 and a
//     replacing 502 wait for it to fall to 0 (1 when called from one of
//     them), after taking the entry out of entries_, so no send of it
//     starts afterwards.
//  3. An `ended` subscription takes no new item; its rows are being or
//     were deleted. It is forgotten once its rows are gone from a read and
//     its queue is empty.
//
// One read of the tables serves every indication that had come before it
// began: each of them is forwarded to the rows as they stand then, so a
// row changed before an indication came takes effect for it. Reading per
// indication cost a dozen round trips to the service layer each, and a
// burst of events queued behind them. The tables' groups and their forms
// are kept from read to read (SubscriptionLayout) and learnt again after
// any indication but an event, so a read is one command a row.
//
// The threads are started by the first 500 and stay for the process,
// waiting while the forwarder is stopped; no lock is held while a sender
// or a management function runs.
#include "clients/local/forwarder.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clients/local/indication_reader.h"
#include "clients/local/listener.h"
#include "clients/local/management.h"
#include "clients/local/session.h"
#include "clients/local/subscriptions.h"
#include "dmi/indication_block.h"
#include "platform/os/eventlog.h"
#include "platform/os/thread.h"

namespace lunmark {
namespace {

// The senders given to 502 under one rpc name.
struct SenderEntry {
  std::string transport;
  DmiIndicationCallbacks senders{};
  uint32_t inFlight = 0;  // guarded by Forwarder::mu_
};

// One thing to send: an indication, or a subscription notice.
struct Item {
  std::shared_ptr<const Indication> ind;  // null for a notice
  std::shared_ptr<DmiRowData> notice;
  bool expired = false;
};

struct Subscription {
  explicit Subscription(const SubscriberKey& k)
      : key(k), rpc(k.rpc + '\0'), transport(k.transport + '\0'), address(k.address + '\0') {}
  const SubscriberKey key;
  // The node's texts with their terminators; constant.
  const std::string rpc, transport, address;
  // Guarded by Forwarder::mu_:
  std::deque<Item> queue;
  bool ready = false;
  bool busy = false;
  bool ended = false;
  bool warned = false;
  bool present = true;  // in the last read of the table
  // Its queue stayed full for kLunmarkSlowSendMs: it holds up no look
  // until its sender takes an item again.
  bool stalled = false;
  uint32_t failures = 0;
  int32_t threshold = 0;
};
using SubscriptionPtr = std::shared_ptr<Subscription>;

std::string folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The entry whose sender runs on this thread.
thread_local const SenderEntry* tRunning = nullptr;

uint32_t send(const DmiIndicationCallbacks& f, Subscription& s, const Item& item) {
  DmiString address{static_cast<uint32_t>(s.address.size()), const_cast<char*>(s.address.data())};
  DmiString rpc{static_cast<uint32_t>(s.rpc.size()), const_cast<char*>(s.rpc.data())};
  DmiString transport{static_cast<uint32_t>(s.transport.size()),
                      const_cast<char*>(s.transport.data())};
  DmiNodeAddress node{&address, &rpc, &transport};
  const DmiHandle h = static_cast<DmiHandle>(s.key.id);
  if (item.ind == nullptr) {
    return f.subscriptionNotice == nullptr
               ? 0
               : f.subscriptionNotice(h, &node, item.expired ? 1 : 0, item.notice.get());
  }
  const Indication& i = *item.ind;
  switch (i.type) {
    case kIndEvent:
      return f.deliverEvent == nullptr ? 0
                                       : f.deliverEvent(h, &node, i.language, i.compId, i.time, i.rows);
    case kIndComponentAdded:
      return f.componentAdded == nullptr ? 0 : f.componentAdded(h, &node, i.component);
    case kIndComponentDeleted:
      return f.componentDeleted == nullptr ? 0 : f.componentDeleted(h, &node, i.compId);
    case kIndLanguageAdded:
      return f.languageAdded == nullptr ? 0 : f.languageAdded(h, &node, i.compId, i.language);
    case kIndLanguageDeleted:
      return f.languageDeleted == nullptr ? 0 : f.languageDeleted(h, &node, i.compId, i.language);
    case kIndGroupAdded:
      return f.groupAdded == nullptr ? 0 : f.groupAdded(h, &node, i.compId, i.group);
    case kIndGroupDeleted:
      return f.groupDeleted == nullptr ? 0 : f.groupDeleted(h, &node, i.compId, i.groupId);
    default:
      return 0;
  }
}

// Does the subscriber of `key` get `ind`? Every kind but an event; an
// event when one of its filter rows passes it.
bool wanted(const Indication& ind, const SubscriberKey& key, const std::vector<FilterRow>& filters) {
  if (ind.type != kIndEvent) return true;
  if (ind.rows == nullptr || ind.rows->size == 0) return false;
  return std::any_of(filters.begin(), filters.end(), [&](const FilterRow& f) {
    return f.key == key && FilterPasses(f, ind.rows->list[0]);
  });
}

void report(uint32_t eventId, const std::string& text) {
  const std::string strings[] = {text};
  (void)platform::EventLogReport(kLunmarkEventSource, platform::kEventWarning, 0, eventId, "",
                                 strings);
}

class Forwarder {
 public:
  static Forwarder& Get() {
    // Never destroyed: its threads run until the process ends.
    static Forwarder* f = new Forwarder;
    return *f;
  }

  uint32_t StartUp();
  void ShutDown();
  uint32_t Start(const DmiIndicationCallbacks& senders, const std::string& rpc,
                 const std::string& transport);
  uint32_t Stop(const std::string& rpc);
  void Take(std::shared_ptr<const Indication> ind);
  [[nodiscard]] uint64_t dropped() {
    std::lock_guard<std::mutex> g(mu_);
    return dropped_;
  }
  void SetExpiryCheck(uint32_t ms) {
    std::lock_guard<std::mutex> g(mu_);
    expiryMs_ = ms;
    wake_.notify_all();
  }

 private:
  [[nodiscard]] bool StartThreads();
  void ForwarderBody();
  void SenderBody();
  // One look at the tables, with the indications to pass on in order
  // (none for an expiry check).
  void Pass(const std::vector<std::shared_ptr<const Indication>>& inds);
  // How many waiting indications one look takes: as many as the longest
  // queue of a subscription that is not stalled has room for. A burst for
  // a slow subscriber so waits in input_ instead of overflowing its queue.
  [[nodiscard]] size_t BatchLimitLocked() const;
  // With no room: waits up to kLunmarkSlowSendMs for a full queue's sender
  // to take an item, then takes the subscriptions still full for stalled
  // (hung), so that their new indications are dropped and nobody else
  // waits for them. The limit then (0 once stopped).
  [[nodiscard]] size_t WaitForRoomLocked(std::unique_lock<std::mutex>& g);
  void EnqueueLocked(const SubscriptionPtr& s, Item item);
  // Waits for the entry's senders to return, but for the caller's own.
  void WaitIdleLocked(std::unique_lock<std::mutex>& g, const std::shared_ptr<SenderEntry>& e);
  void Delete(const SubscriberKey& key);
  [[nodiscard]] DmiHandle OwnHandle();

  std::mutex startLock_;  // serialises 500 and 501; taken before mu_
  platform::Thread forwarderThread_;                   // guarded by startLock_
  platform::Thread senderThreads_[kLunmarkSenderThreads];  // guarded by startLock_

  std::mutex mu_;
  std::condition_variable wake_;      // input_, running_ or the period changed
  std::condition_variable work_;      // ready_ has a subscription
  std::condition_variable returned_;  // a sender returned
  bool running_ = false;                                            // guarded by mu_
  std::map<std::string, std::shared_ptr<SenderEntry>> entries_;    // by folded name; mu_
  std::deque<std::shared_ptr<const Indication>> input_;            // guarded by mu_
  std::map<SubscriberKey, SubscriptionPtr> subscriptions_;        // guarded by mu_
  std::deque<SubscriptionPtr> ready_;                              // guarded by mu_
  uint64_t dropped_ = 0;                                           // guarded by mu_
  uint32_t expiryMs_ = kLunmarkExpiryCheckMs;                      // guarded by mu_
  DmiHandle handle_ = 0;  // the forwarder's own registration; guarded by mu_
  std::atomic<bool> toldNoTable_{false};
  SubscriptionLayout layout_;  // the forwarder thread's
};

void sink(std::shared_ptr<const Indication> ind) { Forwarder::Get().Take(std::move(ind)); }

bool Forwarder::StartThreads() {
  if (!forwarderThread_.joinable() && !forwarderThread_.Start([this] { ForwarderBody(); }))
    return false;
  for (platform::Thread& t : senderThreads_)
    if (!t.joinable() && !t.Start([this] { SenderBody(); })) return false;
  return true;
}

uint32_t Forwarder::StartUp() {
  std::lock_guard<std::mutex> s(startLock_);
  {
    std::lock_guard<std::mutex> g(mu_);
    if (running_) return 0;
  }
  const uint32_t status = HoldListener(&sink);
  if (status != 0) return status;
  if (!StartThreads()) {
    ReleaseListener();
    return kStatusNoMemory;
  }
  std::lock_guard<std::mutex> g(mu_);
  running_ = true;
  wake_.notify_all();
  return 0;
}

void Forwarder::ShutDown() {
  std::lock_guard<std::mutex> s(startLock_);
  std::vector<std::string> names;
  DmiHandle handle = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!running_) return;
    running_ = false;
    for (const auto& [name, e] : entries_) names.push_back(name);
    input_.clear();
    ready_.clear();
    for (auto& [key, sub] : subscriptions_) sub->queue.clear();
    subscriptions_.clear();
    handle = handle_;
    handle_ = 0;
  }
  for (const std::string& n : names) (void)Stop(n);
  ReleaseListener();
  if (handle != 0) (void)Unregister(handle);
}

void Forwarder::WaitIdleLocked(std::unique_lock<std::mutex>& g,
                               const std::shared_ptr<SenderEntry>& e) {
  const uint32_t mine = tRunning == e.get() ? 1 : 0;
  (void)returned_.wait_for(g, std::chrono::milliseconds(kLunmarkStopWaitMs),
                           [&] { return e->inFlight <= mine; });
}

uint32_t Forwarder::Start(const DmiIndicationCallbacks& senders, const std::string& rpc,
                          const std::string& transport) {
  auto e = std::make_shared<SenderEntry>();
  e->senders = senders;
  e->transport = transport;
  std::unique_lock<std::mutex> g(mu_);
  if (!running_) return kStatusServiceGone;
  std::shared_ptr<SenderEntry>& slot = entries_[folded(rpc)];
  std::shared_ptr<SenderEntry> old = std::move(slot);
  slot = std::move(e);
  if (old != nullptr) WaitIdleLocked(g, old);
  return 0;
}

uint32_t Forwarder::Stop(const std::string& rpc) {
  std::unique_lock<std::mutex> g(mu_);
  auto it = entries_.find(folded(rpc));
  if (it == entries_.end()) return 0;
  std::shared_ptr<SenderEntry> e = std::move(it->second);
  entries_.erase(it);
  // Held here until its senders returned; on time-out the sender threads
  // still hold it.
  WaitIdleLocked(g, e);
  return 0;
}

void Forwarder::Take(std::shared_ptr<const Indication> ind) {
  std::lock_guard<std::mutex> g(mu_);
  if (!running_) return;
  if (input_.size() >= kLunmarkForwarderQueue) {
    ++dropped_;
    return;
  }
  input_.push_back(std::move(ind));
  wake_.notify_one();
}

size_t Forwarder::BatchLimitLocked() const {
  size_t longest = 0;
  for (const auto& [key, sub] : subscriptions_)
    if (!sub->ended && !sub->stalled) longest = std::max(longest, sub->queue.size());
  return longest >= kLunmarkSubscriptionQueue ? 0 : kLunmarkSubscriptionQueue - longest;
}

size_t Forwarder::WaitForRoomLocked(std::unique_lock<std::mutex>& g) {
  const bool room = wake_.wait_for(g, std::chrono::milliseconds(kLunmarkSlowSendMs),
                                   [&] { return !running_ || BatchLimitLocked() > 0; });
  if (!running_) return 0;
  if (!room) {
    for (auto& [key, sub] : subscriptions_)
      if (sub->queue.size() >= kLunmarkSubscriptionQueue) sub->stalled = true;
  }
  return BatchLimitLocked();
}

void Forwarder::ForwarderBody() {
  auto lastLook = std::chrono::steady_clock::now();
  for (;;) {
    std::vector<std::shared_ptr<const Indication>> inds;
    {
      std::unique_lock<std::mutex> g(mu_);
      wake_.wait(g, [&] { return running_; });
      const auto due = lastLook + std::chrono::milliseconds(expiryMs_);
      (void)wake_.wait_until(g, due, [&] {
        return !running_ || !input_.empty() ||
               std::chrono::steady_clock::now() >= lastLook + std::chrono::milliseconds(expiryMs_);
      });
      if (!running_) continue;
      size_t limit = BatchLimitLocked();
      if (!input_.empty() && limit == 0) limit = WaitForRoomLocked(g);
      if (!running_) continue;
      const size_t n = std::min(input_.size(), limit);
      inds.assign(std::make_move_iterator(input_.begin()),
                  std::make_move_iterator(input_.begin() + static_cast<std::ptrdiff_t>(n)));
      input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    lastLook = std::chrono::steady_clock::now();
    Pass(inds);
  }
}

DmiHandle Forwarder::OwnHandle() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (handle_ != 0) return handle_;
  }
  DmiHandle h = 0;
  if (Register(&h) != 0) return 0;
  std::lock_guard<std::mutex> g(mu_);
  if (running_ && handle_ == 0) {
    handle_ = h;
    return h;
  }
  // Stopped meanwhile, or another made one.
  const DmiHandle kept = running_ ? handle_ : 0;
  (void)Unregister(h);
  return kept;
}

void Forwarder::EnqueueLocked(const SubscriptionPtr& s, Item item) {
  if (s->queue.size() >= kLunmarkSubscriptionQueue) {
    ++dropped_;
    return;
  }
  s->queue.push_back(std::move(item));
  if (!s->busy && !s->ready) {
    s->ready = true;
    ready_.push_back(s);
    work_.notify_one();
  }
}

void Forwarder::Pass(const std::vector<std::shared_ptr<const Indication>>& inds) {
  const DmiHandle handle = OwnHandle();
  if (handle == 0) return;
  // Any change of component 1's groups comes as an indication, in order
  // with the events: the layout learnt before it is not taken for those
  // after it.
  if (std::any_of(inds.begin(), inds.end(), [](const auto& i) { return i->type != kIndEvent; }))
    layout_.Forget();
  SubscriptionTables t;
  if (ReadSubscriptionTables(handle, &t, &layout_) != 0) return;
  if (t.subscriptionGroup == 0) {
    if (!toldNoTable_.exchange(true)) {
      report(kLunmarkEventNoSubscriptions,
             "component 1 has no \"" + std::string(kSubscriptionClass) +
                 "\" table: no indication is forwarded");
    }
    return;
  }
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::vector<SubscriberKey> expired;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!running_) return;
    for (auto& [key, s] : subscriptions_) s->present = false;
    for (const SubscriptionRow& row : t.subscriptions) {
      // Only a subscriber reached through a registered rpc is served.
      if (entries_.count(folded(row.key.rpc)) == 0) continue;
      SubscriptionPtr& s = subscriptions_[row.key];
      if (s == nullptr) s = std::make_shared<Subscription>(row.key);
      s->present = true;
      s->threshold = row.threshold;
      if (s->ended) continue;
      if (DatePassed(row.expiration, now)) {
        EnqueueLocked(s, Item{nullptr, row.row, true});
        s->ended = true;
        expired.push_back(row.key);
        continue;
      }
      if (!s->warned && DatePassed(row.warning, now)) {
        EnqueueLocked(s, Item{nullptr, row.row, false});
        s->warned = true;
      }
      for (const std::shared_ptr<const Indication>& ind : inds)
        if (wanted(*ind, row.key, t.filters)) EnqueueLocked(s, Item{ind, nullptr, false});
    }
    // Rows gone: unsubscribed (what is queued goes too) or ended.
    for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
      Subscription& s = *it->second;
      if (!s.present && !s.ended) s.queue.clear();
      it = !s.present && !s.busy && s.queue.empty() ? subscriptions_.erase(it) : std::next(it);
    }
  }
  for (const SubscriberKey& k : expired) Delete(k);
}

void Forwarder::Delete(const SubscriberKey& key) {
  DmiHandle handle = OwnHandle();
  const uint32_t st = handle == 0 ? kStatusServiceGone : DeleteSubscription(handle, key);
  if (st != 0) {
    report(kLunmarkEventNotDeleted, "the subscription of \"" + key.rpc + "\" \"" + key.transport +
                                        "\" \"" + key.address + "\" " + std::to_string(key.id) +
                                        " ended, but its rows could not be deleted: status " +
                                        std::to_string(st));
  }
}

void Forwarder::SenderBody() {
  for (;;) {
    SubscriptionPtr s;
    Item item;
    std::shared_ptr<SenderEntry> e;
    {
      std::unique_lock<std::mutex> g(mu_);
      work_.wait(g, [&] { return !ready_.empty(); });
      s = std::move(ready_.front());
      ready_.pop_front();
      s->ready = false;
      if (s->queue.empty()) continue;
      // Room in a full queue may be what the forwarder's look waits for.
      if (s->queue.size() >= kLunmarkSubscriptionQueue) wake_.notify_all();
      s->stalled = false;
      item = std::move(s->queue.front());
      s->queue.pop_front();
      auto it = entries_.find(folded(s->key.rpc));
      if (it == entries_.end() || !running_) {
        // Its senders went: what it had queued goes with them.
        s->queue.clear();
        continue;
      }
      e = it->second;
      ++e->inFlight;
      s->busy = true;
    }
    tRunning = e.get();
    const uint32_t rc = send(e->senders, *s, item);
    tRunning = nullptr;
    item = Item{};
    bool end = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      --e->inFlight;
      returned_.notify_all();
      s->busy = false;
      if (rc == 0) {
        s->failures = 0;
      } else if (++s->failures, s->threshold > 0 && !s->ended &&
                 s->failures >= static_cast<uint32_t>(s->threshold)) {
        s->ended = true;
        s->queue.clear();
        end = true;
      }
      if (!s->queue.empty()) {
        // This thread takes the front of ready_ next, which is this
        // subscription when no other waits: another thread is woken only
        // for the others, and a subscriber's sends stay on one thread.
        s->ready = true;
        ready_.push_back(s);
        if (ready_.size() > 1) work_.notify_one();
      }
    }
    if (end) Delete(s->key);
  }
}

}  // namespace

uint32_t StartUpIndicationForwarder() { return Forwarder::Get().StartUp(); }

void ShutDownIndicationForwarder() { Forwarder::Get().ShutDown(); }

uint32_t StartForwardingIndication(DmiIndicationCallbacks* senders, const char* rpcName,
                                   const char* transportName) {
  if (senders == nullptr || rpcName == nullptr) return kStatusBadArgument;
  return Forwarder::Get().Start(*senders, rpcName, transportName == nullptr ? "" : transportName);
}

uint32_t StopForwardingIndication(const char* rpcName) {
  if (rpcName == nullptr) return 0;
  return Forwarder::Get().Stop(rpcName);
}

uint64_t ForwarderDropped() { return Forwarder::Get().dropped(); }

void SetExpiryCheckForTest(uint32_t ms) { Forwarder::Get().SetExpiryCheck(ms); }

}  // namespace lunmark
