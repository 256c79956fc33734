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
  explicit ReadGuard(RwLock& mu) DMI_THREAD_ANNOTATION(acquire_shared_capability(mu)) : mu_(mu) {
    mu_.LockShared();
  }
  ~ReadGuard() RELEASE() { mu_.UnlockShared(); }

 private:
  RwLock& mu_;
};

class SCOPED_CAPABILITY WriteGuard {
 public:
  explicit WriteGuard(RwLock& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriteGuard() RELEASE() { mu_.Unlock(); }

 private:
  RwLock& mu_;
};

constexpr std::u16string_view kFixedNamespaces[] = {u"root\\cimv2", u"root\\DmiNodes\\MappedToDmi"};

bool IsIntegerType(CIMTYPE t) {
  switch (t) {
    case CIM_SINT8: case CIM_SINT16: case CIM_SINT32: case CIM_SINT64: case CIM_CHAR16:
    case CIM_UINT8: case CIM_UINT16: case CIM_UINT32: case CIM_UINT64:
      return true;
    default:
      return false;
  }
}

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
  if (const double* d = std::get_if<double>(&v)) return U16FromUtf8(std::to_string(*d));
  return u"";
}

}  // namespace

std::u16string Fold(std::u16string_view s) { return U16ToLower(s); }

const NamespaceData* FindNamespace(const RepositoryState& state, std::u16string_view ns) {
  auto it = state.namespaces.find(Fold(NormaliseNamespace(ns)));
  return it == state.namespaces.end() ? nullptr : &it->second;
}

NamespaceData* FindNamespace(RepositoryState& state, std::u16string_view ns) {
  auto it = state.namespaces.find(Fold(NormaliseNamespace(ns)));
  return it == state.namespaces.end() ? nullptr : &it->second;
}

NamespaceData* EnsureNamespace(RepositoryState& state, std::u16string_view ns) {
  std::u16string name = NormaliseNamespace(ns);
  if (name.empty()) return nullptr;
  NamespaceData* last = nullptr;
  size_t pos = 0;
  for (;;) {
    size_t sep = name.find(u'\\', pos);
    std::u16string prefix = name.substr(0, sep);
    if (prefix.empty() || prefix.back() == u'\\' || prefix.find_first_of(u":\"") != std::u16string::npos) {
      return nullptr;
    }
    auto [it, added] = state.namespaces.try_emplace(Fold(prefix));
    if (added) it->second.name = prefix;
    last = &it->second;
    if (sep == std::u16string::npos) return last;
    pos = sep + 1;
  }
}

ClassRef FindClass(const NamespaceData& ns, std::u16string_view name) {
  auto it = ns.classes.find(Fold(name));
  return it == ns.classes.end() ? nullptr : it->second;
}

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
  if (path.singleton || path.keys.size() != cls.keys.size()) return WBEM_E_INVALID_OBJECT_PATH;
  texts->assign(cls.keys.size(), u"");
  given->assign(cls.keys.size(), nullptr);
  for (const PathKey& pk : path.keys) {
    size_t slot = 0;
    if (pk.name.empty()) {
      if (cls.keys.size() != 1) return WBEM_E_INVALID_OBJECT_PATH;
    } else {
      for (slot = 0; slot < cls.keys.size(); ++slot) {
        if (U16EqualsNoCase(cls.properties[cls.keys[slot]].name, pk.name)) break;
      }
      if (slot == cls.keys.size()) return WBEM_E_INVALID_OBJECT_PATH;
    }
    if ((*given)[slot] != nullptr) return WBEM_E_INVALID_OBJECT_PATH;
    (*given)[slot] = &pk;
    CIMTYPE type = cls.properties[cls.keys[slot]].type;
    std::u16string& text = (*texts)[slot];
    if (IsIntegerType(type)) {
      if (!NormalisePathNumber(pk.text, &text)) return WBEM_E_INVALID_OBJECT_PATH;
      bool isUnsigned = type == CIM_UINT8 || type == CIM_UINT16 || type == CIM_UINT32 || type == CIM_UINT64;
      if (isUnsigned && text[0] == u'-') return WBEM_E_INVALID_OBJECT_PATH;
    } else if (type == CIM_BOOLEAN) {
      if (U16EqualsNoCase(pk.text, u"TRUE") || pk.text == u"1") {
        text = u"TRUE";
      } else if (U16EqualsNoCase(pk.text, u"FALSE") || pk.text == u"0") {
        text = u"FALSE";
      } else {
        return WBEM_E_INVALID_OBJECT_PATH;
      }
    } else {
      if (type == CIM_REFERENCE && PathIdentity(pk.text, cls.ns).empty()) return WBEM_E_INVALID_OBJECT_PATH;
      text = QuotePathString(pk.text);
    }
  }
  return S_OK;
}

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

