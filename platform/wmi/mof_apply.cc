// Applies a parsed MOF file to a staged repository state: builds classes
// with their inheritance, turns written values into typed CIM values, and
// stores instances.
#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/com/utf16.h"
#include "platform/os/text.h"
#include "platform/wmi/mof_batch.h"
#include "platform/wmi/repository_internal.h"

namespace platform::wmi {

namespace {

// Carries a failure out of the Applier's nested calls; ApplyMofBatch is the one place that catches
// it and turns it back into an HRESULT, a message and a line.
struct ApplyError {
  HRESULT hr;
  std::string message;
  uint32_t line;
};

// Shortens the UTF-8 conversion that every error message uses.
std::string Utf8(std::u16string_view s) { return Utf8FromU16(s); }

// Both spellings of the key qualifier are matched without regard to case, so "KEY" and "cim_key"
// count as well.
bool IsKeyQualifierName(std::u16string_view n) {
  return U16EqualsNoCase(n, u"key") || U16EqualsNoCase(n, u"CIM_Key");
}

// Only a present qualifier holding a non-null scalar boolean true counts; a missing qualifier, a
// null, an array or a value of any other type all give false.
bool QualifierIsTrue(const std::vector<Qualifier>& list, std::u16string_view name) {
  int i = FindQualifier(list, name);
  if (i < 0) return false;
  const CimValue& v = list[i].value;
  const bool* b = v.null || v.array || v.items.empty() ? nullptr : std::get_if<bool>(&v.items[0]);
  return b != nullptr && *b;
}

// One Applier serves one batch: its alias table, its set of declared classes and its namespace
// cache begin empty for each ApplyMofBatch call.
class Applier {
 public:
  Applier(StagedState& staged, const MofApplyContext& ctx, std::vector<InstanceChange>* changes)
      : staged_(staged), ctx_(ctx), changes_(changes) {}

  // The declarations already in `decls` go first, then those the reader yields, each applied
  // before the next is read.
  void Apply(const MofBatch& batch) {
    for (const MofDecl& d : batch.decls) ApplyDecl(d);
    if (batch.reader == nullptr) return;
    for (;;) {
      MofDecl d;
      std::string message;
      uint32_t line = 0;
      HRESULT hr = batch.reader->Next(&d, &message, &line);
      // S_FALSE marks the end of the text; a reader failure is rethrown with the reader's own
      // message and line.
      if (hr == S_FALSE) return;
      if (FAILED(hr)) throw ApplyError{hr, message, line};
      ApplyDecl(d);  // and dropped: the load keeps only what it stored
    }
  }

 private:
  void ApplyDecl(const MofDecl& d) {
    {
      switch (d.kind) {
        case MofDecl::Kind::kNamespace: {
          std::string error;
          uint32_t line = 0;
          HRESULT hr = EnsureNamespaceWithSystem(staged_, *d.ns, ctx_, &error, &line);
          if (FAILED(hr)) throw ApplyError{hr, "namespace " + Utf8(*d.ns) + ": " + error, d.line};
          break;
        }
        case MofDecl::Kind::kClass:
          ApplyClass(*d.cls);
          break;
        case MofDecl::Kind::kInstance:
          ApplyInstance(*d.instance);
          break;
      }
    }
  }

  // The staged namespace of a declaration; the last one is remembered, as
  // the declarations after one pragma share their namespace.
  StagedNamespace& Ns(const MofNamespace& ns, uint32_t line) {
    if (ns == lastNsName_ && lastNs_ != nullptr) return *lastNs_;
    StagedNamespace* nsd = FindNamespace(staged_, *ns);
    if (nsd == nullptr) {
      std::string error;
      uint32_t l = 0;
      // A namespace that is not staged yet is created on demand; any failure there is reported as
      // WBEM_E_INVALID_NAMESPACE, and the detailed error is dropped.
      if (FAILED(EnsureNamespaceWithSystem(staged_, *ns, ctx_, &error, &l)) ||
          (nsd = FindNamespace(staged_, *ns)) == nullptr) {
        throw ApplyError{WBEM_E_INVALID_NAMESPACE, "bad namespace " + Utf8(*ns), line};
      }
    }
    lastNsName_ = ns;
    lastNs_ = nsd;
    return *nsd;
  }

