// CViewInfo: the parser of group view classes. A group view class (in the
// mapping namespace) defines one DMI group: its class qualifiers name the
// DMI group class, the primary source class whose instances make the rows,
// the associations, the event settings; each property with "ViewSource"
// maps one DMI attribute to one property of a WMI source class and becomes
// one CInfoCell. One CViewInfo exists (the core object's); it holds the
// class parsed last. docs/mapper-views.md lists every qualifier.
//
// Source classes: the distinct source classes of the cells and the
// primary class (compared without case), the primary first, then the
// others in the order of their last cell.
//
// Ownership: the object owns its cells, lists and strings. Results said
// to be new belong to the caller (AttributeInfo through CToolBox, the
// source class list as GroupInfo frees it, DmiAttributeIds through the
// default descriptor). A cell's enumeration is shared with the
// AttributeInfo records filled from it.
//
// Thread-safety: none; the worker thread uses it (the event thread only
// through requests to the worker).
#ifndef MAPPER_CORE_VIEW_INFO_H_
#define MAPPER_CORE_VIEW_INFO_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "mapper/core/core_links.h"
#include "mapper/core/keyed_list.h"
#include "mapper/core/map_object.h"
#include "mapper/core/mapping_records.h"
#include "mapper/core/string_list.h"
#include "mapper/core/string_value.h"
#include "mapper/core/toolbox_links.h"
#include "platform/wmi/wbem_interfaces.h"

class CAssociationPath;
class CEventList;
class CSarnowMA;
class CToolBox;

// List types of the parser's lists.
inline constexpr uint16_t kCellListType = 0xA123;
inline constexpr uint16_t kKeyAidListType = 0xA124;

// One mapped property of a group view class.
struct CInfoCell {
  CDmiStringValue viewProperty;
  CDmiStringValue sourceNamespace;
  CDmiStringValue sourceClass;
  CDmiStringValue sourceProperty;
  CDmiStringValue mappingSource;
  CDmiStringValue locale;
  CDmiStringValue lexicon;
  CDmiStringValue unitWrite;  // second element of "UnitTranslation"
  CDmiStringValue unitRead;   // first element
  CDmiStringValue defaultValue;
  CDmiStringValue countAssociations;
  uint32_t mappingSourceNumber = 0;
  uint32_t dmiAid = 0;
  uint32_t access = 0;    // DmiAccessMode
  uint32_t dataType = 0;  // DmiDataType
  uint8_t manufactureDmiKey = 0;
  uint8_t hasMappingSource = 0;
  uint32_t cimType = 0;
  uint32_t varType = 0;
  EnumListRef enumeration;  // null without "DmiEnum"
  uint8_t notStored = 1;    // cleared by MarkCellUsed
  uint8_t keyProperty = 0;
  CValueListRules valueList;
  CBitMaskRules bitMask;
  uint8_t enumDefaultPresent = 0;
  int32_t enumDefault = -1;
};

// What the parser uses; every pointer outlives it. `dmi`, `paths` and
// `events` may be null (then no access is looked up, no AssociationPath
// is loaded, no event view is kept).
struct ViewInfoLinks {
  CCoreState* core = nullptr;
  CToolBox* toolbox = nullptr;
  CSarnowMA* wmi = nullptr;
  CDmiMA* dmi = nullptr;
  CAssociationPath* paths = nullptr;
  CEventList* events = nullptr;
};

class CViewInfo final : public CMapObject, public CGroupViewKeys {
 public:
  explicit CViewInfo(ViewInfoLinks links);
  ~CViewInfo() override;

  [[nodiscard]] const char* GetTypeName() const override { return "CViewInfo"; }
  // Writes "CViewInfo::ExecuteThread\n" to the standard output.
  void ExecuteThread();

  // Parses `cls` (a group view class), replacing the previous parse; true
  // when every mapped property was parsed. On failure the reason is
  // logged; a failure inside the property loop keeps the cells before it.
  bool ProcessGVC(platform::IWbemClassObject* cls);

  // New copies of the source classes: the first (index 0), then the one
  // after *index (advanced); null past the last.
  CDmiStringValue* GetFirstSourceClass(int32_t* index);
  CDmiStringValue* GetNextSourceClass(int32_t* index);
  // A new list (type 8) of SourceClassEntry, one per source class, each
  // with the DmiAids of its cells in cell order.
  CKeyedList* BuildSourceClassList();
  // The cell under `key` with its not-yet-stored flag cleared, or null.
  CInfoCell* MarkCellUsed(uint32_t key);
  // A new AttributeInfo of the first cell mapped from `sourceClass`
  // (without case) after the cell with *key (0: from the first); its key
  // into *key. Null when there is none.
  AttributeInfo* GetFirstAttributeInfo(const CDmiStringValue& sourceClass, uint32_t* key);
  AttributeInfo* GetNextAttributeInfo(const CDmiStringValue& sourceClass, uint32_t* key);
  // CGroupViewKeys: the key DmiAids in property order, null without keys.
  DmiAttributeIds* GetKeyIds() override;
  // The "Associators" list; the caller takes it over (null when none).
  CStringList* TakeAssociators();

  // The parse's results.
  [[nodiscard]] const CDmiStringValue& GroupClass() const { return groupClass_; }
  [[nodiscard]] const CDmiStringValue& GroupViewClass() const { return groupViewClass_; }
  [[nodiscard]] const CDmiStringValue& PrimarySourceClass() const { return primary_; }
  [[nodiscard]] const CDmiStringValue& WithinClause() const { return withinClause_; }
  [[nodiscard]] const CDmiStringValue& ExtrinsicEventView() const { return extrinsicEventView_; }
  [[nodiscard]] uint32_t EventMask() const { return eventMask_; }
  [[nodiscard]] bool Processed() const { return processed_; }
  [[nodiscard]] int32_t SourceClassCount() const { return static_cast<int32_t>(sourceClasses_.size()); }
  [[nodiscard]] const CDmiStringValue& SourceClass(int32_t index) const { return *sourceClasses_[index]; }
  // The cells in property order (keys from 1).
  [[nodiscard]] CKeyedList& Cells() { return *cells_; }
  [[nodiscard]] uint32_t CellCount() { return cells_->Count(); }
  // The key DmiAids (list data are numbers), or null.
  [[nodiscard]] CKeyedList* KeyAids() const { return keyAids_; }
  [[nodiscard]] CStringList* Associators() const { return associators_; }

 private:
  void clear();
  bool parseClassQualifiers(platform::IWbemClassObject* cls);
  bool parseProperty(platform::IWbemClassObject* cls, const char16_t* property);
  void buildSourceClasses();
  AttributeInfo* attributeFrom(const CDmiStringValue& sourceClass, uint32_t* key, bool first);
  [[nodiscard]] std::u16string text(uint32_t id) const;
  void log(std::u16string_view line) const;

  ViewInfoLinks links_;
  // Made anew by each parse, so that keys start at 1.
  std::unique_ptr<CKeyedList> cells_ = std::make_unique<CKeyedList>(kCellListType);
  CDmiStringValue groupClass_;
  CDmiStringValue groupViewClass_;
  CDmiStringValue primary_;
  CDmiStringValue defaultNamespace_;
  CDmiStringValue withinClause_;
  CDmiStringValue extrinsicEventView_;
  bool processed_ = false;
  std::vector<std::unique_ptr<CDmiStringValue>> sourceClasses_;
  uint32_t eventMask_ = 15;
  CKeyedList* keyAids_ = nullptr;
  CStringList* associators_ = nullptr;
};

#endif  // MAPPER_CORE_VIEW_INFO_H_
