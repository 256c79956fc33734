// The keeper of idle client connections: a list, oldest first, and one
// thread that closes what stayed too long.
#include "platform/rpc/kept_connections.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/os/thread.h"
#include "platform/rpc/rpc.h"

namespace platform::rpc::detail {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<uint32_t> gIdleMs{kKeptConnectionIdleMs};

Clock::duration IdleTime() { return std::chrono::milliseconds(gIdleMs.load()); }

// A connection that may go to another binding: what its binding left
// behind is a whole number of calls and nothing else.
bool Keepable(const ClientChannel& ch) {
  return ch.keep && !ch.inDoubt && ch.bound && ch.auth.level == 0 && ch.socket.valid() &&
         !ch.socket.PeerGone();
}

class Keeper {
 public:
  Keeper() = default;
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;
  // At the end of the process (or of the library that holds this copy of
  // the runtime): the thread ends and every kept connection is closed.
  ~Keeper() {
    {
      std::lock_guard<std::mutex> g(mu_);
      ending_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) (void)thread_.Join(kInfinite);
    kept_.clear();
  }

  void Keep(std::unique_ptr<ClientChannel> ch) {
    std::vector<std::unique_ptr<ClientChannel>> closed;  // closed unlocked
    closed.push_back(std::move(ch));
    std::lock_guard<std::mutex> g(mu_);
    if (ending_ || !StartedLocked()) return;
    const ChannelKey& key = closed.front()->key;
    const size_t same = static_cast<size_t>(
        std::count_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.channel->key == key; }));
    if (same >= kMaxKeptConnectionsPerServer) {
      auto oldest = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.channel->key == key; });
      closed.push_back(std::move(oldest->channel));
      kept_.erase(oldest);
    }
    if (kept_.size() >= kMaxKeptConnections) {
      closed.push_back(std::move(kept_.front().channel));
      kept_.pop_front();
    }
    const Clock::time_point now = Clock::now();
    kept_.push_back({std::move(closed.front()), now});
    // The thread is woken only when this one is due before it wakes anyway:
    // a send that takes and gives back the one connection wakes nobody.
    if (now + IdleTime() < wakeAt_) cv_.notify_one();
  }

  std::unique_ptr<ClientChannel> Take(const ChannelKey& key) {
    for (;;) {
      std::unique_ptr<ClientChannel> ch;
      {
        std::lock_guard<std::mutex> g(mu_);
        const Clock::time_point stale = Clock::now() - IdleTime();
        for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
          if (it->since < stale) break;  // older ones are the thread's to close
          if (it->channel->key == key) {
            ch = std::move(it->channel);
            kept_.erase(std::next(it).base());
            break;
          }
        }
      }
      if (ch == nullptr) return nullptr;
      if (!ch->socket.PeerGone()) return ch;
      // Closed by the server, failed, or with stray bytes: the next one.
    }
  }

  size_t Count() {
    std::lock_guard<std::mutex> g(mu_);
    return kept_.size();
  }

  void IdleTimeChanged() {
    std::lock_guard<std::mutex> g(mu_);
    wakeAt_ = Clock::time_point::min();  // looks again at once
    cv_.notify_all();
  }

 private:
  struct Kept {
    std::unique_ptr<ClientChannel> channel;
    Clock::time_point since;
  };

  bool StartedLocked() {
    return thread_.joinable() || thread_.Start([this] { Body(); });
  }

  void Body() {
    std::unique_lock<std::mutex> g(mu_);
    while (!ending_) {
      if (kept_.empty()) {
        wakeAt_ = Clock::time_point::max();
        cv_.wait(g);
        continue;
      }
      const Clock::time_point now = Clock::now();
      if (now < kept_.front().since + IdleTime()) {
        wakeAt_ = kept_.front().since + IdleTime();
        cv_.wait_until(g, wakeAt_);
        continue;
      }
      std::vector<std::unique_ptr<ClientChannel>> closed;
      while (!kept_.empty() && now >= kept_.front().since + IdleTime()) {
        closed.push_back(std::move(kept_.front().channel));
        kept_.pop_front();
      }
      g.unlock();
      closed.clear();
      g.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;  // the oldest changed, the idle time changed, or the end
  std::deque<Kept> kept_;       // oldest first; guarded by mu_
  bool ending_ = false;         // guarded by mu_
  // When the thread wakes next by itself (max: not before it is told).
  Clock::time_point wakeAt_ = Clock::time_point::max();  // guarded by mu_
  platform::Thread thread_;     // started by the first Keep; guarded by mu_
};

Keeper gKeeper;
// Set once gKeeper is gone: a binding freed later (by a thread still running
// at exit) closes its connection.
std::atomic<bool> gKeeperGone{false};
struct GoneMark {
  ~GoneMark() { gKeeperGone.store(true); }
} gGoneMark;  // destroyed before gKeeper

}  // namespace

void KeepConnection(std::unique_ptr<ClientChannel> channel) noexcept {
  if (channel == nullptr || !Keepable(*channel) || gKeeperGone.load()) return;
  try {
    gKeeper.Keep(std::move(channel));
  } catch (...) {
    // Out of memory or threads: the connection is closed, as if not kept.
  }
}

std::unique_ptr<ClientChannel> TakeConnection(const ChannelKey& key) {
  if (gKeeperGone.load()) return nullptr;
  return gKeeper.Take(key);
}

}  // namespace platform::rpc::detail

namespace platform::rpc::testing {

void SetKeptConnectionIdleMs(uint32_t ms) {
  detail::gIdleMs.store(ms == 0 ? detail::kKeptConnectionIdleMs : ms);
  detail::gKeeper.IdleTimeChanged();
}

size_t KeptConnectionCount() { return detail::gKeeperGone.load() ? 0 : detail::gKeeper.Count(); }

}  // namespace platform::rpc::testing