  Qualifier MakeQualifier(const MofQualifierDecl& d) {
    Qualifier q;
    q.name = d.name;
    q.flavor = d.flavor;
    // A key qualifier always propagates to derived classes, even without ToSubclass, so subclasses
    // keep their inherited keys.
    if (d.toSubclass || IsKeyQualifierName(d.name)) {
      q.flavor |= WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS;
    }
    // A qualifier written without a value is a boolean true, as in [key].
    if (!d.hasValue) {
      q.type = CIM_BOOLEAN;
      q.value = CimValue::Scalar(true);
      return q;
    }
    const MofValue& v = d.value;
    // The array's type follows its first item, but any real among the items widens a numeric array
    // to reals: {1, 2.5} becomes CIM_REAL64 arrays and {1, 2} CIM_SINT32. An empty {} is a string
    // array. Items that do not fit the chosen type fail later in Convert, as with {"a", 1}.
    if (v.kind == MofValue::Kind::kArray) {
      CIMTYPE elem = CIM_STRING;
      bool anyReal = false;
      for (const MofValue& item : v.items) anyReal |= item.kind == MofValue::Kind::kReal;
      if (!v.items.empty()) {
        switch (v.items[0].kind) {
          case MofValue::Kind::kBool: elem = CIM_BOOLEAN; break;
          case MofValue::Kind::kInteger:
          case MofValue::Kind::kReal: elem = anyReal ? CIM_REAL64 : CIM_SINT32; break;
          default: elem = CIM_STRING; break;
        }
      }
      q.type = elem | CIM_FLAG_ARRAY;
    } else {
      switch (v.kind) {
        case MofValue::Kind::kBool: q.type = CIM_BOOLEAN; break;
        case MofValue::Kind::kInteger: q.type = CIM_SINT32; break;
        case MofValue::Kind::kReal: q.type = CIM_REAL64; break;
        case MofValue::Kind::kString:
        case MofValue::Kind::kChar: q.type = CIM_STRING; break;
        // A null qualifier is typed as a string; Convert turns it into a null value.
        case MofValue::Kind::kNull: q.type = CIM_STRING; break;
        default:
          throw ApplyError{WBEM_E_INVALID_QUALIFIER_TYPE,
                           "qualifier " + Utf8(d.name) + " takes a number, text or boolean", d.line};
      }
    }
    // An empty namespace and reference class suffice here, as none of the qualifier types chosen
    // above is a reference or an embedded object.
    q.value = Convert(v, q.type, u"", u"", "qualifier " + Utf8(d.name));
    return q;
  }

  std::vector<Qualifier> OwnQualifiers(const std::vector<MofQualifierDecl>& decls) {
    std::vector<Qualifier> out;
    for (const MofQualifierDecl& d : decls) out.push_back(MakeQualifier(d));
    return out;
  }

  // Own qualifiers, then those `inherited` passes on that are not
  // overridden.
  std::vector<Qualifier> Merge(const std::vector<Qualifier>& inherited, std::vector<Qualifier> own,
                               uint32_t line) {
    // Own qualifiers come first in the result; inherited ones follow them in the order they had.
    std::vector<Qualifier> out = std::move(own);
    std::unordered_set<std::u16string> ownNames;  // folded
    if (!out.empty()) {
      for (const Qualifier& q : out) ownNames.insert(Fold(q.name));
    }
    for (const Qualifier& q : inherited) {
      // Only qualifiers flagged to propagate reach the derived class. Names are compared folded,
      // so "Key" overrides "key".
      if ((q.flavor & WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS) == 0) continue;
      if (!ownNames.empty() && ownNames.count(Fold(q.name)) != 0) {
        // An own qualifier may replace an inherited one unless the inherited one is flagged not
        // overridable; in that case the whole declaration fails.
        if ((q.flavor & WBEM_FLAVOR_NOT_OVERRIDABLE) != 0) {
          throw ApplyError{WBEM_E_INVALID_QUALIFIER_TYPE,
                           "qualifier " + Utf8(q.name) + " may not be overridden", line};
        }
        continue;
      }
      Qualifier copy = q;
      // Marks the copy as inherited; it keeps its propagate flag, so it also passes further down
      // the chain.
      copy.flavor |= WBEM_FLAVOR_ORIGIN_PROPAGATED;
      out.push_back(std::move(copy));
    }
    return out;
  }

