/*
 * Creates and frees the mapper's records and lists, and provides their helpers. ViewSource texts
 * are split into namespace, class and property. Arrays of BSTRs become enumeration or string
 * lists. Attribute types and key ids are looked up first through the DMI classes and then through
 * the mapping DLLs. One string table handle, counted by AcquireStringDll and ReleaseStringDll,
 * supplies the texts that the logging and dump methods write to the event logger. Those texts come
 * out empty unless AcquireStringDll has found the table, so the dumps need an acquire first.
 */
#include "mapper/core/toolbox.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "mapper/core/event_logger.h"
#include "mapper/core/safearray_cursor.h"
#include "platform/com/utf16.h"
#include "platform/os/text.h"

using platform::BSTR;

// One handle for the whole process. AcquireStringDll stores it with release order, and the last
// ReleaseStringDll swaps it back to null.
std::atomic<void*> CToolBox::stringTable_{nullptr};

namespace {

// The class of the string table in the mapping DLLs.
constexpr char16_t kStringTableClass[] = u"TessalyStringResource";

// The status is not checked; the same default descriptor both allocates and frees the key id
// arrays below.
DmiMemDsc* defaultDsc() {
  uint32_t status = 0;
  return DmiGetDefaultMemDsc(&status);
}

std::u16string ascii(const char* text) { return platform::U16FromAnsi(text); }

// 24 bytes hold the 20 digits of UINT64_MAX plus the NUL. For example, 1234 becomes u"1234".
std::u16string decimal(uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%" PRIu64, value);
  return ascii(buf);
}

// A new string value holding `count` units of `text`; null when memory runs
// out.
CDmiStringValue* newString(std::u16string_view text) {
  // Allocation never throws; if the copy fails, the half-built value is deleted here, so the
  // caller sees only null.
  auto* s = new (std::nothrow) CDmiStringValue;
  if (s != nullptr && !s->SetText(text.data(), static_cast<uint32_t>(text.size()))) {
    delete s;
    return nullptr;
  }
  return s;
}

// A new string value copying element `e` (a BSTR slot) of an array.
CDmiStringValue* newFromElement(void* e) {
  // A null BSTR slot gives an empty value, not a failure.
  auto* s = new (std::nothrow) CDmiStringValue;
  if (s == nullptr) return nullptr;
  BSTR b = *static_cast<BSTR*>(e);
  if (b != nullptr && !s->SetBstr(b)) {
    delete s;
    return nullptr;
  }
  return s;
}

// The texts of an array of BSTRs, opened; false when it is not one.
bool openTexts(CSafeArrayCursor* cursor, platform::SAFEARRAY* array) {
  // The element type is checked before opening, so an array of numbers or variants counts as not a
  // text array.
  return array != nullptr && array->vt == platform::VT_BSTR && cursor->Open(array, platform::VT_BSTR);
}

// Only a one-dimensional BSTR array whose upper bound is below its lower bound counts. With bounds
// 0 and -1 it has no elements, and MakeStringList then returns an empty list instead of null.
bool isEmptyTextArray(platform::SAFEARRAY* array) {
  int32_t low = 0;
  int32_t high = -1;
  return array != nullptr && array->vt == platform::VT_BSTR && platform::SafeArrayGetDim(array) == 1 &&
         platform::SUCCEEDED(platform::SafeArrayGetLBound(array, 1, &low)) &&
         platform::SUCCEEDED(platform::SafeArrayGetUBound(array, 1, &high)) && high < low;
}

// The position of the last "/", else of the last "\"; npos when neither.
size_t lastSeparator(std::u16string_view v) {
  // A '/' anywhere wins over a later '\': in "a\b/c\d" this returns the position of the '/'.
  size_t slash = v.rfind(u'/');
  return slash != std::u16string_view::npos ? slash : v.rfind(u'\\');
}

// The callback for DeleteAllDataWith: it frees an entry's name and aids before the entry itself.
void deleteSourceClass(void* p) {
  auto* entry = static_cast<SourceClassEntry*>(p);
  delete entry->name;
  delete entry->aids;
  delete entry;
}

}  // namespace

