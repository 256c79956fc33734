// IUnknown, the base of every COM interface, and `ComObject`, the
// implementation of its reference count and QueryInterface that the
// system's own COM objects derive from.
//
// Ownership: an object starts with one reference, held by whoever made it;
// the last Release deletes it. QueryInterface adds a reference to what it
// returns. Thread-safety: the count is atomic, so references may be taken
// and dropped on any thread; everything else is up to the object.
#ifndef PLATFORM_COM_UNKNOWN_H_
#define PLATFORM_COM_UNKNOWN_H_

#include <atomic>
#include <cstdint>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"

namespace platform {

class IUnknown {
 public:
  static constexpr IID kIid = IID_IUnknown;

  // On success *out holds the interface with one more reference; on
  // failure *out is null (E_NOINTERFACE; E_POINTER for a null out).
  virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
  // Both return the count after the change (for diagnostics only).
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

// `Interface` derives from IUnknown (directly or through other interfaces
// listed in `Bases`) and names its identifier in `kIid`. QueryInterface
// answers IID_IUnknown, Interface::kIid and each Bases::kIid.
template <class Interface, class... Bases>
class ComObject : public Interface {
 public:
  ComObject() = default;
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == Interface::kIid || ((iid == Bases::kIid) || ...)) {
      AddRef();
      *out = static_cast<Interface*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() override {
    uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ~ComObject() override = default;

 private:
  std::atomic<uint32_t> refs_{1};
};

}  // namespace platform

#endif  // PLATFORM_COM_UNKNOWN_H_