  void ApplyClass(const MofClassDecl& d) {
    StagedNamespace& ns = Ns(d.ns, d.line);
    // Names starting with "__" are allowed only when the context permits system classes.
    if (!ctx_.systemClasses && d.name.size() >= 2 && d.name[0] == u'_' && d.name[1] == u'_') {
      throw ApplyError{WBEM_E_INVALID_CLASS, "class names beginning \"__\" are reserved", d.line};
    }
    ClassRef super;
    // The superclass must already be in this namespace, either stored before or declared earlier
    // in the same text.
    if (!d.superclass.empty()) {
      super = FindClass(ns, d.superclass);
      if (super == nullptr) {
        throw ApplyError{WBEM_E_INVALID_SUPERCLASS,
                         "superclass " + Utf8(d.superclass) + " of " + Utf8(d.name) + " is not defined",
                         d.line};
      }
    }
    // mof_loader.h: a class declared twice in one file.
    if (!declared_.insert(Fold(ns.name()) + u":" + Fold(d.name)).second) {
      // declared_ catches a second declaration within one batch, even when the put flags would
      // allow replacing a class that was stored before.
      throw ApplyError{WBEM_E_ALREADY_EXISTS, "class " + Utf8(d.name) + " is declared twice in this file", d.line};
    }
    ClassRef existing = FindClass(ns, d.name);
    // Only exact create-only or update-only flags restrict the put; with any other value a class
    // is both created and replaced.
    if (existing != nullptr && ctx_.putFlags == WBEM_FLAG_CREATE_ONLY) {
      throw ApplyError{WBEM_E_ALREADY_EXISTS, "class " + Utf8(d.name) + " exists already", d.line};
    }
    if (existing == nullptr && ctx_.putFlags == WBEM_FLAG_UPDATE_ONLY) {
      throw ApplyError{WBEM_E_NOT_FOUND, "class " + Utf8(d.name) + " is not defined", d.line};
    }
    // Replacing an existing class requires that it has no subclasses and no instances.
    if (existing != nullptr) CheckReplaceable(ns, *existing, d.line);

    auto cls = std::make_shared<ClassDef>();
    cls->name = d.name;
    cls->ns = ns.name();
    cls->super = super;
    if (super != nullptr) {
      // The derivation lists the nearest superclass first: if C derives from B and B from A, C's
      // derivation is [B, A].
      cls->derivation.push_back(super->name);
      cls->derivation.insert(cls->derivation.end(), super->derivation.begin(), super->derivation.end());
    }
    cls->qualifiers = Merge(super ? super->qualifiers : std::vector<Qualifier>{},
                            OwnQualifiers(d.qualifiers), d.line);
    // Folded name -> index, while the list is built (one lookup a name).
    std::unordered_map<std::u16string, size_t> index;
    size_t inherited = super != nullptr ? super->properties.size() : 0;
    index.reserve(inherited + d.properties.size());
    cls->properties.reserve(inherited + d.properties.size());
    if (super != nullptr) {
      for (const Property& p : super->properties) {
        Property copy = p;
        // Inherited properties keep only the qualifiers that propagate, and each of them is marked
        // as propagated.
        copy.qualifiers = Merge(p.qualifiers, {}, d.line);
        index.emplace(Fold(copy.name), cls->properties.size());
        cls->properties.push_back(std::move(copy));
      }
    }
    // Sized for the most properties the class can end up with. It marks the indexes this
    // declaration has touched, so overriding an inherited property once is allowed but naming it
    // twice is not.
    std::vector<bool> declaredHere(inherited + d.properties.size());
    for (const MofPropertyDecl& pd : d.properties) {
      // A new name is entered with the index it is about to take, and that entry is the one later
      // moved into propagertyIndex.
      auto [found, isNew] = index.try_emplace(Fold(pd.name), cls->properties.size());
      int at = isNew ? -1 : static_cast<int>(found->second);
      if (at >= 0 && declaredHere[static_cast<size_t>(at)]) {
        throw ApplyError{WBEM_E_INVALID_SYNTAX, "property " + Utf8(pd.name) + " declared twice", pd.line};
      }
      // For a new property, properties.size() is the index it gets from the emplace_back below.
      declaredHere[at >= 0 ? static_cast<size_t>(at) : cls->properties.size()] = true;
      Property* p = nullptr;
      if (at >= 0) {
        p = &cls->properties[at];
        // An override must keep the inherited type and reference class; the reference class is
        // compared without regard to case.
        if (p->type != pd.type || !U16EqualsNoCase(p->refClass, pd.refClass)) {
          throw ApplyError{WBEM_E_TYPE_MISMATCH,
                           "property " + Utf8(pd.name) + " is redeclared with another type", pd.line};
        }
        // Own qualifiers are merged over the property's already-propagated ones, so
        // not-overridable qualifiers are enforced here as well.
        p->qualifiers = Merge(p->qualifiers, OwnQualifiers(pd.qualifiers), pd.line);
      } else {
        cls->properties.emplace_back();
        p = &cls->properties.back();
        p->name = pd.name;
        p->type = pd.type;
        p->refClass = pd.refClass;
        // Only new properties record this class as their origin; overridden ones keep the origin
        // they inherited.
        p->origin = d.name;
        p->qualifiers = OwnQualifiers(pd.qualifiers);
      }
      if ((pd.type & ~CIM_FLAG_ARRAY) == CIM_OBJECT) {
        // An embedded object's class must already exist, except that a class may embed itself,
        // since it is not stored until the end.
        if (!pd.refClass.empty() && !U16EqualsNoCase(pd.refClass, d.name) &&
            FindClass(ns, pd.refClass) == nullptr) {
          throw ApplyError{WBEM_E_INVALID_CLASS,
                           "class " + Utf8(pd.refClass) + " of property " + Utf8(pd.name) + " is not defined",
                           pd.line};
        }
      }
      if (pd.hasDefault) {
        p->defaultValue = Convert(pd.defaultValue, pd.type, ns.name(), pd.refClass,
                                  "property " + Utf8(pd.name));
      }
      // Key status is read again from the merged qualifiers. Adding a key is refused when the
      // superclass already has keys, while inherited keys remain keys.
      bool wasKey = p->key;
      p->key = QualifierIsTrue(p->qualifiers, u"key") || QualifierIsTrue(p->qualifiers, u"CIM_Key");
      if (p->key && !wasKey && super != nullptr && !super->keys.empty()) {
        throw ApplyError{WBEM_E_INVALID_CLASS,
                         "class " + Utf8(d.name) + " cannot add key " + Utf8(pd.name) +
                             " to the keys of " + Utf8(super->name),
                         pd.line};
      }
      // Key properties must be scalar and must not be objects or reals.
      if (p->key && ((p->type & CIM_FLAG_ARRAY) != 0 || p->type == CIM_OBJECT || p->type == CIM_REAL32 ||
                     p->type == CIM_REAL64)) {
        throw ApplyError{WBEM_E_INVALID_PROPERTY_TYPE,
                         "property " + Utf8(pd.name) + " of this type cannot be a key", pd.line};
      }
    }
    // keys holds property indexes, sorted by name without regard to case, so the key order does
    // not depend on the order of declaration.
    for (size_t i = 0; i < cls->properties.size(); ++i) {
      if (cls->properties[i].key) cls->keys.push_back(i);
    }
    std::sort(cls->keys.begin(), cls->keys.end(), [&](size_t a, size_t b) {
      return U16CompareNoCase(cls->properties[a].name, cls->properties[b].name) < 0;
    });
    cls->singleton = QualifierIsTrue(cls->qualifiers, u"singleton");
    // Being an association is inherited from the superclass, whatever the subclass's own
    // qualifiers say.
    cls->association = QualifierIsTrue(cls->qualifiers, u"Association") || (super && super->association);
    if (cls->singleton && !cls->keys.empty()) {
      throw ApplyError{WBEM_E_INVALID_CLASS, "a singleton class has no keys", d.line};
    }
    // keyRoot is the topmost class that introduced the keys: if A has keys and B derives from A,
    // B's keyRoot is A's keyRoot, while a class without keyed ancestors is its own root.
    cls->keyRoot = (super != nullptr && !super->keys.empty()) ? super->keyRoot : cls->name;
    // The index built above serves the class's lookups (IndexProperties
    // would make the same).
    if (cls->properties.size() >= ClassDef::kIndexedProperties) cls->propertyIndex = std::move(index);
    // PutClass is passed the existing class, if any, so that it replaces that one.
    PutClass(ns, std::move(cls), existing);
  }

