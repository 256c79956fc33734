// CDmiMAClient: reconciliation of what the mapper serves with the views
// WMI holds. A view deleted while the event subscriptions were being made,
// or while the service provider was away, meets no handler that could
// finish its work; a view deleted while the mapper was stopped meets none
// at all, and a run that ended without clearing table 5 leaves the rows of
// components whose views are gone. After every whole activation the mapper
// lets go of each component whose view is gone, uninstalls it, and
// rebuilds table 5 from the components it serves. What an earlier run
// served is known from the record of served components (served_record.h)
// alone: table 5 is open to every management application, and its rows
// that the record does not hold are logged and passed. Such a component is
// uninstalled only while it still carries the name it was served under, is
// not the service provider's own or the mapper's own, and is not
// inhibited.
#include <set>
#include <string>
#include <vector>

#include "datatypes/dmi_records.h"
#include "mapper/dmi/brenthal.h"
#include "mapper/dmi/ci_registrar.h"
#include "mapper/dmi/ma_client.h"
#include "platform/os/text.h"

namespace {

constexpr uint32_t kComponentNotFound = 0x102;
// The service provider's own component, never the mapper's to remove.
constexpr uint32_t kServiceProviderComponent = 1;

}  // namespace

void CDmiMAClient::saveRecord() {
  platform::CriticalSectionGuard lock(reconcileMu_);
  CServedRecord::Entries entries = matched_;
  entries.insert(toUninstall_.begin(), toUninstall_.end());
  // An earlier run's component not yet looked at stays in the record.
  entries.insert(recorded_.begin(), recorded_.end());
  (void)record_.Save(entries);
}