HRESULT LookupInstance(const RepositoryState& state, std::u16string_view ns,
                       std::u16string_view path, ObjectRef* out) {
  out->reset();
  ObjectPath p;
  HRESULT hr = ParseObjectPath(path, &p);
  if (FAILED(hr)) return hr;
  const NamespaceData* nsd = FindNamespace(state, p.ns.empty() ? ns : std::u16string_view(p.ns));
  if (nsd == nullptr) return WBEM_E_INVALID_NAMESPACE;
  ClassRef cls = FindClass(*nsd, p.className);
  if (cls == nullptr) return WBEM_E_INVALID_CLASS;
  std::u16string key;
  hr = PathIndexKey(*cls, p, &key);
  if (FAILED(hr)) return hr;
  auto bucket = nsd->instances.find(Fold(cls->keyRoot));
  if (bucket == nsd->instances.end()) return WBEM_E_NOT_FOUND;
  auto it = bucket->second.find(key);
  if (it == bucket->second.end() || !it->second->cls->IsA(cls->name)) return WBEM_E_NOT_FOUND;
  *out = it->second;
  return S_OK;
}

bool CanonicalReference(const RepositoryState& state, std::u16string_view currentNs,
                        std::u16string_view server, std::u16string_view text, std::u16string* out) {
  ObjectPath p;
  if (FAILED(ParseObjectPath(text, &p))) return false;
  ObjectRef target;
  if (SUCCEEDED(LookupInstance(state, currentNs, text, &target))) {
    *out = target->Path();
    return true;
  }
  std::u16string ns = p.ns.empty() ? NormaliseNamespace(currentNs) : p.ns;
  std::u16string rel = FormatRelPath(p);
  if (const NamespaceData* nsd = FindNamespace(state, ns)) {
    ns = nsd->name;
    // A target not stored yet still gets the text its __RELPATH will have.
    if (ClassRef cls = FindClass(*nsd, p.className)) (void)CanonicalRelPath(*cls, p, &rel);
  }
  // Every object is local: the server is always this one.
  *out = u"\\\\" + std::u16string(server) + u"\\" + ns + u":" + rel;
  return true;
}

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
    InstanceChange change{InstanceChangeKind::kModified, ns.name, instance, it->second};
    it->second = std::move(instance);
    changes->push_back(std::move(change));
    return S_OK;
  }
  if (flags == WBEM_FLAG_UPDATE_ONLY) return WBEM_E_NOT_FOUND;
  bucket.emplace(key, instance);
  changes->push_back({InstanceChangeKind::kCreated, ns.name, std::move(instance), nullptr});
  return S_OK;
}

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
    if (!U16EqualsNoCase(c->name, cls.name) && c->IsA(cls.name)) collectExact(*c);
  }
}

Repository::Repository() : state_(std::make_unique<RepositoryState>()) {
  std::u16string host = U16FromUtf8(DomainName());
  server_ = host.empty() ? std::u16string(u"localhost") : host;
  WriteGuard data(dataMu_);
  for (std::u16string_view ns : kFixedNamespaces) (void)EnsureNamespace(*state_, ns);
}