  void CheckReplaceable(const StagedNamespace& ns, const ClassDef& existing, uint32_t line) {
    if (SubclassCount(ns, existing.name) > 0) {
      throw ApplyError{WBEM_E_CLASS_HAS_CHILDREN,
                       "class " + Utf8(existing.name) + " is already defined and has subclasses", line};
    }
    if (InstanceCount(ns, existing.name) > 0) {
      throw ApplyError{WBEM_E_CLASS_HAS_INSTANCES,
                       "class " + Utf8(existing.name) + " is already defined and has instances", line};
    }
  }

  std::shared_ptr<Object> BuildInstance(const MofInstanceDecl& d, bool embedded) {
    StagedNamespace& ns = Ns(d.ns, d.line);
    ClassRef cls = FindClass(ns, d.className);
    if (cls == nullptr) {
      throw ApplyError{WBEM_E_INVALID_CLASS, "class " + Utf8(d.className) + " is not defined", d.line};
    }
    std::shared_ptr<Object> inst = Object::NewInstance(cls, ctx_.server);
    // Duplicate tracking is needed only with two or more values; when it is left empty the check
    // below is skipped.
    std::vector<bool> given(d.values.size() > 1 ? cls->properties.size() : 0);
    for (size_t i = 0; i < d.values.size(); ++i) {
      const auto& [name, value] = d.values[i];
      uint32_t line = d.valueLines[i];
      int at = cls->FindProperty(name);
      if (at < 0) {
        throw ApplyError{WBEM_E_INVALID_PROPERTY,
                         "class " + Utf8(cls->name) + " has no property " + Utf8(name), line};
      }
      if (!given.empty()) {
        if (given[static_cast<size_t>(at)]) {
          throw ApplyError{WBEM_E_INVALID_SYNTAX, "property " + Utf8(name) + " given twice", line};
        }
        given[static_cast<size_t>(at)] = true;
      }
      const Property& p = cls->properties[at];
      // Each value is converted with the property's type and reference class; properties not given
      // keep the values NewInstance gave them.
      inst->values[at] = Convert(value, p.type, ns.name(), p.refClass, "property " + Utf8(name));
    }
    // Embedded instances are values, not stored objects, so they need neither keys nor a singleton
    // class.
    if (!embedded) {
      if (cls->keys.empty() && !cls->singleton) {
        throw ApplyError{WBEM_E_INVALID_OBJECT,
                         "class " + Utf8(cls->name) + " has no keys, so its instances cannot be stored",
                         d.line};
      }
      for (size_t k : cls->keys) {
        if (inst->values[k].null) {
          throw ApplyError{WBEM_E_ILLEGAL_NULL, "key " + Utf8(cls->properties[k].name) + " is not set",
                           d.line};
        }
      }
    }
    return inst;
  }

