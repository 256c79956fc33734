/*
 * Tests the COM runtime: per-thread CoInitializeEx counting, object creation through
 * CoRegisterClass factories, and the security calls with injected faults. makeThing is the factory
 * registered for kClsidTest, and gDestroyed counts the objects it made that were destroyed.
 * Registrations and faults are process-wide, so each test undoes what it sets.
 */
#include "platform/com/com_runtime.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/com/com_ptr.h"
#include "tests/platform/com/counted_object.h"

namespace platform {
namespace {

using comtest::CountedThing;
using comtest::ITestThing;

// {0f7d21c4-8a3e-4b6f-b2d1-5e9c0a4f6d33}
constexpr CLSID kClsidTest = {0x0f7d21c4, 0x8a3e, 0x4b6f,
                              {0xb2, 0xd1, 0x5e, 0x9c, 0x0a, 0x4f, 0x6d, 0x33}};
// CreateInstanceThroughRegistration expects 1 and then 2 here, so it counts destructions from the
// start of the program.
std::atomic<int> gDestroyed{0};

HRESULT makeThing(const IID& iid, void** out) {
  auto* thing = new CountedThing(&gDestroyed);
  HRESULT hr = thing->QueryInterface(iid, out);
  thing->Release();
  return hr;
}

TEST(ComRuntime, InitializeIsCountedPerThread) {
  // A fresh thread starts with a count of 0, whatever the main thread has done.
  std::thread([] {
    EXPECT_EQ(CoInitializeCount(), 0u);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    // A call in another mode fails and is not counted, so the count stays at 2.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    EXPECT_EQ(CoInitializeCount(), 2u);
    // The count is kept per thread, so a child thread sees 0.
    std::thread([] { EXPECT_EQ(CoInitializeCount(), 0u); }).join();
    CoUninitialize();
    CoUninitialize();
    CoUninitialize();  // one too many: ignored
    EXPECT_EQ(CoInitializeCount(), 0u);
  }).join();
}

TEST(ComRuntime, CreateInstanceThroughRegistration) {
  ComPtr<ITestThing> thing;
  // Before registration the call fails and leaves the pointer empty.
  EXPECT_EQ(CoCreateInstance(kClsidTest, nullptr, CLSCTX_INPROC_SERVER, ITestThing::kIid,
                             thing.PutVoid()),
            REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(thing);
  CoRegisterClass(kClsidTest, makeThing);
  // The main thread needs no CoInitializeEx.
  ASSERT_EQ(CoCreateInstance(kClsidTest, nullptr, CLSCTX_INPROC_SERVER, ITestThing::kIid,
                             thing.PutVoid()),
            S_OK);
  EXPECT_EQ(thing->Value(), 42);
  ComPtr<IUnknown> unknown;
  EXPECT_EQ(thing.As(&unknown), S_OK);
  constexpr IID kOther = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // none is preset to a non-null value so the check below shows that the failed query clears it.
  void* none = &unknown;
  EXPECT_EQ(thing->QueryInterface(kOther, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  unknown.Reset();
  thing.Reset();
  // Dropping both references destroys the first object.
  EXPECT_EQ(gDestroyed.load(), 1);

  void* out = &thing;
  // Any non-null outer pointer asks for aggregation. gDestroyed goes only from 1 to 2 across this
  // call and the next, so this refusal creates no object.
  auto* outer = reinterpret_cast<IUnknown*>(&out);
  EXPECT_EQ(CoCreateInstance(kClsidTest, outer, CLSCTX_INPROC_SERVER, ITestThing::kIid, &out),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(CoCreateInstance(kClsidTest, nullptr, CLSCTX_INPROC_SERVER, kOther, &out),
            E_NOINTERFACE);
  EXPECT_EQ(gDestroyed.load(), 2);

  // Unlike the main thread, a new thread must call CoInitializeEx before it may create objects.
  std::thread([] {
    void* p = nullptr;
    EXPECT_EQ(CoCreateInstance(kClsidTest, nullptr, CLSCTX_INPROC_SERVER, ITestThing::kIid, &p),
              CO_E_NOTINITIALIZED);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoCreateInstance(kClsidTest, nullptr, CLSCTX_INPROC_SERVER, ITestThing::kIid, &p),
              S_OK);
    static_cast<ITestThing*>(p)->Release();
    CoUninitialize();
  }).join();
  // A null factory removes the registration.
  CoRegisterClass(kClsidTest, nullptr);
  EXPECT_EQ(CoCreateInstance(kClsidTest, nullptr, CLSCTX_INPROC_SERVER, ITestThing::kIid, &out),
            REGDB_E_CLASSNOTREG);
}

TEST(ComRuntime, SecurityCallsSucceedUnlessFaulted) {
  std::atomic<int> destroyed{0};
  ComPtr<ITestThing> proxy(new CountedThing(&destroyed));
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE,
                                 RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
            S_OK);
  EXPECT_EQ(CoSetProxyBlanket(proxy.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                              RPC_C_AUTHN_LEVEL_NONE, RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE),
            S_OK);
  // A null proxy is refused even without a fault.
  EXPECT_EQ(CoSetProxyBlanket(nullptr, 0, 0, nullptr, 0, 0, nullptr, 0), E_INVALIDARG);

  // Each call kind has its own injected HRESULT, which the call returns until it is set back to
  // S_OK.
  CoSetFaultForTest(ComCall::kInitializeSecurity, E_OUTOFMEMORY);
  CoSetFaultForTest(ComCall::kSetProxyBlanket, E_FAIL);
  CoSetFaultForTest(ComCall::kCreateInstance, E_UNEXPECTED);
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 0, nullptr, 0, nullptr),
            E_OUTOFMEMORY);
  EXPECT_EQ(CoSetProxyBlanket(proxy.Get(), 0, 0, nullptr, 0, 0, nullptr, 0), E_FAIL);
  // The class is registered so that E_UNEXPECTED can only come from the fault and not from a
  // missing registration.
  CoRegisterClass(kClsidTest, makeThing);
  void* out = nullptr;
  EXPECT_EQ(CoCreateInstance(kClsidTest, nullptr, CLSCTX_INPROC_SERVER, ITestThing::kIid, &out),
            E_UNEXPECTED);
  CoSetFaultForTest(ComCall::kInitializeSecurity, S_OK);
  CoSetFaultForTest(ComCall::kSetProxyBlanket, S_OK);
  CoSetFaultForTest(ComCall::kCreateInstance, S_OK);
  EXPECT_EQ(CoSetProxyBlanket(proxy.Get(), 0, 0, nullptr, 0, 0, nullptr, 0), S_OK);
  // Unregister, because CreateInstanceThroughRegistration expects the class to be unknown at its
  // start.
  CoRegisterClass(kClsidTest, nullptr);
  // The GUID prints as braced lowercase hex in its usual groups.
  EXPECT_EQ(GuidToString(kClsidTest), "{0f7d21c4-8a3e-4b6f-b2d1-5e9c0a4f6d33}");
}

}  // namespace
}  // namespace platform
