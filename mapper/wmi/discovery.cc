// CSarnowMA's discovery: the mapping database filled from the component
// views of the mapping namespace, their group views and the instances of
// each group's source classes. Runs on the worker thread; a stop request,
// the terminate flag or the core's stop event ends it between two
// instances (and between two passes of a component's groups).
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "mapper/core/callback_lock.h"
#include "mapper/core/mapper_timings.h"
#include "mapper/core/thread_command.h"
#include "mapper/core/toolbox.h"
#include "mapper/core/view_info.h"
#include "mapper/wmi/association_path.h"
#include "mapper/wmi/sarnow_ma.h"
#include "mapper/wmi/wmi_text.h"
#include "platform/com/utf16.h"
#include "platform/wmi/wbem_status.h"

using platform::ComPtr;
using platform::HRESULT;
using platform::IEnumWbemClassObject;
using platform::IWbemClassObject;
using platform::IWbemServices;
using platform::VARIANT;

namespace {

// Ids of the strings fetched through text(): the namespace, class and property names read here and
// the pieces of the trace and log lines.
enum : uint32_t {
  kTextIso8859 = 1,
  kTextMappingNamespace = 72,
  kTextComponentView = 73,
  kTextComponentIdentifier = 94,
  kTextLanguage = 95,
  kTextMappedGroups = 96,
  kTextLineFeed = 129,
  kTextErrorCode = 138,
  kTextGetObjectFailed = 156,
  kTextUnableToMap = 157,
  kTextGroupViewEnd = 158,
  kTextGetFailed = 159,
  kTextComponentTiming = 160,
  kTextNoMappedGroups = 161,
  kTextComponentDeleted = 162,
  kTextCompleteTiming = 163,
  kTextAddClassTiming = 164,
  kTextStars = 210,
  kTextEnterDiscovery = 230,
  kTextExitDiscovery = 231,
  kTextEnterAddClass = 232,
  kTextExitAddClass = 233,
};

// A property of `object` into *v (VariantInit first); the WMI result.
HRESULT GetProperty(IWbemClassObject* object, const std::u16string& name, VARIANT* v) {
  // VariantInit comes first so that the variant is valid for VariantClear even when Get fails.
  platform::VariantInit(v);
  return object->Get(name.c_str(), 0, v, nullptr, nullptr);
}

// The HRESULT is cast to unsigned first, so a failure code with its top bit set is not logged as a
// negative number.
std::u16string ResultText(HRESULT hr) { return DecimalText(static_cast<uint32_t>(hr)); }

}  // namespace

// This is a full sweep: every component view is discovered again, under the callback lock when a
// dmiCI link exists. The count of views is dropped.
void CSarnowMA::DiscoverAll() { (void)discoverViews(false); }

// Only views whose relative path is not yet in seenViews_ are discovered, and no callback lock is
// taken. The count is kept in newViewsFound_ and returned.
uint32_t CSarnowMA::DiscoverNewViews() {
  newViewsFound_ = discoverViews(true);
  return newViewsFound_;
}

// Returns false, and discovers nothing, when some component already has this view's relative path.
// A view whose path cannot be read is discovered anyway. Groups are not added here: each group
// view goes to the worker as kCmdAddGroupView, and the callback lock is handed over after each
// request.
bool CSarnowMA::DiscoverCreatedView(IWbemClassObject* componentView) {
  std::unique_ptr<CDmiStringValue> path(componentView != nullptr ? GetRelativePath(componentView) : nullptr);
  if (path != nullptr && !componentsOfView(*path).empty()) return false;
  discover(componentView, kEventThread, [this](IWbemClassObject* groupView, uint32_t component) {
    (void)requestWorker(kCmdAddGroupView, component, 0, groupView);
    if (links_.dmiCI != nullptr) links_.dmiCI->HandOverCallbackLock();
  });
  return true;
}