  void ApplyInstance(const MofInstanceDecl& d) {
    std::shared_ptr<Object> inst = BuildInstance(d, false);
    StagedNamespace& ns = Ns(d.ns, d.line);
    // StoreInstance applies the put flags and records the instance change into changes_.
    HRESULT hr = StoreInstance(ns, inst, ctx_.putFlags, changes_);
    if (FAILED(hr)) {
      const char* why = hr == WBEM_E_ALREADY_EXISTS ? " exists already"
                        : hr == WBEM_E_NOT_FOUND    ? " does not exist"
                                                    : " cannot be stored";
      throw ApplyError{hr, "instance " + Utf8(inst->RelPath()) + why, d.line};
    }
    if (!d.alias.empty()) {
      // The alias is recorded only after a successful store, so later references see the stored
      // instance's full path. References can use only aliases defined earlier in the text.
      if (!aliases_.emplace(Fold(d.alias), inst->Path()).second) {
        throw ApplyError{WBEM_E_ALREADY_EXISTS, "alias $" + Utf8(d.alias) + " defined twice", d.line};
      }
    }
  }

  CimValue Convert(const MofValue& v, CIMTYPE type, std::u16string_view ns,
                   std::u16string_view refClass, const std::string& what) {
    // A null is accepted for every type, arrays included.
    if (v.kind == MofValue::Kind::kNull) return CimValue::Null();
    if ((type & CIM_FLAG_ARRAY) != 0) {
      if (v.kind != MofValue::Kind::kArray) {
        throw ApplyError{WBEM_E_TYPE_MISMATCH, what + " is an array: give {...}", v.line};
      }
      std::vector<CimScalar> items;
      for (const MofValue& item : v.items) {
        items.push_back(Scalar(item, type & ~CIM_FLAG_ARRAY, ns, refClass, what));
      }
      return CimValue::Array(std::move(items));
    }
    if (v.kind == MofValue::Kind::kArray) {
      throw ApplyError{WBEM_E_TYPE_MISMATCH, what + " is not an array", v.line};
    }
    return CimValue::Scalar(Scalar(v, type, ns, refClass, what));
  }

