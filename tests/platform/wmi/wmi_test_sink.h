// Test helper: an IWbemObjectSink that records what it is given, can hold a
// delivery until the test lets it go, and counts its references.
#ifndef TESTS_PLATFORM_WMI_WMI_TEST_SINK_H_
#define TESTS_PLATFORM_WMI_WMI_TEST_SINK_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/com_ptr.h"
#include "platform/com/variant.h"
#include "platform/os/thread.h"
#include "platform/wmi/wbem_interfaces.h"

namespace wmitest {

// Bound of every wait for something that must happen.
inline constexpr auto kMustHappen = std::chrono::seconds(20);

inline platform::BSTR B(const char16_t* text) { return const_cast<platform::BSTR>(text); }

// A property of a class object as text ("" when unset or not text).
inline std::u16string GetText(platform::IWbemClassObject* o, const char16_t* name) {
  platform::VARIANT v;
  platform::VariantInit(&v);
  std::u16string out;
  if (platform::SUCCEEDED(o->Get(name, 0, &v, nullptr, nullptr)) && v.vt == platform::VT_BSTR &&
      v.bstrVal != nullptr) {
    out = v.bstrVal;
  }
  (void)platform::VariantClear(&v);
  return out;
}

inline int32_t GetI4(platform::IWbemClassObject* o, const char16_t* name) {
  platform::VARIANT v;
  platform::VariantInit(&v);
  int32_t out = -1;
  if (platform::SUCCEEDED(o->Get(name, 0, &v, nullptr, nullptr)) && v.vt == platform::VT_I4) out = v.lVal;
  (void)platform::VariantClear(&v);
  return out;
}

// An embedded object property as a class object (empty when it is none).
inline platform::ComPtr<platform::IWbemClassObject> GetObjectProperty(platform::IWbemClassObject* o,
                                                                     const char16_t* name) {
  platform::VARIANT v;
  platform::VariantInit(&v);
  platform::ComPtr<platform::IWbemClassObject> out;
  if (platform::SUCCEEDED(o->Get(name, 0, &v, nullptr, nullptr)) && v.vt == platform::VT_UNKNOWN &&
      v.punkVal != nullptr) {
    (void)v.punkVal->QueryInterface(platform::IWbemClassObject::kIid, out.PutVoid());
  }
  (void)platform::VariantClear(&v);
  return out;
}

class TestSink final : public platform::ComObject<platform::IWbemObjectSink> {
 public:
  struct Seen {
    platform::ComPtr<platform::IWbemClassObject> event;
    uint32_t thread;
  };

  platform::HRESULT Indicate(int32_t count, platform::IWbemClassObject** objects) override {
    std::function<void()> hook;
    {
      std::unique_lock<std::mutex> lock(mu_);
      for (int32_t i = 0; i < count; ++i) {
        seen_.push_back({platform::ComPtr<platform::IWbemClassObject>::Retain(objects[i]),
                         platform::CurrentThreadId()});
      }
      inIndicate_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !holding_; });
      hook = hook_;
    }
    if (hook) hook();
    std::lock_guard<std::mutex> lock(mu_);
    inIndicate_ = false;
    cv_.notify_all();
    return 0;
  }
  platform::HRESULT SetStatus(int32_t flags, platform::HRESULT result, platform::BSTR,
                              platform::IWbemClassObject*) override {
    std::lock_guard<std::mutex> lock(mu_);
    statuses_.emplace_back(flags, result);
    cv_.notify_all();
    return 0;
  }

  // Waits until `n` events were seen (and the last Indicate returned).
  bool WaitForEvents(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kMustHappen, [&] { return seen_.size() >= n && !inIndicate_; });
  }
  bool WaitInIndicate() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kMustHappen, [&] { return inIndicate_; });
  }
  bool WaitForStatus() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kMustHappen, [&] { return !statuses_.empty(); });
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    holding_ = true;
  }
  void LetGo() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      holding_ = false;
    }
    cv_.notify_all();
  }
  void SetHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    hook_ = std::move(hook);
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  std::vector<std::pair<int32_t, platform::HRESULT>> statuses() {
    std::lock_guard<std::mutex> lock(mu_);
    return statuses_;
  }
  bool inIndicate() {
    std::lock_guard<std::mutex> lock(mu_);
    return inIndicate_;
  }
  uint32_t Refs() {
    AddRef();
    return Release();
  }
  // Waits until the count is `n` (a reference another thread is about to
  // drop, with nothing to wait on but the count itself).
  bool WaitForRefs(uint32_t n) {
    const auto deadline = std::chrono::steady_clock::now() + kMustHappen;
    while (Refs() != n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  std::vector<std::pair<int32_t, platform::HRESULT>> statuses_;
  bool holding_ = false;
  bool inIndicate_ = false;
  std::function<void()> hook_;
};

}  // namespace wmitest

#endif  // TESTS_PLATFORM_WMI_WMI_TEST_SINK_H_
