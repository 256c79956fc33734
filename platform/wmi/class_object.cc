// IWbemClassObject and IWbemQualifierSet over the object model, with the
// value conversions between CIM values and VARIANTs.
#include "platform/wmi/class_object.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

#include "base/thread_annotations.h"
#include "platform/com/utf16.h"
#include "platform/os/sync.h"
#include "platform/os/text.h"
#include "platform/wmi/object_path.h"
#include "platform/wmi/wmi_text.h"

namespace platform::wmi {

namespace {

// What SnapshotOf asks a class object for: only ours answer it.
// {6b0d2f4e-8f1a-4c53-9d21-3a7e5c0b9f10}
class IStandInObject : public IWbemClassObject {
 public:
  // QueryInterface for this id succeeds only on CClassObject, which lets SnapshotOf reach the held
  // ObjectRef directly instead of rebuilding the object from property calls.
  static constexpr IID kIid = {0x6b0d2f4e, 0x8f1a, 0x4c53,
                               {0x9d, 0x21, 0x3a, 0x7e, 0x5c, 0x0b, 0x9f, 0x10}};
  // Returns the object as it stands now; the caller shares it and keeps it alive through the
  // returned ObjectRef.
  virtual ObjectRef Current() = 0;
};

// The length is given explicitly, so embedded zero characters are kept; the result is null when
// allocation fails, and callers check for that.
BSTR NewBstr(std::u16string_view s) { return SysAllocStringLen(s.data(), static_cast<uint32_t>(s.size())); }

// The VARTYPE Get reports for a CIM type (without CIM_FLAG_ARRAY).
VARTYPE VarTypeOf(CIMTYPE base) {
  // Both 64-bit integer types are reported as decimal text, and UINT16 and UINT32 widen into
  // VT_I4. A UINT32 of 4000000000 therefore reads back as -294967296, and Coerce undoes this when
  // the value is put back. An unknown type gives VT_EMPTY, which CimToVariant rejects.
  switch (base) {
    case CIM_SINT8:
    case CIM_SINT16:
    case CIM_CHAR16: return VT_I2;
    case CIM_UINT8: return VT_UI1;
    case CIM_UINT16:
    case CIM_SINT32:
    case CIM_UINT32: return VT_I4;
    case CIM_SINT64:
    case CIM_UINT64:
    case CIM_STRING:
    case CIM_DATETIME:
    case CIM_REFERENCE: return VT_BSTR;
    case CIM_REAL32: return VT_R4;
    case CIM_REAL64: return VT_R8;
    case CIM_BOOLEAN: return VT_BOOL;
    case CIM_OBJECT: return VT_UNKNOWN;
    default: return VT_EMPTY;
  }
}

// Writes one element of VARTYPE `vt` at `slot` (the VARIANT's value field
// or an array element). False when memory runs out.
bool StoreElement(const CimScalar& s, CIMTYPE base, void* slot) {
  // std::get throws if the scalar holds a different alternative from the one `base` implies, so
  // CimToVariant checks ValueFitsType before calling this.
  switch (base) {
    case CIM_SINT8:
    case CIM_SINT16:
    case CIM_CHAR16: {
      auto v = static_cast<int16_t>(std::get<int64_t>(s));
      std::memcpy(slot, &v, sizeof v);
      return true;
    }
    case CIM_UINT8: {
      auto v = static_cast<uint8_t>(std::get<uint64_t>(s));
      std::memcpy(slot, &v, sizeof v);
      return true;
    }
    case CIM_UINT16:
    case CIM_UINT32: {
      // The 32-bit pattern is kept as it is, so values above INT32_MAX become negative VT_I4
      // values.
      auto v = static_cast<int32_t>(static_cast<uint32_t>(std::get<uint64_t>(s)));
      std::memcpy(slot, &v, sizeof v);
      return true;
    }
    case CIM_SINT32: {
      auto v = static_cast<int32_t>(std::get<int64_t>(s));
      std::memcpy(slot, &v, sizeof v);
      return true;
    }
    case CIM_SINT64:
    case CIM_UINT64: {
      std::u16string text;
      if (const int64_t* i = std::get_if<int64_t>(&s)) {
        text = DecimalText(*i);
      } else {
        text = DecimalText(std::get<uint64_t>(s), false);
      }
      // The pointer is written even when it is null, so on failure the slot still holds nothing to
      // free.
      BSTR b = NewBstr(text);
      std::memcpy(slot, &b, sizeof b);
      return b != nullptr;
    }
    case CIM_REAL32: {
      auto v = static_cast<float>(std::get<double>(s));
      std::memcpy(slot, &v, sizeof v);
      return true;
    }
    case CIM_REAL64: {
      double v = std::get<double>(s);
      std::memcpy(slot, &v, sizeof v);
      return true;
    }
    case CIM_BOOLEAN: {
      VARIANT_BOOL v = std::get<bool>(s) ? VARIANT_TRUE : VARIANT_FALSE;
      std::memcpy(slot, &v, sizeof v);
      return true;
    }
    case CIM_STRING:
    case CIM_DATETIME:
    case CIM_REFERENCE: {
      BSTR b = NewBstr(std::get<std::u16string>(s));
      std::memcpy(slot, &b, sizeof b);
      return b != nullptr;
    }
    case CIM_OBJECT: {
      IWbemClassObject* o = nullptr;
      // The new object's reference is handed to the slot as an IUnknown, and the VARIANT or array
      // then owns it.
      if (FAILED(NewClassObject(std::get<ObjectRef>(s), &o))) return false;
      IUnknown* u = o;
      std::memcpy(slot, &u, sizeof u);
      return true;
    }
    default:
      return false;
  }
}

// One VARIANT value or array element, read out for coercion.
struct Element {
  // `kind` tells which of i, u, d, b, text or object holds the value; `vt` keeps the source
  // VARTYPE so AsInteger can tell which raw bit width the value came from.
  enum class Kind { kNull, kSigned, kUnsigned, kReal, kBool, kText, kObject };
  Kind kind = Kind::kNull;
  VARTYPE vt = VT_EMPTY;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  std::u16string text;
  IUnknown* object = nullptr;  // not owned
};

// Each value is copied out with memcpy, so `p` needs no alignment. Returns false for any VARTYPE
// that is not handled, and for a VT_VARIANT element that holds an array or a reference.
bool ReadElement(VARTYPE vt, const void* p, Element* e) {
  e->vt = vt;
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL: e->kind = Element::Kind::kNull; return true;
    case VT_I1: { int8_t v; std::memcpy(&v, p, 1); e->kind = Element::Kind::kSigned; e->i = v; return true; }
    case VT_I2: { int16_t v; std::memcpy(&v, p, 2); e->kind = Element::Kind::kSigned; e->i = v; return true; }
    case VT_I4: { int32_t v; std::memcpy(&v, p, 4); e->kind = Element::Kind::kSigned; e->i = v; return true; }
    case VT_I8: { int64_t v; std::memcpy(&v, p, 8); e->kind = Element::Kind::kSigned; e->i = v; return true; }
    case VT_UI1: { uint8_t v; std::memcpy(&v, p, 1); e->kind = Element::Kind::kUnsigned; e->u = v; return true; }
    case VT_UI2: { uint16_t v; std::memcpy(&v, p, 2); e->kind = Element::Kind::kUnsigned; e->u = v; return true; }
    case VT_UI4: { uint32_t v; std::memcpy(&v, p, 4); e->kind = Element::Kind::kUnsigned; e->u = v; return true; }
    case VT_UI8: { uint64_t v; std::memcpy(&v, p, 8); e->kind = Element::Kind::kUnsigned; e->u = v; return true; }
    case VT_R4: { float v; std::memcpy(&v, p, 4); e->kind = Element::Kind::kReal; e->d = v; return true; }
    case VT_R8: { double v; std::memcpy(&v, p, 8); e->kind = Element::Kind::kReal; e->d = v; return true; }
    case VT_BOOL: { VARIANT_BOOL v; std::memcpy(&v, p, 2); e->kind = Element::Kind::kBool; e->b = v != 0; return true; }
    case VT_BSTR: {
      BSTR b;
      std::memcpy(&b, p, sizeof b);
      e->kind = Element::Kind::kText;
      // A null BSTR is read as empty text, not as null.
      e->text.assign(b == nullptr ? u"" : std::u16string_view(b, SysStringLen(b)));
      return true;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      std::memcpy(&e->object, p, sizeof e->object);
      // A null interface pointer counts as null, so VariantToCim stores a null value for it.
      e->kind = e->object == nullptr ? Element::Kind::kNull : Element::Kind::kObject;
      return true;
    }
    case VT_VARIANT: {
      const auto* inner = static_cast<const VARIANT*>(p);
      if ((inner->vt & (VT_ARRAY | VT_BYREF)) != 0) return false;
      // llVal sits at the start of the value union, so every scalar kind is found at this address.
      return ReadElement(inner->vt, &inner->llVal, e);
    }
    default:
      return false;
  }
}

// Decimal text with an optional sign: true with the magnitude.
bool ParseDecimal(std::u16string_view t, bool* negative, uint64_t* magnitude) {
  // Only an optional sign followed by ASCII digits is accepted; there is no whitespace, and empty
  // text or a lone sign fails. "-0" parses with negative set, and AsInteger clears that.
  size_t i = 0;
  *negative = false;
  if (i < t.size() && (t[i] == u'-' || t[i] == u'+')) *negative = t[i++] == u'-';
  if (i >= t.size()) return false;
  uint64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < u'0' || t[i] > u'9') return false;
    uint64_t d = t[i] - u'0';
    // The check rejects any value above UINT64_MAX before it can wrap; "18446744073709551616"
    // fails on its last digit.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *magnitude = v;
  return true;
}

