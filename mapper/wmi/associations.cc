// CSarnowMA: the objects associated with a start object through a list of
// association classes, the walk over such path lists, and the
// dependencies of group views on one another ("AssociatedViews").
#include <algorithm>
#include <new>
#include <vector>

#include "mapper/core/thread_command.h"
#include "mapper/core/mapper_timings.h"
#include "mapper/core/toolbox.h"
#include "mapper/wmi/sarnow_ma.h"
#include "mapper/wmi/wmi_text.h"
#include "platform/com/safearray.h"
#include "platform/com/utf16.h"

using platform::ComPtr;
using platform::IWbemClassObject;
using platform::IWbemServices;
using platform::VARIANT;

namespace {

// Indices passed to text() for the mapping namespace and for the qualifier that names the views a
// view depends on.
enum : uint32_t {
  kTextMappingNamespace = 72,
  kTextAssociatedViews = 97,
};

}  // namespace

// True when the object's __CLASS or any class in its __DERIVATION equals `cls` without case, so an
// instance of a derived class counts as one of `cls`.
bool IsOfClass(IWbemClassObject* object, std::u16string_view cls) {
  VARIANT v;
  platform::VariantInit(&v);
  bool found = platform::SUCCEEDED(object->Get(u"__CLASS", 0, &v, nullptr, nullptr)) &&
               v.vt == platform::VT_BSTR && platform::U16EqualsNoCase(TextOf(v.bstrVal), cls);
  (void)platform::VariantClear(&v);
  // A match on __CLASS skips reading the derivation.
  if (found) return true;
  if (platform::SUCCEEDED(object->Get(u"__DERIVATION", 0, &v, nullptr, nullptr)) &&
      v.vt == (platform::VT_ARRAY | platform::VT_BSTR) && v.parray != nullptr) {
    int32_t low = 0;
    int32_t high = -1;
    (void)platform::SafeArrayGetLBound(v.parray, 1, &low);
    (void)platform::SafeArrayGetUBound(v.parray, 1, &high);
    for (int32_t i = low; i <= high && !found; ++i) {
      platform::BSTR element = nullptr;
      // An element that cannot be read is passed over rather than ending the scan.
      if (platform::FAILED(platform::SafeArrayGetElement(v.parray, &i, &element))) continue;
      found = platform::U16EqualsNoCase(TextOf(element), cls);
      platform::SysFreeString(element);
    }
  }
  (void)platform::VariantClear(&v);
  return found;
}

// With `eventToo` false only the core's flags are read, which is cheap enough for the
// per-association loop.
bool CSarnowMA::stopping(bool eventToo) const {
  // A zero wait on the stop event may still sleep: it is looked at per
  // association class, the flags per association.
  return links_.core->StopRequested() || links_.core->Terminating() ||
         (eventToo && links_.core->WaitStop(0));
}

void CSarnowMA::ClearAssociationEnumerators() { assocCache_.Clear(); }

