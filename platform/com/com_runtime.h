// The COM calls the mapper makes: per-thread initialisation, the process
// security settings, proxy blankets and object creation.
//
// There is no apartment machinery and no marshalling: every object lives in
// the process and is called directly. What remains is
// - CoInitializeEx / CoUninitialize, counted per thread. CoCreateInstance
//   wants the calling thread initialised, except on the process's main
//   thread, which may use COM without it;
// - CoInitializeSecurity and CoSetProxyBlanket, which have nothing to set
//   here and succeed (a test may make them fail, see CoSetFaultForTest);
// - CoCreateInstance of a class registered in this process with
//   CoRegisterClass (the WMI stand-in registers its locator that way).
//
// Thread-safety: every call is safe on any thread.
#ifndef PLATFORM_COM_COM_RUNTIME_H_
#define PLATFORM_COM_COM_RUNTIME_H_

#include <cstdint>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/unknown.h"

namespace platform {

inline constexpr uint32_t COINIT_MULTITHREADED = 0x0;
inline constexpr uint32_t COINIT_APARTMENTTHREADED = 0x2;

inline constexpr uint32_t CLSCTX_INPROC_SERVER = 0x1;

inline constexpr uint32_t RPC_C_AUTHN_NONE = 0;
inline constexpr uint32_t RPC_C_AUTHN_WINNT = 10;
inline constexpr uint32_t RPC_C_AUTHN_DEFAULT = 0xFFFFFFFF;
inline constexpr uint32_t RPC_C_AUTHZ_NONE = 0;
inline constexpr uint32_t RPC_C_AUTHN_LEVEL_DEFAULT = 0;
inline constexpr uint32_t RPC_C_AUTHN_LEVEL_NONE = 1;
inline constexpr uint32_t RPC_C_AUTHN_LEVEL_CONNECT = 2;
inline constexpr uint32_t RPC_C_IMP_LEVEL_ANONYMOUS = 1;
inline constexpr uint32_t RPC_C_IMP_LEVEL_IDENTIFY = 2;
inline constexpr uint32_t RPC_C_IMP_LEVEL_IMPERSONATE = 3;
inline constexpr uint32_t EOAC_NONE = 0;

// S_OK on the thread's first call, S_FALSE on later ones (each is counted
// and needs its CoUninitialize); RPC_E_CHANGED_MODE, not counted, when the
// thread is initialised already with the other model.
HRESULT CoInitializeEx(void* reserved, uint32_t coinit);
// Undoes one counted CoInitializeEx; nothing when the count is 0.
void CoUninitialize();
// The calling thread's count of CoInitializeEx calls not yet undone.
[[nodiscard]] uint32_t CoInitializeCount();

// No-ops: S_OK, or the test fault.
HRESULT CoInitializeSecurity(void* securityDescriptor, int32_t authServiceCount, void* authServices,
                             void* reserved1, uint32_t authnLevel, uint32_t impLevel,
                             void* authList, uint32_t capabilities, void* reserved3);
// E_INVALIDARG for a null proxy; else S_OK, or the test fault.
HRESULT CoSetProxyBlanket(IUnknown* proxy, uint32_t authnService, uint32_t authzService,
                          const char16_t* principalName, uint32_t authnLevel, uint32_t impLevel,
                          void* authInfo, uint32_t capabilities);

// Makes a new object of the class and returns its interface `iid` in
// *out, as QueryInterface would; S_OK, or what the factory returned.
using ClassFactoryFn = HRESULT (*)(const IID& iid, void** out);

// Registers (or replaces) the factory of `clsid`; a null factory removes it.
void CoRegisterClass(const CLSID& clsid, ClassFactoryFn factory);

// *out is null on any failure: E_POINTER for a null out,
// CLASS_E_NOAGGREGATION for an outer object, CO_E_NOTINITIALIZED on a
// thread other than the main one that has not called CoInitializeEx,
// REGDB_E_CLASSNOTREG for a class not registered or a context other than
// CLSCTX_INPROC_SERVER, or the factory's failure.
HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, uint32_t context, const IID& iid,
                         void** out);

// Test hook: from now on `call` returns `hr` instead of succeeding (S_OK
// restores the normal behaviour).
enum class ComCall { kInitializeSecurity, kSetProxyBlanket, kCreateInstance };
void CoSetFaultForTest(ComCall call, HRESULT hr);

}  // namespace platform

#endif  // PLATFORM_COM_COM_RUNTIME_H_
