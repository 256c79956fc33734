// The seam between the mapper's core and WMI side and its DMI side: one
// abstract interface per DMI-side class, what the WMI side asks of the core
// object (CCoreState), and the factory table through which the core object
// makes every DMI-side object. Each DMI-side class implements its interface
// and replaces its entry of ProcessCoreFactories() (absent_links.cc holds
// the absent forms until then); tests give fakes.
//
// Thread-safety: as each implementation's; the core calls the objects from
// its worker and event threads and from the host's main thread as its
// documentation says (docs/mapper.md).
#ifndef MAPPER_CORE_CORE_LINKS_H_
#define MAPPER_CORE_CORE_LINKS_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "datatypes/dmi_types.h"
#include "mapper/core/map_object.h"
#include "mapper/core/mapping_records.h"
#include "mapper/core/toolbox_links.h"
#include "platform/com/variant.h"

namespace platform {
class IWbemClassObject;
}  // namespace platform

class CDllMgrInterface;
class CSarnowMA;
class CSarnowPro;
class CViewInfo;
class CToolBox;

// The management-application client. Deleting it stops indication
// listening and unregisters it.
class CDmiMA : public CMapObject, public CDmiClassInfo {
 public:
  virtual ~CDmiMA() = default;
  // Registers with the service provider; true when registered.
  virtual bool Register() = 0;
  [[nodiscard]] virtual bool IsRegistered() = 0;
  // The mapper's own component id (installing the component when it is
  // missing); 0 when it cannot be had.
  virtual uint32_t GetOwnComponentId() = 0;
  virtual void DeleteOwnComponent() = 0;
  // Hot-wire bookkeeping. The two inhibit operations return a DMI status.
  virtual uint32_t InhibitHotwire(uint32_t component) = 0;
  virtual uint32_t RemoveHotwireInhibit(uint32_t component) = 0;
  virtual bool AddToHotwireList(uint32_t component) = 0;
  virtual bool RemoveFromHotwireList(uint32_t component) = 0;
  virtual void ClearHotwireList() = 0;
  // Activates the mapped components (all for 0); how many were.
  virtual uint32_t ActivateMappedComponents(uint32_t component) = 0;
  // After a whole activation: components whose view is gone are let go and
  // uninstalled, and table 5 lists exactly the components served. This
  // form does nothing.
  virtual void Reconcile() {}
  // Uninstalls the component of a deleted view from the service provider;
  // one that cannot be uninstalled now is tried again later. This form
  // does nothing.
  virtual void UninstallComponent(uint32_t /*component*/) {}
  virtual bool IsKeyAttributeOfClass(const CDmiStringValue& groupClass, uint32_t aid) = 0;
  // The DmiAccessMode of the attribute, 0 when unknown.
  virtual uint32_t GetAttributeAccessByClass(const CDmiStringValue& groupClass, uint32_t aid) = 0;
};

// The instrumentation registrar and its callback lock. The lock is held by
// the event thread while it works and taken by every instrumentation call.
class CDmiCI : public CMapObject {
 public:
  virtual ~CDmiCI() = default;
  virtual void RegisterOwnComponent() = 0;
  // Registers as the instrumentation of every group the mapping database
  // holds for `component`.
  virtual bool RegisterComponent(uint32_t /*component*/) { return false; }
  virtual bool UnregisterByHandle(uint32_t handle) = 0;
  // True when the lock was had within `ms` (platform::kInfinite: for ever).
  virtual bool TakeCallbackLock(uint32_t ms) = 0;
  virtual void ReleaseCallbackLock() = 0;
  // True when the calling thread holds the lock (the event thread while
  // its handlers activate a new or changed component view).
  [[nodiscard]] virtual bool HoldsCallbackLock() const { return false; }
  // Lets the instrumentation calls (and other takers) waiting for the lock
  // have it before the calling thread, which holds it, goes on: returns
  // once it holds the lock again. Does nothing when nobody waits or the
  // calling thread does not hold it. What the holder changes must be
  // whole at each call: a taker reads the mapping database as it stands.
  virtual void HandOverCallbackLock() {}
};

