// The object model's small operations: value checks, lookups, copies and
// the canonical paths of objects.
#include "platform/wmi/object_model.h"

#include <cinttypes>
#include <cstdio>

#include "platform/com/utf16.h"
#include "platform/wmi/object_path.h"
#include "platform/wmi/wmi_text.h"

namespace platform::wmi {

namespace {

// Widens each char to one char16_t unit, so the input must be ASCII, as the snprintf text below
// is.
std::u16string U16FromAscii(std::string_view s) { return std::u16string(s.begin(), s.end()); }

// Checks only which variant alternative is held, not its range: char16 is held as int64_t, and a
// uint8 holding 300 still fits. An object must hold a non-null ObjectRef.
bool ScalarFits(const CimScalar& v, CIMTYPE base) {
  switch (base) {
    case CIM_SINT8:
    case CIM_SINT16:
    case CIM_SINT32:
    case CIM_SINT64:
    case CIM_CHAR16:
      return std::holds_alternative<int64_t>(v);
    case CIM_UINT8:
    case CIM_UINT16:
    case CIM_UINT32:
    case CIM_UINT64:
      return std::holds_alternative<uint64_t>(v);
    case CIM_REAL32:
    case CIM_REAL64:
      return std::holds_alternative<double>(v);
    case CIM_BOOLEAN:
      return std::holds_alternative<bool>(v);
    case CIM_STRING:
    case CIM_DATETIME:
    case CIM_REFERENCE:
      return std::holds_alternative<std::u16string>(v);
    case CIM_OBJECT: {
      const ObjectRef* o = std::get_if<ObjectRef>(&v);
      return o != nullptr && *o != nullptr;
    }
    default:
      return false;
  }
}

// A key value as the canonical path writes it.
std::u16string FormatKeyValue(const CimScalar& v) {
  // "%.17g" gives enough significant digits for the double to read back the same, and its text
  // fits within buf.
  char buf[32];
  if (const int64_t* i = std::get_if<int64_t>(&v)) return DecimalText(*i);
  if (const uint64_t* u = std::get_if<uint64_t>(&v)) return DecimalText(*u, false);
  if (const double* d = std::get_if<double>(&v)) {
    std::snprintf(buf, sizeof buf, "%.17g", *d);
    return U16FromAscii(buf);
  }
  // Booleans are written in upper case, matching the form the path parser stores.
  if (const bool* b = std::get_if<bool>(&v)) return *b ? u"TRUE" : u"FALSE";
  if (const std::u16string* s = std::get_if<std::u16string>(&v)) return QuotePathString(*s);
  // Any other alternative (an embedded object) gives empty text.
  return u"";
}

}  // namespace

// The value is copied first, then each non-null embedded object is replaced by its own deep copy,
// so the result shares no Object with the source.
CimValue CimValue::DeepCopy() const {
  CimValue out = *this;
  for (CimScalar& item : out.items) {
    if (ObjectRef* o = std::get_if<ObjectRef>(&item); o != nullptr && *o != nullptr) {
      *o = (*o)->DeepCopy();
    }
  }
  return out;
}

bool IsValidCimType(CIMTYPE type) {
  switch (type & ~CIM_FLAG_ARRAY) {
    case CIM_SINT8:
    case CIM_UINT8:
    case CIM_SINT16:
    case CIM_UINT16:
    case CIM_SINT32:
    case CIM_UINT32:
    case CIM_SINT64:
    case CIM_UINT64:
    case CIM_REAL32:
    case CIM_REAL64:
    case CIM_BOOLEAN:
    case CIM_STRING:
    case CIM_DATETIME:
    case CIM_REFERENCE:
    case CIM_CHAR16:
    case CIM_OBJECT:
      // Once the base type is known, every bit apart from the array flag and the low 0xFFF must be
      // clear.
      return (type & ~(CIM_FLAG_ARRAY | 0xFFF)) == 0;
    default:
      return false;
  }
}

bool IsDmtfDatetime(std::u16string_view t) {
  // Exactly 25 units, with '.' at index 14 and the sign or ':' at index 21; every other position
  // must be a digit or '*'.
  if (t.size() != 25 || t[14] != u'.') return false;
  for (size_t i = 0; i < 25; ++i) {
    if (i == 14 || i == 21) continue;
    if (!((t[i] >= u'0' && t[i] <= u'9') || t[i] == u'*')) return false;
  }
  return t[21] == u'+' || t[21] == u'-' || t[21] == u':';
}

bool ValueFitsType(const CimValue& v, CIMTYPE type) {
  // Null fits any type, arrays included. Otherwise the array flag must match, a scalar must have
  // exactly one item, and an array may be empty.
  if (v.null) return true;
  bool isArray = (type & CIM_FLAG_ARRAY) != 0;
  if (v.array != isArray) return false;
  if (!isArray && v.items.size() != 1) return false;
  CIMTYPE base = type & ~CIM_FLAG_ARRAY;
  for (const CimScalar& item : v.items) {
    if (!ScalarFits(item, base)) return false;
  }
  return true;
}

int FindQualifier(const std::vector<Qualifier>& list, std::u16string_view name) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (U16EqualsNoCase(list[i].name, name)) return static_cast<int>(i);
  }
  return -1;
}