CStringList* CSarnowMA::EnumerateAssociators(IWbemClassObject* start, const char16_t* resultClass,
                                             const char16_t* ns, CStringList* associations) {
  // These cases give null, not an empty list; past this point the caller gets a list, possibly
  // empty, and owns it.
  if (associations == nullptr || associations->Count() == 0 || start == nullptr ||
      resultClass == nullptr || platform::U16EqualsNoCase(resultClass, kPlaceholderClass) ||
      stopping(true)) {
    return nullptr;
  }
  platform::SYSTEMTIME began;
  platform::GetLocalTime(&began);
  auto* paths = new (std::nothrow) CStringList(CKeyedList::kDefaultType);
  if (paths == nullptr) return nullptr;
  ComPtr<IWbemServices> services = GetThisHmmServices(ns, kWorkerThread);
  std::unique_ptr<CDmiStringValue> startPath(services ? GetRelativePath(start) : nullptr);
  // Without services the start path is never read, so a failed services lookup also returns the
  // empty list.
  if (startPath == nullptr) return paths;
  const std::u16string startId = AssociationEndIdentity(startPath->View());
  const MapperTimings& timings = GetMapperTimings();

  // The names are copied under the list's lock, so the lock is not held across the WBEM calls
  // below; the list's own cursor_ is moved here.
  associations->Lock();
  std::vector<std::u16string> classes;
  for (void* d = associations->First(&associations->cursor_); d != nullptr;
       d = associations->Next(&associations->cursor_)) {
    classes.emplace_back(static_cast<CDmiStringValue*>(d)->View());
  }
  associations->Unlock();

  for (const std::u16string& name : classes) {
    if (stopping(true)) break;
    CAssociationClass* instances = assocCache_.Find(name);
    // First use of this class since the last clear: a class that cannot be fetched is skipped,
    // then a stop seen during the enumerate wait ends the whole call.
    if (instances == nullptr) {
      platform::SYSTEMTIME enumerated;
      platform::GetLocalTime(&enumerated);
      CBstr cls(name);
      ComPtr<IWbemClassObject> classObject;
      if (platform::FAILED(services->GetObject(cls.get(), 0, nullptr, classObject.Put(), nullptr))) {
        continue;
      }
      if (links_.core->WaitStop(timings.enumerateWaitMs)) break;
      ComPtr<platform::IEnumWbemClassObject> enumerator;
      if (platform::SUCCEEDED(services->CreateInstanceEnum(cls.get(), 0, nullptr, enumerator.Put())) &&
          enumerator) {
        auto made = std::make_unique<CAssociationClass>();
        made->Fill(enumerator.Get(), timings.enumeratorNextMs);
        instances = made.get();
        // Add fails only for an empty name; the instances are then dropped and this class gives
        // nothing.
        if (!assocCache_.Add(name, std::move(made))) instances = nullptr;
      }
      if (tracing(kTraceAssociations)) {
        log(u"Enumerate instances of Associator Class " + name + u":" + elapsed(enumerated) + u"\n");
      }
    }
    const std::vector<AssociationGroup>* naming =
        instances != nullptr && !startId.empty() ? instances->Naming(startId) : nullptr;
    if (naming == nullptr) continue;
    // The instances of the groups that may give a result, in enumeration
    // order; a group none of whose instances is of the result class and
    // whose other ends cannot be is passed over without a fetch.
    std::vector<uint32_t> candidates;
    for (const AssociationGroup& group : *naming) {
      if (group.items.empty()) continue;
      // A group whose own or other class is unknown is always kept, since nothing can be decided
      // for it; the first instance stands for the group, as all of them share __CLASS.
      if (group.ownClass.empty() || group.otherClass.empty() ||
          IsOfClass(instances->At(group.items.front()).object.Get(), resultClass) ||
          mayBeOf(services.Get(), ns, group.otherClass, resultClass)) {
        candidates.insert(candidates.end(), group.items.begin(), group.items.end());
      }
    }
    // One group is already in enumeration order; merging several needs the sort to restore it. An
    // instance sits in at most one group of startId, so no index repeats.
    if (naming->size() > 1) std::sort(candidates.begin(), candidates.end());
    for (uint32_t i : candidates) {
      if (stopping(false)) break;
      const CachedAssociation& item = instances->At(i);
      // When the antecedent is the start the other end is the dependent, else the antecedent; a
      // self-link gives the dependent, the start itself.
      const std::u16string& other = item.antecedentId == startId ? item.dependent : item.antecedent;
      std::unique_ptr<CDmiStringValue> found;
      // An association that is itself of the result class is listed by its own path, with no fetch
      // of the other end.
      if (IsOfClass(item.object.Get(), resultClass)) {
        found.reset(GetRelativePath(item.object.Get()));
      } else {
        CBstr otherPath(other);
        ComPtr<IWbemClassObject> object;
        if (platform::SUCCEEDED(services->GetObject(otherPath.get(), 0, nullptr, object.Put(), nullptr)) &&
            object && IsOfClass(object.Get(), resultClass)) {
          found.reset(GetRelativePath(object.Get()));
        }
      }
      // Results take consecutive free keys, in the order found.
      if (found != nullptr) (void)paths->AppendString(paths->NextFreeKey(), found.release());
    }
  }
  if (tracing(kTraceAssociations)) {
    log(u"Enumeration method Association Query: " + elapsed(began));
  }
  return paths;
}