// The old value is cleared first; if that fails, `take` and the CIM type stay as they were. After
// the byte copy, `take` is re-initialised so that a later VariantClear by the caller does not free
// the moved contents a second time.
platform::HRESULT VariantInfo::Replace(platform::VARIANT* take, uint32_t newCimType) {
  platform::HRESULT hr = platform::VariantClear(&value);
  if (platform::FAILED(hr)) return hr;
  std::memcpy(&value, take, sizeof value);
  platform::VariantInit(take);
  cimType = newCimType;
  return platform::S_OK;
}

// ---- Records ---------------------------------------------------------------

ValueInfo* CToolBox::NewValueInfo(const CellInfo* cell, AttributeInfo* attribute,
                                  const CDmiStringValue* groupClass) {
  // Copies the namespace and path from the cell, the property from the attribute and the group
  // class, and skips each one whose source is null. A failed copy deletes the partly filled
  // record. The attribute pointer itself is stored as given, not copied.
  auto* info = new (std::nothrow) ValueInfo;
  if (info == nullptr) return nullptr;
  bool ok = true;
  if (cell != nullptr) {
    ok = info->sourceNamespace.Assign(&cell->sourceNamespace) &&
         info->relativePath.Assign(&cell->relativePath);
  }
  if (ok && attribute != nullptr) ok = info->sourceProperty.Assign(&attribute->sourceProperty);
  if (ok && groupClass != nullptr) ok = info->groupClass.Assign(groupClass);
  if (!ok) {
    delete info;
    return nullptr;
  }
  info->attribute = attribute;
  return info;
}

void CToolBox::DeleteValueInfo(ValueInfo* info) { delete info; }

AttributeInfo* CToolBox::NewAttributeInfo() { return new (std::nothrow) AttributeInfo; }

void CToolBox::DeleteAttributeInfo(AttributeInfo* info) { delete info; }

ComponentInfo* CToolBox::NewComponentInfo() { return new (std::nothrow) ComponentInfo; }

// The list of group view classes is destroyed before the record that points to it.
void CToolBox::DeleteComponentInfo(ComponentInfo* info) {
  if (info == nullptr) return;
  CStringList::DestroyStringList(info->groupViewClasses);
  delete info;
}

// A key count of 0 gives a record with no key id array. On failure, any id array that was
// allocated is freed with the same default descriptor before the record.
GroupInfo* CToolBox::NewGroupInfo(uint32_t keyCount) {
  auto* info = new (std::nothrow) GroupInfo;
  if (info == nullptr || keyCount == 0) return info;
  uint32_t status = DMIERR_NO_ERROR;
  info->keyIds = DmiNewAttributeIds(keyCount, defaultDsc(), &status);
  if (status != DMIERR_NO_ERROR || info->keyIds == nullptr) {
    DmiFreeAttributeIds(info->keyIds, defaultDsc());
    delete info;
    return nullptr;
  }
  return info;
}

// For each of the three sinks, the pending asynchronous call is cancelled through the services
// taken from the sink before the sink's own reference is released. The key ids are freed through
// the descriptor that allocated them.
void CToolBox::DeleteGroupInfo(GroupInfo* info) {
  if (info == nullptr) return;
  CStringList::DestroyStringList(info->associators);
  DmiFreeAttributeIds(info->keyIds, defaultDsc());
  for (IGroupEventSink* sink : {info->creationSink, info->deletionSink, info->modificationSink}) {
    if (sink == nullptr) continue;
    if (IWmiAsyncCalls* services = sink->TakeServices(); services != nullptr) {
      (void)services->CancelAsyncCall(sink);
      services->Release();
    }
    sink->Release();  // the creator's reference
  }
  DeleteSourceClassList(info->sourceClasses);
  delete info;
}