// An element as a signed range [lo, hi]-checked integer; `bitsOf` is the
// VARTYPE whose bits are taken as they stand (VT_I2 into uint16 ...).
bool AsInteger(const Element& e, int64_t lo, uint64_t hi, VARTYPE bitsOf, int bits, bool* negative,
               uint64_t* magnitude) {
  // Works in sign and magnitude so signed and unsigned ranges compare without overflow. INT64_MIN
  // gives magnitude 9223372036854775808 through the unsigned negation.
  switch (e.kind) {
    case Element::Kind::kSigned:
      // A negative value of exactly the `bitsOf` VARTYPE is taken as raw bits, which reverses
      // VarTypeOf's widening: VT_I4 -1 becomes 4294967295 for UINT32, and VT_I2 -1 becomes 65535
      // for UINT16.
      if (e.vt == bitsOf && e.i < 0) {
        *negative = false;
        *magnitude = static_cast<uint64_t>(e.i) & ((bits == 64) ? UINT64_MAX : ((uint64_t{1} << bits) - 1));
        return true;
      }
      *negative = e.i < 0;
      *magnitude = e.i < 0 ? 0 - static_cast<uint64_t>(e.i) : static_cast<uint64_t>(e.i);
      break;
    case Element::Kind::kUnsigned:
      *negative = false;
      *magnitude = e.u;
      break;
    case Element::Kind::kText:
      if (!ParseDecimal(e.text, negative, magnitude)) return false;
      // Zero never counts as negative, so "-0" fits the unsigned types.
      if (*magnitude == 0) *negative = false;
      break;
    default:
      return false;
  }
  // A negative value fits only when lo is negative and the magnitude is at most -lo: for SINT8,
  // -128 (magnitude 128) passes and -129 fails.
  if (*negative) return lo < 0 && *magnitude <= 0 - static_cast<uint64_t>(lo);
  return *magnitude <= hi;
}

