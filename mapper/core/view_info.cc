/*
 * Parses a group view class from WMI into one CInfoCell per property marked ViewSource, plus
 * class-wide settings: the primary source class, the DMI group, the default namespace, the event
 * mask, the within clause, the association path, the extrinsic event view and the associators.
 * ProcessGVC must run first. It clears all state, reads the class qualifiers, parses each marked
 * property, and on success orders the distinct source classes. The getters then hand out copies:
 * source class names, per-class AttributeInfo records built from cells, and key attribute ids. The
 * associator list is handed out whole, and ownership passes to the caller.
 */
#include "mapper/core/view_info.h"

#include <cstdio>
#include <new>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "mapper/core/event_list.h"
#include "mapper/core/event_logger.h"
#include "mapper/core/thread_command.h"
#include "mapper/core/toolbox.h"
#include "mapper/wmi/association_path.h"
#include "mapper/wmi/sarnow_ma.h"
#include "mapper/wmi/wmi_text.h"
#include "platform/com/com_ptr.h"
#include "platform/com/utf16.h"
#include "platform/wmi/wbem_status.h"

using platform::ComPtr;
using platform::IWbemClassObject;
using platform::IWbemQualifierSet;
using platform::VARIANT;

namespace {

// Texts of the string table used here.
enum : uint32_t {
  // String-table ids. text() turns them into qualifier and property names by loading them from the
  // core's string tables.
  kTextViewSource = 56,
  kTextDmiAid = 57,
  kTextDmiDataType = 58,
  kTextDmiAccess = 59,
  kTextDmiEnum = 60,
  kTextManufactureDmiKey = 61,
  kTextMappingSource = 62,
  kTextUnitTranslation = 63,
  kTextCimv2Namespace = 74,
  kTextCimKey = 271,
  kTextKey = 272,
  kTextPrimarySourceClass = 283,
  kTextClass = 284,
  kTextEventMask = 333,
  kTextWithinClauseValue = 334,
  kTextDefaultWithin = 335,
  kTextDmiDefaultValue = 346,
  kTextAssociationPath = 347,
  kTextExtrinsicEventView = 350,
};

// The event mask used when a class has no EventMask qualifier, and restored by clear().
constexpr uint32_t kDefaultEventMask = 15;

// A VARIANT cleared when it goes.
struct Value {
  // The VARIANT is initialised on construction and cleared on destruction, so each qualifier read
  // is released at scope end. Copying is deleted to keep a single owner.
  Value() { platform::VariantInit(&v); }
  ~Value() { (void)platform::VariantClear(&v); }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  [[nodiscard]] bool IsText() const { return v.vt == platform::VT_BSTR; }
  [[nodiscard]] bool IsTexts() const {
    // A string array counts only when its SAFEARRAY is non-null.
    return v.vt == (platform::VT_ARRAY | platform::VT_BSTR) && v.parray != nullptr;
  }
  // Whatever type the qualifier holds goes through NumberOfVariant.
  [[nodiscard]] uint32_t Number() const { return NumberOfVariant(v); }
  VARIANT v;
};

// Reads qualifier `name` of `set` into `out`; false when it is absent.
bool Read(IWbemQualifierSet* set, const std::u16string& name, Value* out) {
  // An empty name is refused without calling Get, and any failing HRESULT, absence included,
  // counts as absent.
  return !name.empty() && platform::SUCCEEDED(set->Get(name.c_str(), 0, &out->v, nullptr));
}

// Keeps a text qualifier's value in `out`; false when absent or no text.
bool ReadText(IWbemQualifierSet* set, const std::u16string& name, CDmiStringValue* out) {
  Value value;
  // A qualifier of any non-string type returns false without touching out.
  return Read(set, name, &value) && value.IsText() && out->SetBstr(value.v.bstrVal);
}

// Takes a heap string from a factory call, copies it into `into` and deletes it. A null `from`
// leaves `into` unchanged, which is empty after clear().
void Take(CDmiStringValue* into, CDmiStringValue* from) {
  if (from != nullptr) (void)into->Assign(from);
  delete from;
}

// Only the first %s is replaced, and a format without one comes back unchanged.
std::u16string WithName(std::u16string_view format, std::u16string_view name) {
  std::u16string out(format);
  const size_t at = out.find(u"%s");
  if (at != std::u16string::npos) out.replace(at, 2, name);
  return out;
}

}  // namespace

CViewInfo::CViewInfo(ViewInfoLinks links) : links_(links) {}