void CToolBox::DeleteSourceClassList(CKeyedList* list) {
  if (list == nullptr) return;
  list->DeleteAllDataWith(deleteSourceClass);
  delete list;
}

// Returns the current counter, then advances it. After UINT32_MAX it goes back to 0x80000000
// instead of 0: 0xFFFFFFFF is handed out, and the next one is 0x80000000.
uint32_t CToolBox::NextCounter(GroupInfo* info) {
  uint32_t current = info->rowCounter;
  info->rowCounter = current == UINT32_MAX ? 0x80000000u : current + 1;
  return current;
}

CellInfo* CToolBox::NewCell() { return new (std::nothrow) CellInfo; }

void CToolBox::DeleteCell(CellInfo* cell) {
  delete cell;  // lets go of the row's key values
}

VariantInfo* CToolBox::NewVariantInfo() { return new (std::nothrow) VariantInfo; }

// The trace line prints the record's address before the VARIANT inside it is cleared. A failed
// clear is logged, and the record is still deleted.
void CToolBox::DeleteVariantInfo(VariantInfo* info) {
  if (info == nullptr) return;
  char buf[96];
  if ((links_.loggingLevel & kTraceVariantRelease) != 0) {
    std::snprintf(buf, sizeof buf, "DeleteVariantInfo::Releasing VARIANT (0x%" PRIXPTR ")\n",
                  reinterpret_cast<uintptr_t>(info));
    log(ascii(buf));
  }
  // The VARIANT was initialised at creation, so clearing it is always
  // sound, also when no CIM type was recorded with its value.
  platform::HRESULT hr = platform::VariantClear(&info->value);
  if (platform::FAILED(hr)) {
    std::snprintf(buf, sizeof buf, "VariantClear Error!! Error Code (0x%" PRIX32 ")\n",
                  static_cast<uint32_t>(hr));
    log(ascii(buf));
  }
  delete info;
}

CompDefinition* CToolBox::NewCompDefinition() { return new (std::nothrow) CompDefinition; }

void CToolBox::DeleteCompDefinition(CompDefinition* def) { delete def; }

// ---- ViewSource texts ------------------------------------------------------

CDmiStringValue* CToolBox::ClassFromViewSource(const CDmiStringValue* text) {
  // Returns the text between the last separator and the last dot: "root/cimv2/Win32_Disk.Size"
  // gives "Win32_Disk". The result is null without a dot, or when the dot comes before the
  // separator, as in "a.b/c". The caller owns the new value.
  if (text == nullptr) return nullptr;
  std::u16string_view v = text->View();
  size_t dot = v.rfind(u'.');
  if (dot == std::u16string_view::npos) return nullptr;
  size_t sep = lastSeparator(v);
  size_t start = sep == std::u16string_view::npos ? 0 : sep + 1;
  if (start > dot) return nullptr;
  return newString(v.substr(start, dot - start));
}

// Returns everything after the last dot: "root/cimv2/Win32_Disk.Size" gives "Size". A trailing dot
// gives an empty value.
CDmiStringValue* CToolBox::PropertyFromViewSource(const CDmiStringValue* text) {
  if (text == nullptr) return nullptr;
  std::u16string_view v = text->View();
  size_t dot = v.rfind(u'.');
  if (dot == std::u16string_view::npos) return nullptr;
  return newString(v.substr(dot + 1));
}

// Returns everything before the last separator: "root/cimv2/Win32_Disk.Size" gives "root/cimv2".
CDmiStringValue* CToolBox::NamespaceFromViewSource(const CDmiStringValue* text) {
  if (text == nullptr) return nullptr;
  std::u16string_view v = text->View();
  size_t sep = lastSeparator(v);
  if (sep == std::u16string_view::npos) return nullptr;
  return newString(v.substr(0, sep));
}

// ---- Enumerations ----------------------------------------------------------