bool Coerce(const Element& e, CIMTYPE base, CimScalar* out) {
  bool negative = false;
  uint64_t m = 0;
  // Negates in unsigned arithmetic before converting, so magnitude 2^63 with a minus sign comes
  // out as INT64_MIN with no signed overflow.
  auto signedResult = [&]() { *out = negative ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m); return true; };
  switch (base) {
    case CIM_SINT8:
      // VT_EMPTY as `bitsOf` never matches a signed element, so no raw-bit reading happens for
      // signed targets.
      return AsInteger(e, INT8_MIN, INT8_MAX, VT_EMPTY, 8, &negative, &m) && signedResult();
    case CIM_SINT16:
      return AsInteger(e, INT16_MIN, INT16_MAX, VT_EMPTY, 16, &negative, &m) && signedResult();
    case CIM_SINT32:
      return AsInteger(e, INT32_MIN, INT32_MAX, VT_EMPTY, 32, &negative, &m) && signedResult();
    case CIM_SINT64:
      return AsInteger(e, INT64_MIN, INT64_MAX, VT_EMPTY, 64, &negative, &m) && signedResult();
    case CIM_UINT8:
      if (!AsInteger(e, 0, UINT8_MAX, VT_I1, 8, &negative, &m)) return false;
      *out = m;
      return true;
    case CIM_UINT16:
      if (!AsInteger(e, 0, UINT16_MAX, VT_I2, 16, &negative, &m)) return false;
      *out = m;
      return true;
    case CIM_UINT32:
      if (!AsInteger(e, 0, UINT32_MAX, VT_I4, 32, &negative, &m)) return false;
      *out = m;
      return true;
    // There is no raw-bit reading here, so VT_I8 -1 is rejected; UINT64 normally arrives as
    // decimal text anyway.
    case CIM_UINT64:
      if (!AsInteger(e, 0, UINT64_MAX, VT_EMPTY, 64, &negative, &m)) return false;
      *out = m;
      return true;
    // Text of exactly one UTF-16 unit is taken as that unit's code; otherwise an integer from 0 to
    // 65535 is accepted, including VT_I2 raw bits to match VarTypeOf's VT_I2 for CHAR16.
    case CIM_CHAR16:
      if (e.kind == Element::Kind::kText) {
        if (e.text.size() != 1) return false;
        *out = static_cast<int64_t>(e.text[0]);
        return true;
      }
      if (!AsInteger(e, 0, UINT16_MAX, VT_I2, 16, &negative, &m)) return false;
      *out = static_cast<int64_t>(m);
      return true;
    // Only numeric elements convert to reals; text and booleans are rejected.
    case CIM_REAL32:
    case CIM_REAL64: {
      double d = 0;
      if (e.kind == Element::Kind::kReal) {
        d = e.d;
      } else if (e.kind == Element::Kind::kSigned) {
        d = static_cast<double>(e.i);
      } else if (e.kind == Element::Kind::kUnsigned) {
        d = static_cast<double>(e.u);
      } else {
        return false;
      }
      if (base == CIM_REAL32) {
        // Finite values beyond the float range are rejected (1e39 fails), while infinities and NaN
        // pass through.
        if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return false;
        // Rounds to float precision, so the stored double equals what a VT_R4 would hold.
        d = static_cast<float>(d);
      }
      *out = d;
      return true;
    }
    // Any nonzero integer is true; text is not accepted.
    case CIM_BOOLEAN:
      if (e.kind == Element::Kind::kBool) {
        *out = e.b;
      } else if (e.kind == Element::Kind::kSigned) {
        *out = e.i != 0;
      } else if (e.kind == Element::Kind::kUnsigned) {
        *out = e.u != 0;
      } else {
        return false;
      }
      return true;
    case CIM_STRING:
      if (e.kind != Element::Kind::kText) return false;
      *out = e.text;
      return true;
    // Only text that IsDmtfDatetime accepts is stored, and it is stored unchanged.
    case CIM_DATETIME:
      if (e.kind != Element::Kind::kText || !IsDmtfDatetime(e.text)) return false;
      *out = e.text;
      return true;
    // The text must parse as an object path, but the original text is stored, not the parsed form.
    case CIM_REFERENCE: {
      ObjectPath p;
      if (e.kind != Element::Kind::kText || FAILED(ParseObjectPath(e.text, &p))) return false;
      *out = e.text;
      return true;
    }
    // Only an instance made by NewClassObject is accepted: SnapshotOf gives null for other
    // implementations, and classes are refused. A deep copy is stored so the embedded value is
    // detached from the source.
    case CIM_OBJECT: {
      if (e.kind != Element::Kind::kObject) return false;
      IWbemClassObject* o = nullptr;
      // QueryInterface adds a reference, and it is released as soon as the snapshot is taken.
      if (FAILED(e.object->QueryInterface(IWbemClassObject::kIid, reinterpret_cast<void**>(&o)))) return false;
      ObjectRef snap = SnapshotOf(o);
      o->Release();
      if (snap == nullptr || snap->isClass) return false;
      *out = ObjectRef(snap->DeepCopy());
      return true;
    }
    default:
      return false;
  }
}

