// VARIANT: the tagged value of OLE Automation, with the VARTYPEs that WMI
// values take, and the SAFEARRAY it may hold (platform/com/safearray.h).
//
// Ownership: a VARIANT owns its BSTR, its array and one reference to its
// interface; VariantClear frees them, VariantCopy duplicates them. A
// by-reference VARIANT (VT_BYREF) is refused by both: this layer never
// makes one, and what it points to is not the VARIANT's to free.
// Thread-safety: a VARIANT belongs to one thread at a time.
#ifndef PLATFORM_COM_VARIANT_H_
#define PLATFORM_COM_VARIANT_H_

#include <cstdint>

#include "platform/com/bstr.h"
#include "platform/com/hresult.h"
#include "platform/com/unknown.h"

namespace platform {

using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF,
};

struct SAFEARRAY;

struct VARIANT {
  VARTYPE vt;
  uint16_t reserved1;
  uint16_t reserved2;
  uint16_t reserved3;
  union {
    int8_t cVal;
    uint8_t bVal;
    int16_t iVal;
    uint16_t uiVal;
    int32_t lVal;
    uint32_t ulVal;
    int64_t llVal;
    uint64_t ullVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    HRESULT scode;
    int64_t cyVal;
    double date;
    BSTR bstrVal;
    IUnknown* punkVal;
    IUnknown* pdispVal;  // no IDispatch here; dispatch values are IUnknown
    SAFEARRAY* parray;
  };
};

// Whether a value of this VARTYPE (without VT_ARRAY) can be held: the
// scalar types above, BSTR, the two interface types and VARIANT (only as
// an array element).
[[nodiscard]] bool IsKnownVarType(VARTYPE vt);

// vt = VT_EMPTY; nothing is freed.
void VariantInit(VARIANT* v);
// Frees what `v` owns and leaves VT_EMPTY: S_OK. DISP_E_BADVARTYPE for
// VT_BYREF or a VARTYPE this layer does not know, and DISP_E_ARRAYISLOCKED
// for an array still accessed; `v` is then unchanged. E_INVALIDARG for
// null.
HRESULT VariantClear(VARIANT* v);
// Clears `dest`, then makes it a deep copy of `src` (a new BSTR, a new
// array with copied elements, one more interface reference). `dest` ==
// `src` is S_OK and changes nothing. On failure `dest` is VT_EMPTY
// (E_OUTOFMEMORY), or unchanged when clearing it failed; a VT_BYREF or
// unknown `src` gives DISP_E_BADVARTYPE.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);

}  // namespace platform

#endif  // PLATFORM_COM_VARIANT_H_