bool CDmiMAClient::uninstallWaiting() {
  std::vector<uint32_t> waiting;
  {
    platform::CriticalSectionGuard lock(reconcileMu_);
    for (const auto& entry : toUninstall_) waiting.push_back(entry.first);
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
  saveRecord();
  return all;
}

void CDmiMAClient::UninstallComponent(uint32_t component) {
  {
    platform::CriticalSectionGuard lock(reconcileMu_);
    // Only an id some view was matched with is a service provider's
    // component: one still waiting for activation has an id of the
    // mapping database alone.
    const auto it = matched_.find(component);
    if (it == matched_.end()) return;
    toUninstall_.insert(*it);
    matched_.erase(it);
  }
  if (!registered_ || !uninstallWaiting()) deferActivation();
}

bool CDmiMAClient::stillServedAs(uint32_t component, const std::string& name, bool* away) {
  *away = false;
  uint32_t status = 0;
  const std::string listed = listedNameBytes(component, &status);
  if (status == DMIERR_SP_INACTIVE) {
    *away = true;
    return false;
  }
  return status == 0 && listed == name && !IsHotwireInhibited(component);
}

CDmiMAClient::ReconcileSort CDmiMAClient::sortComponents() {
  ReconcileSort sort;
  for (uint32_t c = brenthal_->NextComponent(0); c != 0; c = brenthal_->NextComponent(c)) {
    const ComponentInfo* info = brenthal_->GetComponentInfo(c);
    if (info == nullptr) continue;
    if (info->state == ComponentState::kUnmapped) {
      sort.unmapped.push_back(c);
    } else if (info->state != ComponentState::kActivated) {
      sort.waiting = true;
    } else if (links_.viewGone && links_.viewGone(info->relativePath)) {
      sort.gone.push_back(c);
    } else {
      sort.served.insert(c);
    }
  }
  return sort;
}

void CDmiMAClient::letGoOf(const std::vector<uint32_t>& gone) {
  for (const uint32_t c : gone) {
    if (const ComponentInfo* info = brenthal_->GetComponentInfo(c)) {
      (void)registrar_->UnregisterByHandle(info->registration);
    }
    dropComponent(c);
    platform::CriticalSectionGuard lock(reconcileMu_);
    if (const auto it = matched_.find(c); it != matched_.end()) {
      toUninstall_.insert(*it);
      matched_.erase(it);
    }
  }
}

bool CDmiMAClient::rebuildHotwireList(const std::set<uint32_t>& served) {
  // Clearing table 5 remembers what it listed.
  ClearHotwireList();
  bool whole = true;
  for (const uint32_t c : served) whole = AddToHotwireList(c) && whole;
  return whole;
}

CServedRecord::Entries CDmiMAClient::earlierRunsComponents() {
  CServedRecord::Entries earlier;
  std::vector<uint32_t> ignored;
  {
    platform::CriticalSectionGuard lock(reconcileMu_);
    earlier = recorded_;
    // Table 5 is the service provider's, and any management application
    // may add rows to it: only the record says what the mapper served. A
    // row the record (as it stands: this run's components, those still to
    // uninstall, an earlier run's not yet looked at) does not hold under
    // the same name is passed.
    for (const auto& [id, name] : listed_) {
      const CServedRecord::Entries* holders[] = {&recorded_, &matched_, &toUninstall_};
      bool agrees = false;
      for (const CServedRecord::Entries* holder : holders) {
        const auto it = holder->find(id);
        agrees = agrees || (it != holder->end() && it->second == name);
      }
      if (!agrees) ignored.push_back(id);
    }
    listed_.clear();
  }
  for (const uint32_t id : ignored) {
    Log(u"Hot-wire list row of component " + platform::U16FromUtf8(std::to_string(id)) +
        u" ignored: the mapper's record does not hold it under that name\n");
  }
  return earlier;
}

std::set<uint32_t> CDmiMAClient::componentsOfUnmappedViews(const std::vector<uint32_t>& unmapped,
                                                           bool* away) {
  std::set<uint32_t> claimed;
  for (const uint32_t c : unmapped) {
    bool inhibited = false;
    bool idAway = false;
    const uint32_t sp = findSpComponent(c, &inhibited, &idAway);
    *away = *away || idAway;
    if (sp != 0) claimed.insert(sp);
  }
  return claimed;
}

bool CDmiMAClient::uninstallEarlierRuns(uint32_t own, const std::set<uint32_t>& served,
                                        const std::vector<uint32_t>& unmapped) {
  bool away = false;
  // A view left without groups still claims its component.
  const std::set<uint32_t> claimed = componentsOfUnmappedViews(unmapped, &away);
  for (const auto& [id, name] : earlierRunsComponents()) {
    bool known = false;
    {
      platform::CriticalSectionGuard lock(reconcileMu_);
      known = matched_.count(id) != 0 || toUninstall_.count(id) != 0;
    }
    const bool leave = known || away || id == own || id == kServiceProviderComponent ||
                       served.count(id) != 0 || claimed.count(id) != 0;
    bool idAway = false;
    if (!leave && stillServedAs(id, name, &idAway)) {
      platform::CriticalSectionGuard lock(reconcileMu_);
      toUninstall_.emplace(id, name);
    }
    // Unanswered: kept in the record and looked at again at the next
    // reconciliation.
    away = away || idAway;
    platform::CriticalSectionGuard lock(reconcileMu_);
    if (away) {
      recorded_[id] = name;
    } else {
      recorded_.erase(id);
    }
  }
  return away;
}

void CDmiMAClient::dropStaleRegistrations(uint32_t own, const std::set<uint32_t>& served) {
  // A registration the service provider kept while it was away names a
  // component no longer served.
  for (const CiRegistrationEntry& e : registrar_->Entries()) {
    if (e.component != own && served.count(e.component) == 0) (void)registrar_->UnregisterByHandle(e.handle);
  }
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
  // Every component the reconciliation can decide on is handled; one
  // without groups (kUnmapped) is left as it is.
  const ReconcileSort sort = sortComponents();
  letGoOf(sort.gone);
  const bool whole = rebuildHotwireList(sort.served);
  // A component still to be activated may yet be matched with an earlier
  // run's component: those wait for the reconciliation after it.
  const bool away = !sort.waiting && uninstallEarlierRuns(own, sort.served, sort.unmapped);
  dropStaleRegistrations(own, sort.served);
  if (!uninstallWaiting() || !whole || away || sort.waiting) deferActivation();
}
