// The DMI side as the mapper's WMI-side tests, the test host and the event
// fuzzer fake it: a management client whose activation moves every
// component from kMapped to kActivated, a registrar whose callback lock is a
// real one, and the worker's database requests carried out at once.
//
// Thread-safety: ActivatingDmiMA and LockingDmiCI may be called from any
// thread; RunWorkerRequest on the thread that owns the database.
#ifndef TESTS_MAPPER_SUPPORT_FAKE_DMI_SIDE_H_
#define TESTS_MAPPER_SUPPORT_FAKE_DMI_SIDE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "mapper/core/core_links.h"
#include "mapper/core/thread_command.h"
#include "mapper/dmi/brenthal.h"
#include "mapper/wmi/sarnow_ma.h"
#include "platform/os/sync.h"

namespace mappertest {

class ActivatingDmiMA final : public CDmiMA {
 public:
  const char* GetTypeName() const override { return "CDmiMA"; }
  uint32_t GetAttributeTypeByClass(const CDmiStringValue&, uint32_t) override { return 0; }
  DmiAttributeIds* GetKeyIdsByClass(const CDmiStringValue&) override { return nullptr; }
  bool Register() override { return true; }
  bool IsRegistered() override { return true; }
  uint32_t GetOwnComponentId() override { return 1; }
  void DeleteOwnComponent() override {}
  uint32_t InhibitHotwire(uint32_t) override { return 0; }
  uint32_t RemoveHotwireInhibit(uint32_t) override { return 0; }
  bool AddToHotwireList(uint32_t) override { return true; }
  bool RemoveFromHotwireList(uint32_t component) override {
    std::lock_guard<std::mutex> lock(mu_);
    hotwireRemoved.push_back(component);
    return true;
  }
  void ClearHotwireList() override {}
  // Every kMapped component (all, or `component`) becomes kActivated.
  uint32_t ActivateMappedComponents(uint32_t component) override {
    uint32_t n = 0;
    if (Brenthal* db = database) {
      for (uint32_t c = db->NextComponent(0); c != 0; c = db->NextComponent(c)) {
        ComponentInfo* info = db->GetComponentInfo(c);
        if (info != nullptr && info->state == ComponentState::kMapped &&
            (component == 0 || component == c)) {
          db->SetComponentState(c, ComponentState::kActivated);
          ++n;
        }
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    activations.push_back(component);
    cv_.notify_all();
    return n;
  }
  bool IsKeyAttributeOfClass(const CDmiStringValue&, uint32_t) override { return false; }
  uint32_t GetAttributeAccessByClass(const CDmiStringValue&, uint32_t) override { return 0; }
  // Returns once all components were activated once.
  void WaitFirstActivation() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return activatedAll(); });
  }
  // The same within `ms`: false when the activation has not come.
  bool WaitFirstActivationFor(uint32_t ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return activatedAll(); });
  }

  Brenthal* database = nullptr;  // set before the core starts
  std::vector<uint32_t> activations;
  std::vector<uint32_t> hotwireRemoved;

 private:
  bool activatedAll() const {
    for (uint32_t c : activations) {
      if (c == 0) return true;
    }
    return false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
};

// One holder at a time; a release by a thread that does not hold the lock
// changes nothing (the event thread releases it before it first takes it).
class LockingDmiCI final : public CDmiCI {
 public:
  const char* GetTypeName() const override { return "CDmiCI"; }
  void RegisterOwnComponent() override {}
  bool UnregisterByHandle(uint32_t handle) override {
    std::lock_guard<std::mutex> lock(mu_);
    unregistered.push_back(handle);
    return true;
  }
  bool TakeCallbackLock(uint32_t ms) override {
    std::unique_lock<std::mutex> lock(mu_);
    const auto free = [this] { return !held_; };
    if (ms == platform::kInfinite) {
      cv_.wait(lock, free);
    } else if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), free)) {
      return false;
    }
    held_ = true;
    holder_ = std::this_thread::get_id();
    return true;
  }
  void ReleaseCallbackLock() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!held_ || holder_ != std::this_thread::get_id()) return;
    held_ = false;
    cv_.notify_one();
  }

  std::vector<uint32_t> unregistered;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::thread::id holder_;
};

// What the worker does for an event handler's request, on the caller's
// thread; false for a command that is not one of them. Subscriptions are
// made only when `subscribe`.
inline bool RunWorkerRequest(CSarnowMA* wmi, CBrenthal* db, uint32_t command, uint32_t c,
                             uint32_t g, platform::IWbemClassObject* object, bool subscribe) {
  switch (command) {
    case kCmdBuildKeyValues:
      db->BuildKeyValues(c, g);
      return true;
    case kCmdAddGroupView:
      wmi->AddClassToDatabase(object, c);
      return true;
    case kCmdEndViewDiscovery:
      wmi->ClearAssociationEnumerators();
      return true;
    case kCmdRemoveGroup:
      db->RemoveGroup(c, g);
      return true;
    case kCmdRemoveComponent:
      db->RemoveComponent(c);
      return true;
    case kCmdRegisterGroupEvents:
      if (subscribe) wmi->RegisterForEvents(1);
      return true;
    default:
      return false;
  }
}

}  // namespace mappertest

#endif  // TESTS_MAPPER_SUPPORT_FAKE_DMI_SIDE_H_