// Every owned list and cell is released through clear().
CViewInfo::~CViewInfo() { clear(); }

void CViewInfo::ExecuteThread() { std::fputs("CViewInfo::ExecuteThread\n", stdout); }

// Each call loads the string again through the core's DLLs and the toolbox string table.
std::u16string CViewInfo::text(uint32_t id) const {
  CDmiStringValue s(links_.core->Dlls(), CToolBox::StringTable(), id);
  return std::u16string(s.View());
}

void CViewInfo::log(std::u16string_view line) const {
  // Nothing is logged when no event logger instance exists.
  if (CEventLogger* logger = CEventLogger::GetInstance()) logger->LogEvent(std::u16string(line).c_str());
}

// Every parse starts empty, also after one that failed half-way (whose
// cells would otherwise join the next class's).
void CViewInfo::clear() {
  sourceClasses_.clear();
  // The cell data are deleted before the list is replaced, because the list holds them as untyped
  // pointers.
  cells_->DeleteAllData<CInfoCell>();
  cells_ = std::make_unique<CKeyedList>(kCellListType);
  processed_ = false;
  // keyAids_ and associators_ are owned raw pointers. Nulling them keeps later parses, and
  // TakeAssociators, away from freed memory.
  delete keyAids_;
  keyAids_ = nullptr;
  CStringList::DestroyStringList(associators_);
  associators_ = nullptr;
  groupClass_.Clear();
  groupViewClass_.Clear();
  primary_.Clear();
  defaultNamespace_.Clear();
  withinClause_.Clear();
  extrinsicEventView_.Clear();
  eventMask_ = kDefaultEventMask;
}

// The order is: clear, class name, class qualifiers, then the properties marked ViewSource. Any
// failure returns false with processed_ false, and cells built up to then stay until the next
// clear().
bool CViewInfo::ProcessGVC(IWbemClassObject* cls) {
  if (cls == nullptr) {
    log(u"NULL IWbemClassObject pointer input\n");
    return false;
  }
  clear();
  {
    Value name;
    // The class name comes from the property that the string table names, and without it nothing
    // else is parsed.
    if (platform::FAILED(cls->Get(text(kTextClass).c_str(), 0, &name.v, nullptr, nullptr)) ||
        !name.IsText() || !groupViewClass_.SetBstr(name.v.bstrVal)) {
      log(u"ERROR: CViewInfo Failed to get GV class name\n");
      return false;
    }
  }
  const bool tracing = (links_.core->LoggingLevel() & kTraceViewParsing) != 0;
  if (tracing) log(u"\nBegin processing GVC: " + std::u16string(groupViewClass_.View()) + u"\n");
  if (!parseClassQualifiers(cls)) return false;

  platform::SAFEARRAY* names = nullptr;
  const std::u16string viewSource = text(kTextViewSource);
  // The names come back as a BSTR SAFEARRAY, which this method destroys on every path that
  // follows.
  if (platform::FAILED(cls->GetNames(viewSource.c_str(), platform::WBEM_FLAG_ONLY_IF_TRUE, nullptr,
                                     &names)) ||
      names == nullptr) {
    log(u"ERROR: Failed to retrieve properties with ViewSource qualifier\n");
    return false;
  }
  int32_t low = 0;
  // With bounds 0 and -1, the loop runs zero times.
  int32_t high = -1;
  bool ok = true;
  if (platform::FAILED(platform::SafeArrayGetLBound(names, 1, &low))) {
    log(u"ERROR: Failed to get ViewSource list lower bound\n");
    ok = false;
  } else if (platform::FAILED(platform::SafeArrayGetUBound(names, 1, &high))) {
    log(u"ERROR: Failed to get ViewSource list upper bound\n");
    ok = false;
  }
  for (int32_t i = low; ok && i <= high; ++i) {
    platform::BSTR property = nullptr;
    if (platform::FAILED(platform::SafeArrayGetElement(names, &i, &property))) {
      log(u"ERROR: Failed to get ViewSource list data pointer\n");
      ok = false;
      break;
    }
    // The first failing property stops the loop. Each name is freed after use because
    // SafeArrayGetElement returns a copy.
    ok = parseProperty(cls, property);
    platform::SysFreeString(property);
  }
  (void)platform::SafeArrayDestroy(names);
  if (!ok) return false;
  processed_ = true;
  // Source classes are built only after all cells exist, because their order depends on the last
  // cell of each class.
  buildSourceClasses();
  if (tracing) log(u"End processing GVC: " + std::u16string(groupViewClass_.View()) + u"\n");
  return true;
}