struct SystemProperty {
  std::u16string_view name;
  CIMTYPE type;
};
// FindSystemProperty matches these names without case, and GetNames lists them in this order.
constexpr SystemProperty kSystemProperties[] = {
    {u"__GENUS", CIM_SINT32},     {u"__CLASS", CIM_STRING},          {u"__SUPERCLASS", CIM_STRING},
    {u"__DYNASTY", CIM_STRING},   {u"__RELPATH", CIM_STRING},        {u"__PROPERTY_COUNT", CIM_SINT32},
    {u"__DERIVATION", CIM_STRING | CIM_FLAG_ARRAY}, {u"__SERVER", CIM_STRING},
    {u"__NAMESPACE", CIM_STRING}, {u"__PATH", CIM_STRING},
};

const SystemProperty* FindSystemProperty(std::u16string_view name) {
  for (const SystemProperty& p : kSystemProperties) {
    if (U16EqualsNoCase(p.name, name)) return &p;
  }
  return nullptr;
}

// Empty text is reported as null; for example, a class without a superclass has a null
// __SUPERCLASS.
CimValue TextOrNull(std::u16string s) {
  return s.empty() ? CimValue::Null() : CimValue::Scalar(std::move(s));
}

// `name` must be spelled exactly as in kSystemProperties, because Get passes the table's spelling.
// Any name not matched earlier falls through to __PATH.
CimValue SystemValue(const Object& o, std::u16string_view name) {
  const ClassDef& c = *o.cls;
  if (name == u"__GENUS") return CimValue::Scalar(int64_t{o.isClass ? WBEM_GENUS_CLASS : WBEM_GENUS_INSTANCE});
  if (name == u"__CLASS") return CimValue::Scalar(c.name);
  if (name == u"__SUPERCLASS") return TextOrNull(c.super ? c.super->name : u"");
  // Uses the last derivation entry, or the class's own name when the derivation list is empty.
  if (name == u"__DYNASTY") return CimValue::Scalar(c.derivation.empty() ? c.name : c.derivation.back());
  if (name == u"__RELPATH") return TextOrNull(o.RelPath());
  if (name == u"__PROPERTY_COUNT") return CimValue::Scalar(static_cast<int64_t>(c.properties.size()));
  if (name == u"__DERIVATION") {
    std::vector<CimScalar> items(c.derivation.begin(), c.derivation.end());
    return CimValue::Array(std::move(items));
  }
  if (name == u"__SERVER") return CimValue::Scalar(o.server);
  if (name == u"__NAMESPACE") return CimValue::Scalar(c.ns);
  return TextOrNull(o.Path());
}