bool CSarnowMA::mayBeOf(IWbemServices* services, std::u16string_view ns, const std::u16string& classPath,
                        std::u16string_view resultClass) {
  // A remembered answer, true or false, is returned without any fetch.
  if (const bool* known = assocCache_.MayBeOf(ns, classPath, resultClass)) return *known;
  // An object fetched by a path of class C is of C or of a class derived
  // from it, so it can be of the result class R only when C derives from
  // R or R from C (both in C's namespace). Classes that cannot be read
  // decide nothing: the objects are fetched and looked at.
  const size_t colon = classPath.rfind(u':');
  // For "\\S\root\x:Disk" the prefix is "\\S\root\x:" and className "Disk", so the result class
  // "Volume" is fetched as "\\S\root\x:Volume"; without a colon both are fetched in the services'
  // own namespace.
  const std::u16string prefix = colon == std::u16string::npos ? std::u16string() : classPath.substr(0, colon + 1);
  const std::u16string_view className = std::u16string_view(classPath).substr(prefix.size());
  CBstr otherPath(classPath);
  CBstr resultPath(prefix + std::u16string(resultClass));
  ComPtr<IWbemClassObject> other;
  ComPtr<IWbemClassObject> result;
  // Either fetch failing makes the answer true; otherwise it is true when one class derives from
  // the other. The answer is remembered either way, a failed fetch included.
  const bool may =
      platform::FAILED(services->GetObject(otherPath.get(), 0, nullptr, other.Put(), nullptr)) || !other ||
      platform::FAILED(services->GetObject(resultPath.get(), 0, nullptr, result.Put(), nullptr)) || !result ||
      IsOfClass(other.Get(), resultClass) || IsOfClass(result.Get(), className);
  assocCache_.SetMayBeOf(ns, classPath, resultClass, may);
  return may;
}

IWbemClassObject* CSarnowMA::GetFirstAssociatedObject(CStringList* list, const char16_t* ns) {
  if (list == nullptr) return nullptr;
  // Resets the cursor so the walk starts at the first entry; GetNextAssociatedObject then refuses
  // once the cursor is back at zero.
  list->cursor_ = 0;
  return associatedObject(list, ns, true);
}

IWbemClassObject* CSarnowMA::GetNextAssociatedObject(CStringList* list, const char16_t* ns) {
  if (list == nullptr || list->cursor_ == 0) return nullptr;
  return associatedObject(list, ns, false);
}

// The returned object carries a reference the caller must release. An empty entry or a failed
// fetch returns null, which ends the caller's loop even when later entries remain.
IWbemClassObject* CSarnowMA::associatedObject(CStringList* list, const char16_t* ns, bool first) {
  ComPtr<IWbemServices> services = GetThisHmmServices(ns, kWorkerThread);
  if (!services) return nullptr;
  auto* path = static_cast<CDmiStringValue*>(first ? list->First(&list->cursor_)
                                                   : list->Next(&list->cursor_));
  if (path == nullptr || path->IsEmpty()) return nullptr;
  IWbemClassObject* object = nullptr;
  if (platform::FAILED(services->GetObject(path->Text(), 0, nullptr, &object, nullptr))) {
    if (object != nullptr) object->Release();
    return nullptr;
  }
  return object;
}