// Of the class qualifiers, only PrimarySourceClass and the DMI group mapping are required; every
// other one falls back to a default or is skipped.
bool CViewInfo::parseClassQualifiers(IWbemClassObject* cls) {
  ComPtr<IWbemQualifierSet> set;
  if (platform::FAILED(cls->GetQualifierSet(set.Put())) || !set) {
    log(u"ERROR: CViewInfo Failed to get class qualifier set for GVC " +
        std::u16string(groupViewClass_.View()) + u"\n");
    return false;
  }
  if (!ReadText(set.Get(), text(kTextPrimarySourceClass), &primary_)) {
    log(u"ERROR: PrimarySourceClass not specified in GVC " + std::u16string(groupViewClass_.View()) +
        u"\n");
    return false;
  }
  {
    Value mask;
    // A present EventMask of any type is read through NumberOfVariant.
    eventMask_ = Read(set.Get(), text(kTextEventMask), &mask) ? mask.Number() : kDefaultEventMask;
  }
  // A missing or non-string within clause takes the string-table default.
  if (!ReadText(set.Get(), text(kTextWithinClauseValue), &withinClause_)) {
    const std::u16string within = text(kTextDefaultWithin);
    (void)withinClause_.SetText(within.data(), static_cast<uint32_t>(within.size()));
  }
  Take(&groupClass_, links_.wmi->GetMappingString(set.Get()));
  // The mapping string names the DMI group. A null from GetMappingString leaves the group empty,
  // and parsing fails here.
  if (groupClass_.IsEmpty()) {
    log(u"ERROR: GV class does not specify mapping DMI Group\n");
    return false;
  }
  Take(&defaultNamespace_, links_.wmi->GetNameSpace(set.Get()));
  if (links_.paths != nullptr) {
    // A view without a path of its own walks none of the previous view's.
    Value path;
    const bool has = Read(set.Get(), text(kTextAssociationPath), &path) && path.IsTexts();
    (void)links_.paths->Load(has ? path.v.parray : nullptr, &primary_);
  }
  if (ReadText(set.Get(), text(kTextExtrinsicEventView), &extrinsicEventView_) &&
      links_.events != nullptr) {
    // Any earlier registration for this view class is dropped first, and loading follows only when
    // AddEventView succeeds.
    links_.events->DropEventView(extrinsicEventView_, groupViewClass_);
    if (links_.events->AddEventView()) {
      (void)links_.events->LoadEventView(extrinsicEventView_, groupViewClass_);
    }
  }
  Value associators;
  if (Read(set.Get(), u"Associators", &associators) && associators.IsTexts()) {
    // Only a string array produces an associator list. It stays owned here until TakeAssociators
    // or the next clear().
    associators_ = CToolBox::MakeStringList(associators.v.parray);
  }
  return true;
}