// On failure the whole array is destroyed, freeing the strings already stored, and *out is left
// untouched.
HRESULT NamesArray(const std::vector<std::u16string>& names, SAFEARRAY** out) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, static_cast<uint32_t>(names.size()));
  if (psa == nullptr) return WBEM_E_OUT_OF_MEMORY;
  auto* data = static_cast<BSTR*>(psa->pvData);
  for (size_t i = 0; i < names.size(); ++i) {
    data[i] = NewBstr(names[i]);
    if (data[i] == nullptr) {
      (void)SafeArrayDestroy(psa);
      return WBEM_E_OUT_OF_MEMORY;
    }
  }
  *out = psa;
  return S_OK;
}

// Null flag, array flag and length must all match. Strings compare without case, object values
// never compare equal, and other scalars must hold the same alternative and value.
bool ValuesEqual(const CimValue& a, const CimValue& b) {
  if (a.null != b.null || a.array != b.array || a.items.size() != b.items.size()) return false;
  for (size_t i = 0; i < a.items.size(); ++i) {
    const CimScalar& x = a.items[i];
    const CimScalar& y = b.items[i];
    // An int64 5 and a uint64 5 hold different alternatives and are therefore unequal.
    if (x.index() != y.index()) return false;
    if (const std::u16string* s = std::get_if<std::u16string>(&x)) {
      if (!U16EqualsNoCase(*s, std::get<std::u16string>(y))) return false;
    } else if (std::holds_alternative<ObjectRef>(x)) {
      return false;
    } else if (x != y) {
      return false;
    }
  }
  return true;
}

// Serves a copy of the qualifiers taken at creation. The copy never changes, so no lock is needed,
// and later changes to the source class do not show here.
class CQualifierSet final : public ComObject<IWbemQualifierSet> {
 public:
  explicit CQualifierSet(std::vector<Qualifier> qualifiers) : qualifiers_(std::move(qualifiers)) {}

  // VariantInit runs first, so *value is empty on every error return.
  HRESULT Get(const OLECHAR* name, int32_t flags, VARIANT* value, int32_t* flavor) override {
    if (value != nullptr) VariantInit(value);
    if (name == nullptr || flags != 0) return WBEM_E_INVALID_PARAMETER;
    int i = FindQualifier(qualifiers_, name);
    if (i < 0) return WBEM_E_NOT_FOUND;
    if (value != nullptr) {
      HRESULT hr = CimToVariant(qualifiers_[i].value, qualifiers_[i].type, value);
      if (FAILED(hr)) return hr;
    }
    if (flavor != nullptr) *flavor = qualifiers_[i].flavor;
    return S_OK;
  }

  HRESULT GetNames(int32_t flags, SAFEARRAY** names) override {
    if (names == nullptr) return WBEM_E_INVALID_PARAMETER;
    *names = nullptr;
    if (flags != 0) return WBEM_E_INVALID_PARAMETER;
    std::vector<std::u16string> list;
    for (const Qualifier& q : qualifiers_) list.push_back(q.name);
    return NamesArray(list, names);
  }

 private:
  const std::vector<Qualifier> qualifiers_;  // constant after construction
};

HRESULT NewQualifierSet(std::vector<Qualifier> qualifiers, IWbemQualifierSet** out) {
  auto* set = new (std::nothrow) CQualifierSet(std::move(qualifiers));
  if (set == nullptr) return WBEM_E_OUT_OF_MEMORY;
  *out = set;
  return S_OK;
}

// Holds an ObjectRef under mu_. Readers take the current snapshot under the lock and then work on
// it unlocked. Put builds a changed copy and swaps it in, so a snapshot already handed out by
// Current or SnapshotOf never changes.
class CClassObject final : public ComObject<IStandInObject, IWbemClassObject> {
 public:
  explicit CClassObject(ObjectRef object) : object_(std::move(object)) {}

