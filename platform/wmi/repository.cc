// The repository: namespaces, lookups, enumeration, queries and the
// writes with their notifications.
#include "platform/wmi/repository.h"

#include <algorithm>

#include "platform/com/utf16.h"
#include "platform/os/account.h"
#include "platform/os/text.h"
#include "platform/wmi/mof_batch.h"
#include "platform/wmi/repository_internal.h"
#include "platform/wmi/wmi_text.h"
#include "platform/wmi/wql.h"

namespace platform::wmi {

namespace {

// Shared and exclusive holds of an RwLock for a scope.
class SCOPED_CAPABILITY ReadGuard {
 public:
  // The shared hold lasts exactly as long as the guard object, so every return path out of the
  // scope releases it, and several ReadGuards on one lock can be live at once.
  explicit ReadGuard(RwLock& mu) DMI_THREAD_ANNOTATION(acquire_shared_capability(mu)) : mu_(mu) {
    mu_.LockShared();
  }
  ~ReadGuard() RELEASE() { mu_.UnlockShared(); }

 private:
  RwLock& mu_;
};

// The exclusive counterpart: Lock on construction, Unlock on destruction. Every writer in this
// file takes writeMu_ first and dataMu_ second, never the reverse.
class SCOPED_CAPABILITY WriteGuard {
 public:
  explicit WriteGuard(RwLock& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriteGuard() RELEASE() { mu_.Unlock(); }

 private:
  RwLock& mu_;
};

// The constructor ensures each of these, and EnsureNamespace also creates every parent level, so
// root, root\cimv2, root\DmiNodes and root\DmiNodes\MappedToDmi all exist from the start.
constexpr std::u16string_view kFixedNamespaces[] = {u"root\\cimv2", u"root\\DmiNodes\\MappedToDmi"};

// CIM_CHAR16 counts as an integer here, so a char16 key in a path goes through NormalisePathNumber
// like the numeric types. It is not in the unsigned list that PathKeyTexts checks.
bool IsIntegerType(CIMTYPE t) {
  switch (t) {
    case CIM_SINT8: case CIM_SINT16: case CIM_SINT32: case CIM_SINT64: case CIM_CHAR16:
    case CIM_UINT8: case CIM_UINT16: case CIM_UINT32: case CIM_UINT64:
      return true;
    default:
      return false;
  }
}

// The text of one key value inside an index key. Strings are quoted and then folded, so keys
// compare without regard to case. A reference becomes its PathIdentity against ns, so two
// spellings of the same target give one key.
std::u16string KeyScalarText(const CimScalar& v, CIMTYPE type, std::u16string_view ns) {
  if (const int64_t* i = std::get_if<int64_t>(&v)) {
    return DecimalText(*i);
  }
  if (const uint64_t* u = std::get_if<uint64_t>(&v)) return DecimalText(*u, false);
  if (const bool* b = std::get_if<bool>(&v)) return *b ? u"true" : u"false";
  if (const std::u16string* s = std::get_if<std::u16string>(&v)) {
    if (type == CIM_REFERENCE) return PathIdentity(*s, ns);
    return Fold(QuotePathString(*s));
  }
  // std::to_string prints fixed six decimals, so 1.5 becomes 1.500000.
  if (const double* d = std::get_if<double>(&v)) return U16FromUtf8(std::to_string(*d));
  // Any other alternative gives an empty text, which still joins the key as "name=" with nothing
  // after it.
  return u"";
}

}  // namespace

// Every lookup map in the repository is keyed on this lower-cased form, while the name fields keep
// the spelling the object was created with.
std::u16string Fold(std::u16string_view s) { return U16ToLower(s); }

// The name is normalised before folding, so case differences in a namespace name find the same
// entry. An unknown namespace gives null.
const NamespaceData* FindNamespace(const RepositoryState& state, std::u16string_view ns) {
  auto it = state.namespaces.find(Fold(NormaliseNamespace(ns)));
  return it == state.namespaces.end() ? nullptr : &it->second;
}

// The mutable twin, used where the found namespace is changed, as in PutInstance and
// DeleteInstance.
NamespaceData* FindNamespace(RepositoryState& state, std::u16string_view ns) {
  auto it = state.namespaces.find(Fold(NormaliseNamespace(ns)));
  return it == state.namespaces.end() ? nullptr : &it->second;
}

namespace {

// A normalised namespace name that may be stored: within the bound, and no
// level holds ":" or a quotation mark.
bool IsStorableNamespace(std::u16string_view name) {
  // kMaxNamespaceName bounds the whole normalised name in UTF-16 units, not each level.
  return !name.empty() && name.size() <= kMaxNamespaceName &&
         name.find_first_of(u":\"") == std::u16string_view::npos;
}

// Searches the levels this staging pass has already touched first. A stored level that has not
// been touched yet gets a touched entry with an empty delta and a base pointing at the stored
// data, so later writes land in the delta and not in the live state. A name found in neither place
// gives null and adds nothing.
StagedNamespace* FindFolded(StagedState& staged, const std::u16string& folded) {
  auto touched = staged.touched.find(folded);
  if (touched != staged.touched.end()) return &touched->second;
  auto base = staged.base.namespaces.find(folded);
  if (base == staged.base.namespaces.end()) return nullptr;
  StagedNamespace& made = staged.touched[folded];
  made.base = &base->second;
  return &made;
}

}  // namespace

// Walks the name level by level: root\a\b tries root, then root\a, then root\a\b. Each missing
// level is created with the spelling in ns, and the deepest level is returned. A name that cannot
// be stored gives null and creates nothing.
NamespaceData* EnsureNamespace(RepositoryState& state, std::u16string_view ns) {
  std::u16string name = NormaliseNamespace(ns);
  if (!IsStorableNamespace(name)) return nullptr;
  NamespaceData* last = nullptr;
  for (size_t pos = 0;;) {
    size_t sep = name.find(u'\\', pos);
    // On the last pass sep is npos, and substr(0, npos) gives the whole name.
    std::u16string prefix = name.substr(0, sep);
    auto [it, added] = state.namespaces.try_emplace(Fold(prefix));
    // Only a newly added entry takes this spelling; an existing level keeps the spelling it was
    // created with.
    if (added) it->second.name = prefix;
    last = &it->second;
    if (sep == std::u16string::npos) return last;
    pos = sep + 1;
  }
}

// As a side effect, this may add an empty touched entry for a stored namespace (see FindFolded).
StagedNamespace* FindNamespace(StagedState& staged, std::u16string_view ns) {
  return FindFolded(staged, Fold(NormaliseNamespace(ns)));
}

// Unlike the live version, this first finds the deepest level that already exists, then adds only
// the missing levels beneath it to touched. Each added name is appended to *made, when given, in
// its original spelling, from the shallowest level down.
StagedNamespace* EnsureNamespace(StagedState& staged, std::u16string_view ns,
                                 std::vector<std::u16string>* made) {
  std::u16string name = NormaliseNamespace(ns);
  if (!IsStorableNamespace(name)) return nullptr;
  std::u16string folded = Fold(name);
  if (StagedNamespace* found = FindFolded(staged, folded)) return found;
  // The longest prefix that exists, then the missing levels below it.
  size_t end = name.size();
  // For root\a\b with only root stored, size is 8. rfind from 7 finds the separator at 6, and
  // root\a is missing. rfind from 5 finds the separator at 4, and root exists, so end is 4. If no
  // level exists, end becomes 0.
  for (;;) {
    size_t sep = name.rfind(u'\\', end - 1);
    if (sep == std::u16string::npos) {
      end = 0;
      break;
    }
    end = sep;
    if (FindFolded(staged, folded.substr(0, end)) != nullptr) break;
  }
  StagedNamespace* last = nullptr;
  // When end is 0, creation starts at the first level. Otherwise it starts just after the
  // separator that ends the existing prefix; in the example that is position 5, adding root\a and
  // then root\a\b.
  for (size_t pos = end == 0 ? 0 : end + 1;;) {
    size_t sep = name.find(u'\\', pos);
    size_t len = sep == std::u16string::npos ? name.size() : sep;
    StagedNamespace& added = staged.touched[folded.substr(0, len)];
    // Nothing sets base on these entries, and CommitStaged emplaces any base-less entry as a whole
    // new namespace.
    added.delta.name = name.substr(0, len);
    if (made != nullptr) made->push_back(added.delta.name);
    last = &added;
    if (sep == std::u16string::npos) return last;
    pos = sep + 1;
  }
}

// classes maps a folded name to an index in classOrder. classOrder keeps definitions in order of
// first definition, and a redefinition replaces its slot in place.
ClassRef FindClass(const NamespaceData& ns, std::u16string_view name) {
  auto it = ns.classes.find(Fold(name));
  return it == ns.classes.end() ? nullptr : ns.classOrder[it->second];
}

// The delta shadows the base, so a class redefined in this pass is returned instead of the stored
// one.
ClassRef FindClass(const StagedNamespace& ns, std::u16string_view name) {
  std::u16string folded = Fold(name);
  auto it = ns.delta.classes.find(folded);
  if (it != ns.delta.classes.end()) return ns.delta.classOrder[it->second];
  if (ns.base == nullptr) return nullptr;
  auto b = ns.base->classes.find(folded);
  return b == ns.base->classes.end() ? nullptr : ns.base->classOrder[b->second];
}

namespace {

// A missing entry means zero, which matches AddCount erasing any entry that reaches zero.
int64_t CountIn(const std::unordered_map<std::u16string, int64_t>& counts, const std::u16string& folded) {
  auto it = counts.find(folded);
  return it == counts.end() ? 0 : it->second;
}

// No entry ever holds zero. Delta maps can hold negative numbers: a staged overwrite that changes
// an instance's class from A to B records A -1 and B +1, and CommitStaged adds these to the live
// counts.
void AddCount(std::unordered_map<std::u16string, int64_t>& counts, const std::u16string& folded, int64_t d) {
  auto [it, added] = counts.try_emplace(folded, 0);
  it->second += d;
  if (it->second == 0) counts.erase(it);
}

// The instance stored under `key` in the staged namespace, or null.
ObjectRef FindStagedInstance(const StagedNamespace& ns, const std::u16string& foldedKeyRoot,
                             const std::u16string& key) {
  // The delta is searched first, so an instance replaced in this pass hides the stored one with
  // the same key.
  auto bucket = ns.delta.instances.find(foldedKeyRoot);
  if (bucket != ns.delta.instances.end()) {
    auto it = bucket->second.find(key);
    if (it != bucket->second.end()) return it->second;
  }
  if (ns.base == nullptr) return nullptr;
  auto b = ns.base->instances.find(foldedKeyRoot);
  if (b == ns.base->instances.end()) return nullptr;
  auto it = b->second.find(key);
  return it == b->second.end() ? nullptr : it->second;
}

ObjectRef FindStoredInstance(const NamespaceData& ns, const std::u16string& foldedKeyRoot,
                             const std::u16string& key) {
  auto b = ns.instances.find(foldedKeyRoot);
  if (b == ns.instances.end()) return nullptr;
  auto it = b->second.find(key);
  return it == b->second.end() ? nullptr : it->second;
}

// Together with NameOf and the FindNamespace and FindClass overloads, this lets the LookupIn
// template work on live and staged state alike.
ObjectRef FindStoredInstance(const StagedNamespace& ns, const std::u16string& foldedKeyRoot,
                             const std::u16string& key) {
  return FindStagedInstance(ns, foldedKeyRoot, key);
}

const std::u16string& NameOf(const NamespaceData& ns) { return ns.name; }
const std::u16string& NameOf(const StagedNamespace& ns) { return ns.name(); }

}  // namespace

// The sum of the stored and delta counts. Because delta entries may be negative, the result is the
// count as it will be after commit.
int64_t SubclassCount(const StagedNamespace& ns, std::u16string_view name) {
  std::u16string folded = Fold(name);
  return CountIn(ns.delta.subclasses, folded) + (ns.base ? CountIn(ns.base->subclasses, folded) : 0);
}

// Counts are kept per exact class name; subclasses' instances are not included.
int64_t InstanceCount(const StagedNamespace& ns, std::u16string_view name) {
  std::u16string folded = Fold(name);
  return CountIn(ns.delta.instanceCounts, folded) + (ns.base ? CountIn(ns.base->instanceCounts, folded) : 0);
}

// existing is the definition being replaced, or null for a new class. Its superclass loses a
// subclass before the new superclass gains one. Moving B from superclass A to C gives A -1 and C
// +1, while keeping A nets zero, which AddCount erases.
void PutClass(StagedNamespace& ns, ClassRef cls, const ClassRef& existing) {
  std::u16string folded = Fold(cls->name);
  if (existing != nullptr && existing->super != nullptr) AddCount(ns.delta.subclasses, Fold(existing->super->name), -1);
  if (cls->super != nullptr) AddCount(ns.delta.subclasses, Fold(cls->super->name), 1);
  // The next classOrder index is used only when the folded name is new to the delta; otherwise the
  // slot is reused.
  auto [it, added] = ns.delta.classes.try_emplace(std::move(folded), ns.delta.classOrder.size());
  if (added) {
    ns.delta.classOrder.push_back(std::move(cls));
  } else {
    ns.delta.classOrder[it->second] = std::move(cls);
  }
}

// Merges each touched namespace into the live state. A namespace new in this pass is moved in
// whole. For an existing one, classes replace by folded name or are appended, counts add their
// signed deltas, and instances are inserted or replace the stored one with the same key. Every
// caller holds dataMu_ exclusively while this runs. The deltas are moved from and touched is
// cleared, so a StagedState is committed only once.
void CommitStaged(StagedState& staged, RepositoryState& state) {
  for (auto& [folded, sn] : staged.touched) {
    if (sn.base == nullptr) {
      state.namespaces.emplace(folded, std::move(sn.delta));
      continue;
    }
    // base was taken from state.namespaces under this same key, so the entry is looked up with at.
    NamespaceData& live = state.namespaces.at(folded);
    NamespaceData& d = sn.delta;
    for (ClassRef& cls : d.classOrder) {
      auto [it, added] = live.classes.try_emplace(Fold(cls->name), live.classOrder.size());
      if (added) {
        live.classOrder.push_back(std::move(cls));
      } else {
        live.classOrder[it->second] = std::move(cls);
      }
    }
    for (const auto& [name, n] : d.subclasses) AddCount(live.subclasses, name, n);
    for (const auto& [name, n] : d.instanceCounts) AddCount(live.instanceCounts, name, n);
    for (auto& [root, bucket] : d.instances) {
      InstanceBucket& target = live.instances[root];
      // An instance staged in the delta overwrites the live entry with the same key in the same
      // bucket.
      for (auto& [key, inst] : bucket) target.insert_or_assign(key, std::move(inst));
    }
  }
  staged.touched.clear();
}

// Builds the key that indexes an instance inside its keyRoot bucket. For keys Name (string) and Id
// (sint32), with Name Ab and Id 7, it gives name= followed by the folded quoted text of Ab, then
// ,id=7. Keyless singletons give @. An empty result means no usable key: a keyless class that is
// not a singleton, or a key that is null, an array or without items. StoreInstance reports that as
// WBEM_E_ILLEGAL_NULL.
std::u16string InstanceIndexKey(const Object& instance) {
  const ClassDef& cls = *instance.cls;
  if (cls.keys.empty()) return cls.singleton ? u"@" : u"";
  std::u16string key;
  for (size_t k : cls.keys) {
    const CimValue& v = instance.values[k];
    if (v.null || v.array || v.items.empty()) return u"";
    if (!key.empty()) key += u',';
    key += Fold(cls.properties[k].name);
    key += u'=';
    key += KeyScalarText(v.items[0], cls.properties[k].type, cls.ns);
  }
  return key;
}

// The key values of `path` in the slots of `cls`'s keys, as the canonical
// path writes them (numbers in decimal, TRUE / FALSE, strings quoted).
// *given receives the path's key of each slot.
HRESULT PathKeyTexts(const ClassDef& cls, const ObjectPath& path, std::vector<std::u16string>* texts,
                     std::vector<const PathKey*>* given) {
  // A singleton path, or a key count that differs from the class's, fails at once; two keys for a
  // one-key class is an example.
  if (path.singleton || path.keys.size() != cls.keys.size()) return WBEM_E_INVALID_OBJECT_PATH;
  texts->assign(cls.keys.size(), u"");
  given->assign(cls.keys.size(), nullptr);
  for (const PathKey& pk : path.keys) {
    size_t slot = 0;
    // An unnamed key, as in Class=value, is allowed only for a class with exactly one key, and it
    // fills slot 0.
    if (pk.name.empty()) {
      if (cls.keys.size() != 1) return WBEM_E_INVALID_OBJECT_PATH;
    } else {
      for (slot = 0; slot < cls.keys.size(); ++slot) {
        if (U16EqualsNoCase(cls.properties[cls.keys[slot]].name, pk.name)) break;
      }
      if (slot == cls.keys.size()) return WBEM_E_INVALID_OBJECT_PATH;
    }
    // Naming a key twice fails here. Since the counts already match, every slot ends up filled
    // exactly once.
    if ((*given)[slot] != nullptr) return WBEM_E_INVALID_OBJECT_PATH;
    (*given)[slot] = &pk;
    CIMTYPE type = cls.properties[cls.keys[slot]].type;
    std::u16string& text = (*texts)[slot];
    // NormalisePathNumber gives the canonical decimal text. A leading minus is then refused for
    // the unsigned types, for example -1 for a uint32 key.
    if (IsIntegerType(type)) {
      if (!NormalisePathNumber(pk.text, &text)) return WBEM_E_INVALID_OBJECT_PATH;
      bool isUnsigned = type == CIM_UINT8 || type == CIM_UINT16 || type == CIM_UINT32 || type == CIM_UINT64;
      if (isUnsigned && text[0] == u'-') return WBEM_E_INVALID_OBJECT_PATH;
    } else if (type == CIM_BOOLEAN) {
      // TRUE or FALSE in any case, or 1 or 0, are accepted and always written in upper case: true
      // and 1 both give TRUE.
      if (U16EqualsNoCase(pk.text, u"TRUE") || pk.text == u"1") {
        text = u"TRUE";
      } else if (U16EqualsNoCase(pk.text, u"FALSE") || pk.text == u"0") {
        text = u"FALSE";
      } else {
        return WBEM_E_INVALID_OBJECT_PATH;
      }
    } else {
      // Strings and references are quoted. A reference must also yield a path identity, or the
      // path is invalid.
      if (type == CIM_REFERENCE && PathIdentity(pk.text, cls.ns).empty()) return WBEM_E_INVALID_OBJECT_PATH;
      text = QuotePathString(pk.text);
    }
  }
  return S_OK;
}

// Must produce the same text as InstanceIndexKey does for the instance the path names, because
// lookups compare the two directly. Key names are folded, values are folded, and a singleton needs
// both a keyless singleton class and an @ path.
HRESULT PathIndexKey(const ClassDef& cls, const ObjectPath& path, std::u16string* key) {
  key->clear();
  if (cls.keys.empty()) {
    if (!cls.singleton || !path.singleton) return WBEM_E_INVALID_OBJECT_PATH;
    *key = u"@";
    return S_OK;
  }
  std::vector<std::u16string> texts;
  std::vector<const PathKey*> given;
  HRESULT hr = PathKeyTexts(cls, path, &texts, &given);
  if (FAILED(hr)) return hr;
  // Keys are written in the class's key order, not the path's, so Id=7,Name='x' and Name='x',Id=7
  // give the same key.
  for (size_t i = 0; i < texts.size(); ++i) {
    const Property& p = cls.properties[cls.keys[i]];
    if (i > 0) *key += u',';
    *key += Fold(p.name) + u"=";
    // A reference compares by the identity of the path it holds.
    *key += p.type == CIM_REFERENCE ? PathIdentity(given[i]->text, cls.ns) : Fold(texts[i]);
  }
  return S_OK;
}

// The canonical relative path of `path` against its class: the class's
// spelling of the key names, in its order, with canonical values.
bool CanonicalRelPath(const ClassDef& cls, const ObjectPath& path, std::u16string* out) {
  // The class's own spelling replaces the path's, so disk.deviceid=... becomes Disk.DeviceID=...,
  // and a singleton becomes Name=@. On false, *out may be left unchanged.
  if (cls.keys.empty()) {
    if (!cls.singleton || !path.singleton) return false;
    *out = cls.name + u"=@";
    return true;
  }
  std::vector<std::u16string> texts;
  std::vector<const PathKey*> given;
  if (FAILED(PathKeyTexts(cls, path, &texts, &given))) return false;
  *out = cls.name;
  for (size_t i = 0; i < texts.size(); ++i) {
    *out += i == 0 ? u'.' : u',';
    *out += cls.properties[cls.keys[i]].name + u"=" + texts[i];
  }
  return true;
}

namespace {

// Works on both RepositoryState and StagedState through overloads. A namespace inside the path
// takes precedence over ns. The index is searched in the keyRoot bucket, and the hit must be the
// requested class or a subclass of it. Asking for a base class can therefore find a derived
// instance, but another class sharing the keyRoot gives WBEM_E_NOT_FOUND. On StagedState, finding
// a stored namespace may add an empty touched entry for it.
template <class State>
HRESULT LookupIn(State& state, std::u16string_view ns, std::u16string_view path, ObjectRef* out) {
  out->reset();
  ObjectPath p;
  HRESULT hr = ParseObjectPath(path, &p);
  if (FAILED(hr)) return hr;
  auto* nsd = FindNamespace(state, p.ns.empty() ? ns : std::u16string_view(p.ns));
  if (nsd == nullptr) return WBEM_E_INVALID_NAMESPACE;
  ClassRef cls = FindClass(*nsd, p.className);
  if (cls == nullptr) return WBEM_E_INVALID_CLASS;
  std::u16string key;
  hr = PathIndexKey(*cls, p, &key);
  if (FAILED(hr)) return hr;
  ObjectRef found = FindStoredInstance(*nsd, Fold(cls->keyRoot), key);
  if (found == nullptr || !found->cls->IsA(cls->name)) return WBEM_E_NOT_FOUND;
  *out = std::move(found);
  return S_OK;
}

// Rewrites reference text as \\server\ns:rel. An existing target gives its own Path(). Otherwise a
// known namespace supplies its stored spelling, and a known class whose keys fit supplies its
// canonical relative path; failing that, FormatRelPath of the parsed path is used. It returns
// false only when the text does not parse.
template <class State>
bool CanonicalReferenceIn(State& state, std::u16string_view currentNs, std::u16string_view server,
                          std::u16string_view text, std::u16string* out) {
  ObjectPath p;
  if (FAILED(ParseObjectPath(text, &p))) return false;
  ObjectRef target;
  // Any lookup failure, such as a missing namespace, an unknown class, mismatched keys or an
  // absent instance, falls through to building the text from the parsed path.
  if (SUCCEEDED(LookupIn(state, currentNs, text, &target))) {
    *out = target->Path();
    return true;
  }
  std::u16string ns = p.ns.empty() ? NormaliseNamespace(currentNs) : p.ns;
  std::u16string rel = FormatRelPath(p);
  if (auto* nsd = FindNamespace(state, ns)) {
    ns = NameOf(*nsd);
    // A target not stored yet still gets the text its __RELPATH will have.
    if (ClassRef cls = FindClass(*nsd, p.className)) (void)CanonicalRelPath(*cls, p, &rel);
  }
  // Every object is local: the server is always this one.
  *out = u"\\\\" + std::u16string(server) + u"\\" + ns + u":" + rel;
  return true;
}

}  // namespace

HRESULT LookupInstance(const RepositoryState& state, std::u16string_view ns, std::u16string_view path,
                       ObjectRef* out) {
  return LookupIn(state, ns, path, out);
}

HRESULT LookupInstance(StagedState& state, std::u16string_view ns, std::u16string_view path, ObjectRef* out) {
  return LookupIn(state, ns, path, out);
}

bool CanonicalReference(const RepositoryState& state, std::u16string_view currentNs,
                        std::u16string_view server, std::u16string_view text, std::u16string* out) {
  return CanonicalReferenceIn(state, currentNs, server, text, out);
}

bool CanonicalReference(StagedState& state, std::u16string_view currentNs, std::u16string_view server,
                        std::u16string_view text, std::u16string* out) {
  return CanonicalReferenceIn(state, currentNs, server, text, out);
}

// Rewrites every item of each reference-typed property in place, scalar or array, because the
// array flag is masked off. References resolve against the class's namespace. An item that is not
// a string, or whose text does not parse, stops the pass with false, leaving earlier items already
// rewritten. PutInstance runs it on a copy, so the caller's object is not touched.
bool CanonicaliseReferences(const RepositoryState& state, std::u16string_view server,
                            Object* object) {
  const ClassDef& cls = *object->cls;
  for (size_t i = 0; i < cls.properties.size(); ++i) {
    if ((cls.properties[i].type & ~CIM_FLAG_ARRAY) != CIM_REFERENCE) continue;
    for (CimScalar& item : object->values[i].items) {
      std::u16string* s = std::get_if<std::u16string>(&item);
      if (s == nullptr) return false;
      std::u16string canonical;
      if (!CanonicalReference(state, cls.ns, server, *s, &canonical)) return false;
      *s = std::move(canonical);
    }
  }
  return true;
}

// Replaces or adds by index key within the keyRoot bucket. CREATE_ONLY refuses an existing key and
// UPDATE_ONLY refuses a missing one; any other flags value does either. On replace, the count
// moves from the old instance's class to the new one, netting zero for the same class. changes
// must not be null here.
HRESULT StoreInstance(NamespaceData& ns, ObjectRef instance, int32_t flags,
                      std::vector<InstanceChange>* changes) {
  const ClassDef& cls = *instance->cls;
  if (cls.keys.empty() && !cls.singleton) return WBEM_E_INVALID_OBJECT;
  std::u16string key = InstanceIndexKey(*instance);
  if (key.empty()) return WBEM_E_ILLEGAL_NULL;
  auto& bucket = ns.instances[Fold(cls.keyRoot)];
  auto it = bucket.find(key);
  if (it != bucket.end()) {
    if (flags == WBEM_FLAG_CREATE_ONLY) return WBEM_E_ALREADY_EXISTS;
    AddCount(ns.instanceCounts, Fold(it->second->cls->name), -1);
    AddCount(ns.instanceCounts, Fold(cls.name), 1);
    // The change is built before the move below, so it still holds the old object as its previous
    // value.
    InstanceChange change{InstanceChangeKind::kModified, ns.name, instance, it->second};
    it->second = std::move(instance);
    changes->push_back(std::move(change));
    return S_OK;
  }
  if (flags == WBEM_FLAG_UPDATE_ONLY) return WBEM_E_NOT_FOUND;
  AddCount(ns.instanceCounts, Fold(cls.name), 1);
  bucket.emplace(std::move(key), instance);
  changes->push_back({InstanceChangeKind::kCreated, ns.name, std::move(instance), nullptr});
  return S_OK;
}

// Applies the same rules as the live version, but a stored instance counts as existing, and only
// the delta is written. When changes is null, nothing is recorded.
HRESULT StoreInstance(StagedNamespace& ns, ObjectRef instance, int32_t flags,
                      std::vector<InstanceChange>* changes) {
  const ClassDef& cls = *instance->cls;
  if (cls.keys.empty() && !cls.singleton) return WBEM_E_INVALID_OBJECT;
  std::u16string key = InstanceIndexKey(*instance);
  if (key.empty()) return WBEM_E_ILLEGAL_NULL;
  std::u16string root = Fold(cls.keyRoot);
  ObjectRef previous = FindStagedInstance(ns, root, key);
  if (previous != nullptr && flags == WBEM_FLAG_CREATE_ONLY) return WBEM_E_ALREADY_EXISTS;
  if (previous == nullptr && flags == WBEM_FLAG_UPDATE_ONLY) return WBEM_E_NOT_FOUND;
  // The decrement targets the previous object's class even when that object lives only in base,
  // giving a negative delta that CommitStaged subtracts from the live count.
  if (previous != nullptr) AddCount(ns.delta.instanceCounts, Fold(previous->cls->name), -1);
  AddCount(ns.delta.instanceCounts, Fold(cls.name), 1);
  if (changes != nullptr) {
    const std::u16string& name = ns.name();
    if (previous != nullptr) {
      changes->push_back({InstanceChangeKind::kModified, name, instance, previous});
    } else {
      changes->push_back({InstanceChangeKind::kCreated, name, instance, nullptr});
    }
  }
  // Runs after the change records are made, because the move empties instance.
  ns.delta.instances[root].insert_or_assign(std::move(key), std::move(instance));
  return S_OK;
}

// The key is recomputed from the object, so its key values must match the stored entry. A miss
// changes nothing, count included, and a bucket left empty is dropped.
void RemoveInstance(NamespaceData& ns, const Object& instance) {
  auto bucket = ns.instances.find(Fold(instance.cls->keyRoot));
  if (bucket == ns.instances.end() || bucket->second.erase(InstanceIndexKey(instance)) == 0) return;
  AddCount(ns.instanceCounts, Fold(instance.cls->name), -1);
  if (bucket->second.empty()) ns.instances.erase(bucket);
}

// A bucket holds a whole keyRoot family of classes, so the exact pass filters on class name. With
// deep set, the same pass runs for each class in classOrder that IsA cls, so the output is grouped
// by class.
void CollectInstances(const NamespaceData& ns, const ClassDef& cls, bool deep,
                      std::vector<ObjectRef>* out) {
  auto collectExact = [&](const ClassDef& c) {
    auto bucket = ns.instances.find(Fold(c.keyRoot));
    if (bucket == ns.instances.end()) return;
    for (const auto& [key, inst] : bucket->second) {
      if (U16EqualsNoCase(inst->cls->name, c.name)) out->push_back(inst);
    }
  };
  collectExact(cls);
  if (!deep) return;
  for (const ClassRef& c : ns.classOrder) {
    // cls itself is skipped because it was already collected above.
    if (!U16EqualsNoCase(c->name, cls.name) && c->IsA(cls.name)) collectExact(*c);
  }
}

// server_ is the host's domain name, or localhost when that is empty. It is stamped onto spawned,
// class and stored objects and into canonical references.
Repository::Repository() : state_(std::make_unique<RepositoryState>()) {
  std::u16string host = U16FromUtf8(DomainName());
  server_ = host.empty() ? std::u16string(u"localhost") : host;
  WriteGuard data(dataMu_);
  for (std::u16string_view ns : kFixedNamespaces) (void)EnsureNamespace(*state_, ns);
}

Repository::~Repository() = default;

// An existing namespace returns S_OK unchanged. Otherwise the namespace is staged together with
// the system MOF (systemMof_ is passed in ctx), then merged under dataMu_. writeMu_ keeps other
// writers out between the check and the merge.
HRESULT Repository::CreateNamespace(std::u16string_view ns) {
  WriteGuard writer(writeMu_);
  // Readers go on while the namespace is staged; only the merge excludes them.
  if (HasNamespace(ns)) return S_OK;
  // StoredState hands back the live state after dropping its read hold; the staged state then
  // reads it without dataMu_. After construction, every change to state_ in this file happens with
  // writeMu_ held.
  StagedState staged(StoredState());
  MofApplyContext ctx{server_, &systemMof_, true};
  std::string error;
  uint32_t line = 0;
  HRESULT hr = EnsureNamespaceWithSystem(staged, ns, ctx, &error, &line);
  if (FAILED(hr)) return hr;
  WriteGuard data(dataMu_);
  CommitStaged(staged, *state_);
  return S_OK;
}

// Takes its own read hold. CreateNamespace calls it holding only writeMu_, so there is no nested
// hold on dataMu_.
bool Repository::HasNamespace(std::u16string_view ns) const {
  ReadGuard data(dataMu_);
  return FindNamespace(*state_, ns) != nullptr;
}

bool Repository::NamespaceSpelling(std::u16string_view ns, std::u16string* out) const {
  ReadGuard data(dataMu_);
  const NamespaceData* nsd = FindNamespace(*state_, ns);
  if (nsd == nullptr) return false;
  *out = nsd->name;
  return true;
}

// Sorted by folded name, so case does not affect the order: root, root\cimv2, root\DmiNodes. The
// copy is taken under the read hold, and the sort runs after the hold is released.
std::vector<std::u16string> Repository::Namespaces() const {
  std::vector<std::pair<std::u16string, std::u16string>> byFolded;
  {
    ReadGuard data(dataMu_);
    byFolded.reserve(state_->namespaces.size());
    for (const auto& [folded, nsd] : state_->namespaces) byFolded.emplace_back(folded, nsd.name);
  }
  std::sort(byFolded.begin(), byFolded.end());
  std::vector<std::u16string> out;
  out.reserve(byFolded.size());
  for (auto& [folded, name] : byFolded) out.push_back(std::move(name));
  return out;
}

// Parses the text once per existing namespace and applies every batch to one staged state with
// system classes enabled. Any failure returns before the merge and before systemMof_ grows. On
// success the text is kept, and CreateNamespace hands that list on to namespaces made later.
HRESULT Repository::AddSystemMof(std::string_view mofText, std::string_view sourceName) {
  (void)sourceName;
  WriteGuard writer(writeMu_);
  // Namespaces takes its own read hold; holding writeMu_ keeps the list current until the merge.
  std::vector<std::u16string> names = Namespaces();
  StagedState staged(StoredState());
  MofApplyContext ctx{server_, nullptr, true};
  std::vector<InstanceChange> changes;
  for (const std::u16string& ns : names) {
    MofBatch batch;
    std::string error;
    uint32_t line = 0;
    HRESULT hr = ParseMof(mofText, ns, &batch, &error, &line);
    if (SUCCEEDED(hr)) hr = ApplyMofBatch(staged, batch, ctx, &changes, &error, &line);
    if (FAILED(hr)) return hr;
  }
  systemMof_.emplace_back(mofText);
  {
    WriteGuard data(dataMu_);
    CommitStaged(staged, *state_);
  }
  // Observers are told after dataMu_ is released, so a callback can read the repository; writeMu_
  // is still held.
  Notify(changes);
  return S_OK;
}

HRESULT Repository::GetClass(std::u16string_view ns, std::u16string_view name, ClassRef* out) const {
  out->reset();
  ReadGuard data(dataMu_);
  const NamespaceData* nsd = FindNamespace(*state_, ns);
  if (nsd == nullptr) return WBEM_E_INVALID_NAMESPACE;
  *out = FindClass(*nsd, name);
  return *out == nullptr ? WBEM_E_INVALID_CLASS : S_OK;
}

// A copy of classOrder: first-definition order, with redefinitions in place.
HRESULT Repository::Classes(std::u16string_view ns, std::vector<ClassRef>* out) const {
  out->clear();
  ReadGuard data(dataMu_);
  const NamespaceData* nsd = FindNamespace(*state_, ns);
  if (nsd == nullptr) return WBEM_E_INVALID_NAMESPACE;
  *out = nsd->classOrder;
  return S_OK;
}

// GetClass takes and drops the read hold before NewInstance runs.
HRESULT Repository::SpawnInstance(std::u16string_view ns, std::u16string_view className,
                                  std::shared_ptr<Object>* out) const {
  out->reset();
  ClassRef cls;
  HRESULT hr = GetClass(ns, className, &cls);
  if (FAILED(hr)) return hr;
  *out = Object::NewInstance(std::move(cls), server_);
  return S_OK;
}

// Instance paths only: a class path fails in PathIndexKey with WBEM_E_INVALID_OBJECT_PATH.
HRESULT Repository::GetInstance(std::u16string_view ns, std::u16string_view path,
                                ObjectRef* out) const {
  ReadGuard data(dataMu_);
  return LookupInstance(*state_, ns, path, out);
}

// A path with neither keys nor @ names a class, so Disk gives a class object while
// Disk.DeviceID=... gives an instance. For a class path, WBEM_E_INVALID_CLASS is reported as
// WBEM_E_NOT_FOUND. A namespace in the path takes precedence over ns.
HRESULT Repository::GetObject(std::u16string_view ns, std::u16string_view path,
                              ObjectRef* out) const {
  out->reset();
  ObjectPath p;
  HRESULT hr = ParseObjectPath(path, &p);
  if (FAILED(hr)) return hr;
  if (!p.singleton && p.keys.empty()) {
    ClassRef cls;
    hr = GetClass(p.ns.empty() ? ns : std::u16string_view(p.ns), p.className, &cls);
    if (FAILED(hr)) return hr == WBEM_E_INVALID_CLASS ? WBEM_E_NOT_FOUND : hr;
    *out = Object::NewClassObject(std::move(cls), server_);
    return S_OK;
  }
  return GetInstance(ns, path, out);
}

HRESULT Repository::EnumerateInstances(std::u16string_view ns, std::u16string_view className,
                                       bool deep, std::vector<ObjectRef>* out) const {
  out->clear();
  ReadGuard data(dataMu_);
  const NamespaceData* nsd = FindNamespace(*state_, ns);
  if (nsd == nullptr) return WBEM_E_INVALID_NAMESPACE;
  ClassRef cls = FindClass(*nsd, className);
  if (cls == nullptr) return WBEM_E_INVALID_CLASS;
  CollectInstances(*nsd, *cls, deep, out);
  return S_OK;
}

// A select checks each named property against the class, then filters the deep collection with
// WqlMatches. Any other kind walks associations from query.objectPath. It finds links that
// reference the target by identity, then returns each object at the other ends, once each,
// optionally limited by assocClass and resultClass.
HRESULT Repository::ExecQuery(std::u16string_view ns, std::u16string_view wql,
                              std::vector<ObjectRef>* out) const {
  out->clear();
  WqlQuery query;
  HRESULT hr = ParseWql(wql, &query);
  if (FAILED(hr)) return hr;
  ReadGuard data(dataMu_);
  const NamespaceData* nsd = FindNamespace(*state_, ns);
  if (nsd == nullptr) return WBEM_E_INVALID_NAMESPACE;
  if (query.kind == WqlKind::kSelect) {
    ClassRef cls = FindClass(*nsd, query.className);
    if (cls == nullptr) return WBEM_E_INVALID_CLASS;
    for (const std::u16string& name : WqlPropertyNames(query)) {
      // Only the part before the first dot is checked, so Drive.Size checks Drive, and names
      // starting with __ pass unchecked.
      std::u16string_view first = std::u16string_view(name).substr(0, name.find(u'.'));
      if (first.substr(0, 2) != u"__" && cls->FindProperty(first) < 0) return WBEM_E_INVALID_QUERY;
    }
    std::vector<ObjectRef> all;
    CollectInstances(*nsd, *cls, true, &all);
    for (ObjectRef& o : all) {
      if (WqlMatches(query, *o)) out->push_back(std::move(o));
    }
    return S_OK;
  }
  ObjectRef target;
  // An unknown target fails the whole query rather than giving an empty result.
  hr = LookupInstance(*state_, nsd->name, query.objectPath, &target);
  if (FAILED(hr)) return hr;
  std::u16string identity = PathIdentity(target->Path(), nsd->name);
  std::vector<std::u16string> seen;
  // Each association class is scanned without subclasses; a subclass is scanned on its own turn if
  // its own association flag is set.
  for (const ClassRef& assoc : nsd->classOrder) {
    if (!assoc->association) continue;
    if (!query.assocClass.empty() && !assoc->IsA(query.assocClass)) continue;
    std::vector<ObjectRef> links;
    CollectInstances(*nsd, *assoc, false, &links);
    for (const ObjectRef& link : links) {
      std::vector<size_t> refs;
      bool linked = false;
      for (size_t i = 0; i < assoc->properties.size(); ++i) {
        const CimValue& v = link->values[i];
        // Only properties whose type is exactly CIM_REFERENCE are compared, and a non-null value
        // is read from its first item.
        if (assoc->properties[i].type != CIM_REFERENCE || v.null) continue;
        // Comparing identities makes two spellings of the same target match.
        if (PathIdentity(std::get<std::u16string>(v.items[0]), nsd->name) == identity) {
          linked = true;
        } else {
          // References that do not name the target are the far ends of the link.
          refs.push_back(i);
        }
      }
      if (!linked) continue;
      for (size_t i : refs) {
        const std::u16string& path = std::get<std::u16string>(link->values[i].items[0]);
        ObjectRef other;
        // A far end that cannot be found is skipped rather than failing the query.
        if (FAILED(LookupInstance(*state_, nsd->name, path, &other))) continue;
        if (!query.resultClass.empty() && !other->cls->IsA(query.resultClass)) continue;
        std::u16string id = PathIdentity(other->Path(), nsd->name);
        // seen is searched linearly by identity, so an object reached through several links or
        // association classes appears once.
        if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
        seen.push_back(std::move(id));
        out->push_back(std::move(other));
      }
    }
  }
  return S_OK;
}

// Stores a deep copy stamped with this server and with canonical references; the caller's const
// object is left as it is, and *stored receives the stored copy. The class must be the very
// definition stored now, compared as a pointer, so an object made before its class was redefined
// fails with WBEM_E_INVALID_CLASS.
HRESULT Repository::PutInstance(std::u16string_view ns, const Object& instance, int32_t flags,
                                ObjectRef* stored) {
  if (stored != nullptr) stored->reset();
  if (instance.isClass || instance.cls == nullptr) return WBEM_E_INVALID_PARAMETER;
  // flags must equal exactly one of the three put modes; combinations are refused.
  if (flags != WBEM_FLAG_CREATE_OR_UPDATE && flags != WBEM_FLAG_UPDATE_ONLY &&
      flags != WBEM_FLAG_CREATE_ONLY) {
    return WBEM_E_INVALID_PARAMETER;
  }
  WriteGuard writer(writeMu_);
  std::vector<InstanceChange> changes;
  {
    WriteGuard data(dataMu_);
    NamespaceData* nsd = FindNamespace(*state_, ns);
    if (nsd == nullptr) return WBEM_E_INVALID_NAMESPACE;
    ClassRef cls = FindClass(*nsd, instance.cls->name);
    if (cls != instance.cls) return WBEM_E_INVALID_CLASS;
    std::shared_ptr<Object> copy = instance.DeepCopy();
    copy->server = server_;
    // A reference item that is not a string, or whose text does not parse as a path, gives
    // WBEM_E_TYPE_MISMATCH.
    if (!CanonicaliseReferences(*state_, server_, copy.get())) return WBEM_E_TYPE_MISMATCH;
    HRESULT hr = StoreInstance(*nsd, copy, flags, &changes);
    if (FAILED(hr)) return hr;
    if (stored != nullptr) *stored = copy;
  }
  Notify(changes);
  return S_OK;
}

// The instance is removed from its class's own namespace, which differs from ns when the path
// names a namespace of its own. The deleted change carries the removed object as its previous
// value.
HRESULT Repository::DeleteInstance(std::u16string_view ns, std::u16string_view path) {
  WriteGuard writer(writeMu_);
  std::vector<InstanceChange> changes;
  {
    WriteGuard data(dataMu_);
    ObjectRef found;
    HRESULT hr = LookupInstance(*state_, ns, path, &found);
    if (FAILED(hr)) return hr;
    NamespaceData* nsd = FindNamespace(*state_, found->cls->ns);
    RemoveInstance(*nsd, *found);
    changes.push_back({InstanceChangeKind::kDeleted, nsd->name, nullptr, found});
  }
  Notify(changes);
  return S_OK;
}

// Nothing is stored. Observers get the namespace's stored spelling and the event. Holding writeMu_
// during the callbacks keeps observers_ stable, because AddObserver and RemoveObserver take it
// too.
HRESULT Repository::RaiseExtrinsicEvent(std::u16string_view ns, ObjectRef event) {
  if (event == nullptr || event->isClass) return WBEM_E_INVALID_PARAMETER;
  WriteGuard writer(writeMu_);
  std::u16string spelling;
  {
    ReadGuard data(dataMu_);
    const NamespaceData* nsd = FindNamespace(*state_, ns);
    if (nsd == nullptr) return WBEM_E_INVALID_NAMESPACE;
    spelling = nsd->name;
  }
  for (RepositoryObserver* o : observers_) o->OnExtrinsicEvent(spelling, event);
  return S_OK;
}

// Observers are raw pointers that the repository does not own. Because every Notify call here runs
// with writeMu_ held, adding or removing an observer waits for any notification in progress.
void Repository::AddObserver(RepositoryObserver* observer) {
  WriteGuard writer(writeMu_);
  observers_.push_back(observer);
}

void Repository::RemoveObserver(RepositoryObserver* observer) {
  WriteGuard writer(writeMu_);
  // Every copy of the pointer is dropped, including one added twice.
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

// providerMu_ is separate from writeMu_ and dataMu_, so swapping the provider never waits on
// repository writes.
void Repository::SetNotificationProvider(std::shared_ptr<NotificationProvider> provider) {
  WriteGuard guard(providerMu_);
  provider_ = std::move(provider);
}

// Returns a shared_ptr copy, which keeps the provider alive for the caller even if it is replaced
// meanwhile.
std::shared_ptr<NotificationProvider> Repository::GetNotificationProvider() const {
  ReadGuard guard(providerMu_);
  return provider_;
}

// error and line are set here only for a bad flags value; otherwise they are passed on to
// ApplyMofBatch.
HRESULT Repository::ApplyMof(const MofBatch& batch, int32_t flags, std::string* error, uint32_t* line) {
  if (flags != WBEM_FLAG_CREATE_OR_UPDATE && flags != WBEM_FLAG_UPDATE_ONLY && flags != WBEM_FLAG_CREATE_ONLY) {
    *error = "not a put mode";
    *line = 0;
    return WBEM_E_INVALID_PARAMETER;
  }
  WriteGuard writer(writeMu_);
  return ApplyBatch(batch, false, flags, error, line);
}

// Callers must hold writeMu_, as ApplyMof does, since observers_ and the stored state are read
// here without another lock.
HRESULT Repository::ApplyBatch(const MofBatch& batch, bool systemClasses, int32_t flags, std::string* error,
                               uint32_t* line) {
  // The load is staged over the stored state, which only this writer may
  // change; readers go on meanwhile and are held only for the merge, whose
  // time is proportional to what the load changes.
  StagedState staged(StoredState());
  MofApplyContext ctx{server_, &systemMof_, systemClasses, flags};
  std::vector<InstanceChange> changes;
  // Nobody to tell (a folder loaded at start): the changes are not kept.
  HRESULT hr = ApplyMofBatch(staged, batch, ctx, observers_.empty() ? nullptr : &changes, error, line);
  // A failed load returns before the merge, so the stored state stays as it was.
  if (FAILED(hr)) return hr;
  {
    WriteGuard data(dataMu_);
    CommitStaged(staged, *state_);
  }
  Notify(changes);
  return S_OK;
}

// The read hold covers only the fetch of the reference; callers read through it afterwards without
// dataMu_. Every caller here holds writeMu_ while doing so.
const RepositoryState& Repository::StoredState() const {
  ReadGuard data(dataMu_);
  return *state_;
}

// Goes change by change, calling each observer in list order. Every caller in this file holds
// writeMu_ and has released dataMu_.
void Repository::Notify(const std::vector<InstanceChange>& changes) {
  for (const InstanceChange& change : changes) {
    for (RepositoryObserver* o : observers_) o->OnInstanceChange(change);
  }
}

}  // namespace platform::wmi