bool CToolBox::AddEnumEntry(EnumListRef* list, uint32_t value, const CDmiStringValue* text) {
  // The list is created on the first entry. Each entry takes the next free key, so entries stay in
  // the order they were added. If an entry fails, it is deleted, but a list created here stays in
  // place.
  if (*list == nullptr) {
    list->reset(new (std::nothrow) CEnumList);
    if (*list == nullptr) return false;
  }
  auto* entry = new (std::nothrow) EnumEntry;
  if (entry == nullptr) return false;
  entry->value = value;
  if ((text != nullptr && !entry->text.Assign(text)) ||
      (*list)->Append((*list)->NextFreeKey(), entry) == 0) {
    delete entry;
    return false;
  }
  return true;
}

// Elements alternate between a number text and its label: ["1","Up","2","Down"] gives 1→Up and
// 2→Down. A number that does not parse is stored as 0, because `ok` is not checked. A last element
// without a partner is dropped. An array that is not BSTRs gives an empty list, not null.
EnumListRef CToolBox::EnumListFromPairs(platform::SAFEARRAY* pairs) {
  if (pairs == nullptr) return nullptr;
  EnumListRef list(new (std::nothrow) CEnumList);
  if (list == nullptr) return nullptr;
  CSafeArrayCursor cursor;
  if (!openTexts(&cursor, pairs)) return list;
  for (void* e = cursor.First(); e != nullptr; e = cursor.Next()) {
    void* partner = cursor.Next();
    if (partner == nullptr) break;  // a value without its text
    CDmiStringValue number;
    if (BSTR b = *static_cast<BSTR*>(e); b != nullptr) number.SetBstr(b);
    bool ok = false;
    uint32_t value = number.ToULong(&ok);
    CDmiStringValue text;
    if (BSTR b = *static_cast<BSTR*>(partner); b != nullptr) text.SetBstr(b);
    if (!AddEnumEntry(&list, value, &text)) return nullptr;
  }
  return list;
}

// Copies the label of the first entry with this value. The caller owns the copy; the result is
// null when no entry matches or the copy fails.
CDmiStringValue* CToolBox::EnumTextByValue(CEnumList* list, uint32_t value) {
  if (list == nullptr) return nullptr;
  uint32_t key = 0;
  for (auto* e = static_cast<EnumEntry*>(list->First(&key)); e != nullptr;
       e = static_cast<EnumEntry*>(list->Next(&key))) {
    if (e->value == value) {
      auto* copy = new (std::nothrow) CDmiStringValue;
      if (copy != nullptr && !copy->Assign(&e->text)) {
        delete copy;
        return nullptr;
      }
      return copy;
    }
  }
  return nullptr;
}

namespace {

// The first entry whose text equals `text` without case.
EnumEntry* entryByText(CEnumList* list, std::u16string_view text) {
  // The comparison ignores case, so "UP" finds the entry labelled "Up".
  uint32_t key = 0;
  for (auto* e = static_cast<EnumEntry*>(list->First(&key)); e != nullptr;
       e = static_cast<EnumEntry*>(list->Next(&key))) {
    if (platform::U16EqualsNoCase(e->text.View(), text)) return e;
  }
  return nullptr;
}

}  // namespace

// Labels are tried first, ignoring case; after that, the text is read as a number, which counts
// only when some entry has that value. With 1→Up, both "up" and "1" give 1, while "7" gives 0 and
// *found is false.
uint32_t CToolBox::EnumValueByText(CEnumList* list, const CDmiStringValue* text, bool* found) {
  *found = false;
  if (list == nullptr || text == nullptr) return 0;
  if (EnumEntry* e = entryByText(list, text->View()); e != nullptr) {
    *found = true;
    return e->value;
  }
  bool ok = false;
  uint32_t number = text->ToULong(&ok);
  if (!ok) return 0;
  uint32_t key = 0;
  for (auto* e = static_cast<EnumEntry*>(list->First(&key)); e != nullptr;
       e = static_cast<EnumEntry*>(list->Next(&key))) {
    if (e->value == number) {
      *found = true;
      return number;
    }
  }
  return 0;
}

