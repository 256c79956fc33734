// CToolBox: the mapper's utility object. It makes and frees the mapping
// records (mapper/core/mapping_records.h), holds the reference on the
// string table, splits ViewSource texts, builds enumeration and string
// lists from WMI arrays, looks up key ids and data types of DMI group
// classes, and writes the log dumps and elapsed-time texts.
//
// Ownership: every New* record and every returned string value, list and
// BSTR belongs to the caller (records go back through the matching
// Delete*, BSTRs through SysFreeString, DMI records through the default
// descriptor). Every Delete* accepts null.
//
// Thread-safety: no lock. The records are used by one thread at a time;
// the string-table handle is read by every thread once the worker has
// acquired it (StringTable() is atomic).
#ifndef MAPPER_CORE_TOOLBOX_H_
#define MAPPER_CORE_TOOLBOX_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "datatypes/dmi_types.h"
#include "mapper/core/dll_mgr_api.h"
#include "mapper/core/map_object.h"
#include "mapper/core/mapping_records.h"
#include "mapper/core/toolbox_links.h"
#include "platform/com/safearray.h"
#include "platform/os/system_time.h"
#include "platform/wmi/wbem_interfaces.h"

// Ids of the string table's texts the toolbox writes.
enum class ToolBoxText : uint32_t {
  kLineFeed = 129,
  kColon = 153,
  kElapsedTime = 170,
  kKeyListHead = 171,
  kKeyListCount = 172,
  kNoKeyList = 173,
  kStringTableBegin = 174,
  kStringTableEnd = 175,
  kFourBlanks = 176,
  kNullData = 177,
  kValue = 178,
  kLength = 179,
  kAid = 180,
  kTypeCounter = 181,
  kTypeCounter64 = 182,
  kTypeGauge = 183,
  kTypeInteger = 184,
  kTypeInteger64 = 185,
  kTypeOctetString = 186,
  kTypeDisplayString = 187,
  kTypeDate = 188,
  kTypeInvalid = 189,
  kVariantType = 234,     // "VariantType: ", then the names 235 to 254 and 274
  kCimomType = 255,       // "CIMOMType: "
  kDmiType = 256,         // "DMIType: ", then the names 257 to 264
};

// The largest id DumpStringTable lists.
inline constexpr uint32_t kLastStringTableId = 352;
// LoggingLevel bit of the VARIANT release trace.
inline constexpr uint32_t kTraceVariantRelease = 0x10000;
// LoggingLevel bit of the default-value trace.
inline constexpr uint32_t kTraceDefaultValue = 0x20000;

// What the toolbox calls; any pointer may be null (the lookups then skip
// that source).
struct ToolBoxLinks {
  CDllMgrInterface* dlls = nullptr;
  CDmiClassInfo* dmiClasses = nullptr;
  CGroupViewKeys* viewKeys = nullptr;
  // Where the mapping DLLs are looked for.
  std::string dllDirectory;
  // The LoggingLevel trace mask.
  uint32_t loggingLevel = 0;
  // The first instance of `resultClass` associated with `instance` in
  // namespace `ns` (a new reference), or null; unset, a unit translation
  // that names another class fails.
  std::function<platform::IWbemClassObject*(platform::IWbemClassObject* instance,
                                            const char16_t* resultClass,
                                            const CDmiStringValue& ns)>
      firstAssociate;
};

// Target codes of a unit translation: what the result becomes.
enum UnitTarget : uint32_t {
  kUnitSint16 = 2,     // VT_I2, up to 0xFFFF (negative values pass)
  kUnitInteger = 8,    // VT_I4, up to 0xFFFFFFFF (negative values pass)
  kUnitCounter = 9,    // VT_I4, 0 to 0xFFFFFFFF
  kUnitCounter64 = 10, // VT_BSTR, unsigned decimal, 0 and above
  kUnitInteger64 = 11, // VT_BSTR, signed decimal
  kUnitUint8 = 17,     // VT_UI1, 0 to 255
  kUnitUint16 = 18,    // VT_I2 of the low 16 bits, 0 to 0xFFFF
};

class CToolBox final : public CMapObject {
 public:
  explicit CToolBox(ToolBoxLinks links) : links_(std::move(links)) {}
  ~CToolBox() = default;

  [[nodiscard]] const char* GetTypeName() const override { return "CToolBox"; }

  // Records. Each New returns null when memory runs out.
  ValueInfo* NewValueInfo(const CellInfo* cell, AttributeInfo* attribute,
                          const CDmiStringValue* groupClass);
  static void DeleteValueInfo(ValueInfo* info);
  AttributeInfo* NewAttributeInfo();
  void DeleteAttributeInfo(AttributeInfo* info);
  ComponentInfo* NewComponentInfo();
  void DeleteComponentInfo(ComponentInfo* info);
  // With keyCount > 0, a DmiAttributeIds of that size through the default
  // descriptor (null record when that fails).
  GroupInfo* NewGroupInfo(uint32_t keyCount);
  // Also cancels each sink's asynchronous call on its services, releases
  // the services and the creator's reference of the sink.
  void DeleteGroupInfo(GroupInfo* info);
  // A list of SourceClassEntry with its entries.
  static void DeleteSourceClassList(CKeyedList* list);
  // The row counter, advanced; after 0xFFFFFFFF it goes on at 0x80000000.
  static uint32_t NextCounter(GroupInfo* info);
  CellInfo* NewCell();
  // Frees the cell and its reference on the row's key values (the list
  // goes with the last cell of the row that holds it).
  void DeleteCell(CellInfo* cell);
  VariantInfo* NewVariantInfo();
  void DeleteVariantInfo(VariantInfo* info);
  CompDefinition* NewCompDefinition();
  void DeleteCompDefinition(CompDefinition* def);