// Walks NextComponent from 0 until it returns 0 and collects, in database order, every component
// whose stored relative path equals `path`. The result is empty when there is no database.
std::vector<uint32_t> CSarnowMA::componentsOfView(const CDmiStringValue& path) {
  std::vector<uint32_t> components;
  Brenthal* database = links_.brenthal;
  for (uint32_t c = database != nullptr ? database->NextComponent(0) : 0; c != 0;
       c = database->NextComponent(c)) {
    const ComponentInfo* info = database->GetComponentInfo(c);
    if (info != nullptr && info->relativePath.View() == path.View()) components.push_back(c);
  }
  return components;
}

uint32_t CSarnowMA::discoverViews(bool onlyNew) {
  platform::SYSTEMTIME start{};
  if (tracing(kTraceStringTableDump) && links_.toolbox != nullptr) links_.toolbox->DumpStringTable();
  if (tracing(kTraceDiscoveryTiming)) {
    log(text(kTextStars) + text(kTextEnterDiscovery));
    platform::GetLocalTime(&start);
  }
  const std::u16string ns = text(kTextMappingNamespace);
  const std::u16string cls = text(kTextComponentView);
  // The sweep runs for the event thread, which holds the lock for it.
  CDmiCI* ci = onlyNew ? nullptr : links_.dmiCI;
  // discoveryLocks_ tells yieldCallbackLock and mayWriteDatabase that this sweep runs under the
  // lock. With onlyNew, or without dmiCI, both stay false and every write is allowed.
  discoveryLocks_ = ci != nullptr;
  // The wait is infinite, but if TakeCallbackLock still fails, lockHeld_ is false and
  // mayWriteDatabase refuses writes for the whole sweep.
  lockHeld_ = ci != nullptr && ci->TakeCallbackLock(platform::kInfinite);
  IEnumWbemClassObject* views = nullptr;
  uint32_t discovered = 0;
  for (IWbemClassObject* view =
           GetFirstInstance(&views, platform::WBEM_FLAG_SHALLOW, ns.c_str(), cls.c_str(), true);
       view != nullptr; view = GetNextInstance(&views, true)) {
    // The stop is checked before each view, and the view in hand is still released before leaving.
    if (stopping(true)) {
      view->Release();
      break;
    }
    bool seen = false;
    // In the new-only pass, a view whose path cannot be read counts as seen and is skipped.
    if (onlyNew) {
      std::unique_ptr<CDmiStringValue> path(GetRelativePath(view));
      seen = path == nullptr || seenViews_.count(std::u16string(path->View())) != 0;
    }
    if (!seen) {
      Discovery(view);
      ++discovered;
    }
    view->Release();
  }
  if (views != nullptr) views->Release();
  // Attributes are sorted after a full sweep, or after a new-only sweep that discovered at least
  // one view. Either way this happens only when the lock is held or was never sought.
  if (links_.brenthal != nullptr && (!onlyNew || discovered != 0) && (lockHeld_ || ci == nullptr)) {
    links_.brenthal->SortAttributes();
  }
  if (lockHeld_) ci->ReleaseCallbackLock();
  lockHeld_ = false;
  discoveryLocks_ = false;
  if (tracing(kTraceDiscoveryTiming)) {
    log(text(kTextCompleteTiming) + elapsed(start) + text(kTextLineFeed) + text(kTextExitDiscovery) +
        text(kTextStars));
  }
  // The association enumerators are cleared once per sweep, after every view is done.
  ClearAssociationEnumerators();
  return discovered;
}

// Called between two instances; false means stop. Without a discovery lock it only checks for the
// stop. Otherwise it lets the lock go so that waiting callbacks can run, then takes it back, and
// it returns false when the lock was not retaken or a stop came in meanwhile.
bool CSarnowMA::yieldCallbackLock() {
  if (stopping(true)) return false;
  CDmiCI* ci = links_.dmiCI;
  if (!discoveryLocks_ || ci == nullptr) return true;
  if (lockHeld_) ci->ReleaseCallbackLock();
  // Taken back as soon as the callback in hand has finished; at the stop
  // the wait is bounded, and the discovery then writes nothing more.
  lockHeld_ = TakeCallbackLockUntilStop(ci, [this] { return stopping(true); });
  return lockHeld_ && !stopping(true);
}