// The number is matched against the labels, not the values: -3 looks for an entry whose label is
// "-3". 16 bytes hold "-2147483648".
uint32_t CToolBox::EnumValueByNumber(CEnumList* list, int32_t number, bool* found) {
  *found = false;
  if (list == nullptr) return 0;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%" PRId32, number);
  if (EnumEntry* e = entryByText(list, ascii(buf)); e != nullptr) {
    *found = true;
    return e->value;
  }
  return 0;
}

// ---- Other lists and arrays --------------------------------------------------

CStringList* CToolBox::MakeStringList(platform::SAFEARRAY* texts) {
  // Returns null for anything that is not an array of texts. Each element becomes one string under
  // the next free key, and a null element becomes an empty string. One failure destroys the whole
  // list.
  CSafeArrayCursor cursor;
  const bool opened = openTexts(&cursor, texts);
  // An array of texts without elements is an empty list, not a missing one.
  if (!opened && !isEmptyTextArray(texts)) return nullptr;
  auto* list = new (std::nothrow) CStringList(kStringListType);
  if (list == nullptr || !opened) return list;
  for (void* e = cursor.First(); e != nullptr; e = cursor.Next()) {
    CDmiStringValue* s = newFromElement(e);
    if (s == nullptr || list->AppendString(list->NextFreeKey(), s) == 0) {
      CStringList::DestroyStringList(list);
      return nullptr;
    }
  }
  return list;
}

// *second stays null when there is only one element or its copy fails. The caller owns both
// values.
CDmiStringValue* CToolBox::FirstTwoStrings(platform::SAFEARRAY* texts, CDmiStringValue** second) {
  *second = nullptr;
  CSafeArrayCursor cursor;
  if (!openTexts(&cursor, texts)) return nullptr;
  CDmiStringValue* first = newFromElement(cursor.First());
  if (first == nullptr) return nullptr;
  if (void* e = cursor.Next(); e != nullptr) *second = newFromElement(e);
  return first;
}

// Equal bounds mean a single element, so at least two are required. The second element is read as
// a number and gives 0 when it does not parse; *number is written only once the first string has
// been created.
CDmiStringValue* CToolBox::StringAndNumber(platform::SAFEARRAY* texts, uint32_t* number) {
  CSafeArrayCursor cursor;
  if (!openTexts(&cursor, texts) || cursor.UpperBound() == cursor.LowerBound()) return nullptr;
  void* firstElement = cursor.First();
  CDmiStringValue numberText;
  if (BSTR b = *static_cast<BSTR*>(cursor.Next()); b != nullptr) numberText.SetBstr(b);
  CDmiStringValue* first = newFromElement(firstElement);
  if (first == nullptr) return nullptr;
  bool ok = false;
  *number = numberText.ToULong(&ok);
  return first;
}

// Each attribute's value is stored under its attribute id, so the list keys are ids, not
// positions. A value the union cannot give, or a failed append, destroys the whole list.
CStringList* CToolBox::KeyValuesToList(const DmiAttributeValues* values, bool wide) {
  if (values == nullptr) return nullptr;
  auto* list = new (std::nothrow) CStringList(kKeyValueListType);
  if (list == nullptr) return nullptr;
  for (uint32_t i = 0; i < values->size; ++i) {
    const DmiAttributeData& attr = values->list[i];
    auto* s = new (std::nothrow) CDmiStringValue;
    if (s == nullptr || !s->SetFromDataUnion(&attr.data, wide) ||
        list->AppendString(attr.id, s) == 0) {
      delete s;
      CStringList::DestroyStringList(list);
      return nullptr;
    }
  }
  return list;
}

namespace {

// The key of the first string of `list` equal to `text` without case; 0
// when none.
uint32_t keyOfString(CKeyedList* list, std::u16string_view text, bool* found) {
  *found = false;
  uint32_t key = 0;
  for (auto* s = static_cast<CDmiStringValue*>(list->First(&key)); s != nullptr;
       s = static_cast<CDmiStringValue*>(list->Next(&key))) {
    if (platform::U16EqualsNoCase(s->View(), text)) {
      *found = true;
      return key;
    }
  }
  return 0;
}

}  // namespace