  ObjectRef Current() override {
    CriticalSectionGuard lock(mu_);
    return object_;
  }

  HRESULT GetQualifierSet(IWbemQualifierSet** set) override {
    if (set == nullptr) return WBEM_E_INVALID_PARAMETER;
    *set = nullptr;
    // These are class qualifiers, so a class and its instances report the same set.
    return NewQualifierSet(Current()->cls->qualifiers, set);
  }

  HRESULT Get(const OLECHAR* name, int32_t flags, VARIANT* value, CIMTYPE* type,
              int32_t* flavor) override {
    if (value != nullptr) VariantInit(value);
    if (name == nullptr || flags != 0) return WBEM_E_INVALID_PARAMETER;
    ObjectRef o = Current();
    CimValue v;
    CIMTYPE t = 0;
    int32_t f = 0;
    // System names are looked up first, so a class property with one of those names can be neither
    // read nor written.
    if (const SystemProperty* sp = FindSystemProperty(name)) {
      v = SystemValue(*o, sp->name);
      t = sp->type;
      f = WBEM_FLAVOR_ORIGIN_SYSTEM;
    } else {
      int i = o->cls->FindProperty(name);
      if (i < 0) return WBEM_E_NOT_FOUND;
      const Property& p = o->cls->properties[i];
      v = o->values[i];
      t = p.type;
      // The flavor is propagated when the property's origin class differs from the object's own
      // class.
      f = U16EqualsNoCase(p.origin, o->cls->name) ? 0 : WBEM_FLAVOR_ORIGIN_PROPAGATED;
    }
    if (value != nullptr) {
      HRESULT hr = CimToVariant(v, t, value);
      if (FAILED(hr)) return hr;
    }
    if (type != nullptr) *type = t;
    if (flavor != nullptr) *flavor = f;
    return S_OK;
  }

  HRESULT Put(const OLECHAR* name, int32_t flags, VARIANT* value, CIMTYPE type) override {
    if (name == nullptr || flags != 0) return WBEM_E_INVALID_PARAMETER;
    if (FindSystemProperty(name) != nullptr) return WBEM_E_READ_ONLY;
    // The lock is held from the lookup through the swap, so two concurrent Puts cannot lose each
    // other's change.
    CriticalSectionGuard lock(mu_);
    int i = object_->cls->FindProperty(name);
    if (i < 0) return WBEM_E_NOT_FOUND;
    const Property& p = object_->cls->properties[i];
    // A type of 0 means the property's own type is used.
    if (type != 0 && type != p.type) return WBEM_E_TYPE_MISMATCH;
    CimValue v;
    // With a null `value` pointer the property is set to a default-constructed CimValue.
    if (value != nullptr) {
      HRESULT hr = VariantToCim(*value, p.type, &v);
      if (FAILED(hr)) return hr;
    }
    // Copy on write: the changed object replaces the old one, and holders of the old snapshot keep
    // it unchanged.
    auto copy = std::make_shared<Object>(*object_);
    copy->values[i] = std::move(v);
    object_ = std::move(copy);
    return S_OK;
  }

