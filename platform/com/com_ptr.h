// ComPtr<T>: owns one reference to a COM interface and releases it when it
// goes. Copying adds a reference; moving hands it over.
//
// Thread-safety: one ComPtr belongs to one thread at a time; the object it
// points to counts references atomically (platform/com/unknown.h).
#ifndef PLATFORM_COM_COM_PTR_H_
#define PLATFORM_COM_COM_PTR_H_

#include <utility>

#include "platform/com/unknown.h"

namespace platform {

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes over the reference the caller holds (no AddRef).
  explicit ComPtr(T* adopt) : p_(adopt) {}
  // A new reference to `p` (AddRef), for a pointer the caller keeps.
  [[nodiscard]] static ComPtr Retain(T* p) {
    if (p != nullptr) p->AddRef();
    return ComPtr(p);
  }
  ComPtr(const ComPtr& other) : p_(other.p_) {
    if (p_ != nullptr) p_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~ComPtr() { Reset(); }

  [[nodiscard]] T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // Releases the reference held, if any.
  void Reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  // Gives the reference to the caller.
  [[nodiscard]] T* Detach() { return std::exchange(p_, nullptr); }
  // For out-parameters: releases what is held and returns the slot.
  [[nodiscard]] T** Put() {
    Reset();
    return &p_;
  }
  [[nodiscard]] void** PutVoid() { return reinterpret_cast<void**>(Put()); }

  // QueryInterface for U into *out (which is emptied first).
  template <class U>
  HRESULT As(ComPtr<U>* out) const {
    if (p_ == nullptr) {
      out->Reset();
      return E_POINTER;
    }
    return p_->QueryInterface(U::kIid, out->PutVoid());
  }

 private:
  T* p_ = nullptr;
};

}  // namespace platform

#endif  // PLATFORM_COM_COM_PTR_H_