// The comparison ignores case.
bool CToolBox::ContainsString(CKeyedList* list, const CDmiStringValue* text) {
  if (list == nullptr || text == nullptr) return false;
  bool found = false;
  (void)keyOfString(list, text->View(), &found);
  return found;
}

// The lock covers both the search and the removal, so the key found cannot change in between. Only
// the first match is removed, and its string value is deleted before its key is removed.
bool CToolBox::RemoveString(CStringList* list, const CDmiStringValue* text) {
  if (list == nullptr || text == nullptr) return false;
  list->Lock();
  bool found = false;
  uint32_t key = keyOfString(list, text->View(), &found);
  if (found) {
    delete list->FindString(key);
    list->Remove(key);
  }
  list->Unlock();
  return found;
}

// Returns the list's own value, not a copy; the list keeps ownership.
CDmiStringValue* CToolBox::FindString(CKeyedList* list, uint32_t key) {
  return list == nullptr ? nullptr : static_cast<CDmiStringValue*>(list->Find(key));
}

// Takes ownership of `value`: it is deleted when there is no list, and a string already under
// `key` is deleted before being replaced. A missing key is appended.
bool CToolBox::ReplaceString(CStringList* list, uint32_t key, CDmiStringValue* value) {
  if (list == nullptr) {
    delete value;
    return false;
  }
  list->Lock();
  bool done;
  if (list->Contains(key)) {
    delete list->FindString(key);
    done = list->SetData(key, value);
  } else {
    done = list->AppendString(key, value) != 0;
  }
  list->Unlock();
  return done;
}

// The lists are equal only when they have the same keys in the same order and each pair has the
// same value. Lists of different length are unequal, two empty lists are equal, and a null list is
// equal to nothing.
bool CToolBox::ListsEqual(CKeyedList* a, CKeyedList* b) {
  if (a == nullptr || b == nullptr) return false;
  uint32_t ka = 0, kb = 0;
  auto* sa = static_cast<CDmiStringValue*>(a->First(&ka));
  auto* sb = static_cast<CDmiStringValue*>(b->First(&kb));
  while (sa != nullptr && sb != nullptr) {
    if (ka != kb || !sa->SameValue(*sb)) return false;
    sa = static_cast<CDmiStringValue*>(a->Next(&ka));
    sb = static_cast<CDmiStringValue*>(b->Next(&kb));
  }
  return sa == nullptr && sb == nullptr;
}

// ---- DMI classes -------------------------------------------------------------

uint32_t CToolBox::GetAttributeDataType(const CDmiStringValue& groupClass, uint32_t aid) {
  // A type of 0 from the DMI classes means not known there, and the search moves on to the DLL
  // that knows the class. The DLL class handle is released after the query.
  if (links_.dmiClasses != nullptr) {
    if (uint32_t type = links_.dmiClasses->GetAttributeTypeByClass(groupClass, aid); type != 0) {
      return type;
    }
  }
  if (links_.dlls == nullptr || groupClass.IsEmpty()) return 0;
  std::u16string cls(groupClass.View());
  void* handle = nullptr;
  if (platform::FAILED(links_.dlls->KnownClass(cls.c_str(), nullptr, &handle))) return 0;
  uint32_t type = 0;
  if (platform::FAILED(links_.dlls->GetAttributeDataType(handle, aid, &type))) type = 0;
  links_.dlls->Release(handle);
  return type;
}