Repository::~Repository() = default;

HRESULT Repository::CreateNamespace(std::u16string_view ns) {
  WriteGuard writer(writeMu_);
  std::unique_ptr<RepositoryState> staged;
  {
    ReadGuard data(dataMu_);
    if (FindNamespace(*state_, ns) != nullptr) return S_OK;
    staged = std::make_unique<RepositoryState>(*state_);
  }
  MofApplyContext ctx{server_, &systemMof_, true};
  std::string error;
  uint32_t line = 0;
  HRESULT hr = EnsureNamespaceWithSystem(*staged, ns, ctx, &error, &line);
  if (FAILED(hr)) return hr;
  WriteGuard data(dataMu_);
  state_ = std::move(staged);
  return S_OK;
}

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

std::vector<std::u16string> Repository::Namespaces() const {
  ReadGuard data(dataMu_);
  std::vector<std::u16string> out;
  for (const auto& [folded, nsd] : state_->namespaces) out.push_back(nsd.name);
  return out;
}

HRESULT Repository::AddSystemMof(std::string_view mofText, std::string_view sourceName) {
  (void)sourceName;
  WriteGuard writer(writeMu_);
  std::unique_ptr<RepositoryState> staged;
  {
    ReadGuard data(dataMu_);
    staged = std::make_unique<RepositoryState>(*state_);
  }
  MofApplyContext ctx{server_, nullptr, true};
  std::vector<InstanceChange> changes;
  std::vector<std::u16string> names;
  for (const auto& [folded, nsd] : staged->namespaces) names.push_back(nsd.name);
  for (const std::u16string& ns : names) {
    MofBatch batch;
    std::string error;
    uint32_t line = 0;
    HRESULT hr = ParseMof(mofText, ns, &batch, &error, &line);
    if (SUCCEEDED(hr)) hr = ApplyMofBatch(*staged, batch, ctx, &changes, &error, &line);
    if (FAILED(hr)) return hr;
  }
  systemMof_.emplace_back(mofText);
  {
    WriteGuard data(dataMu_);
    state_ = std::move(staged);
  }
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

HRESULT Repository::Classes(std::u16string_view ns, std::vector<ClassRef>* out) const {
  out->clear();
  ReadGuard data(dataMu_);
  const NamespaceData* nsd = FindNamespace(*state_, ns);
  if (nsd == nullptr) return WBEM_E_INVALID_NAMESPACE;
  *out = nsd->classOrder;
  return S_OK;
}

HRESULT Repository::SpawnInstance(std::u16string_view ns, std::u16string_view className,
                                  std::shared_ptr<Object>* out) const {
  out->reset();
  ClassRef cls;
  HRESULT hr = GetClass(ns, className, &cls);
  if (FAILED(hr)) return hr;
  *out = Object::NewInstance(std::move(cls), server_);
  return S_OK;
}

HRESULT Repository::GetInstance(std::u16string_view ns, std::u16string_view path,
                                ObjectRef* out) const {
  ReadGuard data(dataMu_);
  return LookupInstance(*state_, ns, path, out);
}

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
  hr = LookupInstance(*state_, nsd->name, query.objectPath, &target);
  if (FAILED(hr)) return hr;
  std::u16string identity = PathIdentity(target->Path(), nsd->name);
  std::vector<std::u16string> seen;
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
        if (assoc->properties[i].type != CIM_REFERENCE || v.null) continue;
        if (PathIdentity(std::get<std::u16string>(v.items[0]), nsd->name) == identity) {
          linked = true;
        } else {
          refs.push_back(i);
        }
      }
      if (!linked) continue;
      for (size_t i : refs) {
        const std::u16string& path = std::get<std::u16string>(link->values[i].items[0]);
        ObjectRef other;
        if (FAILED(LookupInstance(*state_, nsd->name, path, &other))) continue;
        if (!query.resultClass.empty() && !other->cls->IsA(query.resultClass)) continue;
        std::u16string id = PathIdentity(other->Path(), nsd->name);
        if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
        seen.push_back(std::move(id));
        out->push_back(std::move(other));
      }
    }
  }
  return S_OK;
}