bool CSarnowMA::DependingOnMissingGroups(IWbemClassObject* view, CKeyedList* names) {
  if (view == nullptr) return false;
  ComPtr<platform::IWbemQualifierSet> set;
  if (platform::FAILED(view->GetQualifierSet(set.Put())) || !set) return false;
  VARIANT v;
  platform::VariantInit(&v);
  // A view without the qualifier depends on nothing and is kept.
  if (platform::FAILED(set->Get(text(kTextAssociatedViews).c_str(), 0, &v, nullptr))) return false;
  bool missing = false;
  // The qualifier may hold one view name or an array of them; any other type counts as no
  // dependency.
  if (v.vt == platform::VT_BSTR) {
    CDmiStringValue name(v.bstrVal);
    missing = !CToolBox::ContainsString(names, &name);
  } else if (v.vt == (platform::VT_ARRAY | platform::VT_BSTR) && v.parray != nullptr) {
    int32_t low = 0;
    int32_t high = -1;
    (void)platform::SafeArrayGetLBound(v.parray, 1, &low);
    (void)platform::SafeArrayGetUBound(v.parray, 1, &high);
    // The scan stops at the first name not in `names`.
    for (int32_t i = low; i <= high && !missing; ++i) {
      platform::BSTR element = nullptr;
      if (platform::FAILED(platform::SafeArrayGetElement(v.parray, &i, &element))) continue;
      CDmiStringValue name(element);
      missing = !CToolBox::ContainsString(names, &name);
      platform::SysFreeString(element);
    }
  }
  (void)platform::VariantClear(&v);
  return missing;
}

void CSarnowMA::DropGroupsWithMissingDependencies(uint32_t component, CStringList* names) {
  Brenthal* database = links_.brenthal;
  if (database == nullptr || names == nullptr) return;
  const std::u16string mapping = text(kTextMappingNamespace);
  ComPtr<IWbemServices> services = GetThisHmmServices(mapping.c_str(), kWorkerThread);
  if (!services) return;
  // Removing a group may remove names from the list (and drop further
  // dependants), so the walk goes over a copy of the names.
  std::vector<std::u16string> views;
  uint32_t key = 0;
  for (void* d = names->First(&key); key != 0; d = names->Next(&key)) {
    if (d != nullptr) views.emplace_back(static_cast<CDmiStringValue*>(d)->View());
  }
  bool removed = false;
  for (const std::u16string& name : views) {
    CBstr cls(name);
    ComPtr<IWbemClassObject> view;
    if (platform::FAILED(services->GetObject(cls.get(), 0, nullptr, view.Put(), nullptr)) || !view ||
        !DependingOnMissingGroups(view.Get(), names)) {
      continue;
    }
    std::vector<uint32_t> groups;
    // The matching groups are collected first and removed afterwards, so removal does not disturb
    // the NextGroup walk; view classes compare exactly here.
    for (uint32_t g = database->NextGroup(component, 0); g != 0; g = database->NextGroup(component, g)) {
      const GroupInfo* info = database->GetGroupInfo(component, g);
      if (info != nullptr && info->groupViewClass.View() == name) groups.push_back(g);
    }
    for (uint32_t g : groups) {
      database->RemoveGroup(component, g);
      removed = true;
    }
  }
  // When no group was removed the component is left untouched.
  if (!removed) return;
  const ComponentInfo* info = database->GetComponentInfo(component);
  if (info == nullptr) return;
  // After removals the component is set back to mapped, its registration is dropped, and it is
  // taken off the hotwire list and activated again with the groups that remain.
  database->SetComponentState(component, ComponentState::kMapped);
  if (links_.dmiCI != nullptr) (void)links_.dmiCI->UnregisterByHandle(info->registration);
  if (links_.dmi != nullptr) {
    (void)links_.dmi->RemoveFromHotwireList(component);
    (void)links_.dmi->ActivateMappedComponents(component);
  }
}
