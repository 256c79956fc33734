// IWbemClassObject and IWbemQualifierSet over the object model, and the
// CIM value <-> VARIANT conversions they make.
//
// A class object made here holds its own copy of an Object: it starts as
// a shared snapshot and is copied on its first Put, so it never changes
// what the repository or another class object holds. Every method takes
// the object's lock. Qualifier sets hold a reference to the class they
// describe.
//
// Get reports CIM types as these VARTYPEs: sint8, sint16, char16 -> VT_I2;
// uint8 -> VT_UI1; uint16, sint32, uint32 -> VT_I4; sint64, uint64 ->
// VT_BSTR (decimal); real32 -> VT_R4; real64 -> VT_R8; boolean -> VT_BOOL
// (-1 / 0); string, datetime, reference -> VT_BSTR; object -> VT_UNKNOWN
// (an IWbemClassObject); arrays -> VT_ARRAY | the element's VARTYPE;
// unset -> VT_NULL.
//
// Put accepts for a property of CIM type T: VT_NULL / VT_EMPTY (unset);
// for integers any integer VARTYPE and a VT_BSTR holding a decimal
// number, whose value fits T (VT_I1 into uint8, VT_I2 into uint16 and
// char16, and VT_I4 into uint32 are taken by their bits when negative, as
// Get hands them out); for reals VT_R4, VT_R8 and
// integers (real32 within its range); for boolean VT_BOOL (any nonzero
// is true) and integers; for string VT_BSTR, for datetime a VT_BSTR of
// the 25-character form, for reference a VT_BSTR that is an object path;
// for char16 also a one-character VT_BSTR; for object VT_UNKNOWN holding
// an instance made by this stand-in (copied); arrays of each as a
// SAFEARRAY of the element type or of VT_VARIANT. Anything else is
// WBEM_E_TYPE_MISMATCH.
#ifndef PLATFORM_WMI_CLASS_OBJECT_H_
#define PLATFORM_WMI_CLASS_OBJECT_H_

#include "platform/com/variant.h"
#include "platform/wmi/object_model.h"
#include "platform/wmi/wbem_interfaces.h"

namespace platform::wmi {

// A new class object over `object` (one reference for the caller).
// E_OUTOFMEMORY, E_POINTER.
[[nodiscard]] HRESULT NewClassObject(ObjectRef object, IWbemClassObject** out);

// The current state of a class object made by NewClassObject, as a
// snapshot; null for another implementation or null.
[[nodiscard]] ObjectRef SnapshotOf(IWbemClassObject* object);

// A CIM value of `type` as Get reports it, into *out (initialised or not;
// VT_EMPTY on failure).
[[nodiscard]] HRESULT CimToVariant(const CimValue& value, CIMTYPE type, VARIANT* out);
// A VARIANT coerced to `type` as Put does it; WBEM_E_TYPE_MISMATCH, and
// *out untouched, when it does not fit.
[[nodiscard]] HRESULT VariantToCim(const VARIANT& value, CIMTYPE type, CimValue* out);

}  // namespace platform::wmi

#endif  // PLATFORM_WMI_CLASS_OBJECT_H_