// Writes are refused only when the sweep runs under the lock and has lost it.
bool CSarnowMA::mayWriteDatabase() const { return !discoveryLocks_ || lockHeld_; }

// On the worker thread, each group view is added directly by AddClassToDatabase.
void CSarnowMA::Discovery(IWbemClassObject* componentView) {
  discover(componentView, kWorkerThread,
           [this](IWbemClassObject* groupView, uint32_t component) { AddClassToDatabase(groupView, component); });
}

// Makes one component from a component view. It reserves the next free id and fills a new
// ComponentInfo from the view's identifier, language and mapped-groups properties. It then passes
// each named group view to addGroup, pass after pass, until a pass makes no progress.
void CSarnowMA::discover(IWbemClassObject* componentView, uint32_t thread, const GroupAdder& addGroup) {
  Brenthal* database = links_.brenthal;
  if (database == nullptr || componentView == nullptr || links_.toolbox == nullptr) return;
  platform::SYSTEMTIME start{};
  if (tracing(kTraceViewDiscovery)) platform::GetLocalTime(&start);
  const uint32_t component = database->NextFreeComponentId();
  // Id 0 means no id is free; nothing has been allocated at that point.
  if (component == 0) return;
  ComponentInfo* info = links_.toolbox->NewComponentInfo();
  if (info == nullptr) return;
  if (std::unique_ptr<CDmiStringValue> path(GetRelativePath(componentView)); path != nullptr) {
    (void)info->relativePath.Assign(path.get());
    // The path goes into seenViews_ even when the component later gets no groups, so a new-only
    // sweep does not try that view again.
    seenViews_.insert(std::u16string(path->View()));
  }
  uint32_t added = 0;
  // Once the database holds info, this method no longer deletes it.
  bool handedOver = false;
  const auto getFailed = [&](uint32_t nameId, HRESULT hr) {
    log(text(kTextGetFailed) + text(nameId) + text(kTextErrorCode) + ResultText(hr) +
        text(kTextLineFeed));
  };
  // Each step reads one property; a failure leaves the component without
  // groups.
  [&] {
    VARIANT v;
    // If the identifier cannot be read, the steps end, but the component is still stored below and
    // marked kUnmapped.
    HRESULT hr = GetProperty(componentView, text(kTextComponentIdentifier), &v);
    if (platform::FAILED(hr)) {
      getFailed(kTextComponentIdentifier, hr);
      return;
    }
    if (v.vt == platform::VT_BSTR) (void)info->componentId.SetBstr(v.bstrVal);
    (void)platform::VariantClear(&v);

    // A failed language read ends the steps without a log line.
    if (platform::FAILED(GetProperty(componentView, text(kTextLanguage), &v))) return;
    const std::u16string iso = text(kTextIso8859);
    const std::u16string_view language =
        v.vt == platform::VT_BSTR ? TextOf(v.bstrVal) : std::u16string_view();
    // Any language value without the ISO 8859 text marks the component unicode. This includes a
    // non-string value, which is treated as empty.
    if (language.find(iso) == std::u16string_view::npos) info->unicode = 1;
    (void)platform::VariantClear(&v);

    hr = GetProperty(componentView, text(kTextMappedGroups), &v);
    // A VT_NULL value counts as a failure too; the logged code is then the successful hr.
    if (platform::FAILED(hr) || v.vt == platform::VT_NULL) {
      getFailed(kTextMappedGroups, hr);
      (void)platform::VariantClear(&v);
      return;
    }
    // Only an array variant becomes a list. Otherwise pending is null, and the steps end just
    // after groupViewClasses is reset.
    std::unique_ptr<CStringList, void (*)(CStringList*)> pending(
        (v.vt & platform::VT_ARRAY) != 0 ? CToolBox::MakeStringList(v.parray) : nullptr,
        [](CStringList* list) { CStringList::DestroyStringList(list); });
    (void)platform::VariantClear(&v);
    CStringList::DestroyStringList(info->groupViewClasses);
    // Any earlier list is replaced by an empty one, which collects only the names actually added
    // and is what DependingOnMissingGroups checks.
    info->groupViewClasses = new (std::nothrow) CStringList(kStringListType);
    if (pending == nullptr || info->groupViewClasses == nullptr) return;
    // The component is known (kNew) while its groups are added.
    database->SetComponentInfo(component, info);
    handedOver = true;
    ComPtr<IWbemServices> services = GetThisHmmServices(text(kTextMappingNamespace).c_str(), thread);
    // A name whose dependencies are not yet in groupViewClasses stays pending for a later pass.
    // For example, with pending B then A, where B depends on A: pass 1 skips B and adds A, pass 2
    // adds B, and pass 3 finds the list empty and ends.
    for (bool progress = true; progress && !stopping(true);) {
      progress = false;
      uint32_t key = 0;
      // Key 0 ends a pass. In each removing branch, the next entry is fetched before Remove(at),
      // so the walk goes on from an entry that is still listed.
      for (auto* name = static_cast<CDmiStringValue*>(pending->First(&key)); key != 0;) {
        if (stopping(true)) break;
        const uint32_t at = key;
        // A group view named again makes no second group (as a changed
        // list adds only names the component lacks): the groups made, and
        // so the memory and the activation's work, stay one per view.
        if (name != nullptr && CToolBox::ContainsString(info->groupViewClasses, name)) {
          // The duplicate is owned here so that it is freed when the branch leaves.
          std::unique_ptr<CDmiStringValue> again(name);
          name = static_cast<CDmiStringValue*>(pending->Next(&key));
          (void)pending->Remove(at);
          progress = true;
          continue;
        }
        ComPtr<IWbemClassObject> view;
        CBstr cls(name != nullptr ? name->View() : std::u16string_view());
        // Without services every name fails with WBEM_E_FAILED and is logged. It stays pending, so
        // the pass ends without progress.
        const HRESULT got = services ? services->GetObject(cls.get(), 0, nullptr, view.Put(), nullptr)
                                     : platform::WBEM_E_FAILED;
        if (platform::FAILED(got) || !view) {
          log(text(kTextGetObjectFailed) +
              std::u16string(name != nullptr ? name->View() : std::u16string_view()) +
              text(kTextErrorCode) + ResultText(got) + text(kTextLineFeed));
        } else if (!DependingOnMissingGroups(view.Get(), info->groupViewClasses)) {
          std::unique_ptr<CDmiStringValue> taken(name);
          name = static_cast<CDmiStringValue*>(pending->Next(&key));
          (void)pending->Remove(at);
          addGroup(view.Get(), component);
          // The lock was lost during addGroup, so the method stops here. `taken` still owns the
          // name and frees it.
          if (!mayWriteDatabase()) return;
          (void)info->groupViewClasses->AppendString(info->groupViewClasses->NextFreeKey(), taken.release());
          ++added;
          progress = true;
          continue;
        }
        // A name that failed or still depends on a missing group is kept for the next pass.
        name = static_cast<CDmiStringValue*>(pending->Next(&key));
      }
      // No name could be placed, so each name left over is logged once and the outer loop ends.
      if (!progress && !stopping(true)) {
        uint32_t k = 0;
        for (auto* left = static_cast<CDmiStringValue*>(pending->First(&k)); k != 0;
             left = static_cast<CDmiStringValue*>(pending->Next(&k))) {
          log(text(kTextUnableToMap) +
              std::u16string(left != nullptr ? left->View() : std::u16string_view()) +
              text(kTextGroupViewEnd));
        }
      }
    }
  }();
  if (tracing(kTraceViewDiscovery)) {
    log(text(kTextComponentTiming) + std::u16string(info->componentId.View()) +
        text(kTextLineFeed) + elapsed(start));
  }
  if (!mayWriteDatabase()) {
    // The lock was lost at the stop: a callback may be reading the
    // database, and what is in it is the stop's to free.
    if (!handedOver) links_.toolbox->DeleteComponentInfo(info);
    return;
  }
  // This store also covers the cases where the steps ended before the first one.
  database->SetComponentInfo(component, info);
  if (added > 0) {
    database->SetComponentState(component, ComponentState::kMapped);
  } else {
    log(text(kTextNoMappedGroups) + std::u16string(info->componentId.View()) +
        text(kTextComponentDeleted));
    database->SetComponentState(component, ComponentState::kUnmapped);
  }
}

