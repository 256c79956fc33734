/*
 * Builds, per association class, a cache of its instances and an index from each object an
 * instance names to the instances naming it. Fill reads each instance's Antecedent, Dependent and
 * __CLASS, appends it to items_ and files its index under the identity of each end through
 * addToGroup. Naming then answers by start identity with groups of indices into items_, which At
 * resolves, so Fill must run before either. CAssocEnumCache keeps the filled classes by name and
 * memoizes class-compatibility answers under a lowercased key; Clear drops both together.
 */
#include "mapper/wmi/assoc_enum_cache.h"

#include "platform/com/utf16.h"
#include "platform/com/variant.h"
#include "platform/wmi/object_path.h"

namespace {

// True only when Get succeeds and gives a non-null BSTR; `out` is left as it was otherwise, and
// the variant is cleared on every path.
bool ReferenceText(platform::IWbemClassObject* object, const char16_t* name, std::u16string* out) {
  platform::VARIANT v;
  platform::VariantInit(&v);
  const bool ok = platform::SUCCEEDED(object->Get(name, 0, &v, nullptr, nullptr)) &&
                  v.vt == platform::VT_BSTR && v.bstrVal != nullptr;
  if (ok) *out = v.bstrVal;
  (void)platform::VariantClear(&v);
  return ok;
}

// "[\\server\namespace:]Class" of an object path: what a class object of
// the path's own namespace is fetched by; empty when it does not parse.
std::u16string ClassPathOf(std::u16string_view path) {
  platform::wmi::ObjectPath parsed;
  if (platform::FAILED(platform::wmi::ParseObjectPath(path, &parsed)) || parsed.className.empty()) return {};
  if (parsed.ns.empty()) return parsed.className;
  // For server "S", namespace "root\x" and class "Disk" this gives "\\S\root\x:Disk"; a path
  // without a namespace gives the bare class even when it names a server.
  std::u16string out = parsed.server.empty() ? std::u16string() : u"\\\\" + parsed.server + u"\\";
  return out + parsed.ns + u":" + parsed.className;
}

// The three parts are lowercased and joined by newlines, so ("Root", "A", "B") and ("root", "a",
// "b") share the key "root\na\nb".
std::u16string MayBeOfKey(std::u16string_view ns, std::u16string_view classPath, std::u16string_view resultClass) {
  std::u16string key = platform::U16ToLower(ns);
  key += u'\n';
  key += platform::U16ToLower(classPath);
  key += u'\n';
  key += platform::U16ToLower(resultClass);
  return key;
}

}  // namespace

std::u16string AssociationEndIdentity(std::u16string_view path) {
  platform::wmi::ObjectPath parsed;
  if (platform::FAILED(platform::wmi::ParseObjectPath(path, &parsed))) return {};
  // Reformatting the parsed path as a relative path puts server and namespace aside, so two
  // references to one object give one key.
  return platform::wmi::PathIdentity(platform::wmi::FormatRelPath(parsed), u"");
}

void CAssociationClass::Fill(platform::IEnumWbemClassObject* enumerator, int32_t nextMs) {
  if (enumerator == nullptr) return;
  (void)enumerator->Reset();
  for (;;) {
    platform::IWbemClassObject* object = nullptr;
    uint32_t returned = 0;
    const platform::HRESULT hr = enumerator->Next(nextMs, 1, &object, &returned);
    // Anything but S_OK, a timeout included, or an empty return ends the fill; an object handed
    // back anyway is released.
    if (hr != platform::S_OK || returned == 0) {
      if (object != nullptr) object->Release();
      return;
    }
    CachedAssociation item;
    item.object = platform::ComPtr<platform::IWbemClassObject>(object);
    if (!ReferenceText(object, u"Antecedent", &item.antecedent) ||
        !ReferenceText(object, u"Dependent", &item.dependent)) {
      // The unreadable instance is dropped, and the instances before it stay filled.
      return;
    }
    item.antecedentId = AssociationEndIdentity(item.antecedent);
    item.dependentId = AssociationEndIdentity(item.dependent);
    std::u16string ownClass;
    if (!ReferenceText(object, u"__CLASS", &ownClass)) ownClass.clear();
    // The index this item will have once pushed below; the groups store it.
    const auto at = static_cast<uint32_t>(items_.size());
    if (!item.antecedentId.empty()) addToGroup(item.antecedentId, ownClass, item.dependent, at);
    // An instance linking an object to itself is filed once under that identity, so Naming lists
    // it once.
    if (!item.dependentId.empty() && item.dependentId != item.antecedentId) {
      addToGroup(item.dependentId, ownClass, item.antecedent, at);
    }
    items_.push_back(std::move(item));
  }
}

void CAssociationClass::addToGroup(const std::u16string& endId, const std::u16string& ownClass,
                                   const std::u16string& other, uint32_t at) {
  // An end whose path does not parse gets an empty otherClass, so it still lands in a group of its
  // own.
  std::u16string otherClass = ClassPathOf(other);
  std::vector<AssociationGroup>& groups = byEnd_[endId];
  for (AssociationGroup& group : groups) {
    // Own classes compare exactly, other classes without case.
    if (group.ownClass == ownClass && platform::U16EqualsNoCase(group.otherClass, otherClass)) {
      group.items.push_back(at);
      return;
    }
  }
  groups.push_back(AssociationGroup{ownClass, std::move(otherClass), {at}});
}

const std::vector<AssociationGroup>* CAssociationClass::Naming(const std::u16string& startId) const {
  auto it = byEnd_.find(startId);
  return it == byEnd_.end() ? nullptr : &it->second;
}

bool CAssocEnumCache::Add(std::u16string_view name, std::unique_ptr<CAssociationClass> instances) {
  // A second Add under a name already held is kept as well, but Find only ever returns the first.
  if (name.empty() || instances == nullptr) return false;
  classes_.emplace_back(std::u16string(name), std::move(instances));
  return true;
}

CAssociationClass* CAssocEnumCache::Find(std::u16string_view name) const {
  // A linear scan; the first name equal without case wins.
  for (const auto& [cached, instances] : classes_) {
    if (platform::U16EqualsNoCase(cached, name)) return instances.get();
  }
  return nullptr;
}

const bool* CAssocEnumCache::MayBeOf(std::u16string_view ns, std::u16string_view classPath,
                                     std::u16string_view resultClass) const {
  auto it = mayBeOf_.find(MayBeOfKey(ns, classPath, resultClass));
  return it == mayBeOf_.end() ? nullptr : &it->second;
}

void CAssocEnumCache::SetMayBeOf(std::u16string_view ns, std::u16string_view classPath,
                                 std::u16string_view resultClass, bool may) {
  mayBeOf_[MayBeOfKey(ns, classPath, resultClass)] = may;
}

void CAssocEnumCache::Clear() {
  classes_.clear();
  // Dropping the classes releases every cached instance; the memo goes with them because its
  // answers are only held to stay valid between two clears.
  mayBeOf_.clear();
}
