// The records that carry the mapping between WMI and DMI. Each is made and
// freed only by CToolBox (mapper/core/toolbox.h), which says what each
// New sets up and what each Delete frees; a record owns what its comments
// say it owns and only points to the rest.
//
// Thread-safety: a record is used by one thread at a time; the lists inside
// carry their own locks.
#ifndef MAPPER_CORE_MAPPING_RECORDS_H_
#define MAPPER_CORE_MAPPING_RECORDS_H_

#include <cstdint>
#include <memory>

#include "datatypes/dmi_types.h"
#include "mapper/core/bit_mask_rules.h"
#include "mapper/core/keyed_list.h"
#include "mapper/core/string_list.h"
#include "mapper/core/string_value.h"
#include "mapper/core/toolbox_links.h"
#include "mapper/core/value_list_rules.h"
#include "platform/com/variant.h"

// List types of the records' lists.
inline constexpr uint16_t kEnumListType = 5;
inline constexpr uint16_t kStringListType = 6;
inline constexpr uint16_t kKeyValueListType = 7;
inline constexpr uint16_t kSourceClassListType = 8;

// One value of an enumeration and its text.
struct EnumEntry {
  uint32_t value = 0;
  CDmiStringValue text;
};

// A list of EnumEntry (list type 5) that owns its entries. Shared between
// the group view cell it was parsed into and the AttributeInfo records
// copied from it, through std::shared_ptr, so that no copy frees it twice.
class CEnumList : public CKeyedList {
 public:
  CEnumList() : CKeyedList(kEnumListType) {}
  ~CEnumList() override { DeleteAllData<EnumEntry>(); }
};
using EnumListRef = std::shared_ptr<CEnumList>;

// Names one mapped value for one get or set.
struct ValueInfo {
  CDmiStringValue sourceNamespace;
  CDmiStringValue relativePath;
  CDmiStringValue sourceProperty;
  CDmiStringValue groupClass;
  struct AttributeInfo* attribute = nullptr;  // not owned
};

// The mapping of one DMI attribute.
struct AttributeInfo {
  uint32_t access = 0;    // DmiAccessMode
  uint32_t dataType = 0;  // DmiDataType
  // An octet or display string's declared size in bytes in the installed
  // component; 0 until activation learnt it (no limit then).
  uint32_t maxSize = 0;
  uint32_t cimType = 0;   // of the source property; 0 until first read
  uint32_t varType = 0;
  CDmiStringValue sourceProperty;
  CDmiStringValue sourceNamespace;
  CDmiStringValue locale;
  CDmiStringValue lexicon;
  CDmiStringValue unitWrite;  // second element of "UnitTranslation"
  CDmiStringValue unitRead;   // first element
  CDmiStringValue mappingSource;
  CDmiStringValue defaultValue;
  CDmiStringValue countAssociations;
  uint32_t dmiAid = 0;
  uint32_t mappingSourceNumber = 0;
  uint8_t manufactureDmiKey = 0;
  uint8_t hasMappingSource = 0;
  uint8_t keyProperty = 0;
  uint8_t defaultUsed = 0;
  CValueListRules valueList;
  CBitMaskRules bitMask;
  uint32_t enumDefaultPresent = 0;
  int32_t enumDefault = -1;
  EnumListRef enumeration;  // shared with the cell it came from
};

// Where a component of the mapping database stands (its value is the
// record's int16_t).
enum class ComponentState : int16_t {
  // Being discovered: its groups are added, its id is the database's own.
  kNew = 0,
  // Discovered with groups, waiting for activation.
  kMapped = 1,
  // Activated: served under the service provider's ids, registered as its
  // instrumentation and hot-wired.
  kActivated = 2,
  // Its view mapped no group: never activated, left as it is.
  kUnmapped = 3,
};

// The info record of one component of the mapping database.
struct ComponentInfo {
  CStringList* groupViewClasses = nullptr;  // owned
  CDmiStringValue componentId;
  CDmiStringValue relativePath;
  uint8_t unicode = 0;
  uint32_t registration = 0;
  ComponentState state = ComponentState::kNew;
};

// A source class of a group and the DmiAids mapped from it.
struct SourceClassEntry {
  CDmiStringValue* name = nullptr;  // owned
  CKeyedList* aids = nullptr;       // owned, type 8; data are DmiAids, not pointers
};

// The info record of one group.
struct GroupInfo {
  DmiAttributeIds* keyIds = nullptr;  // owned, through the default descriptor
  CDmiStringValue groupClass;
  CDmiStringValue groupViewClass;
  CDmiStringValue withinClause;
  CDmiStringValue extrinsicEventView;
  uint8_t aligned = 0;
  uint32_t currentRow = 0;
  uint32_t rowCounter = 0x80000000u;
  uint32_t attributeCount = 0;
  uint32_t eventMask = 0;
  CStringList* associators = nullptr;  // owned
  CKeyedList* sourceClasses = nullptr;  // owned, type 8, of SourceClassEntry
  // The creator's reference of each sink, or null.
  IGroupEventSink* creationSink = nullptr;
  IGroupEventSink* deletionSink = nullptr;
  IGroupEventSink* modificationSink = nullptr;
  // The group's extrinsic events are subscribed (once for the group).
  uint8_t extrinsicSubscribed = 0;
};

// A row's key values (list type 7, texts keyed by key attribute id, in the
// group's key-id order). Every cell of the row holds a reference, so the
// list lives while any of them does, whichever cell goes first.
using KeyValueListRef = std::shared_ptr<CStringList>;

// One row's cell of one attribute.
struct CellInfo {
  CDmiStringValue relativePath;
  CDmiStringValue sourceNamespace;
  KeyValueListRef keyValues;  // shared by the row's cells; null until built
};

// A VARIANT and the CIM type of its value. The VARIANT is initialised at
// creation; Replace clears the old value before it takes a new one.
struct VariantInfo {
  VariantInfo() { platform::VariantInit(&value); }
  // Clears the held value, then takes `*take` (left VT_EMPTY).
  platform::HRESULT Replace(platform::VARIANT* take, uint32_t newCimType);
  [[nodiscard]] bool HasValue() const { return cimType != 0; }

  platform::VARIANT value;
  uint32_t cimType = 0;
};

// The component texts of a DmiComponentView instance.
struct CompDefinition {
  CDmiStringValue language;
  CDmiStringValue name;
  CDmiStringValue description;
  CDmiStringValue componentPragma;
  CDmiStringValue componentIdClassString;
  CDmiStringValue manufacturerName;
  CDmiStringValue productName;
  CDmiStringValue version;
  CDmiStringValue serialNumber;
};

#endif  // MAPPER_CORE_MAPPING_RECORDS_H_