void CSarnowMA::reKeyNewIncompleteRows(uint32_t component, uint32_t group, uint32_t before) {
  // Rows of earlier instances were looked at after their own instance and
  // only gain cells since, so only the new rows can be incomplete: the
  // database's ReKeyIncompleteRows after each instance would make
  // discovery quadratic in the rows. When the walk cannot start after
  // `before` (the longest attribute lacks it), every row is looked at.
  Brenthal* database = links_.brenthal;
  const GroupInfo* info = database->GetGroupInfo(component, group);
  // Groups without key ids need no re-keying.
  if (info == nullptr || info->keyIds == nullptr || info->keyIds->size == 0) return;
  uint32_t row = database->NextRowId(component, group, before);
  // NextRowId after `before` returns 0 both when this instance made no row and when `before`
  // cannot be found. The full fallback runs only when the group has rows and `before` is not its
  // last row; for example, when `before` equals the last row id, nothing is done.
  if (row == 0 && before != 0 && database->NextRowId(component, group, 0) != 0 &&
      database->LastRowId(component, group) != before) {
    database->ReKeyIncompleteRows(component, group);
    return;
  }
  while (row != 0 && !stopping(true)) {
    const uint32_t next = database->NextRowId(component, group, row);
    if (!database->IsRowComplete(component, group, row)) database->ReKeyRow(component, group, row, true);
    row = next;
  }
}

