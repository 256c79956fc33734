// CDmiMAClient: reconciliation of what the mapper serves with the views
// WMI holds. A view deleted while the event subscriptions were being made,
// or while the service provider was away, meets no handler that could
// finish its work; a run that ended without clearing table 5 leaves the
// rows of components whose views are gone. After every whole activation
// the mapper lets go of each component whose view is gone, uninstalls it,
// and rebuilds table 5 from the components it serves.
#include <set>
#include <vector>

#include "datatypes/dmi_records.h"
#include "mapper/dmi/brenthal.h"
#include "mapper/dmi/ci_registrar.h"
#include "mapper/dmi/ma_client.h"

namespace {

constexpr int16_t kStateActivated = 2;
constexpr uint32_t kComponentNotFound = 0x102;

}  // namespace

bool CDmiMAClient::uninstallWaiting() {
  std::set<uint32_t> waiting;
  {
    platform::CriticalSectionGuard lock(reconcileMu_);
    waiting = toUninstall_;
  }
  bool all = true;
  for (const uint32_t id : waiting) {
    // An id the service provider gave again to a component now served is
    // not the one to uninstall any more.
    const bool served = brenthal_ != nullptr && brenthal_->GetComponentInfo(id) != nullptr;
    const uint32_t status = served ? 0 : links_.calls->DeleteComponent(handle_, id);
    if (status == 0 || status == kComponentNotFound) {
      platform::CriticalSectionGuard lock(reconcileMu_);
      toUninstall_.erase(id);
    } else {
      all = false;
    }
  }
  return all;
}

void CDmiMAClient::UninstallComponent(uint32_t component) {
  {
    platform::CriticalSectionGuard lock(reconcileMu_);
    // Only an id some view was matched with is a service provider's
    // component: one still waiting for activation has an id of the
    // mapping database alone.
    if (matched_.erase(component) == 0) return;
    toUninstall_.insert(component);
  }
  if (!registered_ || !uninstallWaiting()) deferActivation();
}

void CDmiMAClient::Reconcile() {
  if (!registered_ || brenthal_ == nullptr || registrar_ == nullptr) return;
  // An activation still to come reconciles after it.
  if (retry_ != nullptr && retry_->Pending()) return;
  if (activating_.exchange(true)) {
    deferActivation();
    return;
  }
  struct Clear {
    ~Clear() { activating_ = false; }
  } clear;
  const uint32_t own = GetOwnComponentId();
  std::set<uint32_t> served;
  std::vector<uint32_t> gone;
  bool waiting = false;
  for (uint32_t c = brenthal_->NextComponent(0); c != 0; c = brenthal_->NextComponent(c)) {
    const ComponentInfo* info = brenthal_->GetComponentInfo(c);
    if (info == nullptr) continue;
    if (info->state != kStateActivated) {
      waiting = true;
    } else if (links_.viewGone && links_.viewGone(info->relativePath)) {
      gone.push_back(c);
    } else {
      served.insert(c);
    }
  }
  if (waiting) {
    deferActivation();
    return;
  }
  for (const uint32_t c : gone) {
    if (const ComponentInfo* info = brenthal_->GetComponentInfo(c)) {
      (void)registrar_->UnregisterByHandle(info->registration);
    }
    dropComponent(c);
    platform::CriticalSectionGuard lock(reconcileMu_);
    if (matched_.erase(c) != 0) toUninstall_.insert(c);
  }
  // Table 5 is rebuilt: clearing it remembers what it listed.
  ClearHotwireList();
  bool whole = true;
  for (const uint32_t c : served) whole = AddToHotwireList(c) && whole;
  {
    platform::CriticalSectionGuard lock(reconcileMu_);
    for (const uint32_t id : listed_) {
      if (id != own && served.count(id) == 0 && matched_.count(id) == 0) toUninstall_.insert(id);
    }
    listed_.clear();
  }
  // A registration the service provider kept while it was away names a
  // component no longer served.
  for (const CiRegistrationEntry& e : registrar_->Entries()) {
    if (e.component != own && served.count(e.component) == 0) (void)registrar_->UnregisterByHandle(e.handle);
  }
  if (!uninstallWaiting() || !whole) deferActivation();
}