  HRESULT GetNames(const OLECHAR* qualifierName, int32_t flags, VARIANT* qualifierValue,
                   SAFEARRAY** names) override {
    if (names == nullptr) return WBEM_E_INVALID_PARAMETER;
    *names = nullptr;
    int32_t condition = flags & WBEM_MASK_PRIMARY_CONDITION;
    int32_t origin = flags & WBEM_MASK_CONDITION_ORIGIN;
    // Rejects unknown flag bits and any origin other than 0 or the known origin flags up to
    // WBEM_FLAG_NONSYSTEM_ONLY.
    if ((flags & ~(WBEM_MASK_PRIMARY_CONDITION | WBEM_MASK_CONDITION_ORIGIN | WBEM_FLAG_KEYS_ONLY |
                   WBEM_FLAG_REFS_ONLY)) != 0 ||
        origin > WBEM_FLAG_NONSYSTEM_ONLY || (origin & 0xF) != 0) {
      return WBEM_E_INVALID_PARAMETER;
    }
    // Every condition except WBEM_FLAG_ALWAYS tests a named qualifier, so it needs a name.
    if (condition != WBEM_FLAG_ALWAYS && qualifierName == nullptr) return WBEM_E_INVALID_PARAMETER;
    CimValue wanted;
    // The wanted value is converted with the type of the first property qualifier of that name
    // that accepts it. If none accepts it, wanted stays null, and only null qualifier values then
    // match.
    if (condition == WBEM_FLAG_ONLY_IF_IDENTICAL) {
      if (qualifierValue == nullptr) return WBEM_E_INVALID_PARAMETER;
      bool found = false;
      ObjectRef o = Current();
      for (const Property& p : o->cls->properties) {
        int q = FindQualifier(p.qualifiers, qualifierName);
        if (q >= 0 && SUCCEEDED(VariantToCim(*qualifierValue, p.qualifiers[q].type, &wanted))) {
          found = true;
          break;
        }
      }
      if (!found) wanted = CimValue::Null();
    }
    ObjectRef o = Current();
    bool special = (flags & (WBEM_FLAG_KEYS_ONLY | WBEM_FLAG_REFS_ONLY)) != 0;
    std::vector<std::u16string> list;
    // System names appear only without the keys or refs filter, with origin 0 or system-only, and
    // with condition ALWAYS or ONLY_IF_FALSE.
    bool wantSystem = !special && (origin == 0 || origin == WBEM_FLAG_SYSTEM_ONLY) &&
                      (condition == WBEM_FLAG_ALWAYS || condition == WBEM_FLAG_ONLY_IF_FALSE);
    if (wantSystem) {
      for (const SystemProperty& sp : kSystemProperties) list.emplace_back(sp.name);
    }
    // With WBEM_FLAG_SYSTEM_ONLY only the system names are listed.
    if (origin != WBEM_FLAG_SYSTEM_ONLY) {
      for (const Property& p : o->cls->properties) {
        bool local = U16EqualsNoCase(p.origin, o->cls->name);
        if (origin == WBEM_FLAG_LOCAL_ONLY && !local) continue;
        if (origin == WBEM_FLAG_PROPAGATED_ONLY && local) continue;
        if ((flags & WBEM_FLAG_KEYS_ONLY) != 0 && !p.key) continue;
        if ((flags & WBEM_FLAG_REFS_ONLY) != 0 && p.type != CIM_REFERENCE) continue;
        if (condition != WBEM_FLAG_ALWAYS) {
          int q = FindQualifier(p.qualifiers, qualifierName);
          if (condition == WBEM_FLAG_ONLY_IF_TRUE && q < 0) continue;
          if (condition == WBEM_FLAG_ONLY_IF_FALSE && q >= 0) continue;
          if (condition == WBEM_FLAG_ONLY_IF_IDENTICAL && (q < 0 || !ValuesEqual(p.qualifiers[q].value, wanted))) {
            continue;
          }
        }
        list.push_back(p.name);
      }
    }
    return NamesArray(list, names);
  }

  HRESULT GetPropertyQualifierSet(const OLECHAR* property, IWbemQualifierSet** set) override {
    if (set == nullptr) return WBEM_E_INVALID_PARAMETER;
    *set = nullptr;
    if (property == nullptr) return WBEM_E_INVALID_PARAMETER;
    // System properties have no qualifier set, so they get their own error instead of
    // WBEM_E_NOT_FOUND.
    if (FindSystemProperty(property) != nullptr) return WBEM_E_SYSTEM_PROPERTY;
    ObjectRef o = Current();
    int i = o->cls->FindProperty(property);
    if (i < 0) return WBEM_E_NOT_FOUND;
    return NewQualifierSet(o->cls->properties[i].qualifiers, set);
  }

  HRESULT Clone(IWbemClassObject** copy) override {
    if (copy == nullptr) return WBEM_E_INVALID_PARAMETER;
    *copy = nullptr;
    // A deep copy, so changes to the clone and to this object stay apart.
    return NewClassObject(Current()->DeepCopy(), copy);
  }

  HRESULT SpawnInstance(int32_t flags, IWbemClassObject** instance) override {
    if (instance == nullptr || flags != 0) return WBEM_E_INVALID_PARAMETER;
    *instance = nullptr;
    ObjectRef o = Current();
    // Only a class can spawn; the new instance shares this object's ClassDef and server.
    if (!o->isClass) return WBEM_E_INVALID_OPERATION;
    return NewClassObject(Object::NewInstance(o->cls, o->server), instance);
  }

 private:
  CriticalSection mu_;
  // Always replaced as a whole, never changed in place; that is what keeps handed-out snapshots
  // stable.
  ObjectRef object_ GUARDED_BY(mu_);
};

}  // namespace

HRESULT NewClassObject(ObjectRef object, IWbemClassObject** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // Every method dereferences `cls`, so an object without one is refused here.
  if (object == nullptr || object->cls == nullptr) return WBEM_E_INVALID_PARAMETER;
  auto* o = new (std::nothrow) CClassObject(std::move(object));
  if (o == nullptr) return E_OUTOFMEMORY;
  *out = o;
  return S_OK;
}

