// The object model of the WMI stand-in: CIM values, qualifiers,
// properties, classes and instances.
//
// A class (`ClassDef`) is immutable once the repository holds it and is
// shared by shared_ptr: its superclass, its effective qualifiers (its own
// and those its superclasses pass on with WBEM_FLAVOR_FLAG_PROPAGATE_TO_
// DERIVED_CLASS, the inherited ones marked WBEM_FLAVOR_ORIGIN_PROPAGATED),
// and its full property list (inherited properties first, then its own, in
// declaration order; a property a subclass declares again keeps its
// inherited place). `key` and `CIM_Key` always pass to subclasses.
//
// An `Object` is a class object or an instance: a class and one value per
// property of that class. Objects held by the repository are shared as
// `ObjectRef` (pointer to const) and never change; a writer copies,
// changes the copy and stores it.
//
// Thread-safety: const objects may be read from any number of threads; a
// non-const Object belongs to one thread at a time.
#ifndef PLATFORM_WMI_OBJECT_MODEL_H_
#define PLATFORM_WMI_OBJECT_MODEL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/com/hresult.h"
#include "platform/wmi/wbem_status.h"

namespace platform::wmi {

struct Object;
struct ClassDef;
using ObjectRef = std::shared_ptr<const Object>;
using ClassRef = std::shared_ptr<const ClassDef>;

// One element of a CIM value. The alternative follows the CIM type:
// sint8/16/32/64 and char16 -> int64_t; uint8/16/32/64 -> uint64_t;
// real32/64 -> double; boolean -> bool; string, datetime (25-character
// DMTF text) and reference (the target's full path) -> u16string;
// object -> ObjectRef (an embedded instance, never null).
using CimScalar = std::variant<int64_t, uint64_t, double, bool, std::u16string, ObjectRef>;

// A property or qualifier value: null, one scalar, or an array.
struct CimValue {
  bool null = true;
  bool array = false;
  std::vector<CimScalar> items;  // one item for a scalar

  [[nodiscard]] static CimValue Null() { return {}; }
  [[nodiscard]] static CimValue Scalar(CimScalar v) { return {false, false, {std::move(v)}}; }
  [[nodiscard]] static CimValue Array(std::vector<CimScalar> v) {
    return {false, true, std::move(v)};
  }
  // Deep copy: embedded objects are copied too.
  [[nodiscard]] CimValue DeepCopy() const;
};

// Whether `type` (without CIM_FLAG_ARRAY) is one of the CIM types above.
[[nodiscard]] bool IsValidCimType(CIMTYPE type);
// A DMTF datetime: "yyyymmddHHMMSS.mmmmmmsUUU" (s is "+" or "-") or the
// interval form "ddddddddHHMMSS.mmmmmm:000"; "*" may stand for any digit.
[[nodiscard]] bool IsDmtfDatetime(std::u16string_view text);
// Whether `v` has the shape and alternatives `type` asks for (null always
// fits).
[[nodiscard]] bool ValueFitsType(const CimValue& v, CIMTYPE type);

struct Qualifier {
  std::u16string name;
  CIMTYPE type = CIM_BOOLEAN;  // CIM_SINT32, CIM_REAL64, CIM_STRING, CIM_BOOLEAN or an array
  CimValue value;
  int32_t flavor = 0;  // WBEM_FLAVOR_*
};

// Index of the qualifier called `name` (without case), or -1.
[[nodiscard]] int FindQualifier(const std::vector<Qualifier>& list, std::u16string_view name);

struct Property {
  std::u16string name;
  CIMTYPE type = CIM_STRING;  // may carry CIM_FLAG_ARRAY
  std::u16string refClass;    // "ref:C" / "object:C" target class, else empty
  CimValue defaultValue;      // the class's value (null when none)
  std::vector<Qualifier> qualifiers;  // effective, inherited ones marked propagated
  std::u16string origin;      // the class that declared it first
  bool key = false;           // carries `key` or `CIM_Key` with value true
};

struct ClassDef {
  std::u16string name;         // as declared
  std::u16string ns;           // the namespace's spelling
  ClassRef super;              // null for a root class
  std::vector<Qualifier> qualifiers;
  std::vector<Property> properties;
  std::vector<std::u16string> derivation;  // superclass names, nearest first
  std::vector<size_t> keys;    // indexes into properties, sorted by name without case
  bool singleton = false;      // qualifier `singleton`
  bool association = false;    // qualifier `Association`
  // The topmost class of the chain that declares the keys (this class
  // when it has none or declares them itself); instances are unique by
  // their key values under it.
  std::u16string keyRoot;
  // Folded property name -> index into `properties`, for a class with at
  // least kIndexedProperties properties (IndexProperties makes it; the MOF
  // loader does). While it does not match `properties` in size,
  // FindProperty searches the list.
  static constexpr size_t kIndexedProperties = 16;
  std::unordered_map<std::u16string, size_t> propertyIndex;

  // Index of the property called `name` (without case), or -1: a hashed
  // lookup once IndexProperties ran, else a search of the list.
  [[nodiscard]] int FindProperty(std::u16string_view name) const;
  // Makes propertyIndex for the properties as they are (for a few
  // properties the search is as quick, and it stays empty). Call it again
  // after changing the properties.
  void IndexProperties();
  // This class or one of its superclasses is `name` (without case).
  [[nodiscard]] bool IsA(std::u16string_view name) const;
};

struct Object {
  ClassRef cls;
  bool isClass = false;
  std::vector<CimValue> values;  // one per cls->properties
  std::u16string server;         // for __SERVER and __PATH

  // A new instance of `cls` with its default values.
  [[nodiscard]] static std::shared_ptr<Object> NewInstance(ClassRef cls, std::u16string server);
  // The class object of `cls`.
  [[nodiscard]] static std::shared_ptr<Object> NewClassObject(ClassRef cls, std::u16string server);

  // Sets property `name`: WBEM_E_NOT_FOUND for an unknown name,
  // WBEM_E_TYPE_MISMATCH when the value does not fit the type.
  [[nodiscard]] HRESULT Set(std::u16string_view name, CimValue v);
  // The value of property `name`, or null when there is none.
  [[nodiscard]] const CimValue* Find(std::u16string_view name) const;

  // Deep copy (embedded objects included).
  [[nodiscard]] std::shared_ptr<Object> DeepCopy() const;

  // The canonical relative path: "Class.A=1,B=\"x\"" (keys sorted by name
  // without case), "Class=@" for a singleton, the class name for a class
  // object. Empty when a key is unset.
  [[nodiscard]] std::u16string RelPath() const;
  // "\\SERVER\ns:" + RelPath(); empty when RelPath() is.
  [[nodiscard]] std::u16string Path() const;
};

}  // namespace platform::wmi

#endif  // PLATFORM_WMI_OBJECT_MODEL_H_
