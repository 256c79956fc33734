/*
 * Tracks, per connection key, how many registration places are taken and which handles were
 * committed; on rundown it hands the connection's handles to one background worker that
 * unregisters and audits each. A call reserves a place first, then either commits its handle or
 * releases the place, and ForgetRegistration drops a handle that an explicit unregister ended. The
 * table lock is released before any handle goes to the worker, which calls the provider without
 * it.
 */
#include "remote/rpcserver/registrations.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "dmi/audit_record.h"
#include "dmi/secure_provider.h"
#include "remote/rpcserver/caller_checks.h"
#include "remote/rpcserver/provider_binding.h"

namespace ruddock {
namespace {

struct Connection {
  uint32_t places = 0;  // live and in progress
  std::vector<DmiHandle> handles;
};

// Runs the rundowns queued by the runtime's I/O thread, which must not
// block, one handle at a time. Joined when the library unloads.
class RundownWorker {
 public:
  ~RundownWorker() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void Queue(std::vector<DmiHandle> handles) {
    std::lock_guard<std::mutex> lock(mu_);
    for (DmiHandle h : handles) queue_.push_back(h);
    // The worker thread is started on the first queued rundown, under the lock, so only one is
    // ever created.
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    cv_.notify_all();
  }

  void Drain() {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // On stopping, the loop exits only once the queue is empty, so queued rundowns still run
      // before the join.
      if (queue_.empty()) return;
      const DmiHandle h = queue_.front();
      queue_.pop_front();
      ++busy_;
      // The lock is dropped around EndRegistration so Queue and Drain are not blocked while the
      // provider runs; busy_ keeps Drain waiting meanwhile.
      lock.unlock();
      EndRegistration(h);
      lock.lock();
      --busy_;
      idle_.notify_all();
    }
  }

  static void EndRegistration(DmiHandle h) {
    auto unregister = ProviderFn<DmiUnregisterFn>(201);
    const uint32_t status = unregister != nullptr ? unregister(h) : DMIERR_SP_INACTIVE;
    // Only a successful unregister also removes the handle's MA groups; the audit entry records
    // the status either way, 529 when the provider is unbound.
    if (status == 0) (void)UnregisterMAGroups(h);
    auto audit = ProviderFn<CallLoggingAndIndicationFn>(kOrdinalCallLoggingAndIndication);
    if (audit != nullptr) (void)audit(h, kAuditDmiUnregister, status, 0, 0, 0, nullptr, nullptr);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::deque<DmiHandle> queue_;
  uint32_t busy_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

std::mutex g_lock;
std::map<uint64_t, Connection>& Table() {
  static std::map<uint64_t, Connection> table;
  return table;
}
RundownWorker& Worker() {
  static RundownWorker worker;
  return worker;
}

}  // namespace

bool ReserveRegistration(uint64_t connection) {
  std::lock_guard<std::mutex> lock(g_lock);
  Connection& c = Table()[connection];
  if (c.places >= kMaxRegistrationsPerConnection) return false;
  ++c.places;
  return true;
}

void CommitRegistration(uint64_t connection, DmiHandle handle) {
  std::lock_guard<std::mutex> lock(g_lock);
  Table()[connection].handles.push_back(handle);
}

void ReleaseReservation(uint64_t connection) {
  std::lock_guard<std::mutex> lock(g_lock);
  auto it = Table().find(connection);
  if (it == Table().end()) return;
  if (it->second.places > 0) --it->second.places;
  // A connection whose places reach zero is erased, so the table holds only connections with live
  // or pending registrations.
  if (it->second.places == 0) Table().erase(it);
}

void ForgetRegistration(DmiHandle handle) {
  std::lock_guard<std::mutex> lock(g_lock);
  for (auto it = Table().begin(); it != Table().end(); ++it) {
    auto& hs = it->second.handles;
    for (size_t i = 0; i < hs.size(); ++i) {
      if (hs[i] != handle) continue;
      hs.erase(hs.begin() + static_cast<std::ptrdiff_t>(i));
      if (--it->second.places == 0) Table().erase(it);
      return;
    }
  }
}

void RunDownConnection(void*, uint64_t connection) {
  std::vector<DmiHandle> handles;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = Table().find(connection);
    if (it == Table().end()) return;
    handles = std::move(it->second.handles);
    Table().erase(it);
  }
  if (!handles.empty()) Worker().Queue(std::move(handles));
}

void DrainRundowns() { Worker().Drain(); }

}  // namespace ruddock
