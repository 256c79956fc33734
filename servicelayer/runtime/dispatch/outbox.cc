#include "servicelayer/runtime/dispatch/outbox.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/os/thread.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/runtime/server/client_limits.h"

namespace {

struct Item {
  std::vector<uint8_t> bytes;
  OutboxFailureFn onFailure = nullptr;
  // No message: the one the post sent at once is to be seen taken
  // (ShmSettle), or given up with its failure step.
  bool settle = false;
};

struct Outbox {
  const ShmClientRecord* owner = nullptr;  // identity only, never followed
  uint32_t uid = 0, pid = 0;               // whose shares its bytes count in
  bool bounded = false;
  std::weak_ptr<ShmClientRecord> client;
  std::mutex lock;
  std::condition_variable wake;
  std::deque<Item> queue;  // guarded by lock
  size_t bytes = 0;        // guarded by lock
  bool closed = false;     // guarded by lock
  bool sending = false;    // the sender has a message in hand; guarded by lock
  std::atomic<bool> ended{false};
  platform::Thread thread;
};
using OutboxPtr = std::shared_ptr<Outbox>;

// The bytes waiting in the outboxes of each account and process.
std::mutex gSharesLock;
std::map<uint32_t, size_t> gAccountBytes, gProcessBytes;  // guarded by gSharesLock

// Counts `n` more bytes for the box's account and process; false (nothing
// counted) past either share.
bool takeShare(const Outbox& box, size_t n) {
  if (!box.bounded) return true;
  std::lock_guard<std::mutex> g(gSharesLock);
  size_t& account = gAccountBytes[box.uid];
  size_t& process = gProcessBytes[box.pid];
  if (account + n > kOutboxMaxBytesPerAccount || process + n > kOutboxMaxBytesPerProcess) {
    return false;
  }
  account += n;
  process += n;
  return true;
}

void giveShare(const Outbox& box, size_t n) {
  if (!box.bounded || n == 0) return;
  std::lock_guard<std::mutex> g(gSharesLock);
  auto less = [n](std::map<uint32_t, size_t>& m, uint32_t key) {
    auto it = m.find(key);
    if (it == m.end()) return;
    it->second -= std::min(it->second, n);
    if (it->second == 0) m.erase(it);
  };
  less(gAccountBytes, box.uid);
  less(gProcessBytes, box.pid);
}

// Empties the queue. REQUIRES: box.lock.
void clearLocked(Outbox& box) {
  giveShare(box, box.bytes);
  box.queue.clear();
  box.bytes = 0;
}

std::atomic<OutboxSendFn> gSend{&ShmSend};
std::atomic<bool> gDirect{false};
std::atomic<OutboxTrySendFn> gTrySend{&ShmTrySend};
std::atomic<OutboxSettleFn> gSettle{&ShmSettle};
std::mutex gBoxesLock;
std::vector<OutboxPtr> gBoxes;  // guarded by gBoxesLock

bool isClosed(Outbox& box) {
  std::lock_guard<std::mutex> g(box.lock);
  return box.closed;
}

void failed(Outbox& box, const std::vector<OutboxFailureFn>& steps, const ShmClientRef& client) {
  OsGlobalLockGuard lock;
  // A client dropped meanwhile has nothing left to drop.
  if (isClosed(box)) return;
  for (OutboxFailureFn step : steps) {
    if (step != nullptr) step(client);
  }
}

// True when nothing can be sent to the client any more: its record is
// gone, or its process ended.
bool clientGone(const Outbox& box) {
  ShmClientRef client = box.client.lock();
  return client == nullptr || OutboxClientEnded(*client);
}

void senderBody(const OutboxPtr& box) {
  // The steps run since the last send that went through.
  std::vector<OutboxFailureFn> failedSteps;
  for (;;) {
    Item item;
    {
      std::unique_lock<std::mutex> g(box->lock);
      // Idle, it looks now and then whether its client is still there: a
      // client whose end was never told (its record let go, its process
      // ended) must not keep a thread waiting for ever.
      while (!box->closed && box->queue.empty()) {
        if (box->wake.wait_for(g, std::chrono::milliseconds(kOutboxIdleCheckMs)) ==
                std::cv_status::timeout &&
            box->queue.empty() && clientGone(*box)) {
          box->closed = true;
        }
      }
      if (box->closed) break;
      item = std::move(box->queue.front());
      box->queue.pop_front();
      box->bytes -= item.bytes.size();
      giveShare(*box, item.bytes.size());
      box->sending = true;
    }
    ShmClientRef client = box->client.lock();
    bool sent = client != nullptr;
    if (sent && item.settle) {
      const OutboxSettleFn settle = gSettle.load();
      sent = settle == nullptr || settle(client) != 0;
    } else if (sent) {
      sent = gSend.load()(client, item.bytes.data(), static_cast<uint32_t>(item.bytes.size()),
                          nullptr, 0) != 0;
    }
    {
      std::lock_guard<std::mutex> g(box->lock);
      box->sending = false;
    }
    if (client == nullptr) break;
    if (sent) {
      failedSteps.clear();
      continue;
    }
    // Only this message is lost: what waits behind it (the confirm of a
    // registration made again, say) is still tried. A run of failures runs
    // each kind of step once.
    if (std::find(failedSteps.begin(), failedSteps.end(), item.onFailure) != failedSteps.end()) {
      continue;
    }
    failedSteps.push_back(item.onFailure);
    failed(*box, {item.onFailure}, client);
  }
  box->ended.store(true);
}

// Joins the senders that ended (at once: they did) and forgets their
// outboxes. REQUIRES: gBoxesLock.
void reapLocked() {
  auto done = std::remove_if(gBoxes.begin(), gBoxes.end(), [](const OutboxPtr& b) {
    if (!b->ended.load()) return false;
    (void)b->thread.Join();
    return true;
  });
  gBoxes.erase(done, gBoxes.end());
}

// The open outbox of `client`, made (with its sender) when it has none;
// null when no sender can be started.
OutboxPtr boxOf(const ShmClientRef& client) {
  std::lock_guard<std::mutex> g(gBoxesLock);
  reapLocked();
  for (const OutboxPtr& b : gBoxes) {
    if (b->owner == client.get() && b->client.lock() == client && !isClosed(*b)) return b;
  }
  OutboxPtr box;
  try {
    box = std::make_shared<Outbox>();
    gBoxes.push_back(box);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  box->owner = client.get();
  box->client = client;
  box->uid = client->uid;
  box->pid = client->pid;
  box->bounded = ShmClientBounded(client->uid, client->ownProcess);
  if (!box->thread.Start([box] { senderBody(box); })) {
    gBoxes.pop_back();
    return nullptr;
  }
  return box;
}

}  // namespace

void OutboxSetSender(OutboxSendFn fn, bool direct, OutboxTrySendFn tryFn,
                     OutboxSettleFn settleFn) {
  gSend.store(fn != nullptr ? fn : &ShmSend);
  gTrySend.store(fn != nullptr ? tryFn : &ShmTrySend);
  gSettle.store(fn != nullptr ? settleFn : &ShmSettle);
  gDirect.store(direct);
}

bool OutboxClientEnded(const ShmClientRecord& client) {
  return !client.ownProcess && client.process.valid() && client.process.HasEnded();
}

bool OutboxPost(const ShmClientRef& client, std::vector<uint8_t> message,
                OutboxFailureFn onFailure) {
  if (client == nullptr) return false;
  bool queued = false;
  if (OutboxClientEnded(*client)) {
    // Its process ended: it takes nothing, and no sender is started for it.
  } else if (gDirect.load()) {
    queued = gSend.load()(client, message.data(), static_cast<uint32_t>(message.size()), nullptr,
                          0) != 0;
  } else if (OutboxPtr box = boxOf(client)) {
    std::lock_guard<std::mutex> g(box->lock);
    if (box->closed) {
      // A sender that found its client gone has closed its outbox meanwhile.
    } else if (OutboxTrySendFn trySend = gTrySend.load();
               trySend != nullptr && box->queue.empty() && !box->sending &&
               trySend(client, message.data(), static_cast<uint32_t>(message.size())) != 0) {
      // Nothing before it, and nothing to wait for: sent at once, without
      // the hop to the sender, which only sees it taken (or gives it up
      // with its failure step, as a send not taken).
      box->queue.push_back(Item{{}, onFailure, true});
      box->wake.notify_one();
      queued = true;
    } else if (box->queue.size() < kOutboxMaxMessages &&
               box->bytes + message.size() <= kOutboxMaxBytes &&
               takeShare(*box, message.size())) {
      box->bytes += message.size();
      box->queue.push_back(Item{std::move(message), onFailure});
      box->wake.notify_one();
      queued = true;
    }
  }
  if (!queued && onFailure != nullptr) onFailure(client);
  return queued;
}

void OutboxClose(const ShmClientRecord& client) {
  std::lock_guard<std::mutex> g(gBoxesLock);
  for (const OutboxPtr& b : gBoxes) {
    if (b->owner != &client) continue;
    std::lock_guard<std::mutex> bg(b->lock);
    b->closed = true;
    clearLocked(*b);
    b->wake.notify_one();
  }
}

bool OutboxStopAll(uint32_t timeoutMs) {
  std::vector<OutboxPtr> boxes;
  {
    std::lock_guard<std::mutex> g(gBoxesLock);
    boxes.swap(gBoxes);
  }
  for (const OutboxPtr& b : boxes) {
    std::lock_guard<std::mutex> bg(b->lock);
    b->closed = true;
    clearLocked(*b);
    b->wake.notify_one();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool all = true;
  for (const OutboxPtr& b : boxes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!b->thread.Join(static_cast<uint32_t>(std::max<int64_t>(0, left.count())))) {
      b->thread.Detach();  // it owns its outbox and client and ends on its own
      all = false;
    }
  }
  return all;
}

size_t OutboxPending(const ShmClientRecord& client) {
  std::lock_guard<std::mutex> g(gBoxesLock);
  size_t n = 0;
  for (const OutboxPtr& b : gBoxes) {
    if (b->owner != &client) continue;
    std::lock_guard<std::mutex> bg(b->lock);
    n += b->queue.size();
  }
  return n;
}
