// CSarnowMA's handlers of component-view events: a new view is discovered
// and activated, a changed one gains and loses groups, a deleted one takes
// its components along. They run on the event thread; what changes the
// mapping database's structure is handed to the worker (synchronous
// requests), and activation goes to the DMI side.
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "mapper/core/thread_command.h"
#include "mapper/core/toolbox.h"
#include "mapper/wmi/sarnow_ma.h"
#include "mapper/wmi/wmi_text.h"

using platform::ComPtr;
using platform::IWbemClassObject;
using platform::IWbemServices;
using platform::VARIANT;

namespace {

enum : uint32_t {
  kTextMappingNamespace = 72,
  kTextMappedGroups = 96,
};

}  // namespace

void CSarnowMA::OnComponentViewCreation(QueuedEvent* event) {
  ComPtr<IWbemClassObject> target(targetInstance(event));
  if (target) {
    (void)DiscoverCreatedView(target.Get());
    (void)requestWorker(kCmdEndViewDiscovery, 0, 0, nullptr);
    if (links_.dmi != nullptr) (void)links_.dmi->ActivateMappedComponents(0);
    (void)requestWorker(kCmdRegisterGroupEvents, 0, 0, nullptr);
  }
  releaseEvent(event);
}

uint32_t CSarnowMA::SweepForNewViews() {
  return requestWorker(kCmdDiscoverNewViews, 0, 0, nullptr) ? newViewsFound_.load() : 0;
}

void CSarnowMA::OnComponentViewDeletion(QueuedEvent* event) {
  ComPtr<IWbemClassObject> target(targetInstance(event));
  Brenthal* database = links_.brenthal;
  std::unique_ptr<CDmiStringValue> path(target ? GetRelativePath(target.Get()) : nullptr);
  if (path != nullptr && database != nullptr) {
    for (uint32_t c : componentsOfView(*path)) {
      const ComponentInfo* info = database->GetComponentInfo(c);
      if (info == nullptr) continue;
      if (links_.dmiCI != nullptr) (void)links_.dmiCI->UnregisterByHandle(info->registration);
      (void)requestWorker(kCmdRemoveComponent, c, 0, nullptr);
      if (links_.dmi != nullptr) {
        (void)links_.dmi->RemoveFromHotwireList(c);
        links_.dmi->UninstallComponent(c);
      }
    }
  }
  releaseEvent(event);
}