HRESULT Repository::PutInstance(std::u16string_view ns, const Object& instance, int32_t flags,
                                ObjectRef* stored) {
  if (stored != nullptr) stored->reset();
  if (instance.isClass || instance.cls == nullptr) return WBEM_E_INVALID_PARAMETER;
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
    if (!CanonicaliseReferences(*state_, server_, copy.get())) return WBEM_E_TYPE_MISMATCH;
    HRESULT hr = StoreInstance(*nsd, copy, flags, &changes);
    if (FAILED(hr)) return hr;
    if (stored != nullptr) *stored = copy;
  }
  Notify(changes);
  return S_OK;
}

HRESULT Repository::DeleteInstance(std::u16string_view ns, std::u16string_view path) {
  WriteGuard writer(writeMu_);
  std::vector<InstanceChange> changes;
  {
    WriteGuard data(dataMu_);
    ObjectRef found;
    HRESULT hr = LookupInstance(*state_, ns, path, &found);
    if (FAILED(hr)) return hr;
    NamespaceData* nsd = FindNamespace(*state_, found->cls->ns);
    auto& bucket = nsd->instances[Fold(found->cls->keyRoot)];
    bucket.erase(InstanceIndexKey(*found));
    changes.push_back({InstanceChangeKind::kDeleted, nsd->name, nullptr, found});
  }
  Notify(changes);
  return S_OK;
}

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

void Repository::AddObserver(RepositoryObserver* observer) {
  WriteGuard writer(writeMu_);
  observers_.push_back(observer);
}

void Repository::RemoveObserver(RepositoryObserver* observer) {
  WriteGuard writer(writeMu_);
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

void Repository::SetNotificationProvider(std::shared_ptr<NotificationProvider> provider) {
  WriteGuard guard(providerMu_);
  provider_ = std::move(provider);
}

std::shared_ptr<NotificationProvider> Repository::GetNotificationProvider() const {
  ReadGuard guard(providerMu_);
  return provider_;
}

HRESULT Repository::ApplyMof(const MofBatch& batch, int32_t flags, std::string* error, uint32_t* line) {
  if (flags != WBEM_FLAG_CREATE_OR_UPDATE && flags != WBEM_FLAG_UPDATE_ONLY && flags != WBEM_FLAG_CREATE_ONLY) {
    *error = "not a put mode";
    *line = 0;
    return WBEM_E_INVALID_PARAMETER;
  }
  WriteGuard writer(writeMu_);
  return ApplyBatch(batch, false, flags, error, line);
}

HRESULT Repository::ApplyBatch(const MofBatch& batch, bool systemClasses, int32_t flags, std::string* error,
                               uint32_t* line) {
  std::unique_ptr<RepositoryState> staged;
  {
    ReadGuard data(dataMu_);
    staged = std::make_unique<RepositoryState>(*state_);
  }
  MofApplyContext ctx{server_, &systemMof_, systemClasses, flags};
  std::vector<InstanceChange> changes;
  HRESULT hr = ApplyMofBatch(*staged, batch, ctx, &changes, error, line);
  if (FAILED(hr)) return hr;
  {
    WriteGuard data(dataMu_);
    state_ = std::move(staged);
  }
  Notify(changes);
  return S_OK;
}

void Repository::Notify(const std::vector<InstanceChange>& changes) {
  for (const InstanceChange& change : changes) {
    for (RepositoryObserver* o : observers_) o->OnInstanceChange(change);
  }
}

}  // namespace platform::wmi
