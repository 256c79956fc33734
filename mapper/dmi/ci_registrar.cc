// CDmiCIRegistrar: the instrumentation registrations and the callback
// lock.
#include "mapper/dmi/ci_registrar.h"

#include <utility>

#include "datatypes/dmi_records.h"
#include "mapper/core/event_logger.h"
#include "mapper/core/toolbox.h"
#include "mapper/dmi/brenthal.h"
#include "platform/os/registry.h"
#include "platform/os/thread.h"

namespace {

// Text id passed to the MA client's Text lookup for the log line written when a registration
// fails.
constexpr uint32_t kTextCannotRegister = 337;
// How often a hand-over of the callback lock looks whether the waiter has
// taken it.
constexpr uint32_t kHandOverPollMs = 1;

}  // namespace

// The live registrar that the static callbacks reach; set at construction and cleared by the
// destructor.
std::atomic<CDmiCIRegistrar*> CDmiCIRegistrar::instance_{nullptr};

CDmiCIRegistrar::CDmiCIRegistrar(DmiCILinks links) : links_(links) {
  // Read once here, falling back to kDefaultStopKey when the value is missing, so a later registry
  // change takes effect only in a new registrar.
  stopKey_ = platform::RegGetString(platform::kRegLocalMachine, kStopKeyPath, kStopKeyValue)
                 .value_or(kDefaultStopKey);
  {
    platform::CriticalSectionGuard lock(tableMu_);
    table_.reserve(kCiTableStep);
    capacity_ = kCiTableStep;
  }
  // Registrations refuse to run until this is set.
  tableOk_ = true;
  // Published last, so a callback that finds the instance sees the stop key and the table already
  // set up.
  instance_.store(this);
}

CDmiCIRegistrar::~CDmiCIRegistrar() {
  // The compare-exchange clears instance_ only while it still points here, so a newer registrar's
  // pointer survives this one's destruction.
  CDmiCIRegistrar* self = this;
  (void)instance_.compare_exchange_strong(self, nullptr);
  (void)UnregisterAll();
}

// Needed before any registration, since every Register method returns early while ma_ is null.
void CDmiCIRegistrar::Attach(CBrenthal* brenthal, CDmiMAClient* ma) {
  brenthal_ = brenthal;
  ma_ = ma;
}

bool CDmiCIRegistrar::TakeCallbackLock(uint32_t ms) {
  // Counted before the wait, so a holder's HandOverCallbackLock can see that someone is waiting.
  lockWaiters_.fetch_add(1);
  const bool taken = lock_.Wait(ms) == platform::kWaitObject0;
  if (taken) {
    // Set only on success; a timed-out wait leaves the holder and the take count unchanged.
    lockHolder_.store(std::this_thread::get_id());
    lockTakes_.fetch_add(1);
  }
  lockWaiters_.fetch_sub(1);
  return taken;
}

void CDmiCIRegistrar::HandOverCallbackLock() {
  if (!HoldsCallbackLock() || lockWaiters_.load() == 0) return;
  // Snapshot of the take count: if it is 5 here, the loop ends once a waiter's take makes it 6, or
  // when the last waiter gives up, and this thread then blocks until the lock comes back.
  const uint64_t takes = lockTakes_.load();
  ReleaseCallbackLock();
  // A waiter that gave up meanwhile leaves no one to hand over to.
  while (lockTakes_.load() == takes && lockWaiters_.load() != 0) platform::SleepMs(kHandOverPollMs);
  (void)TakeCallbackLock(platform::kInfinite);
}

void CDmiCIRegistrar::ReleaseCallbackLock() {
  // Cleared before the event is set; in the other order, a thread taking the lock at once could
  // store its id and then have it wiped here.
  lockHolder_.store(std::thread::id());
  lock_.Set();
}

bool CDmiCIRegistrar::HoldsCallbackLock() const {
  return lockHolder_.load() == std::this_thread::get_id();
}

uint32_t CDmiCIRegistrar::ownComponentId() const {
  // Never a call to the service provider from inside one of its calls.
  return ma_ != nullptr && instance_.load() != nullptr ? ma_->CachedOwnComponentId() : 0;
}

DmiHandle CDmiCIRegistrar::registerAccess(uint32_t component, std::vector<DmiAccessData> access) {
  // The list points into the buffer of access, which lives until this method returns and so
  // outlasts the RegisterCi call.
  DmiAccessDataList list{static_cast<uint32_t>(access.size()), access.data()};
  DmiRegisterInfo info{component,   &CiGetAttribute, &CiGetNextAttribute, &CiReserveAttribute,
                       &CiReleaseAttribute, &CiSetAttribute, &CiAddRow, &CiDeleteRow, &list};
  DmiHandle handle = 0;
  DmiString* level = nullptr;
  // The spec-level string is freed at once, on success and on failure alike.
  lastStatus_ = links_.calls->RegisterCi(&info, &handle, &level);
  (void)DmiFreeString(level, nullptr);
  // On failure the status stays in lastStatus_ for LastStatus, and the caller gets handle 0.
  if (lastStatus_ != 0) {
    if (ma_ != nullptr) ma_->Log(ma_->Text(kTextCannotRegister));
    return 0;
  }
  return handle;
}

