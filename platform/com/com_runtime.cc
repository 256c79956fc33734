/*
 * Keeps a per-thread initialisation count and model, a mutex-guarded registry of class factories
 * keyed by CLSID, and three atomic test faults. CoInitializeEx and CoUninitialize move the calling
 * thread's count, which CoCreateInstance checks before the create fault and the registry lookup; a
 * class is found only after CoRegisterClass has stored its factory.
 */
#include "platform/com/com_runtime.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace platform {
namespace {

// Count 0 means uninitialised; model matters only while count is above 0, and the thread's next
// first call overwrites it.
struct ThreadState {
  uint32_t count = 0;
  uint32_t model = COINIT_MULTITHREADED;
};
thread_local ThreadState tlsState;

// Atomic so a test thread can set a fault while other threads read it; S_OK means no fault.
std::atomic<HRESULT> faultSecurity{S_OK};
std::atomic<HRESULT> faultBlanket{S_OK};
std::atomic<HRESULT> faultCreate{S_OK};

struct Registration {
  CLSID clsid;
  ClassFactoryFn factory;
};

std::mutex& registryMutex() {
  static std::mutex mu;
  return mu;
}
std::vector<Registration>& registry() {
  static std::vector<Registration> regs;
  return regs;
}

// On Linux the thread id of a process's initial thread equals the process id, so this is true only
// on that thread.
bool onMainThread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

// The concurrency model bit of a CoInitializeEx flag word.
uint32_t modelOf(uint32_t coinit) { return coinit & COINIT_APARTMENTTHREADED; }

}  // namespace

HRESULT CoInitializeEx(void* reserved, uint32_t coinit) {
  ThreadState& st = tlsState;
  // Example: a thread that first called with COINIT_MULTITHREADED has count 1; an
  // apartment-threaded call then gets RPC_E_CHANGED_MODE and the count stays 1.
  if (st.count > 0) {
    if (modelOf(coinit) != st.model) return RPC_E_CHANGED_MODE;
    ++st.count;
    return S_FALSE;
  }
  st.model = modelOf(coinit);
  st.count = 1;
  return S_OK;
}

void CoUninitialize() {
  if (tlsState.count > 0) --tlsState.count;
}

uint32_t CoInitializeCount() { return tlsState.count; }

HRESULT CoInitializeSecurity(void* securityDescriptor, int32_t authServiceCount, void* authServices,
                             void* reserved1, uint32_t authnLevel, uint32_t impLevel,
                             void* authList, uint32_t capabilities, void* reserved3) {
  return faultSecurity.load();
}

HRESULT CoSetProxyBlanket(IUnknown* proxy, uint32_t authnService, uint32_t authzService,
                          const char16_t* principalName, uint32_t authnLevel, uint32_t impLevel,
                          void* authInfo, uint32_t capabilities) {
  if (proxy == nullptr) return E_INVALIDARG;
  return faultBlanket.load();
}

void CoRegisterClass(const CLSID& clsid, ClassFactoryFn factory) {
  std::lock_guard<std::mutex> lock(registryMutex());
  auto& regs = registry();
  for (auto it = regs.begin(); it != regs.end(); ++it) {
    if (it->clsid == clsid) {
      if (factory == nullptr) {
        regs.erase(it);
      } else {
        it->factory = factory;
      }
      return;
    }
  }
  if (factory != nullptr) regs.push_back({clsid, factory});
}

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, uint32_t context, const IID& iid,
                         void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // *out is already null here, so each early return leaves it null.
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  if (tlsState.count == 0 && !onMainThread()) return CO_E_NOTINITIALIZED;
  if (HRESULT fault = faultCreate.load(); fault != S_OK) return fault;
  if ((context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  ClassFactoryFn factory = nullptr;
  {
    // The factory is copied under the lock and called after release, so it may register classes or
    // create instances without deadlocking on this mutex.
    std::lock_guard<std::mutex> lock(registryMutex());
    for (const Registration& r : registry()) {
      if (r.clsid == clsid) factory = r.factory;
    }
  }
  if (factory == nullptr) return REGDB_E_CLASSNOTREG;
  HRESULT hr = factory(iid, out);
  // Cleared again in case a failing factory wrote to *out.
  if (FAILED(hr)) *out = nullptr;
  return hr;
}

void CoSetFaultForTest(ComCall call, HRESULT hr) {
  switch (call) {
    case ComCall::kInitializeSecurity: faultSecurity.store(hr); break;
    case ComCall::kSetProxyBlanket: faultBlanket.store(hr); break;
    case ComCall::kCreateInstance: faultCreate.store(hr); break;
  }
}

}  // namespace platform
