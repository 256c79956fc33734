// CBrenthal: the mapper's mapping database. Four levels of CKeyedList:
//
//   components (list type 1): key component id, data the group list, aux
//     the ComponentInfo;
//   groups (type 2): key group id, data the attribute list, aux GroupInfo;
//   attributes (type 3): key DmiAid, data the row list, aux AttributeInfo;
//   rows (type 4): key row id, data the CellInfo.
//
// Row ids below 0x80000000 are regular (the last regular id + 1, 1 for the
// first row); ids from 0x80000000 on are provisional (the group's row
// counter) and invisible to gets, get-next and key lookups. The cells of a
// row share its key-value list by reference (KeyValueListRef).
//
// Ownership: the database owns every list, record and cell in it. Results
// documented as new belong to the caller: ValueInfo through
// CToolBox::DeleteValueInfo, VariantInfo through CToolBox::
// DeleteVariantInfo, string values with delete, BSTRs with SysFreeString.
//
// Key index: lookups by keys and the get-next walk go through an index of
// each row list from key-value lists to rows (mapper/dmi/row_key_index.h),
// built by the first lookup and kept in step by every operation here that
// adds, removes, re-keys or re-texts a row. Code that changes a row list or
// a key text by hand calls KeyTextsChanged for the group.
//
// Thread-safety: no lock of its own for the levels; each list carries its
// own, and one lock guards the key indexes. Changes are made on the
// mapper's worker thread, reads also on the event thread while the
// instrumentation callback lock keeps the callbacks out.
#ifndef MAPPER_DMI_BRENTHAL_H_
#define MAPPER_DMI_BRENTHAL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <unordered_map>

#include "mapper/core/core_links.h"
#include "mapper/core/keyed_list.h"
#include "mapper/core/mapping_records.h"
#include "mapper/core/string_list.h"
#include "mapper/core/toolbox.h"
#include "mapper/dmi/row_key_index.h"
#include "platform/os/sync.h"

// List type codes of the four levels.
inline constexpr uint16_t kComponentListType = 1;
inline constexpr uint16_t kGroupListType = 2;
inline constexpr uint16_t kAttributeListType = 3;
inline constexpr uint16_t kRowListType = 4;

// The first id given to a component or group of an empty list.
inline constexpr uint32_t kFirstFreeId = 0x10000000u;
// The first provisional row id.
inline constexpr uint32_t kFirstProvisionalRow = 0x80000000u;
// How long ReKeyComponent waits for a component under discovery, and how
// often it looks again.
inline constexpr uint32_t kReKeyWaitMs = 30000;
inline constexpr uint32_t kReKeyPollMs = 1000;
// LoggingLevel bits of the VARIANT trace and of the instance-row trace.
inline constexpr uint32_t kTraceVariantCreated = 0x10000;
inline constexpr uint32_t kTraceInstanceRows = 0x800000;

// DMI data types the key texts are made for.
enum DmiKeyType : uint32_t {
  kKeyCounter = 1,
  kKeyCounter64 = 2,
  kKeyGauge = 3,
  kKeyUnknown4 = 4,
  kKeyInteger = 5,
  kKeyInteger64 = 6,
  kKeyOctetString = 7,
  kKeyDisplayString = 8,
  kKeyDate = 11,
};

// Whether a row id is regular (compared as a signed 32-bit number).
[[nodiscard]] inline bool IsRegularRow(uint32_t row) { return static_cast<int32_t>(row) > 0; }

// What the database calls. `toolbox` and `core` must be set; the others
// may be null (then a key read from WMI fails and RemoveGroup runs no
// dependency clean-up).
struct BrenthalLinks {
  CToolBox* toolbox = nullptr;
  CCoreState* core = nullptr;
  CSarnowMA* wmi = nullptr;
  CToolBoxTranslation* translation = nullptr;
  // The group view parser whose last parse discovery adds (may be null:
  // then discovery adds no cells).
  CViewInfo* views = nullptr;
  // Drops the component's groups whose dependencies are gone, given the
  // component's remaining group view names.
  std::function<void(uint32_t component, CStringList* viewNames)> dropGroupsWithMissingDependencies;
};