void CSarnowMA::OnComponentViewModification(QueuedEvent* event) {
  ComPtr<IWbemClassObject> target(targetInstance(event));
  Brenthal* database = links_.brenthal;
  std::unique_ptr<CDmiStringValue> path(target ? GetRelativePath(target.Get()) : nullptr);
  if (path == nullptr || database == nullptr) {
    releaseEvent(event);
    return;
  }
  const std::vector<uint32_t> components = componentsOfView(*path);
  ComPtr<IWbemServices> services = GetThisHmmServices(text(kTextMappingNamespace).c_str(), kEventThread);
  // Between two groups the instrumentation calls have the lock first; the
  // component may be gone then (the service provider's user deleted it).
  const auto handOver = [&](uint32_t c) {
    if (links_.dmiCI != nullptr) links_.dmiCI->HandOverCallbackLock();
    return database->GetComponentInfo(c);
  };
  for (uint32_t c : components) {
    ComponentInfo* info = database->GetComponentInfo(c);
    if (info == nullptr) continue;
    VARIANT v;
    platform::VariantInit(&v);
    std::unique_ptr<CStringList, void (*)(CStringList*)> wanted(
        nullptr, [](CStringList* list) { CStringList::DestroyStringList(list); });
    if (platform::SUCCEEDED(target->Get(text(kTextMappedGroups).c_str(), 0, &v, nullptr, nullptr)) &&
        (v.vt & platform::VT_ARRAY) != 0) {
      wanted.reset(CToolBox::MakeStringList(v.parray));
    }
    (void)platform::VariantClear(&v);
    // No list (NULL) leaves the component as it is; a component made
    // while its list was NULL has no names yet and gains the listed groups.
    if (wanted == nullptr) continue;
    if (info->groupViewClasses == nullptr) {
      info->groupViewClasses = new (std::nothrow) CStringList(kStringListType);
      if (info->groupViewClasses == nullptr) continue;
    }
    bool added = false;
    bool removed = false;
    // New group views, in passes: one whose dependencies are not in the
    // list yet waits for the next pass.
    for (bool progress = static_cast<bool>(services); progress && info != nullptr;) {
      progress = false;
      uint32_t key = 0;
      for (auto* name = static_cast<CDmiStringValue*>(wanted->First(&key)); key != 0;
           name = static_cast<CDmiStringValue*>(wanted->Next(&key))) {
        if (name == nullptr || CToolBox::ContainsString(info->groupViewClasses, name)) continue;
        CBstr cls(name->View());
        ComPtr<IWbemClassObject> view;
        if (platform::FAILED(services->GetObject(cls.get(), 0, nullptr, view.Put(), nullptr)) || !view ||
            DependingOnMissingGroups(view.Get(), info->groupViewClasses)) {
          continue;
        }
        (void)requestWorker(kCmdAddGroupView, c, 0, view.Get());
        auto* copy = new (std::nothrow) CDmiStringValue;
        if (copy != nullptr && copy->Assign(name)) {
          (void)info->groupViewClasses->AppendString(info->groupViewClasses->NextFreeKey(), copy);
        } else {
          delete copy;
        }
        added = true;
        progress = true;
        if ((info = handOver(c)) == nullptr) break;
      }
    }
    if (info == nullptr) continue;
    // Dropped group views; each removal takes the name out of the list, so
    // the walk starts again at its head (a name without a group is passed).
    std::set<std::u16string> passed;
    for (bool again = true; again;) {
      again = false;
      uint32_t key = 0;
      for (auto* name = static_cast<CDmiStringValue*>(info->groupViewClasses->First(&key)); key != 0;
           name = static_cast<CDmiStringValue*>(info->groupViewClasses->Next(&key))) {
        if (name == nullptr || CToolBox::ContainsString(wanted.get(), name)) continue;
        const std::u16string dropped(name->View());
        if (!passed.insert(dropped).second) continue;
        std::vector<uint32_t> groups;
        for (uint32_t g = database->NextGroup(c, 0); g != 0; g = database->NextGroup(c, g)) {
          const GroupInfo* group = database->GetGroupInfo(c, g);
          if (group != nullptr && group->groupViewClass.View() == dropped) groups.push_back(g);
        }
        for (uint32_t g : groups) {
          (void)requestWorker(kCmdRemoveGroup, c, g, nullptr);
          (void)handOver(c);
        }
        if (!groups.empty()) {
          removed = true;
          again = true;
          break;
        }
      }
      info = database->GetComponentInfo(c);
      if (info == nullptr || info->groupViewClasses == nullptr) break;
    }
    if ((added || removed) && (info = database->GetComponentInfo(c)) != nullptr) {
      if (links_.dmiCI != nullptr) (void)links_.dmiCI->UnregisterByHandle(info->registration);
      if (links_.dmi != nullptr) (void)links_.dmi->RemoveFromHotwireList(c);
      // A list that leaves no group makes a view without groups, as
      // discovery would: not served, and taken by no activation (nor read
      // as the user's inhibition) until a later list gives it groups.
      if (database->GetGroupCount(c) == 0) {
        database->SetComponentState(c, ComponentState::kUnmapped);
        continue;
      }
      database->SetComponentState(c, ComponentState::kMapped);
      if (links_.dmi != nullptr) (void)links_.dmi->ActivateMappedComponents(c);
      if (added) (void)requestWorker(kCmdRegisterGroupEvents, 0, 0, nullptr);
    }
  }
  releaseEvent(event);
}