  // ViewSource texts: namespace, "/" or "\", class, ".", property. Null
  // when the part is missing.
  static CDmiStringValue* ClassFromViewSource(const CDmiStringValue* text);
  static CDmiStringValue* PropertyFromViewSource(const CDmiStringValue* text);
  static CDmiStringValue* NamespaceFromViewSource(const CDmiStringValue* text);

  // Enumerations.
  static bool AddEnumEntry(EnumListRef* list, uint32_t value, const CDmiStringValue* text);
  // "DmiEnum": value, text, value, text ...; a last odd element is ignored.
  static EnumListRef EnumListFromPairs(platform::SAFEARRAY* pairs);
  static CDmiStringValue* EnumTextByValue(CEnumList* list, uint32_t value);
  static uint32_t EnumValueByText(CEnumList* list, const CDmiStringValue* text, bool* found);
  static uint32_t EnumValueByNumber(CEnumList* list, int32_t number, bool* found);

  // Other lists and arrays.
  static CStringList* MakeStringList(platform::SAFEARRAY* texts);
  static CDmiStringValue* FirstTwoStrings(platform::SAFEARRAY* texts, CDmiStringValue** second);
  static CDmiStringValue* StringAndNumber(platform::SAFEARRAY* texts, uint32_t* number);
  // `wide`: the component's language is unicode, so its string keys come
  // as UCS-2.
  static CStringList* KeyValuesToList(const DmiAttributeValues* values, bool wide = false);
  static bool ContainsString(CKeyedList* list, const CDmiStringValue* text);
  static bool RemoveString(CStringList* list, const CDmiStringValue* text);
  static CDmiStringValue* FindString(CKeyedList* list, uint32_t key);
  static bool ReplaceString(CStringList* list, uint32_t key, CDmiStringValue* value);
  static bool ListsEqual(CKeyedList* a, CKeyedList* b);

  // DMI classes. The source of their key ids and types may be set once
  // the DMI side exists (before any other thread uses the toolbox).
  void SetDmiClasses(CDmiClassInfo* classes) { links_.dmiClasses = classes; }
  // Likewise the group view parser, the last source of key ids.
  void SetViewKeys(CGroupViewKeys* keys) { links_.viewKeys = keys; }
  uint32_t GetAttributeDataType(const CDmiStringValue& groupClass, uint32_t aid);
  DmiAttributeIds* GetKeyIds(const CDmiStringValue& groupClass);

  // The string table. Acquire returns whether the handle is held.
  bool AcquireStringDll();
  void ReleaseStringDll();
  [[nodiscard]] static void* StringTable() { return stringTable_.load(std::memory_order_acquire); }
  [[nodiscard]] uint32_t StringDllReferences() const { return stringRefs_; }

  // Value translation (value_translation.cc).
  // The attribute's DmiDefaultValue as a new VariantInfo by its DMI type,
  // or null (no default, a number that does not read, another type). The
  // attribute's default-used flag is set: 1 without a default, else
  // whether the default was made.
  VariantInfo* GetDefaultValue(AttributeInfo* attribute);
  // When `keywords` and `translations` are text arrays of equal bounds:
  // the first index whose translation, then keyword, equals the text value
  // (without case) replaces it by the other (CIM type 8).
  static void TranslateKeyword(VariantInfo* value, const platform::VARIANT* keywords,
                               const platform::VARIANT* translations);
  // A copy of the text, or of the first element of a text array, that is a
  // DMI language string; null otherwise.
  static CDmiStringValue* GetLanguage(const platform::VARIANT* value);
  // Rewrites `value` by the UnitTranslation text (a postfix expression
  // after its first "=", over signed 64-bit numbers: numbers in decimal,
  // "0x" hexadecimal or leading-0 octal, "C" or "D" for the value, property
  // names of `instance`, "Class.Property" of it or of its first associated
  // instance of that class in `name`'s namespace, and + - * /) and
  // `target`. VT_NULL is left alone. False, with `value` unchanged, when
  // the text, an operand, the arithmetic (a divisor of 0, an overflow) or
  // the result's range fails.
  bool ApplyUnitTranslation(const CDmiStringValue& text, platform::IWbemClassObject* instance,
                            uint32_t target, const ValueInfo* name, platform::VARIANT* value);

  // The WMI value as a new DmiAttributeData {the DmiAid, the attribute's
  // DMI type} through the default descriptor, chosen by the value's CIM
  // type and the DMI type (variant_translation.cc); null when the pair does
  // not translate or a number does not read or fit.
  DmiAttributeData* TranslateVariant2DMI(const VariantInfo* value, const AttributeInfo* attribute);
  // The DMI value as a VARIANT of the property's recorded type (its CIM
  // type when the current value is VT_NULL) into *out, cleared first;
  // VT_EMPTY when it does not translate.
  void TranslateDMI2Variant(const DmiAttributeData* data, const AttributeInfo* attribute,
                            platform::VARIANT* out);

  // Logging.
  platform::BSTR ElapsedTimeText(const platform::SYSTEMTIME& start, platform::SYSTEMTIME* end);
  void DumpKeyList(const DmiAttributeValues* values);
  void DumpAttributeData(const DmiAttributeData* data);
  void DumpStringTable();

 private:
  // Text `id` of the string table (empty when it cannot be had).
  std::u16string text(ToolBoxText id);
  void log(const std::u16string& line);
  // The 0x8000 trace: the VARIANT type's names, then the DMI type's name
  // after `head` (CIMOMType or DMIType).
  void traceTypes(uint32_t varType, ToolBoxText head, uint32_t dmiType);

  ToolBoxLinks links_;
  uint32_t stringRefs_ = 0;
  static std::atomic<void*> stringTable_;
};

#endif  // MAPPER_CORE_TOOLBOX_H_
