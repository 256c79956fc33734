// Class objects: not yet filled in.
#include "platform/wmi/class_object.h"

namespace platform::wmi {

HRESULT NewClassObject(ObjectRef, IWbemClassObject** out) {
  if (out != nullptr) *out = nullptr;
  return E_NOTIMPL;
}
ObjectRef SnapshotOf(IWbemClassObject*) { return nullptr; }
HRESULT CimToVariant(const CimValue&, CIMTYPE, VARIANT* out) {
  VariantInit(out);
  return E_NOTIMPL;
}
HRESULT VariantToCim(const VARIANT&, CIMTYPE, CimValue*) { return E_NOTIMPL; }

}  // namespace platform::wmi