  CimScalar Scalar(const MofValue& v, CIMTYPE type, std::u16string_view ns,
                   std::u16string_view refClass, const std::string& what) {
    auto mismatch = [&](const char* want) -> ApplyError {
      return ApplyError{WBEM_E_TYPE_MISMATCH, what + " takes " + want, v.line};
    };
    auto range = [&]() -> ApplyError {
      return ApplyError{WBEM_E_VALUE_OUT_OF_RANGE, what + ": value out of range", v.line};
    };
    switch (type) {
      case CIM_SINT8:
      case CIM_SINT16:
      case CIM_SINT32:
      case CIM_SINT64: {
        if (v.kind != MofValue::Kind::kInteger) throw mismatch("an integer");
        int bits = type == CIM_SINT8 ? 8 : type == CIM_SINT16 ? 16 : type == CIM_SINT32 ? 32 : 64;
        // For CIM_SINT8 the limit is 128: -128 passes (magnitude 128 is not above it), while 128
        // fails (not below it).
        uint64_t limit = uint64_t{1} << (bits - 1);
        if (v.negative ? v.magnitude > limit : v.magnitude >= limit) throw range();
        // The subtraction wraps in unsigned arithmetic, and the cast turns the result into the
        // negative value, so -9223372036854775808 gives INT64_MIN.
        return v.negative ? static_cast<int64_t>(0 - v.magnitude) : static_cast<int64_t>(v.magnitude);
      }
      case CIM_UINT8:
      case CIM_UINT16:
      case CIM_UINT32:
      case CIM_UINT64: {
        if (v.kind != MofValue::Kind::kInteger) throw mismatch("an integer");
        int bits = type == CIM_UINT8 ? 8 : type == CIM_UINT16 ? 16 : type == CIM_UINT32 ? 32 : 64;
        // A 64-bit magnitude always fits CIM_UINT64, so only negatives are rejected there.
        if (v.negative || (bits < 64 && v.magnitude >= (uint64_t{1} << bits))) throw range();
        return v.magnitude;
      }
      case CIM_CHAR16:
        // A character literal gives its single UTF-16 unit; an integer code up to 0xFFFF is
        // accepted as well.
        if (v.kind == MofValue::Kind::kChar) return static_cast<int64_t>(v.text[0]);
        if (v.kind == MofValue::Kind::kInteger) {
          if (v.negative || v.magnitude > 0xFFFF) throw range();
          return static_cast<int64_t>(v.magnitude);
        }
        throw mismatch("a character");
      case CIM_REAL32:
      case CIM_REAL64:
        if (v.kind == MofValue::Kind::kReal) {
          // Only CIM_REAL32 is range-checked, against the largest finite float.
          if (type == CIM_REAL32 && std::fabs(v.real) > 3.402823466e38) throw range();
          return v.real;
        }
        if (v.kind == MofValue::Kind::kInteger) {
          double d = static_cast<double>(v.magnitude);
          return v.negative ? -d : d;
        }
        throw mismatch("a number");
      case CIM_BOOLEAN:
        if (v.kind != MofValue::Kind::kBool) throw mismatch("TRUE or FALSE");
        return v.boolean;
      case CIM_STRING:
        if (v.kind != MofValue::Kind::kString) throw mismatch("a string");
        return v.text;
      case CIM_DATETIME:
        // A datetime must be a string that IsDmtfDatetime accepts; it is kept as written.
        if (v.kind != MofValue::Kind::kString || !IsDmtfDatetime(v.text)) {
          throw mismatch("a 25-character datetime (yyyymmddHHMMSS.mmmmmmsUUU)");
        }
        return v.text;
      case CIM_REFERENCE: {
        std::u16string path;
        if (v.kind == MofValue::Kind::kAlias) {
          auto it = aliases_.find(Fold(v.text));
          if (it == aliases_.end()) {
            throw ApplyError{WBEM_E_NOT_FOUND, "alias $" + Utf8(v.text) + " is not defined", v.line};
          }
          path = it->second;
        } else if (v.kind == MofValue::Kind::kString) {
          // A string reference is turned into canonical form relative to the declaration's
          // namespace and server.
          if (!CanonicalReference(staged_, ns, ctx_.server, v.text, &path)) {
            throw ApplyError{WBEM_E_INVALID_OBJECT_PATH, what + ": \"" + Utf8(v.text) + "\" is no object path",
                             v.line};
          }
        } else {
          throw mismatch("an object path or $alias");
        }
        // The target class is checked only when the path parses and its namespace and class are
        // staged; otherwise the path is stored unchecked.
        if (!refClass.empty()) {
          ObjectPath p;
          if (SUCCEEDED(ParseObjectPath(path, &p))) {
            const StagedNamespace* target = FindNamespace(staged_, p.ns);
            ClassRef cls = target ? FindClass(*target, p.className) : nullptr;
            if (cls != nullptr && !cls->IsA(refClass)) {
              throw ApplyError{WBEM_E_TYPE_MISMATCH, what + " refers to a " + Utf8(refClass), v.line};
            }
          }
        }
        return path;
      }
      case CIM_OBJECT: {
        if (v.kind != MofValue::Kind::kInstance) throw mismatch("an embedded instance");
        // An embedded instance is built without key checks and is held by value, not stored in the
        // repository.
        std::shared_ptr<Object> inst = BuildInstance(*v.instance, true);
        if (!refClass.empty() && !inst->cls->IsA(refClass)) {
          throw ApplyError{WBEM_E_TYPE_MISMATCH, what + " holds a " + Utf8(refClass), v.line};
        }
        return ObjectRef(inst);
      }
      default:
        throw ApplyError{WBEM_E_INVALID_CIM_TYPE, what + ": unknown type", v.line};
    }
  }

