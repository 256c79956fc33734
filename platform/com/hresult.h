// COM result codes: a signed 32-bit word whose top bit marks failure.
//
// Only the codes the system's code compares against or returns are named
// here; the values are fixed by COM and WMI and never change.
#ifndef PLATFORM_COM_HRESULT_H_
#define PLATFORM_COM_HRESULT_H_

#include <cstdint>

namespace platform {

using HRESULT = int32_t;

[[nodiscard]] constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
[[nodiscard]] constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// Builds a code from its unsigned bit pattern (0x80004005 and the like).
[[nodiscard]] constexpr HRESULT HresultFromBits(uint32_t bits) { return static_cast<HRESULT>(bits); }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = HresultFromBits(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = HresultFromBits(0x80004002);
inline constexpr HRESULT E_POINTER = HresultFromBits(0x80004003);
inline constexpr HRESULT E_FAIL = HresultFromBits(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = HresultFromBits(0x8000FFFF);
inline constexpr HRESULT E_OUTOFMEMORY = HresultFromBits(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = HresultFromBits(0x80070057);

inline constexpr HRESULT DISP_E_BADVARTYPE = HresultFromBits(0x80020008);
inline constexpr HRESULT DISP_E_ARRAYISLOCKED = HresultFromBits(0x8002000D);
inline constexpr HRESULT DISP_E_BADINDEX = HresultFromBits(0x8002000B);

inline constexpr HRESULT RPC_E_CHANGED_MODE = HresultFromBits(0x80010106);
inline constexpr HRESULT CO_E_NOTINITIALIZED = HresultFromBits(0x800401F0);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = HresultFromBits(0x80040110);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = HresultFromBits(0x80040154);

inline constexpr HRESULT WBEM_S_NO_ERROR = 0;
inline constexpr HRESULT WBEM_S_FALSE = 1;
inline constexpr HRESULT WBEM_E_FAILED = HresultFromBits(0x80041001);
inline constexpr HRESULT WBEM_E_NOT_FOUND = HresultFromBits(0x80041002);
inline constexpr HRESULT WBEM_E_INVALID_PARAMETER = HresultFromBits(0x80041008);

}  // namespace platform

#endif  // PLATFORM_COM_HRESULT_H_