// The arguments of AddCell.
struct CellPlace {
  uint32_t component = 0;
  uint32_t group = 0;
  uint32_t attribute = 0;
  const CDmiStringValue* path = nullptr;
  CellInfo* cell = nullptr;  // taken
  uint32_t row = 0;          // 0: the last regular id + 1
};

class CBrenthal : public Brenthal {
 public:
  explicit CBrenthal(BrenthalLinks links);
  ~CBrenthal() override;
  CBrenthal(const CBrenthal&) = delete;
  CBrenthal& operator=(const CBrenthal&) = delete;

  [[nodiscard]] const char* GetTypeName() const override { return "Brenthal"; }

  // ---- structure and cursors (brenthal_structure.cc) ----
  void AddAttribute(uint32_t component, uint32_t group, uint32_t attribute);
  // Takes place.cell (deleted when it cannot be stored); the row id used,
  // 0 when nothing was stored.
  uint32_t AddCell(const CellPlace& place);
  void SetComponentInfo(uint32_t component, ComponentInfo* info) override;
  void SetGroupInfo(uint32_t component, uint32_t group, GroupInfo* info) override;
  void SetAttributeInfo(uint32_t component, uint32_t group, uint32_t attribute,
                        AttributeInfo* info);
  ComponentInfo* GetComponentInfo(uint32_t component) override;
  // (0, 0): the group of the scan cursor.
  GroupInfo* GetGroupInfo(uint32_t component, uint32_t group) override;
  AttributeInfo* GetAttributeInfo(uint32_t component, uint32_t group, uint32_t attribute) override;
  void SetComponentState(uint32_t component, ComponentState state) override;
  CKeyedList* GetRowList(uint32_t component, uint32_t group, uint32_t attribute) override;
  uint32_t GetGroupCount(uint32_t component) override;
  uint32_t NextComponent(uint32_t component) override;
  uint32_t NextGroup(uint32_t component, uint32_t group) override;
  uint32_t NextAttribute(uint32_t component, uint32_t group, uint32_t attribute) override;
  void RemoveComponent(uint32_t component) override;
  void RemoveGroup(uint32_t component, uint32_t group) override;
  void RemoveRow(uint32_t component, uint32_t group, uint32_t row) override;
  void RemoveRowByKeys(uint32_t component, uint32_t group, CKeyedList* keys);
  void SortAttributes() override;
  [[nodiscard]] uint32_t CountCells();
  // New copies of the instance paths in component, group, attribute, row
  // order; null at the end.
  CDmiStringValue* FirstCellPath();
  CDmiStringValue* NextCellPath();
  // Where the scan cursor stands: the cell the last path came from, its
  // component and group; false when it stands on no cell.
  bool ScanPosition(uint32_t* component, uint32_t* group, CellInfo** cell);

  // ---- instances (brenthal_instances.cc) ----
  // Adds a cell of `instance` under `row` (0: LastRowId + 1) for every
  // DmiAid of the group's source class that is the instance's class (with
  // case) or one of its __DERIVATION classes (without case).
  void AddInstance(uint32_t component, uint32_t group, platform::IWbemClassObject* instance,
                   uint32_t row) override;

  // ---- discovery (brenthal_discovery.cc) ----
  // For every attribute of the view just parsed (links.views) that the
  // group lacks: the attribute, its AttributeInfo, and the view's cell
  // marked used; an attribute the group has keeps its record.
  void AddGroupAttributes(uint32_t component, uint32_t group) override;
  // A cell of `instance` (null: a cell without an instance path) under a
  // new row id in every attribute of the view just parsed that is mapped
  // from `sourceClass`; an attribute without an AttributeInfo gets the
  // view's.
  void AddInstanceCells(uint32_t component, uint32_t group, platform::IWbemClassObject* instance,
                        const CDmiStringValue& sourceClass) override;