uint32_t CDmiCIRegistrar::Capacity() {
  platform::CriticalSectionGuard lock(tableMu_);
  return capacity_;
}

std::vector<CiRegistrationEntry> CDmiCIRegistrar::Entries() {
  platform::CriticalSectionGuard lock(tableMu_);
  return table_;
}

void CDmiCIRegistrar::append(CiRegistrationEntry entry) {
  platform::CriticalSectionGuard lock(tableMu_);
  table_.push_back(std::move(entry));
  // Grows when the table fills: the 100th entry raises capacity to 200 and reserves that room.
  if (table_.size() == capacity_) {
    capacity_ += kCiTableStep;
    table_.reserve(capacity_);
  }
}

void CDmiCIRegistrar::RegisterOwnComponent() {
  if (ma_ == nullptr || !ma_->IsRegistered()) return;
  // Fixed (group, attribute) pairs; {1, 4} is the stop-command attribute.
  ownHandle_ = registerAccess(ma_->GetOwnComponentId(), {{1, 3}, {1, 6}, {2, 1}, {3, 0}, {1, 4}});
}

DmiHandle CDmiCIRegistrar::RegisterGroupAttributes(uint32_t component, uint32_t group,
                                                   const uint32_t* ids) {
  if (ma_ == nullptr || !ma_->IsRegistered() || !tableOk_) return 0;
  std::vector<uint32_t> attributes;
  // Copies ids up to the 0 terminator, and a null pointer gives an empty list; ids {3, 5, 0}
  // register (group, 3) and (group, 5).
  for (const uint32_t* id = ids; id != nullptr && *id != 0; ++id) attributes.push_back(*id);
  // An empty list becomes attribute 0, the whole group.
  if (attributes.empty()) attributes.push_back(0);
  std::vector<DmiAccessData> access;
  for (uint32_t a : attributes) access.push_back({group, a});
  const DmiHandle handle = registerAccess(component, std::move(access));
  // Only successful registrations enter the table.
  if (handle != 0) append({component, group, std::move(attributes), handle});
  return handle;
}

bool CDmiCIRegistrar::RegisterComponent(uint32_t component) {
  if (ma_ == nullptr || !ma_->IsRegistered() || !tableOk_ || brenthal_ == nullptr) return false;
  // A null info ends the loop at once, so unknown components take the empty-access branch, and
  // info is non-null further down.
  ComponentInfo* info = brenthal_->GetComponentInfo(component);
  std::vector<DmiAccessData> access;
  uint32_t last = 0;
  for (uint32_t g = brenthal_->NextGroup(component, 0); info != nullptr && g != 0;
       g = brenthal_->NextGroup(component, g)) {
    access.push_back({g, 0});
    last = g;
  }
  // A component with no groups is removed from the mapping database under the callback lock, which
  // keeps that removal apart from running callbacks.
  if (access.empty()) {
    if (TakeCallbackLock(platform::kInfinite)) {
      brenthal_->RemoveComponent(component);
      ReleaseCallbackLock();
    }
    return false;
  }
  const DmiHandle handle = registerAccess(component, std::move(access));
  // Recorded even when it is 0, so a failed registration shows on the component.
  info->registration = handle;
  if (handle == 0) return false;
  // The last group together with attribute list {0} marks an entry for a whole component.
  append({component, last, {0}, handle});
  return true;
}

bool CDmiCIRegistrar::UnregisterByHandle(uint32_t handle) {
  platform::CriticalSectionGuard lock(tableMu_);
  // Stops at the first entry with a matching handle.
  for (size_t i = 0; i < table_.size(); ++i) {
    if (table_[i].handle == handle) return removeLocked(static_cast<uint32_t>(i));
  }
  return false;
}

bool CDmiCIRegistrar::RemoveRegistration(uint32_t index) {
  platform::CriticalSectionGuard lock(tableMu_);
  return removeLocked(index);
}

bool CDmiCIRegistrar::removeLocked(uint32_t index) {
  // An out-of-range index or a zero handle fails without calling the service provider.
  if (index >= table_.size() || table_[index].handle == 0) return false;
  lastStatus_ = links_.calls->UnregisterCi(table_[index].handle);
  // A registration the service provider still holds stays in the table.
  if (lastStatus_ != 0) return false;
  // Erasing shifts later entries down by one, so indices taken from Entries go stale after any
  // removal.
  table_.erase(table_.begin() + index);
  return true;
}

uint32_t CDmiCIRegistrar::UnregisterAll() {
  if (links_.calls == nullptr) return 0;
  platform::CriticalSectionGuard lock(tableMu_);
  // Entries stay in the table, and each call overwrites lastStatus_, so the result is the last
  // call's status, or the earlier lastStatus_ when no handle is nonzero.
  for (const CiRegistrationEntry& e : table_) {
    if (e.handle != 0) lastStatus_ = links_.calls->UnregisterCi(e.handle);
  }
  // The own registration is not in the table, so it is unregistered separately.
  if (ownHandle_ != 0) lastStatus_ = links_.calls->UnregisterCi(ownHandle_);
  return lastStatus_;
}