// The DMI classes are asked first. Then the ids from the class's DLL are duplicated with the
// default descriptor before its handle is released, and the view's key ids come last.
DmiAttributeIds* CToolBox::GetKeyIds(const CDmiStringValue& groupClass) {
  if (links_.dmiClasses != nullptr) {
    if (DmiAttributeIds* ids = links_.dmiClasses->GetKeyIdsByClass(groupClass); ids != nullptr) {
      return ids;
    }
  }
  void* handle = nullptr;
  std::u16string cls(groupClass.View());
  if (links_.dlls != nullptr && !groupClass.IsEmpty() &&
      platform::SUCCEEDED(links_.dlls->KnownClass(cls.c_str(), nullptr, &handle))) {
    DmiAttributeIds theirs{};
    DmiAttributeIds* copy = nullptr;
    if (platform::SUCCEEDED(links_.dlls->GetKeyIds(handle, &theirs)) &&
        DmiDupAttributeIds(&copy, &theirs, defaultDsc()) != DMIERR_NO_ERROR) {
      copy = nullptr;
    }
    links_.dlls->Release(handle);
    if (copy != nullptr) return copy;
  }
  return links_.viewKeys == nullptr ? nullptr : links_.viewKeys->GetKeyIds();
}

// ---- String table -------------------------------------------------------------

bool CToolBox::AcquireStringDll() {
  // Only the first acquisition builds the group info table, when needed, and looks up the string
  // table class; later calls only count. The count rises even when no table was found, so each
  // call needs its ReleaseStringDll.
  if (stringRefs_++ == 0 && links_.dlls != nullptr) {
    if (!links_.dlls->GroupInfoTableBuilt()) {
      (void)links_.dlls->BuildGroupInfoTable(links_.dllDirectory);
    }
    void* handle = nullptr;
    if (platform::SUCCEEDED(links_.dlls->KnownClass(kStringTableClass, nullptr, &handle))) {
      stringTable_.store(handle, std::memory_order_release);
    }
  }
  return StringTable() != nullptr;
}

void CToolBox::ReleaseStringDll() {
  // Releases beyond zero are ignored. The last release swaps the shared handle to null before
  // releasing it, so StringTable() stops handing it out.
  if (stringRefs_ == 0 || --stringRefs_ > 0) return;
  void* handle = stringTable_.exchange(nullptr, std::memory_order_acq_rel);
  if (handle != nullptr && links_.dlls != nullptr) links_.dlls->Release(handle);
}

// ---- Logging -------------------------------------------------------------------

std::u16string CToolBox::text(ToolBoxText id) {
  // Each call loads the text afresh; it is empty while the table is not acquired or the id is
  // missing.
  CDmiStringValue s(links_.dlls, StringTable(), static_cast<uint32_t>(id));
  return std::u16string(s.View());
}

void CToolBox::log(const std::u16string& line) { CEventLogger::GetInstance()->LogEvent(line.c_str()); }

// Subtracts `start` from `*end` field by field, borrowing upward, and writes the difference back
// into `*end`. For 10:59:59.900 to 11:00:00.100, the borrows give 0:0:0:200. A span crossing
// midnight gains 24 hours. The caller frees the returned BSTR with SysFreeString.
BSTR CToolBox::ElapsedTimeText(const platform::SYSTEMTIME& start, platform::SYSTEMTIME* end) {
  // Signed, so that a borrow may run through every field.
  int32_t h = end->wHour, m = end->wMinute, s = end->wSecond, ms = end->wMilliseconds;
  if (ms < start.wMilliseconds) {
    --s;
    ms += 1000;
  }
  ms -= start.wMilliseconds;
  if (s < start.wSecond) {
    --m;
    s += 60;
  }
  s -= start.wSecond;
  if (m < start.wMinute) {
    --h;
    m += 60;
  }
  m -= start.wMinute;
  if (h < start.wHour) h += 24;
  h -= start.wHour;
  end->wHour = static_cast<uint16_t>(h);
  end->wMinute = static_cast<uint16_t>(m);
  end->wSecond = static_cast<uint16_t>(s);
  end->wMilliseconds = static_cast<uint16_t>(ms);
  std::u16string colon = text(ToolBoxText::kColon);
  std::u16string out = text(ToolBoxText::kElapsedTime) + decimal(h) + colon + decimal(m) + colon +
                       decimal(s) + colon + decimal(ms) + text(ToolBoxText::kLineFeed);
  return platform::SysAllocStringLen(out.data(), static_cast<uint32_t>(out.size()));
}