  // ---- row ids (brenthal_ids.cc) ----
  uint32_t NextFreeComponentId() override;
  uint32_t NextFreeGroupId(uint32_t component) override;
  uint32_t LastRowId(uint32_t component, uint32_t group) override;
  uint32_t NextRowId(uint32_t component, uint32_t group, uint32_t cursor) override;
  bool IsRowComplete(uint32_t component, uint32_t group, uint32_t row) override;
  void ReKeyRow(uint32_t component, uint32_t group, uint32_t row, bool provisional) override;
  void ReKeyIncompleteRows(uint32_t component, uint32_t group) override;
  uint32_t NextComponentToActivate();
  uint32_t NextUnmatchedGroup(uint32_t component);
  // A new copy of the path of the next row needing completion, or null.
  CDmiStringValue* NextRowPath(uint32_t component, uint32_t group, uint32_t attribute,
                               uint32_t* cursor) override;

  // ---- keys (brenthal_keys.cc) ----
  // Rows whose keys come out equal (two WMI values that translate alike)
  // stay as they are: only the first is reachable by its keys. That is
  // logged once per group.
  void BuildKeyValues(uint32_t component, uint32_t group) override;
  void SetRowKeyList(uint32_t component, uint32_t group, uint32_t row, const KeyValueListRef& keys);
  void UpdateKeyValue(uint32_t component, uint32_t group, uint32_t attribute,
                      const DmiDataUnion* value, CKeyedList* keys) override;
  void MakeManufacturedKeysUnique(uint32_t component, uint32_t group);
  // Every key text of the component's rows cut to its attribute's declared
  // size (AttributeInfo::maxSize), as the key values are built and updated
  // once the size is known: a key is held, found and given as the
  // attribute can hold it.
  void CutKeysToDeclaredSizes(uint32_t component);
  // `text` cut to the declared size of `attribute`, an octet or display
  // string (no limit while the size is 0).
  static void CutKeyText(const AttributeInfo* attribute, CDmiStringValue* text);
  bool IsKeyAttribute(uint32_t component, uint32_t group, uint32_t attribute);
  DmiAttributeIds* FindKeyIdsByClass(const CDmiStringValue& groupClass);
  VariantInfo* GetManufacturedKey(uint32_t component, uint32_t group, uint32_t attribute,
                                  const CDmiStringValue& path, uint32_t row);
  // Names the group, attribute and source property it came from.
  struct MappingSourceHit {
    uint32_t group = 0;
    uint32_t attribute = 0;
    CDmiStringValue* property = nullptr;  // new, the caller's
  };
  platform::BSTR GetMappingSourceValue(uint32_t component, const CDmiStringValue& groupClass,
                                       uint32_t attribute, const CDmiStringValue& path,
                                       MappingSourceHit* hit);

  // ---- lookups (brenthal_lookups.cc) ----
  uint32_t FindRowByKeys(uint32_t component, uint32_t group, uint32_t attribute, CKeyedList* keys);
  ValueInfo* GetValueInfo(uint32_t component, uint32_t group, uint32_t attribute, uint32_t row) override;
  ValueInfo* GetValueInfoByKeys(uint32_t component, uint32_t group, uint32_t attribute,
                                CKeyedList* keys, uint32_t* row);
  ValueInfo* GetNextValueInfo(uint32_t component, uint32_t group, uint32_t attribute,
                              CKeyedList* keys, uint32_t* row);
  VariantInfo* GetCellValue(uint32_t component, uint32_t group, uint32_t attribute, uint32_t row) override;
  // Drops the key indexes of the group's row lists; the next lookup
  // builds them again.
  void KeyTextsChanged(uint32_t component, uint32_t group);
  // Off: every lookup by keys scans its row list (the answers are the
  // same; for tests and measurements).
  void SetKeyIndexEnabled(bool enabled);

  // ---- MIF text (brenthal_group_mif.cc) ----
  // A new value with the group's MIF definition (mif_text.h); an empty
  // text when the group has no GroupInfo; null when an attribute has no
  // AttributeInfo or a type without a MIF form.
  CDmiStringValue* BuildGroupMif(uint32_t component, uint32_t group);

  // ---- re-keying (brenthal_rekey.cc) ----
  bool ReKeyComponent(uint32_t oldId, uint32_t newId);
  bool ReKeyGroup(uint32_t component, uint32_t oldId, uint32_t newId);
  void CopyGroupCells(uint32_t component, uint32_t from, uint32_t to);