// The mapping database. Cursors start with 0 and end with 0.
class Brenthal : public CMapObject {
 public:
  virtual ~Brenthal() = default;
  virtual uint32_t NextComponent(uint32_t component) = 0;
  virtual uint32_t NextGroup(uint32_t component, uint32_t group) = 0;
  virtual ComponentInfo* GetComponentInfo(uint32_t component) = 0;
  virtual GroupInfo* GetGroupInfo(uint32_t component, uint32_t group) = 0;
  virtual uint32_t GetGroupCount(uint32_t component) = 0;
  virtual void SetComponentState(uint32_t component, ComponentState state) = 0;
  virtual void RemoveComponent(uint32_t component) = 0;
  virtual void RemoveGroup(uint32_t component, uint32_t group) = 0;
  virtual void BuildKeyValues(uint32_t component, uint32_t group) = 0;
  virtual void SortAttributes() = 0;

  // What the WMI side's discovery and event handlers use (mapper/dmi/
  // brenthal.h says what each does). A fake may leave out those its test
  // does not reach: these forms find nothing and change nothing.
  virtual uint32_t NextFreeComponentId() { return 0; }
  virtual uint32_t NextFreeGroupId(uint32_t) { return 0; }
  virtual void SetComponentInfo(uint32_t, ComponentInfo*) {}
  virtual void SetGroupInfo(uint32_t, uint32_t, GroupInfo*) {}
  virtual uint32_t NextAttribute(uint32_t, uint32_t, uint32_t) { return 0; }
  virtual AttributeInfo* GetAttributeInfo(uint32_t, uint32_t, uint32_t) { return nullptr; }
  virtual CKeyedList* GetRowList(uint32_t, uint32_t, uint32_t) { return nullptr; }
  virtual void AddGroupAttributes(uint32_t, uint32_t) {}
  virtual void AddInstanceCells(uint32_t, uint32_t, platform::IWbemClassObject*,
                                const CDmiStringValue&) {}
  virtual void AddInstance(uint32_t, uint32_t, platform::IWbemClassObject*, uint32_t) {}
  virtual void ReKeyIncompleteRows(uint32_t, uint32_t) {}
  virtual uint32_t LastRowId(uint32_t, uint32_t) { return 0; }
  virtual uint32_t NextRowId(uint32_t, uint32_t, uint32_t) { return 0; }
  virtual CDmiStringValue* NextRowPath(uint32_t, uint32_t, uint32_t, uint32_t*) { return nullptr; }
  virtual ValueInfo* GetValueInfo(uint32_t, uint32_t, uint32_t, uint32_t) { return nullptr; }
  virtual VariantInfo* GetCellValue(uint32_t, uint32_t, uint32_t, uint32_t) { return nullptr; }
  virtual bool IsRowComplete(uint32_t, uint32_t, uint32_t) { return false; }
  virtual void ReKeyRow(uint32_t, uint32_t, uint32_t, bool) {}
  virtual void RemoveRow(uint32_t, uint32_t, uint32_t) {}
  virtual void UpdateKeyValue(uint32_t, uint32_t, uint32_t, const DmiDataUnion*, CKeyedList*) {}
};

// Extrinsic WMI events to DMI indications.
class CExtrinsic : public CMapObject {
 public:
  virtual ~CExtrinsic() = default;
  // `event` stays the caller's.
  virtual void ProcessEvent(platform::IWbemClassObject* event) = 0;
};

