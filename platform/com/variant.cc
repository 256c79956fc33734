/*
 * Frees and deep-copies VARIANT values by their tag. isHoldable gates both VariantClear and
 * VariantCopy, which then free or duplicate the BSTR, SAFEARRAY or interface reference that the
 * tag says the union holds.
 */
#include "platform/com/variant.h"

#include <cstring>

#include "platform/com/safearray.h"

namespace platform {

bool IsKnownVarType(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8:
    case VT_CY: case VT_DATE: case VT_BSTR: case VT_DISPATCH: case VT_ERROR:
    case VT_BOOL: case VT_VARIANT: case VT_UNKNOWN: case VT_I1: case VT_UI1:
    case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8:
      return true;
    default:
      return false;
  }
}

namespace {

// A VARTYPE a VARIANT itself may carry: VT_VARIANT only inside an array.
bool isHoldable(VARTYPE vt) {
  // An array is holdable when its element type has a nonzero element size; for example,
  // VT_ARRAY|VT_VARIANT (0x200C) checks element type VT_VARIANT.
  if ((vt & VT_ARRAY) != 0) {
    VARTYPE elem = static_cast<VARTYPE>(vt & ~VT_ARRAY);
    return SafeArrayElementSize(elem) != 0;
  }
  // VT_BYREF and unlisted tags fail here.
  return vt != VT_VARIANT && IsKnownVarType(vt);
}

}  // namespace

void VariantInit(VARIANT* v) {
  if (v != nullptr) v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
  if (v == nullptr) return E_INVALIDARG;
  // Checked before anything is freed, so a refused v keeps its value.
  if (!isHoldable(v->vt)) return DISP_E_BADVARTYPE;
  if ((v->vt & VT_ARRAY) != 0) {
    HRESULT hr = SafeArrayDestroy(v->parray);
    // Returns before the tag is reset, so v stays unchanged.
    if (FAILED(hr)) return hr;
  } else if (v->vt == VT_BSTR) {
    SysFreeString(v->bstrVal);
  } else if (v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) {
    if (v->punkVal != nullptr) v->punkVal->Release();
  }
  v->vt = VT_EMPTY;
  v->ullVal = 0;
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  // Without this check, clearing dest would free src's own value.
  if (dest == src) return S_OK;
  if (!isHoldable(src->vt)) return DISP_E_BADVARTYPE;
  HRESULT hr = VariantClear(dest);
  if (FAILED(hr)) return hr;
  VARIANT copy;
  // The bitwise copy carries scalars, and the owned values are replaced below.
  std::memcpy(&copy, src, sizeof copy);
  if ((src->vt & VT_ARRAY) != 0) {
    hr = SafeArrayCopy(src->parray, &copy.parray);
    if (FAILED(hr)) return hr;
  } else if (src->vt == VT_BSTR && src->bstrVal != nullptr) {
    // Copies by byte length, which keeps embedded nulls.
    copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(src->bstrVal),
                                         SysStringByteLen(src->bstrVal));
    if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
  } else if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal != nullptr) {
    src->punkVal->AddRef();
  }
  // dest is written only after every allocation has succeeded.
  std::memcpy(dest, &copy, sizeof copy);
  return S_OK;
}

}  // namespace platform