// Builds one CInfoCell from a property's qualifiers. ViewSource and DmiAid are required, and the
// rest have defaults or are optional. The cell sits in a unique_ptr until it is appended, so every
// early return frees it.
bool CViewInfo::parseProperty(IWbemClassObject* cls, const char16_t* property) {
  const std::u16string_view name = TextOf(property);
  ComPtr<IWbemQualifierSet> set;
  if (platform::FAILED(cls->GetPropertyQualifierSet(property, set.Put())) || !set) {
    log(WithName(u"ERROR: Failed to get qualifier set for property %s\n", name));
    return false;
  }
  CDmiStringValue viewSource;
  if (!ReadText(set.Get(), text(kTextViewSource), &viewSource)) {
    log(WithName(u"ERROR: Failed to get ViewSource qualifier for property %s\n", name));
    return false;
  }
  auto cell = std::unique_ptr<CInfoCell>(new (std::nothrow) CInfoCell);
  if (cell == nullptr) {
    log(u"ERROR: Failed to allocate CInfoCell\n");
    return false;
  }
  (void)cell->viewProperty.SetText(name.data(), static_cast<uint32_t>(name.size()));
  // The namespace fallback order is: the ViewSource's own namespace, then the class default, then
  // the string-table cimv2 name.
  Take(&cell->sourceNamespace, CToolBox::NamespaceFromViewSource(&viewSource));
  if (cell->sourceNamespace.IsEmpty()) {
    if (!defaultNamespace_.IsEmpty()) {
      (void)cell->sourceNamespace.Assign(&defaultNamespace_);
    } else {
      const std::u16string cimv2 = text(kTextCimv2Namespace);
      (void)cell->sourceNamespace.SetText(cimv2.data(), static_cast<uint32_t>(cimv2.size()));
    }
  }
  Take(&cell->sourceClass, CToolBox::ClassFromViewSource(&viewSource));
  Take(&cell->sourceProperty, CToolBox::PropertyFromViewSource(&viewSource));
  // The locale and lexicon depend on namespace, class and property, so they are looked up only
  // after all three are set.
  Take(&cell->locale, links_.wmi->GetLocale(cell->sourceNamespace.Text(), cell->sourceClass.Text()));
  Take(&cell->lexicon, links_.wmi->GetLexicon(cell->sourceNamespace.Text(), cell->sourceClass.Text(),
                                              cell->sourceProperty.Text()));
  {
    Value aid;
    if (!Read(set.Get(), text(kTextDmiAid), &aid)) {
      log(WithName(u"ERROR: Failed to get DmiAid qualifier for property %s\n", name));
      return false;
    }
    cell->dmiAid = aid.Number();
  }
  {
    Value type;
    // Without a DmiDataType qualifier, the toolbox is asked for the type by group and aid, which
    // needs groupClass_ from the class qualifiers.
    cell->dataType = Read(set.Get(), text(kTextDmiDataType), &type)
                         ? type.Number()
                         : links_.toolbox->GetAttributeDataType(groupClass_, cell->dmiAid);
  }
  {
    Value access;
    if (Read(set.Get(), text(kTextDmiAccess), &access)) {
      cell->access = access.Number();
    } else if (links_.dmi != nullptr) {
      cell->access = links_.dmi->GetAttributeAccessByClass(groupClass_, cell->dmiAid);
    }
  }
  {
    Value pairs;
    if (Read(set.Get(), text(kTextDmiEnum), &pairs) && pairs.IsTexts()) {
      cell->enumeration = CToolBox::EnumListFromPairs(pairs.v.parray);
    }
  }
  {
    Value source;
    if (Read(set.Get(), text(kTextMappingSource), &source)) {
      if (source.IsTexts()) {
        Take(&cell->mappingSource, CToolBox::StringAndNumber(source.v.parray, &cell->mappingSourceNumber));
      }
      // hasMappingSource is set for any present MappingSource, even one that is not a string array
      // and so leaves mappingSource empty.
      cell->hasMappingSource = 1;
    }
  }
  (void)ReadText(set.Get(), text(kTextDmiDefaultValue), &cell->defaultValue);
  {
    Value key;
    // Either CimKey or Key marks the property as a key. Its aid is appended under the next free
    // key of a list created on first use.
    if (Read(set.Get(), text(kTextCimKey), &key) || Read(set.Get(), text(kTextKey), &key)) {
      if (keyAids_ == nullptr) keyAids_ = new (std::nothrow) CKeyedList(kKeyAidListType);
      if (keyAids_ != nullptr) {
        (void)keyAids_->Append(keyAids_->NextFreeKey(),
                               reinterpret_cast<void*>(static_cast<uintptr_t>(cell->dmiAid)));
      }
    }
  }
  {
    Value flag;
    cell->manufactureDmiKey = Read(set.Get(), text(kTextManufactureDmiKey), &flag) ? 1 : 0;
  }
  cell->keyProperty = links_.wmi->IsKeyProperty(cell->sourceNamespace.Text(), cell->sourceClass.Text(),
                                                cell->sourceProperty.Text())
                          ? 1
                          : 0;
  {
    Value units;
    if (Read(set.Get(), text(kTextUnitTranslation), &units) && units.IsTexts()) {
      CDmiStringValue* write = nullptr;
      // FirstTwoStrings returns the first string and hands back the second through write; both are
      // taken and freed.
      Take(&cell->unitRead, CToolBox::FirstTwoStrings(units.v.parray, &write));
      Take(&cell->unitWrite, write);
    }
  }
  {
    Value rules;
    if (Read(set.Get(), u"ValueMap", &rules)) {
      // The rules are reset before parsing, and a qualifier that is present but not an array is
      // parsed as null.
      cell->valueList.Clear();
      (void)cell->valueList.Parse(rules.IsTexts() ? rules.v.parray : nullptr);
    }
  }
  {
    Value rules;
    if (Read(set.Get(), u"DmiBitMask", &rules)) {
      cell->bitMask.Clear();
      (void)cell->bitMask.Parse(rules.IsTexts() ? rules.v.parray : nullptr);
    }
  }
  {
    Value fallback;
    if (Read(set.Get(), u"DmiEnumDefault", &fallback)) {
      // enumDefaultPresent lets a zero default be told apart from no default at all.
      cell->enumDefaultPresent = 1;
      cell->enumDefault = static_cast<int32_t>(fallback.Number());
    }
  }
  (void)ReadText(set.Get(), u"DmiCountAssociations", &cell->countAssociations);
  // The pointer is released before Append, so if Append reports failure the cell has to be deleted
  // by hand.
  CInfoCell* kept = cell.release();
  if (cells_->Append(cells_->NextFreeKey(), kept) == 0) {
    delete kept;
    log(u"ERROR: Failed to allocate CInfoCell\n");
    return false;
  }
  return true;
}

