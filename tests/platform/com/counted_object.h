// A COM object for tests that counts its references and its destruction.
#ifndef TESTS_PLATFORM_COM_COUNTED_OBJECT_H_
#define TESTS_PLATFORM_COM_COUNTED_OBJECT_H_

#include <atomic>

#include "platform/com/unknown.h"

namespace comtest {

// {6b1e0c7a-3f55-4d2e-9a41-0c5d2f7e8b10}
inline constexpr platform::IID kIidTestThing = {
    0x6b1e0c7a, 0x3f55, 0x4d2e, {0x9a, 0x41, 0x0c, 0x5d, 0x2f, 0x7e, 0x8b, 0x10}};

class ITestThing : public platform::IUnknown {
 public:
  static constexpr platform::IID kIid = kIidTestThing;
  virtual int Value() = 0;
};

// Sets *destroyed when the last reference goes.
class CountedThing final : public platform::ComObject<ITestThing> {
 public:
  explicit CountedThing(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
  int Value() override { return 42; }
  uint32_t Refs() {
    AddRef();
    return Release();
  }

 private:
  ~CountedThing() override { destroyed_->fetch_add(1); }
  std::atomic<int>* destroyed_;
};

}  // namespace comtest

#endif  // TESTS_PLATFORM_COM_COUNTED_OBJECT_H_