// Writes a header, the count and one block per attribute. A null list gets its own text.
void CToolBox::DumpKeyList(const DmiAttributeValues* values) {
  if (values == nullptr) {
    log(text(ToolBoxText::kNoKeyList));
    return;
  }
  log(text(ToolBoxText::kKeyListHead));
  log(decimal(values->size) + text(ToolBoxText::kKeyListCount));
  for (uint32_t i = 0; i < values->size; ++i) DumpAttributeData(&values->list[i]);
  log(text(ToolBoxText::kLineFeed));
}

// Counters, gauges and integers are written in hexadecimal, and 64-bit values in decimal. Octet
// and display strings get a length line and their body, up to the size or the first NUL, read as
// ISO-8859-1. A date shows at most 25 characters. An unknown type gets no value line.
void CToolBox::DumpAttributeData(const DmiAttributeData* data) {
  if (data == nullptr) {
    log(text(ToolBoxText::kNullData));
    return;
  }
  log(text(ToolBoxText::kAid) + decimal(data->id) + u"\n");
  const DmiDataUnion& u = data->data;
  char buf[32];
  std::u16string value;
  // The size is always logged; a null body leaves the value empty.
  auto counted = [&](uint32_t size, const char* body) {
    log(text(ToolBoxText::kLength) + decimal(size) + u"\n");
    if (body != nullptr) value = platform::U16FromAnsi(std::string_view(body, strnlen(body, size)));
  };
  ToolBoxText type = ToolBoxText::kTypeInvalid;
  switch (u.type) {
    case kDmiTypeCounter:
    case kDmiTypeGauge:
    case kDmiTypeInteger:
      type = u.type == kDmiTypeCounter ? ToolBoxText::kTypeCounter
             : u.type == kDmiTypeGauge ? ToolBoxText::kTypeGauge
                                       : ToolBoxText::kTypeInteger;
      std::snprintf(buf, sizeof buf, "0x%" PRIX32, u.value.counter);
      value = ascii(buf);
      break;
    case kDmiTypeCounter64:
    case kDmiTypeInteger64:
      type = u.type == kDmiTypeCounter64 ? ToolBoxText::kTypeCounter64 : ToolBoxText::kTypeInteger64;
      value = decimal(u.value.counter64);
      break;
    case kDmiTypeOctetString:
    case kDmiTypeDisplayString:
      type = u.type == kDmiTypeOctetString ? ToolBoxText::kTypeOctetString
                                           : ToolBoxText::kTypeDisplayString;
      break;
    case kDmiTypeDate:
      type = ToolBoxText::kTypeDate;
      if (u.value.date != nullptr) {
        const char* chars = reinterpret_cast<const char*>(u.value.date);
        value = platform::U16FromAnsi(std::string_view(chars, strnlen(chars, 25)));
      }
      break;
    default:
      break;
  }
  log(text(type));
  if (u.type == kDmiTypeOctetString && u.value.octetstring != nullptr) {
    counted(u.value.octetstring->size, u.value.octetstring->body);
  } else if (u.type == kDmiTypeDisplayString && u.value.str != nullptr) {
    counted(u.value.str->size, u.value.str->body);
  }
  if (type != ToolBoxText::kTypeInvalid) log(text(ToolBoxText::kValue) + value + u"\n");
  log(u"\n");
}

// Ids 1 through kLastStringTableId are each written with their text, and an id without a text
// gives an empty text after the blanks.
void CToolBox::DumpStringTable() {
  log(text(ToolBoxText::kStringTableBegin));
  std::u16string blanks = text(ToolBoxText::kFourBlanks);
  for (uint32_t id = 1; id <= kLastStringTableId; ++id) {
    CDmiStringValue s(links_.dlls, StringTable(), id);
    log(decimal(id) + blanks + std::u16string(s.View()) + u"\n");
  }
  log(text(ToolBoxText::kStringTableEnd));
}