// The primary class first, then each cell's class at its last cell.
void CViewInfo::buildSourceClasses() {
  // Cells are gathered in list order so that the check for a later occurrence can look ahead.
  std::vector<const CInfoCell*> cells;
  uint32_t key = 0;
  for (void* d = cells_->First(&key); d != nullptr; d = cells_->Next(&key)) {
    cells.push_back(static_cast<const CInfoCell*>(d));
  }
  auto add = [this](const CDmiStringValue& cls) {
    auto copy = std::make_unique<CDmiStringValue>();
    if (copy->Assign(&cls)) sourceClasses_.push_back(std::move(copy));
  };
  if (!primary_.IsEmpty()) add(primary_);
  for (size_t i = 0; i < cells.size(); ++i) {
    const CDmiStringValue& cls = cells[i]->sourceClass;
    // Comparisons ignore case. A class equal to the primary is skipped because the primary already
    // heads the list.
    if (cls.IsEmpty() || platform::U16EqualsNoCase(cls.View(), primary_.View())) continue;
    bool later = false;
    for (size_t j = i + 1; j < cells.size() && !later; ++j) {
      later = platform::U16EqualsNoCase(cls.View(), cells[j]->sourceClass.View());
    }
    // A class is added only at its last cell, so cells A, B, A give the order primary, B, A.
    if (!later) add(cls);
  }
}

// Resets the cursor to 0. Each call returns a new copy that the caller must delete, or null when
// the list is empty or allocation fails.
CDmiStringValue* CViewInfo::GetFirstSourceClass(int32_t* index) {
  *index = 0;
  if (sourceClasses_.empty()) return nullptr;
  auto* copy = new (std::nothrow) CDmiStringValue();
  if (copy != nullptr) (void)copy->Assign(sourceClasses_[0].get());
  return copy;
}

CDmiStringValue* CViewInfo::GetNextSourceClass(int32_t* index) {
  ++*index;
  // The cursor advances before the check, so past the last class it keeps moving and every later
  // call returns null.
  if (*index < 0 || *index >= SourceClassCount()) return nullptr;
  auto* copy = new (std::nothrow) CDmiStringValue();
  if (copy != nullptr) (void)copy->Assign(sourceClasses_[*index].get());
  return copy;
}

CKeyedList* CViewInfo::BuildSourceClassList() {
  // For each source class in order, builds an entry holding a copy of its name and a list of the
  // aids of that class's cells. An allocation failure stops the loop, and the list returns with
  // the entries built so far.
  auto* list = new (std::nothrow) CKeyedList(kSourceClassListType);
  if (list == nullptr) return nullptr;
  for (const auto& cls : sourceClasses_) {
    auto* entry = new (std::nothrow) SourceClassEntry;
    if (entry == nullptr) break;
    entry->name = new (std::nothrow) CDmiStringValue();
    entry->aids = new (std::nothrow) CKeyedList(kSourceClassListType);
    if (entry->name != nullptr) (void)entry->name->Assign(cls.get());
    uint32_t key = 0;
    for (void* d = cells_->First(&key); d != nullptr && entry->aids != nullptr; d = cells_->Next(&key)) {
      const auto* cell = static_cast<const CInfoCell*>(d);
      if (platform::U16EqualsNoCase(cell->sourceClass.View(), cls->View())) {
        (void)entry->aids->Append(entry->aids->NextFreeKey(),
                                  reinterpret_cast<void*>(static_cast<uintptr_t>(cell->dmiAid)));
      }
    }
    // An entry that was not appended is freed here; one that was appended is owned by the returned
    // list.
    if (list->Append(list->NextFreeKey(), entry) == 0) {
      delete entry->name;
      delete entry->aids;
      delete entry;
      break;
    }
  }
  return list;
}