  StagedState& staged_;
  const MofApplyContext& ctx_;
  std::vector<InstanceChange>* changes_;
  std::unordered_map<std::u16string, std::u16string> aliases_;  // folded alias -> path
  std::unordered_set<std::u16string> declared_;  // "folded namespace:folded class" of this file
  // lastNsName_ and lastNs_ form the one-entry cache that Ns uses.
  MofNamespace lastNsName_;
  StagedNamespace* lastNs_ = nullptr;
};

}  // namespace

HRESULT ApplyMofBatch(StagedState& staged, const MofBatch& batch, const MofApplyContext& ctx,
                      std::vector<InstanceChange>* changes, std::string* error, uint32_t* line) {
  try {
    // A fresh Applier for each call keeps aliases and declared class names scoped to this batch.
    Applier applier(staged, ctx, changes);
    applier.Apply(batch);
    return S_OK;
  } catch (const ApplyError& e) {
    *error = e.message;
    *line = e.line;
    return e.hr;
  }
}

HRESULT EnsureNamespaceWithSystem(StagedState& staged, std::u16string_view ns,
                                  const MofApplyContext& ctx, std::string* error, uint32_t* line) {
  std::vector<std::u16string> made;
  // `made` receives the namespaces this call created; a null result means the name is malformed or
  // too long.
  if (EnsureNamespace(staged, ns, &made) == nullptr) {
    *error = "malformed namespace name, or one longer than " + std::to_string(kMaxNamespaceName) + " characters";
    *line = 0;
    return WBEM_E_INVALID_NAMESPACE;
  }
  // Without system MOF texts, only the namespaces themselves are created.
  if (ctx.systemMof == nullptr) return S_OK;
  MofApplyContext sys{ctx.server, nullptr, true};
  std::vector<InstanceChange> ignored;
  // Every system text is parsed and applied in each newly made namespace, with its own context and
  // with its instance changes discarded; the first failure stops the loop and returns that error.
  for (const std::u16string& ns : made) {
    for (const std::string& text : *ctx.systemMof) {
      MofBatch batch;
      HRESULT hr = ParseMof(text, ns, &batch, error, line);
      if (SUCCEEDED(hr)) hr = ApplyMofBatch(staged, batch, sys, &ignored, error, line);
      if (FAILED(hr)) return hr;
    }
  }
  return S_OK;
}

}  // namespace platform::wmi