 private:
  CKeyedList* groupList(uint32_t component);
  CKeyedList* attributeList(uint32_t component, uint32_t group);
  // Creates the levels that are missing; null when memory runs out.
  CKeyedList* ensureGroupList(uint32_t component);
  CKeyedList* ensureAttributeList(uint32_t component, uint32_t group);
  CKeyedList* ensureRowList(uint32_t component, uint32_t group, uint32_t attribute);
  // Frees every cell of a row list and the list; every level of an
  // attribute or group list.
  void freeRowList(CKeyedList* rows);
  void freeAttributeList(CKeyedList* attributes);
  void freeGroupList(CKeyedList* groups);
  // The attribute list's first row list (list order), or null.
  CKeyedList* firstRowList(uint32_t component, uint32_t group);
  // Calls f(rows) for each attribute's row list of the group, in list
  // order, while f returns true.
  template <class F>
  void forEachRowList(uint32_t component, uint32_t group, F&& f) {
    CKeyedList* attributes = attributeList(component, group);
    if (attributes == nullptr) return;
    uint32_t key = 0;
    for (auto* rows = static_cast<CKeyedList*>(attributes->First(&key)); key != 0;
         rows = static_cast<CKeyedList*>(attributes->Next(&key))) {
      if (rows != nullptr && !f(rows)) return;
    }
  }
  CKeyedList* longestRowList(uint32_t component, uint32_t group);
  ValueInfo* newValueInfo(CellInfo* cell, AttributeInfo* attribute, GroupInfo* group);
  // The first regular row of `rows` (list order) whose key values equal
  // `keys`; 0 when none. Through the list's index when it is enabled.
  uint32_t firstRegularMatch(CKeyedList* rows, CKeyedList* keys);
  // Keep the index of `rows` in step with a cell appended at its tail or
  // a row about to be removed from it.
  void keyIndexAppended(CKeyedList* rows, uint32_t row, const CellInfo& cell);
  void keyIndexRemoving(CKeyedList* rows, uint32_t row, const CellInfo& cell);
  void dropKeyIndex(const CKeyedList* rows);
  // The text of the key attribute `key` for row `row`, made from the row
  // id by `type`; empty for a type without a form.
  static void manufactureKey(uint32_t type, uint32_t row, CDmiStringValue* out);
  // Logs the first group of equal key lists among the regular rows of the
  // group, unless that group was logged before.
  void logCollidingKeys(uint32_t component, uint32_t group);
  // The next regular row after `key` (0: from the head) that its own keys
  // reach: rows whose keys an earlier row holds are passed; 0 at the end.
  uint32_t nextReachable(CKeyedList* rows, uint32_t key);
  // Walks the scan cursor to the next cell from where it stands.
  CDmiStringValue* scanFrom(bool restart);

  BrenthalLinks links_;
  CKeyedList components_{kComponentListType};
  // The scan cursor of FirstCellPath / NextCellPath and GetGroupInfo(0, 0).
  struct Scan {
    uint32_t component = 0, group = 0, attribute = 0, row = 0;
    CKeyedList* groups = nullptr;
    CKeyedList* attributes = nullptr;
    CKeyedList* rows = nullptr;
    bool ended = false;  // NextCellPath answered null
  } scan_;
  platform::CriticalSection indexLock_;
  // The indexes built so far, by row list; an entry goes with its list.
  std::unordered_map<const CKeyedList*, RowKeyIndex> indexes_ GUARDED_BY(indexLock_);
  bool indexEnabled_ GUARDED_BY(indexLock_) = true;
  // The groups whose colliding keys were logged (worker thread only).
  std::set<std::pair<uint32_t, uint32_t>> collisionsLogged_;
  // Groups with colliding keys found before their component's activation:
  // logged under the service provider's ids once it is activated.
  std::set<const GroupInfo*> collisionsPending_;
};

// The process's mapping database over the core's objects (the dependency
// clean-up of RemoveGroup is not linked yet).
std::unique_ptr<Brenthal> MakeProcessBrenthal(const CoreObjects& objects);
// The links MakeProcessBrenthal gives its database.
BrenthalLinks ProcessBrenthalLinks(const CoreObjects& objects);

#endif  // MAPPER_DMI_BRENTHAL_H_