// Returns null for a null pointer and for IWbemClassObject implementations not made in this file.
ObjectRef SnapshotOf(IWbemClassObject* object) {
  if (object == nullptr) return nullptr;
  IStandInObject* ours = nullptr;
  if (FAILED(object->QueryInterface(IStandInObject::kIid, reinterpret_cast<void**>(&ours)))) return nullptr;
  ObjectRef snap = ours->Current();
  ours->Release();
  return snap;
}

// The type is checked before null, so a null value with an unknown CIM type still fails with
// WBEM_E_INVALID_CIM_TYPE.
HRESULT CimToVariant(const CimValue& value, CIMTYPE type, VARIANT* out) {
  VariantInit(out);
  CIMTYPE base = type & ~CIM_FLAG_ARRAY;
  VARTYPE vt = VarTypeOf(base);
  if (vt == VT_EMPTY) return WBEM_E_INVALID_CIM_TYPE;
  if (value.null) {
    out->vt = VT_NULL;
    return S_OK;
  }
  if (!ValueFitsType(value, type)) return WBEM_E_TYPE_MISMATCH;
  if (!value.array) {
    // A failed store leaves a null BSTR or nothing allocated, so resetting the VARIANT loses
    // nothing.
    if (!StoreElement(value.items[0], base, &out->llVal)) {
      VariantInit(out);
      return WBEM_E_OUT_OF_MEMORY;
    }
    out->vt = vt;
    return S_OK;
  }
  SAFEARRAY* psa = SafeArrayCreateVector(vt, 0, static_cast<uint32_t>(value.items.size()));
  if (psa == nullptr) return WBEM_E_OUT_OF_MEMORY;
  auto* data = static_cast<uint8_t*>(psa->pvData);
  for (size_t i = 0; i < value.items.size(); ++i) {
    // Elements sit at i * cbElements; on failure SafeArrayDestroy frees the elements already
    // stored.
    if (!StoreElement(value.items[i], base, data + i * psa->cbElements)) {
      (void)SafeArrayDestroy(psa);
      return WBEM_E_OUT_OF_MEMORY;
    }
  }
  out->vt = static_cast<VARTYPE>(VT_ARRAY | vt);
  out->parray = psa;
  return S_OK;
}

HRESULT VariantToCim(const VARIANT& value, CIMTYPE type, CimValue* out) {
  CIMTYPE base = type & ~CIM_FLAG_ARRAY;
  bool wantArray = (type & CIM_FLAG_ARRAY) != 0;
  // VT_EMPTY and VT_NULL give a null value whatever `type` is, array or not.
  if (value.vt == VT_EMPTY || value.vt == VT_NULL) {
    *out = CimValue::Null();
    return S_OK;
  }
  if ((value.vt & VT_BYREF) != 0) return WBEM_E_TYPE_MISMATCH;
  if ((value.vt & VT_ARRAY) != 0) {
    if (!wantArray || value.parray == nullptr) return WBEM_E_TYPE_MISMATCH;
    VARTYPE elemVt = static_cast<VARTYPE>(value.vt & VT_TYPEMASK);
    const SAFEARRAY* psa = value.parray;
    // Accepts only a one-dimensional array whose element VARTYPE and element size agree with the
    // VARIANT's own type.
    if (psa->cDims != 1 || psa->vt != elemVt || psa->cbElements != SafeArrayElementSize(elemVt)) {
      return WBEM_E_TYPE_MISMATCH;
    }
    std::vector<CimScalar> items;
    const auto* data = static_cast<const uint8_t*>(psa->pvData);
    for (uint32_t i = 0; i < psa->rgsabound[0].cElements; ++i) {
      Element e;
      CimScalar s;
      // A null element, such as a VT_VARIANT holding VT_NULL, matches no case in Coerce, so the
      // whole array is rejected.
      if (!ReadElement(elemVt, data + size_t{i} * psa->cbElements, &e) || !Coerce(e, base, &s)) {
        return WBEM_E_TYPE_MISMATCH;
      }
      items.push_back(std::move(s));
    }
    *out = CimValue::Array(std::move(items));
    return S_OK;
  }
  // A scalar VARIANT cannot fill an array-typed property.
  if (wantArray) return WBEM_E_TYPE_MISMATCH;
  Element e;
  CimScalar s;
  if (!ReadElement(value.vt, &value.llVal, &e)) return WBEM_E_TYPE_MISMATCH;
  // A scalar that reads as null, such as a null VT_UNKNOWN, becomes a null value instead of a type
  // mismatch.
  if (e.kind == Element::Kind::kNull) {
    *out = CimValue::Null();
    return S_OK;
  }
  if (!Coerce(e, base, &s)) return WBEM_E_TYPE_MISMATCH;
  *out = CimValue::Scalar(std::move(s));
  return S_OK;
}

}  // namespace platform::wmi