// Builds one group of `component` from a group view. ProcessGVC parses the view, and a new
// GroupInfo takes its classes, keys, cell count, event settings and associators. Every deep
// instance of the first source class then adds cells, and so does each object associated with it
// through the further source classes.
void CSarnowMA::AddClassToDatabase(IWbemClassObject* groupView, uint32_t component) {
  Brenthal* database = links_.brenthal;
  CViewInfo* views = viewObjects_.views;
  platform::SYSTEMTIME start{};
  if (tracing(kTraceAddGroupView)) {
    platform::GetLocalTime(&start);
    log(text(kTextStars) + text(kTextEnterAddClass));
  }
  [&] {
    // When ProcessGVC rejects the view, no group id is taken.
    if (database == nullptr || views == nullptr || links_.toolbox == nullptr || groupView == nullptr ||
        !views->ProcessGVC(groupView)) {
      return;
    }
    const uint32_t group = database->NextFreeGroupId(component);
    GroupInfo* info = links_.toolbox->NewGroupInfo(0);
    // The id is missing or the allocation failed: the info, if there is one, is freed and no group
    // is stored.
    if (group == 0 || info == nullptr) {
      links_.toolbox->DeleteGroupInfo(info);
      return;
    }
    (void)info->groupClass.Assign(&views->GroupClass());
    (void)info->groupViewClass.Assign(&views->GroupViewClass());
    info->sourceClasses = views->BuildSourceClassList();
    info->keyIds = links_.toolbox->GetKeyIds(views->GroupClass());
    info->attributeCount = views->CellCount();
    info->eventMask = views->EventMask();
    (void)info->withinClause.Assign(&views->WithinClause());
    (void)info->extrinsicEventView.Assign(&views->ExtrinsicEventView());
    info->associators = views->TakeAssociators();
    // The group is stored before any instance is read, so a return below leaves a group with fewer
    // or no rows.
    database->SetGroupInfo(component, group, info);

    int32_t index = 0;
    // index marks the first source class; each instance walks the further classes from its own
    // copy of it.
    std::unique_ptr<CDmiStringValue> primary(views->GetFirstSourceClass(&index));
    if (primary == nullptr) return;
    uint32_t cellKey = 0;
    // Only the first attribute's source namespace is used, both for the instance enumeration and
    // for every association query. The attribute is freed when the lambda ends.
    std::unique_ptr<AttributeInfo, std::function<void(AttributeInfo*)>> first(
        views->GetFirstAttributeInfo(*primary, &cellKey),
        [this](AttributeInfo* a) { links_.toolbox->DeleteAttributeInfo(a); });
    if (first == nullptr) return;
    const std::u16string ns(first->sourceNamespace.View());
    IEnumWbemClassObject* instances = nullptr;
    const std::u16string primaryName(primary->View());
    for (IWbemClassObject* instance =
             GetFirstInstance(&instances, platform::WBEM_FLAG_DEEP, ns.c_str(), primaryName.c_str(), true);
         instance != nullptr; instance = GetNextInstance(&instances, true)) {
      // Callbacks of the service provider and the stop get their turn
      // between two instances.
      if (!yieldCallbackLock()) {
        instance->Release();
        break;
      }
      // The rows this instance makes start after the last regular one.
      const uint32_t before = database->LastRowId(component, group);
      database->AddInstanceCells(component, group, instance, *primary);
      int32_t at = index;
      // at is reset from index for every instance, so each instance walks all the further source
      // classes.
      for (std::unique_ptr<CDmiStringValue> further(views->GetNextSourceClass(&at)); further != nullptr;
           further.reset(views->GetNextSourceClass(&at))) {
        const std::u16string furtherName(further->View());
        CAssociationPath* paths = viewObjects_.paths;
        // The association path is tried first; EnumerateAssociators is used when it gives no list.
        CStringList* list = paths != nullptr
                                ? paths->Walk(instance, furtherName.c_str(), ns.c_str(), info->associators)
                                : nullptr;
        if (list == nullptr) {
          list = EnumerateAssociators(instance, furtherName.c_str(), ns.c_str(), info->associators);
        }
        while (true) {
          IWbemClassObject* object = GetFirstAssociatedObject(list, ns.c_str());
          // The first call is made also without an object: the row then has
          // cells without an instance path for this class.
          database->AddInstanceCells(component, group, object, *further);
          while (object != nullptr) {
            object->Release();
            object = GetNextAssociatedObject(list, ns.c_str());
            if (object != nullptr) database->AddInstanceCells(component, group, object, *further);
          }
          CStringList::DestroyStringList(list);
          // Further result lists come from the path until it returns null or a stop is requested.
          list = paths != nullptr && !stopping(true) ? paths->NextResult() : nullptr;
          if (list == nullptr) break;
        }
      }
      // Only the rows made by this instance, those after `before`, are checked.
      reKeyNewIncompleteRows(component, group, before);
      instance->Release();
    }
    if (instances != nullptr) instances->Release();
    // After the lock was lost, group attributes and key values are not built.
    if (!mayWriteDatabase()) return;
    database->AddGroupAttributes(component, group);
    database->BuildKeyValues(component, group);
  }();
  if (tracing(kTraceAddGroupView)) {
    const std::u16string groupClass(views != nullptr ? views->GroupClass().View() : std::u16string_view());
    log(text(kTextAddClassTiming) + groupClass + elapsed(start) + text(kTextLineFeed) +
        text(kTextExitAddClass) + text(kTextStars));
  }
}
