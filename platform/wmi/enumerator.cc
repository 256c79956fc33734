// IEnumWbemClassObject over a fixed list of snapshots.
#include <new>

#include "base/thread_annotations.h"
#include "platform/os/sync.h"
#include "platform/wmi/class_object.h"
#include "platform/wmi/locator.h"

namespace platform::wmi {

namespace {

// Hands out a fixed list of snapshots in order; the cursor next_, shared by Next, Skip and Reset,
// counts those consumed, and mu_ keeps concurrent calls on one enumerator from interleaving their
// moves.
class CEnumerator final : public ComObject<IEnumWbemClassObject> {
 public:
  explicit CEnumerator(std::vector<ObjectRef> objects) : objects_(std::move(objects)) {}

  HRESULT Reset() override {
    CriticalSectionGuard lock(mu_);
    next_ = 0;
    return WBEM_S_NO_ERROR;
  }

  HRESULT Next(int32_t timeout, uint32_t count, IWbemClassObject** objects,
               uint32_t* returned) override {
    // A timeout below WBEM_INFINITE is refused; otherwise the timeout plays no part, since every
    // object is already in memory.
    if (returned == nullptr || (count > 0 && objects == nullptr) || timeout < WBEM_INFINITE) {
      return WBEM_E_INVALID_PARAMETER;
    }
    *returned = 0;
    CriticalSectionGuard lock(mu_);
    uint32_t n = 0;
    while (n < count && next_ < objects_.size()) {
      // Each call builds a new class object over the stored snapshot, so two callers never get the
      // same object.
      HRESULT hr = NewClassObject(objects_[next_], &objects[n]);
      if (FAILED(hr)) {
        // When one build fails, the objects already filled in by this call are released and
        // nulled, so the caller holds nothing and *returned stays 0.
        while (n > 0) {
          objects[--n]->Release();
          objects[n] = nullptr;
        }
        return hr;
      }
      ++n;
      ++next_;
    }
    *returned = n;
    // With 5 objects, next_ at 3 and count 4, two come back with WBEM_S_FALSE; count 0 returns
    // WBEM_S_NO_ERROR with nothing.
    return n == count ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
  }

  HRESULT Skip(int32_t timeout, uint32_t count) override {
    if (timeout < WBEM_INFINITE) return WBEM_E_INVALID_PARAMETER;
    CriticalSectionGuard lock(mu_);
    // next_ never passes objects_.size(), so this cannot wrap; with 5 objects and next_ 3, Skip(4)
    // moves to the end and reports WBEM_S_FALSE.
    size_t left = objects_.size() - next_;
    if (count > left) {
      next_ = objects_.size();
      return WBEM_S_FALSE;
    }
    next_ += count;
    return WBEM_S_NO_ERROR;
  }

 private:
  const std::vector<ObjectRef> objects_;  // constant after construction
  CriticalSection mu_;
  size_t next_ GUARDED_BY(mu_) = 0;
};

}  // namespace

HRESULT NewEnumerator(std::vector<ObjectRef> objects, IEnumWbemClassObject** out) {
  if (out == nullptr) return E_POINTER;
  *out = new (std::nothrow) CEnumerator(std::move(objects));
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

}  // namespace platform::wmi
