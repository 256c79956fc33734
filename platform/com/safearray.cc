/*
 * Implements one-dimensional SAFEARRAYs whose elements sit in a calloc'd block, addressed through
 * elementAt after a bound check in offsetOf. clearElement and copyInto hold the per-type ownership
 * rules: BSTRs are duplicated and freed, interfaces get AddRef and Release, VARIANTs go through
 * VariantCopy and VariantClear, and other types are plain bytes. Destroy, Copy, GetElement and
 * PutElement build on these helpers, and the access count kept by AccessData and UnaccessData is
 * what Destroy checks before freeing anything.
 */
#include "platform/com/safearray.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace platform {
namespace {

uint8_t* elementAt(const SAFEARRAY* psa, uint32_t offset) {
  // Widened to size_t before multiplying so a large offset times the element size does not wrap in
  // 32 bits.
  return static_cast<uint8_t*>(psa->pvData) + size_t{offset} * psa->cbElements;
}

// The offset of *index from the lower bound; false when it lies outside.
bool offsetOf(const SAFEARRAY* psa, const int32_t* index, uint32_t* offset) {
  // In 64 bits so index minus lower bound cannot overflow; example: lower bound -2 and index 1
  // give offset 3, valid only when cElements is at least 4.
  int64_t rel = int64_t{*index} - psa->rgsabound[0].lLbound;
  if (rel < 0 || rel >= int64_t{psa->rgsabound[0].cElements}) return false;
  *offset = static_cast<uint32_t>(rel);
  return true;
}

// Frees what one element owns and zeroes it.
void clearElement(SAFEARRAY* psa, uint8_t* elem) {
  switch (psa->vt) {
    case VT_BSTR: {
      BSTR s;
      std::memcpy(&s, elem, sizeof s);
      SysFreeString(s);
      break;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      IUnknown* p;
      std::memcpy(&p, elem, sizeof p);
      if (p != nullptr) p->Release();
      break;
    }
    case VT_VARIANT:
      // An element that cannot be cleared (a by-reference value put in by
      // hand) owns nothing this layer may free.
      (void)VariantClear(reinterpret_cast<VARIANT*>(elem));
      break;
    default:
      break;
  }
  // Zeroing leaves a null BSTR or interface pointer, so clearing the same element again frees
  // nothing.
  std::memset(elem, 0, psa->cbElements);
}

// Writes a copy of `value` (in SafeArrayPutElement's convention) into the
// zeroed element `elem`.
HRESULT copyInto(const SAFEARRAY* psa, uint8_t* elem, const void* value) {
  switch (psa->vt) {
    case VT_BSTR: {
      // For pointer element types `value` is the pointer itself, not a pointer to it.
      BSTR src = static_cast<BSTR>(const_cast<void*>(value));
      BSTR s = nullptr;
      if (src != nullptr) {
        // Copied by byte length so embedded NULs and an odd byte count survive.
        s = SysAllocStringByteLen(reinterpret_cast<const char*>(src), SysStringByteLen(src));
        if (s == nullptr) return E_OUTOFMEMORY;
      }
      std::memcpy(elem, &s, sizeof s);
      return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      auto* p = static_cast<IUnknown*>(const_cast<void*>(value));
      if (p != nullptr) p->AddRef();
      std::memcpy(elem, &p, sizeof p);
      return S_OK;
    }
    case VT_VARIANT: {
      auto* v = reinterpret_cast<VARIANT*>(elem);
      VariantInit(v);
      return VariantCopy(v, static_cast<const VARIANT*>(value));
    }
    default:
      std::memcpy(elem, value, psa->cbElements);
      return S_OK;
  }
}

}  // namespace

uint32_t SafeArrayElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_R4: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: return 8;
    case VT_BSTR: return sizeof(BSTR);
    case VT_UNKNOWN: case VT_DISPATCH: return sizeof(IUnknown*);
    case VT_VARIANT: return sizeof(VARIANT);
    default: return 0;
  }
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, int32_t lowerBound, uint32_t count) {
  uint32_t cb = SafeArrayElementSize(vt);
  if (cb == 0) return nullptr;
  // Example: lower bound INT32_MAX with count 2 puts the upper bound at INT32_MAX + 1, so null;
  // count 0 skips the check, its upper bound being lower bound - 1.
  if (count > 0 && int64_t{lowerBound} + count - 1 > INT32_MAX) return nullptr;
  auto* psa = new (std::nothrow) SAFEARRAY{};
  if (psa == nullptr) return nullptr;
  psa->cDims = 1;
  psa->cbElements = cb;
  psa->rgsabound[0] = {count, lowerBound};
  psa->vt = vt;
  if (count > 0) {
    // calloc zeroes the elements, so BSTR and interface slots start null; with count 0 pvData
    // stays null.
    psa->pvData = std::calloc(count, cb);
    if (psa->pvData == nullptr) {
      delete psa;
      return nullptr;
    }
  }
  return psa;
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (psa == nullptr) return S_OK;
  if (psa->cLocks > 0) return DISP_E_ARRAYISLOCKED;
  // Runs before the block is freed so owned BSTRs, references and VARIANT contents are released
  // first.
  for (uint32_t i = 0; i < psa->rgsabound[0].cElements; ++i) clearElement(psa, elementAt(psa, i));
  std::free(psa->pvData);
  delete psa;
  return S_OK;
}