// The toolbox's value translation between WMI and DMI.
class CToolBoxTranslation {
 public:
  virtual ~CToolBoxTranslation() = default;
  // The mapping's DmiDefaultValue as a new VariantInfo (the caller frees
  // it with CToolBox::DeleteVariantInfo), or null when it has none.
  virtual VariantInfo* GetDefaultValue(AttributeInfo* attribute) = 0;
  // Rewrites `value` by the UnitTranslation `expression`; false when it
  // cannot. `kind` is the numeric kind, `writing` 1 for a set.
  virtual bool ApplyUnitTranslation(const CDmiStringValue& expression,
                                    platform::IWbemClassObject* instance, uint32_t kind,
                                    ValueInfo* name, platform::VARIANT* value, uint32_t writing) = 0;
  // The DMI value as a VARIANT of the property's type into *out (cleared
  // first; VT_EMPTY when it cannot be translated).
  virtual void TranslateDMI2Variant(const DmiAttributeData* data, AttributeInfo* attribute,
                                    platform::VARIANT* out) = 0;
  // A new DmiAttributeData through the default descriptor, or null.
  virtual DmiAttributeData* TranslateVariant2DMI(VariantInfo* value, AttributeInfo* attribute) = 0;
  // The first valid DMI language string of a text or text array, or null.
  virtual CDmiStringValue* GetLanguage(const platform::VARIANT* value) = 0;
  // Replaces a text `value` by the element of the other array that matches.
  virtual void TranslateKeyword(platform::VARIANT* value, const platform::VARIANT* keywords,
                                const platform::VARIANT* translations) = 0;
};

// What the WMI side and the event queue ask of the core object.
class CCoreState {
 public:
  virtual ~CCoreState() = default;
  // Waits up to `ms` on the core's stop event: true when it is set.
  virtual bool WaitStop(uint32_t ms) = 0;
  [[nodiscard]] virtual bool StopRequested() const = 0;
  [[nodiscard]] virtual bool Terminating() const = 0;
  // Wakes the event thread to look at the event queue; returns at once.
  virtual void WakeEventThread() = 0;
  [[nodiscard]] virtual uint32_t LoggingLevel() const = 0;
  // Where texts of the string table come from (CToolBox::StringTable()).
  virtual CDllMgrInterface* Dlls() = 0;
  // Hands a request (kCmdBuildKeyValues to kCmdRegisterGroupEvents, with
  // the ids and the object it takes) to the worker and returns when the
  // worker has carried it out; false when it was given up because the
  // core stops (that is logged). `object` stays the caller's. This form
  // does nothing.
  virtual bool RequestWorker(uint32_t /*command*/, uint32_t /*component*/, uint32_t /*group*/,
                             platform::IWbemClassObject* /*object*/) {
    return false;
  }
};

// What a DMI-side factory may use: the core and the objects made before.
struct CoreObjects {
  CSarnowPro* pro = nullptr;
  CCoreState* core = nullptr;
  CDllMgrInterface* dlls = nullptr;
  CToolBoxTranslation* translation = nullptr;
  CToolBox* toolbox = nullptr;
  CDmiMA* dmiMA = nullptr;
  CDmiCI* dmiCI = nullptr;
  CSarnowMA* wmi = nullptr;
  CViewInfo* views = nullptr;
  Brenthal* brenthal = nullptr;
};

// How the core object makes the DMI side, called in this order. A factory
// that returns null makes the core fail to start.
struct CoreFactories {
  std::function<std::unique_ptr<CToolBoxTranslation>(const CoreObjects&)> translation;
  std::function<std::unique_ptr<CDmiMA>(const CoreObjects&)> dmiMA;
  std::function<std::unique_ptr<CDmiCI>(const CoreObjects&)> dmiCI;
  std::function<std::unique_ptr<Brenthal>(const CoreObjects&)> brenthal;
  std::function<std::unique_ptr<CExtrinsic>(const CoreObjects&)> extrinsic;
};

// The table the program links. Entries whose classes sit above the core's
// libraries (the mapping database, mapper/dmi) are empty here and filled by
// ProcessCoreSetup() (mapper/core/sarnow_pro.h).
[[nodiscard]] const CoreFactories& ProcessCoreFactories();

#endif  // MAPPER_CORE_CORE_LINKS_H_