void ClassDef::IndexProperties() {
  // The index is cleared first so that a shorter list never keeps stale entries. Below
  // kIndexedProperties it stays empty. If two names fold alike, emplace keeps the first index.
  propertyIndex.clear();
  if (properties.size() < kIndexedProperties) return;
  propertyIndex.reserve(properties.size());
  for (size_t i = 0; i < properties.size(); ++i) propertyIndex.emplace(U16ToLower(properties[i].name), i);
}

int ClassDef::FindProperty(std::u16string_view n) const {
  // The index is used only when its size matches the list. A hit is confirmed by comparing the
  // name again, and a failed check falls back to the search. A miss in a matching index returns -1
  // at once.
  if (!propertyIndex.empty() && propertyIndex.size() == properties.size()) {
    auto it = propertyIndex.find(U16ToLower(n));
    if (it == propertyIndex.end()) return -1;
    if (it->second < properties.size() && U16EqualsNoCase(properties[it->second].name, n)) {
      return static_cast<int>(it->second);
    }
  }
  for (size_t i = 0; i < properties.size(); ++i) {
    if (U16EqualsNoCase(properties[i].name, n)) return static_cast<int>(i);
  }
  return -1;
}

bool ClassDef::IsA(std::u16string_view n) const {
  // Only the class's own name and its stored derivation list are compared; the super pointers are
  // not followed.
  if (U16EqualsNoCase(name, n)) return true;
  for (const std::u16string& d : derivation) {
    if (U16EqualsNoCase(d, n)) return true;
  }
  return false;
}

// Each default is deep-copied so that instances never share embedded objects with the class. `cls`
// is moved into the object only after its properties have been read.
std::shared_ptr<Object> Object::NewInstance(ClassRef cls, std::u16string server) {
  auto o = std::make_shared<Object>();
  o->values.reserve(cls->properties.size());
  for (const Property& p : cls->properties) o->values.push_back(p.defaultValue.DeepCopy());
  o->cls = std::move(cls);
  o->server = std::move(server);
  return o;
}

std::shared_ptr<Object> Object::NewClassObject(ClassRef cls, std::u16string server) {
  auto o = NewInstance(std::move(cls), std::move(server));
  o->isClass = true;
  return o;
}

// On a failure the stored value is left as it was.
HRESULT Object::Set(std::u16string_view n, CimValue v) {
  int i = cls->FindProperty(n);
  if (i < 0) return WBEM_E_NOT_FOUND;
  if (!ValueFitsType(v, cls->properties[i].type)) return WBEM_E_TYPE_MISMATCH;
  values[i] = std::move(v);
  return S_OK;
}

const CimValue* Object::Find(std::u16string_view n) const {
  int i = cls->FindProperty(n);
  // The pointer refers into `values` and stays valid only while the object lives and `values` is
  // not resized.
  return i < 0 ? nullptr : &values[i];
}

std::shared_ptr<Object> Object::DeepCopy() const {
  // The copy shares the ClassRef with the source, while each value, with its embedded objects, is
  // copied.
  auto o = std::make_shared<Object>(*this);
  for (CimValue& v : o->values) v = v.DeepCopy();
  return o;
}

std::u16string Object::RelPath() const {
  if (isClass) return cls->name;
  // A class without keys has a path only as a singleton ("Class=@"); otherwise the result is
  // empty.
  if (cls->keys.empty()) {
    if (cls->singleton) return cls->name + u"=@";
    return u"";
  }
  std::u16string out = cls->name;
  char16_t sep = u'.';
  // Keys follow cls->keys, which is sorted by name without case. With keys B="x" and A=1 this
  // gives "Class.A=1,B=\"x\"". A null, array or empty key value makes the whole path empty.
  for (size_t k : cls->keys) {
    const CimValue& v = values[k];
    if (v.null || v.array || v.items.empty()) return u"";
    out += sep;
    out += cls->properties[k].name;
    out += u'=';
    out += FormatKeyValue(v.items[0]);
    sep = u',';
  }
  return out;
}

std::u16string Object::Path() const {
  std::u16string rel = RelPath();
  if (rel.empty()) return rel;
  // With server "S", namespace "root\cimv2" and RelPath "C.A=1" this gives "\\S\root\cimv2:C.A=1".
  return u"\\\\" + server + u"\\" + cls->ns + u":" + rel;
}

}  // namespace platform::wmi