HRESULT SafeArrayCopy(const SAFEARRAY* psa, SAFEARRAY** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (psa == nullptr) return S_OK;
  SAFEARRAY* copy = SafeArrayCreateVector(psa->vt, psa->rgsabound[0].lLbound,
                                          psa->rgsabound[0].cElements);
  if (copy == nullptr) return E_OUTOFMEMORY;
  for (uint32_t i = 0; i < psa->rgsabound[0].cElements; ++i) {
    const uint8_t* from = elementAt(psa, i);
    const void* value = from;
    // copyInto takes these types by value, so the stored pointer is loaded; other types pass the
    // element's address.
    if (psa->vt == VT_BSTR || psa->vt == VT_UNKNOWN || psa->vt == VT_DISPATCH) {
      std::memcpy(&value, from, sizeof value);  // these are put by value
    }
    HRESULT hr = copyInto(copy, elementAt(copy, i), value);
    if (FAILED(hr)) {
      (void)SafeArrayDestroy(copy);
      return hr;
    }
  }
  *out = copy;
  return S_OK;
}

uint32_t SafeArrayGetDim(const SAFEARRAY* psa) { return psa == nullptr ? 0 : psa->cDims; }

uint32_t SafeArrayGetElemsize(const SAFEARRAY* psa) { return psa == nullptr ? 0 : psa->cbElements; }

HRESULT SafeArrayGetVartype(const SAFEARRAY* psa, VARTYPE* vt) {
  if (psa == nullptr || vt == nullptr) return E_INVALIDARG;
  *vt = psa->vt;
  return S_OK;
}

HRESULT SafeArrayGetLBound(const SAFEARRAY* psa, uint32_t dim, int32_t* bound) {
  if (psa == nullptr || bound == nullptr) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *bound = psa->rgsabound[0].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(const SAFEARRAY* psa, uint32_t dim, int32_t* bound) {
  if (psa == nullptr || bound == nullptr) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *bound = static_cast<int32_t>(int64_t{psa->rgsabound[0].lLbound} + psa->rgsabound[0].cElements - 1);
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data) {
  if (psa == nullptr || data == nullptr) return E_INVALIDARG;
  // Counted so Destroy refuses while any access is open; each call needs its own Unaccess.
  ++psa->cLocks;
  *data = psa->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) {
  if (psa == nullptr) return E_INVALIDARG;
  if (psa->cLocks == 0) return E_UNEXPECTED;
  --psa->cLocks;
  return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* psa, const int32_t* index, void* out) {
  if (psa == nullptr || index == nullptr || out == nullptr) return E_INVALIDARG;
  uint32_t offset;
  if (!offsetOf(psa, index, &offset)) return DISP_E_BADINDEX;
  const uint8_t* elem = elementAt(psa, offset);
  switch (psa->vt) {
    case VT_BSTR: {
      BSTR src;
      std::memcpy(&src, elem, sizeof src);
      BSTR copy = nullptr;
      if (src != nullptr) {
        copy = SysAllocStringByteLen(reinterpret_cast<const char*>(src), SysStringByteLen(src));
        if (copy == nullptr) return E_OUTOFMEMORY;
      }
      *static_cast<BSTR*>(out) = copy;
      return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      IUnknown* p;
      std::memcpy(&p, elem, sizeof p);
      if (p != nullptr) p->AddRef();
      *static_cast<IUnknown**>(out) = p;
      return S_OK;
    }
    case VT_VARIANT:
      return VariantCopy(static_cast<VARIANT*>(out), reinterpret_cast<const VARIANT*>(elem));
    default:
      std::memcpy(out, elem, psa->cbElements);
      return S_OK;
  }
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, const int32_t* index, const void* value) {
  if (psa == nullptr || index == nullptr) return E_INVALIDARG;
  // Only pointer element types accept null, which stores a null element.
  if (value == nullptr && psa->vt != VT_BSTR && psa->vt != VT_UNKNOWN && psa->vt != VT_DISPATCH) {
    return E_INVALIDARG;
  }
  uint32_t offset;
  if (!offsetOf(psa, index, &offset)) return DISP_E_BADINDEX;
  // Built aside first so that a failed copy leaves the old element.
  alignas(VARIANT) uint8_t fresh[sizeof(VARIANT)] = {};
  HRESULT hr = copyInto(psa, fresh, value);
  if (FAILED(hr)) return hr;
  uint8_t* elem = elementAt(psa, offset);
  clearElement(psa, elem);
  std::memcpy(elem, fresh, psa->cbElements);
  return S_OK;
}

}  // namespace platform
