// SAFEARRAY: the bounded array of OLE Automation, one dimension here (the
// only kind WMI values carry).
//
// Elements sit contiguously at `pvData`, `cbElements` bytes each (the
// element type's own size: pointer-sized for BSTR and interfaces,
// sizeof(VARIANT) for VARIANT, 4 for VT_I4). Element i (lower bound <= i
// <= upper bound) is element i - lower bound of the data. An empty array
// has cElements 0, so its upper bound is lower bound - 1.
//
// Ownership: the array owns its elements (BSTRs, one reference per
// interface, VARIANTs); SafeArrayDestroy frees them. Get and put copy.
// Access and unaccess are counted; an array cannot be destroyed while it is
// accessed. Thread-safety: an array belongs to one thread at a time.
#ifndef PLATFORM_COM_SAFEARRAY_H_
#define PLATFORM_COM_SAFEARRAY_H_

#include <cstdint>

#include "platform/com/variant.h"

namespace platform {

struct SAFEARRAYBOUND {
  uint32_t cElements;
  int32_t lLbound;
};

struct SAFEARRAY {
  uint16_t cDims;       // always 1
  uint16_t fFeatures;   // unused, 0
  uint32_t cbElements;  // bytes of one element
  uint32_t cLocks;      // open accesses
  void* pvData;         // cElements x cbElements bytes, zeroed at creation
  SAFEARRAYBOUND rgsabound[1];
  VARTYPE vt;           // element type
};

// Element size of `vt` (without VT_ARRAY), 0 when arrays of it are not
// supported.
[[nodiscard]] uint32_t SafeArrayElementSize(VARTYPE vt);

// A one-dimensional array of `count` zeroed elements from `lowerBound`;
// null for an element type not supported, when lowerBound + count - 1
// does not fit in 32 bits, or when memory runs out.
[[nodiscard]] SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, int32_t lowerBound, uint32_t count);
// Refuses an accessed array (DISP_E_ARRAYISLOCKED, nothing freed); null
// is S_OK.
HRESULT SafeArrayDestroy(SAFEARRAY* psa);
// A deep copy into *out (null on failure).
HRESULT SafeArrayCopy(const SAFEARRAY* psa, SAFEARRAY** out);

[[nodiscard]] uint32_t SafeArrayGetDim(const SAFEARRAY* psa);
[[nodiscard]] uint32_t SafeArrayGetElemsize(const SAFEARRAY* psa);
HRESULT SafeArrayGetVartype(const SAFEARRAY* psa, VARTYPE* vt);
// Bounds of dimension `dim` (1 only; DISP_E_BADINDEX otherwise).
HRESULT SafeArrayGetLBound(const SAFEARRAY* psa, uint32_t dim, int32_t* bound);
HRESULT SafeArrayGetUBound(const SAFEARRAY* psa, uint32_t dim, int32_t* bound);

// *data = pvData, and the access count goes up; unaccess lowers it
// (E_UNEXPECTED when it is 0).
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);

// A copy of element *index into `out`: a new BSTR for VT_BSTR (out is a
// BSTR*), an added reference for interfaces (IUnknown**), VariantCopy for
// VARIANT (VARIANT*, initialised by the caller), else the element's bytes.
// An index outside the bounds is DISP_E_BADINDEX and writes nothing.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, const int32_t* index, void* out);
// Stores a copy of `value` at *index, freeing what was there: for VT_BSTR
// `value` is the BSTR itself, for interfaces the IUnknown*, for VARIANT a
// VARIANT*, else a pointer to the element's bytes.
HRESULT SafeArrayPutElement(SAFEARRAY* psa, const int32_t* index, const void* value);

}  // namespace platform

#endif  // PLATFORM_COM_SAFEARRAY_H_