// Clears notStored on the cell with this key and returns it, or returns null for an unknown key.
CInfoCell* CViewInfo::MarkCellUsed(uint32_t key) {
  auto* cell = static_cast<CInfoCell*>(cells_->Find(key));
  if (cell != nullptr) cell->notStored = 0;
  return cell;
}

AttributeInfo* CViewInfo::GetFirstAttributeInfo(const CDmiStringValue& sourceClass, uint32_t* key) {
  return attributeFrom(sourceClass, key, true);
}

AttributeInfo* CViewInfo::GetNextAttributeInfo(const CDmiStringValue& sourceClass, uint32_t* key) {
  return attributeFrom(sourceClass, key, false);
}

// The key works as a cursor into cells_. A first call starts at the list head; a next call
// continues from *key, and a key no longer in the list ends the walk. On a match, *key becomes
// that cell's key and a new AttributeInfo copied from the cell is returned. Cells of other
// classes, or with no class, are skipped.
AttributeInfo* CViewInfo::attributeFrom(const CDmiStringValue& sourceClass, uint32_t* key,
                                        bool first) {
  uint32_t at = first ? 0 : *key;
  void* d = first ? cells_->First(&at) : (cells_->Contains(at) ? cells_->Next(&at) : nullptr);
  for (; d != nullptr; d = cells_->Next(&at)) {
    const auto* cell = static_cast<const CInfoCell*>(d);
    if (cell->sourceClass.IsEmpty() ||
        !platform::U16EqualsNoCase(cell->sourceClass.View(), sourceClass.View())) {
      continue;
    }
    // A failed allocation also returns null, which the caller cannot tell apart from the end of
    // the class.
    AttributeInfo* info = links_.toolbox->NewAttributeInfo();
    if (info == nullptr) return nullptr;
    info->access = cell->access;
    info->dataType = cell->dataType;
    info->cimType = cell->cimType;
    info->varType = cell->varType;
    (void)info->sourceProperty.Assign(&cell->sourceProperty);
    (void)info->sourceNamespace.Assign(&cell->sourceNamespace);
    (void)info->locale.Assign(&cell->locale);
    (void)info->lexicon.Assign(&cell->lexicon);
    (void)info->unitWrite.Assign(&cell->unitWrite);
    (void)info->unitRead.Assign(&cell->unitRead);
    (void)info->mappingSource.Assign(&cell->mappingSource);
    (void)info->defaultValue.Assign(&cell->defaultValue);
    (void)info->countAssociations.Assign(&cell->countAssociations);
    info->mappingSourceNumber = cell->mappingSourceNumber;
    info->dmiAid = cell->dmiAid;
    info->manufactureDmiKey = cell->manufactureDmiKey;
    info->hasMappingSource = cell->hasMappingSource;
    info->keyProperty = cell->keyProperty;
    (void)info->valueList.Assign(cell->valueList);
    (void)info->bitMask.Assign(cell->bitMask);
    info->enumDefaultPresent = cell->enumDefaultPresent;
    info->enumDefault = cell->enumDefault;
    info->enumeration = cell->enumeration;
    *key = at;
    return info;
  }
  return nullptr;
}

DmiAttributeIds* CViewInfo::GetKeyIds() {
  // Null when no key property was seen.
  if (keyAids_ == nullptr || keyAids_->Count() == 0) return nullptr;
  uint32_t status = DMIERR_NO_ERROR;
  DmiMemDsc* dsc = DmiGetDefaultMemDsc(&status);
  DmiAttributeIds* ids = DmiNewAttributeIds(keyAids_->Count(), dsc, &status);
  // A failed allocation is freed before null is returned.
  if (ids == nullptr || status != DMIERR_NO_ERROR) {
    DmiFreeAttributeIds(ids, dsc);
    return nullptr;
  }
  uint32_t key = 0;
  uint32_t i = 0;
  // The data are DmiAids (0 among them), so the walk ends by its key.
  for (void* d = keyAids_->First(&key); key != 0 && i < ids->size; d = keyAids_->Next(&key)) {
    ids->list[i++] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(d));
  }
  return ids;
}

// Hands the list to the caller and forgets it, so a second call returns null and clear() does not
// destroy it.
CStringList* CViewInfo::TakeAssociators() {
  CStringList* out = associators_;
  associators_ = nullptr;
  return out;
}
