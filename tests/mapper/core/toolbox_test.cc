/*
 * Tests CToolBox's static helpers, its record allocators and its use of a string table, with
 * CFakeDllMgr standing in for the DLL manager and CEventLogger writing to toolbox.log. Each test
 * builds boxes from links(), so every box shares the fixture's fake and its counters. Tests that
 * read string-table texts call AcquireStringDll before the call that needs the texts and
 * ReleaseStringDll after it. Ownership tests rely on AddressSanitizer to report leaks, double
 * frees and reads after free. Fake COM objects count their references and calls, to show what
 * DeleteGroupInfo cancels and releases.
 */
#include "mapper/core/toolbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <vector>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "mapper/core/event_logger.h"
#include "platform/os/text.h"
#include "tests/mapper/core/fake_dll_mgr.h"
#include "tests/mapper/core/test_arrays.h"

namespace {

using namespace platform;

using maptest::Array;

// Prints a null pointer as "<null>", so a missing result compares like any other text; the value
// itself is only read.
std::u16string str(const CDmiStringValue* v) { return v == nullptr ? u"<null>" : std::u16string(v->View()); }

// Deletes a returned string value after reading it.
std::u16string take(CDmiStringValue* v) {
  std::u16string s = str(v);
  // Results of the CToolBox helpers belong to the caller, so each one is freed here once it has
  // been read.
  delete v;
  return s;
}

class ToolBoxTest : public ::testing::Test {
 protected:
  // Seeds the string-table class with texts 129, 153 and 170, which ElapsedTimeText uses. In the
  // expected " Time (H:M:S:Ms): 1:14:49:500\n", 170 is the prefix, 153 each ":" and 129 the final
  // newline.
  void SetUp() override {
    auto& table = dlls_.classes_[u"tessalystringresource"].texts;
    table[129] = u"\n";
    table[153] = u":";
    table[170] = u" Time (H:M:S:Ms): ";
    // The logger is one process-wide instance; TearDown destroys it so that the next test's Init
    // starts a new one.
    CEventLogger::Init(nullptr, "toolbox.log", 1);
  }
  void TearDown() override { CEventLogger::DestroyInstance(); }

  // Every box here gets the fixture's fake DLL manager and "." as its DLL directory; all other
  // links keep their defaults.
  ToolBoxLinks links() {
    ToolBoxLinks l;
    l.dlls = &dlls_;
    l.dllDirectory = ".";
    return l;
  }

  // classes_ is keyed by lower-case class names, yet the boxes find those entries when queried
  // with mixed-case names such as "DMTF|InDll|001". The call counters (knownClassCalls_, builds_,
  // liveHandles_, releases_) are what the tests check.
  CFakeDllMgr dlls_;
};

// The namespace ends at the last '/' or '\\' and the property starts after the last '.'. For
// example, "root/a/B.c.d" splits into "root/a", "B.c" and "d". With no separator there is no
// namespace, with no '.' there is neither a class nor a property, and an empty text gives none of
// the three.
TEST_F(ToolBoxTest, ViewSourceSplitters) {
  struct Case {
    const char16_t* text;
    const char16_t* ns;
    const char16_t* cls;
    const char16_t* prop;
  };
  const Case cases[] = {
      {u"root\\cimv2/Win32_Processor.DeviceID", u"root\\cimv2", u"Win32_Processor", u"DeviceID"},
      {u"root\\cimv2\\Win32_Bios.Version", u"root\\cimv2", u"Win32_Bios", u"Version"},
      {u"root/a/B.c.d", u"root/a", u"B.c", u"d"},
      {u"Win32_Bios.Version", u"<null>", u"Win32_Bios", u"Version"},
      {u"root\\cimv2/Win32_Bios", u"root\\cimv2", u"<null>", u"<null>"},
      {u"", u"<null>", u"<null>", u"<null>"},
  };
  for (const Case& c : cases) {
    CDmiStringValue v(c.text);
    // Each splitter returns a new value or null. The streamed text names the failing case.
    EXPECT_EQ(take(CToolBox::NamespaceFromViewSource(&v)), c.ns) << Utf8FromU16(str(&v));
    EXPECT_EQ(take(CToolBox::ClassFromViewSource(&v)), c.cls) << Utf8FromU16(str(&v));
    EXPECT_EQ(take(CToolBox::PropertyFromViewSource(&v)), c.prop) << Utf8FromU16(str(&v));
  }
}

TEST_F(ToolBoxTest, EnumerationsFromPairsAndLookups) {
  // The array alternates a value text and its name. "0x10" is read as hexadecimal 16, and in the
  // next array "010" is read as octal 8.
  Array four({u"3", u"Other", u"0x10", u"Unknown"});
  EnumListRef list = CToolBox::EnumListFromPairs(four.psa);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Type(), kEnumListType);
  ASSERT_EQ(list->Count(), 2u);
  EXPECT_EQ(take(CToolBox::EnumTextByValue(list.get(), 16)), u"Unknown");
  // An unlisted value gives null, not an empty text.
  EXPECT_EQ(CToolBox::EnumTextByValue(list.get(), 4), nullptr);

  Array three({u"010", u"Eight", u"9"});
  EnumListRef odd = CToolBox::EnumListFromPairs(three.psa);
  // With three items, the odd last one is dropped, so only the pair 8 = "Eight" is kept.
  ASSERT_EQ(odd->Count(), 1u);
  EXPECT_EQ(take(CToolBox::EnumTextByValue(odd.get(), 8)), u"Eight");
  EXPECT_EQ(CToolBox::EnumListFromPairs(nullptr), nullptr);

  struct Case {
    const char16_t* text;
    bool found;
    uint32_t value;
  };
  // Names match without case, and a numeric text matches the value it names. Both "3" and "other"
  // give 3, while an unlisted number or name gives 0 with found false.
  const Case cases[] = {
      {u"uNKNOWN", true, 16}, {u"other", true, 3}, {u"3", true, 3},
      {u"16", true, 16},      {u"4", false, 0},    {u"Else", false, 0},
  };
  for (const Case& c : cases) {
    CDmiStringValue t(c.text);
    // found starts as the opposite of the expected result, so the check proves that the lookup
    // writes it on every path.
    bool found = !c.found;
    EXPECT_EQ(CToolBox::EnumValueByText(list.get(), &t, &found), c.value) << Utf8FromU16(str(&t));
    EXPECT_EQ(found, c.found) << Utf8FromU16(str(&t));
  }
  EnumListRef numbered;
  CDmiStringValue minus(u"-1");
  // Adding to an empty reference creates the list. The entry has value 7 and name "-1", and
  // EnumValueByNumber(-1) finds it by its numeric name and returns 7.
  ASSERT_TRUE(CToolBox::AddEnumEntry(&numbered, 7, &minus));
  bool found = false;
  EXPECT_EQ(CToolBox::EnumValueByNumber(numbered.get(), -1, &found), 7u);
  EXPECT_TRUE(found);
  CToolBox::EnumValueByNumber(numbered.get(), 1, &found);
  EXPECT_FALSE(found);

  // The list is shared by the records that copy it and freed with the last.
  CToolBox box(links());
  AttributeInfo* a = box.NewAttributeInfo();
  AttributeInfo* b = box.NewAttributeInfo();
  a->enumeration = list;
  b->enumeration = list;
  // After the reset only a and b hold the list. Deleting a must leave b's two entries readable,
  // and deleting b then frees the list.
  list.reset();
  box.DeleteAttributeInfo(a);
  EXPECT_EQ(b->enumeration->Count(), 2u);
  box.DeleteAttributeInfo(b);
}

TEST_F(ToolBoxTest, StringListsAndArrays) {
  Array names({u"Alpha", u"Beta", u"Gamma"});
  // Keys are numbered from 1, so key 3 is "Gamma". ContainsString and RemoveString match without
  // case, so "BETA" finds and removes "Beta", and a second removal reports false.
  CStringList* list = CToolBox::MakeStringList(names.psa);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Type(), kStringListType);
  EXPECT_EQ(str(CToolBox::FindString(list, 3)), u"Gamma");
  CDmiStringValue beta(u"BETA");
  EXPECT_TRUE(CToolBox::ContainsString(list, &beta));
  EXPECT_TRUE(CToolBox::RemoveString(list, &beta));
  EXPECT_FALSE(CToolBox::ContainsString(list, &beta));
  EXPECT_FALSE(CToolBox::RemoveString(list, &beta));
  EXPECT_TRUE(CToolBox::ReplaceString(list, 1, new CDmiStringValue(u"One")));
  EXPECT_EQ(str(CToolBox::FindString(list, 1)), u"One");

  CStringList* other = CToolBox::MakeStringList(names.psa);
  // other is built from the same array, so it is unequal until it gets the same removal and
  // replacement. ListsEqual compares with case and treats a null list as unequal.
  EXPECT_FALSE(CToolBox::ListsEqual(list, other));
  CDmiStringValue b2(u"Beta");
  CToolBox::RemoveString(other, &b2);
  CToolBox::ReplaceString(other, 1, new CDmiStringValue(u"One"));
  EXPECT_TRUE(CToolBox::ListsEqual(list, other));
  CToolBox::ReplaceString(other, 1, new CDmiStringValue(u"one"));
  EXPECT_FALSE(CToolBox::ListsEqual(list, other));  // with case
  EXPECT_FALSE(CToolBox::ListsEqual(list, nullptr));
  CStringList::DestroyStringList(list);
  CStringList::DestroyStringList(other);

  // An array without elements is an empty list; an array of numbers none.
  Array empty(std::vector<const char16_t*>{});
  CStringList* none = CToolBox::MakeStringList(empty.psa);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->Count(), 0u);
  CStringList::DestroyStringList(none);
  Array numbers(maptest::numbers({1, 2}));
  // Only text elements form a list, so an array of numbers gives null, and so does a null array.
  EXPECT_EQ(CToolBox::MakeStringList(numbers.psa), nullptr);
  EXPECT_EQ(CToolBox::MakeStringList(nullptr), nullptr);

  CDmiStringValue* second = nullptr;
  // The first text is returned and the second is written through the out pointer. With a
  // one-element array, second is set to null rather than left holding the Beta value that take
  // already freed.
  EXPECT_EQ(take(CToolBox::FirstTwoStrings(names.psa, &second)), u"Alpha");
  EXPECT_EQ(take(second), u"Beta");
  Array one({u"Only"});
  EXPECT_EQ(take(CToolBox::FirstTwoStrings(one.psa, &second)), u"Only");
  EXPECT_EQ(second, nullptr);

  Array source({u"Win32_Bios", u"0x1F"});
  uint32_t number = 99;
  // The second element is parsed as a number, so "0x1F" gives 31. With only one element the result
  // is null and number keeps 99.
  EXPECT_EQ(take(CToolBox::StringAndNumber(source.psa, &number)), u"Win32_Bios");
  EXPECT_EQ(number, 31u);
  number = 99;
  EXPECT_EQ(CToolBox::StringAndNumber(one.psa, &number), nullptr);
  EXPECT_EQ(number, 99u);
}

TEST_F(ToolBoxTest, KeyValuesToListKeysByAttributeId) {
  DmiAttributeData data[2]{};
  data[0].id = 4;
  data[0].data.type = kDmiTypeInteger;
  data[0].data.value.integer = -3;
  DmiString name{4, const_cast<char*>("abc")};
  data[1].id = 9;
  data[1].data.type = kDmiTypeDisplayString;
  data[1].data.value.str = &name;
  DmiAttributeValues values{2, data};
  // Each entry is keyed by its attribute id (4 and 9) and holds the text of its value. The integer
  // -3 becomes "-3", and the display string becomes "abc".
  CStringList* list = CToolBox::KeyValuesToList(&values);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Type(), kKeyValueListType);
  EXPECT_EQ(str(list->FindString(4)), u"-3");
  EXPECT_EQ(str(list->FindString(9)), u"abc");
  CStringList::DestroyStringList(list);
}

TEST_F(ToolBoxTest, NextCounterStaysProvisional) {
  CToolBox box(links());
  // The argument is the number of key ids; NewGroupInfo(2) later gives keyIds->size 2.
  GroupInfo* group = box.NewGroupInfo(0);
  ASSERT_NE(group, nullptr);
  // NextCounter returns the current counter and advances it. A new group starts at 0x80000000, and
  // at 0xFFFFFFFF it wraps back to 0x80000000 rather than 0, so the top bit stays set.
  EXPECT_EQ(CToolBox::NextCounter(group), 0x80000000u);
  EXPECT_EQ(group->rowCounter, 0x80000001u);
  group->rowCounter = 0xFFFFFFFFu;
  EXPECT_EQ(CToolBox::NextCounter(group), 0xFFFFFFFFu);
  EXPECT_EQ(group->rowCounter, 0x80000000u);
  box.DeleteGroupInfo(group);
}

TEST_F(ToolBoxTest, ElapsedTimeAcrossMidnight) {
  CToolBox box(links());
  // The elapsed-time text is built from string-table texts, so the table must be held while it is
  // built.
  ASSERT_TRUE(box.AcquireStringDll());
  // The fields run year, month, day of week, day, hour, minute, second, milliseconds. From
  // 23:59:59.900 on the 15th to 00:00:00.100 on the 16th is 200 ms, so the day change is counted.
  SYSTEMTIME start{2026, 12, 2, 15, 23, 59, 59, 900};
  SYSTEMTIME end{2026, 12, 3, 16, 0, 0, 0, 100};
  // The text is a BSTR owned by the caller, who must free it with SysFreeString.
  BSTR text = box.ElapsedTimeText(start, &end);
  EXPECT_EQ(std::u16string_view(text), u" Time (H:M:S:Ms): 0:0:0:200\n");
  SysFreeString(text);
  SYSTEMTIME later{2026, 12, 2, 15, 10, 5, 30, 0};
  // From 8:50:40.500 to 10:05:30.000 is 36330 − 31840.5 = 4489.5 s, which is 1 h, 14 min and 49.5
  // s. The fields are printed without padding.
  SYSTEMTIME from{2026, 12, 2, 15, 8, 50, 40, 500};
  text = box.ElapsedTimeText(from, &later);
  EXPECT_EQ(std::u16string_view(text), u" Time (H:M:S:Ms): 1:14:49:500\n");
  SysFreeString(text);
  box.ReleaseStringDll();
}

TEST_F(ToolBoxTest, StringDllIsCounted) {
  {
    CToolBox box(links());
    EXPECT_TRUE(box.AcquireStringDll());
    // A second acquire only counts a reference: the class is looked up and the table built once.
    // The table stays until the last release, and StringTable() is static, so every box sees it.
    EXPECT_TRUE(box.AcquireStringDll());
    EXPECT_EQ(dlls_.knownClassCalls_, 1);
    EXPECT_EQ(dlls_.builds_, 1);
    box.ReleaseStringDll();
    EXPECT_NE(CToolBox::StringTable(), nullptr);
    EXPECT_EQ(dlls_.liveHandles_, 1);
    box.ReleaseStringDll();
    EXPECT_EQ(CToolBox::StringTable(), nullptr);
    EXPECT_EQ(dlls_.liveHandles_, 0);
    // At a zero count, release neither goes below zero nor releases the DLL a second time.
    box.ReleaseStringDll();  // one too many: nothing
    EXPECT_EQ(dlls_.releases_, 1);
  }
  // A failed first acquire is not reported as held later.
  CFakeDllMgr empty;
  empty.failBuild_ = true;
  ToolBoxLinks l;
  l.dlls = &empty;
  CToolBox box(l);
  EXPECT_FALSE(box.AcquireStringDll());
  EXPECT_FALSE(box.AcquireStringDll());
  // Failed acquires still count references, and the matching releases then release nothing from
  // the manager.
  EXPECT_EQ(box.StringDllReferences(), 2u);
  box.ReleaseStringDll();
  box.ReleaseStringDll();
  EXPECT_EQ(empty.releases_, 0);
}

// A WMI services object and a sink that count their references and calls.
struct Counts {
  // The counters are atomic so that they can be changed from any thread.
  std::atomic<int> cancels{0};
  std::atomic<int> liveSinks{0};
  std::atomic<int> liveServices{0};
};

// The private destructor means only Release destroys the object, and destruction lowers
// liveServices. Each cancel is counted.
class FakeServices final : public ComObject<IWmiAsyncCalls> {
 public:
  explicit FakeServices(Counts* c) : c_(c) { ++c_->liveServices; }
  HRESULT CancelAsyncCall(IUnknown* sink) override {
    ++c_->cancels;
    return S_OK;
  }

 private:
  ~FakeServices() override { --c_->liveServices; }
  Counts* c_;
};

class FakeSink final : public ComObject<IGroupEventSink> {
 public:
  FakeSink(Counts* c, IWmiAsyncCalls* services) : c_(c), services_(services) { ++c_->liveSinks; }
  // std::exchange leaves services_ null, so the reference passes to the caller and the destructor
  // does not release it again.
  IWmiAsyncCalls* TakeServices() override { return std::exchange(services_, nullptr); }

 private:
  ~FakeSink() override {
    if (services_ != nullptr) services_->Release();
    --c_->liveSinks;
  }
  Counts* c_;
  IWmiAsyncCalls* services_;
};

TEST_F(ToolBoxTest, DeleteGroupInfoCancelsEverySubscription) {
  Counts counts;
  CToolBox box(links());
  GroupInfo* group = box.NewGroupInfo(2);
  ASSERT_NE(group, nullptr);
  ASSERT_NE(group->keyIds, nullptr);
  EXPECT_EQ(group->keyIds->size, 2u);
  auto* services = new FakeServices(&counts);
  for (IGroupEventSink** slot : {&group->creationSink, &group->deletionSink, &group->modificationSink}) {
    // After this loop and the Release below, the sinks own every reference to services. The counts
    // can then fall to zero only if each sink and each services reference it hands back is
    // released.
    services->AddRef();  // each sink holds its own reference
    *slot = new FakeSink(&counts, services);
  }
  services->Release();
  group->associators = new CStringList(kStringListType);
  group->associators->AppendString(1, new CDmiStringValue(u"Assoc"));
  group->sourceClasses = new CKeyedList(kSourceClassListType);
  auto* entry = new SourceClassEntry;
  entry->name = new CDmiStringValue(u"Win32_Bios");
  entry->aids = new CKeyedList(kSourceClassListType);
  // The entry is a plain number held in the pointer slot. DeleteGroupInfo must free the lists
  // without treating it as memory.
  entry->aids->Append(1, reinterpret_cast<void*>(uintptr_t{5}));
  group->sourceClasses->Append(1, entry);
  box.DeleteGroupInfo(group);
  // One cancel per sink, and every sink and services object destroyed.
  EXPECT_EQ(counts.cancels.load(), 3);
  EXPECT_EQ(counts.liveSinks.load(), 0);
  EXPECT_EQ(counts.liveServices.load(), 0);
}

TEST_F(ToolBoxTest, ARowsKeyValuesLiveUntilItsLastCellIsDeleted) {
  // The cells of one row share one list; whichever cell goes first, the
  // others still read it, and the last one frees it (ASan: no leak, no
  // double free, no use after free).
  CToolBox box(links());
  // The cell deleted first varies: first, last, then middle.
  const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 1, 0}, {1, 0, 2}};
  for (const auto& order : orders) {
    auto keys = std::make_shared<CStringList>(kKeyValueListType);
    keys->AppendString(3, new CDmiStringValue(u"key"));
    std::vector<CellInfo*> cells;
    for (int i = 0; i < 3; ++i) {
      cells.push_back(box.NewCell());
      cells.back()->keyValues = keys;
    }
    // Dropping the test's own reference leaves the cells as the only owners, so the last
    // DeleteCell must free the list.
    keys.reset();
    for (size_t n = 0; n < order.size(); ++n) {
      box.DeleteCell(cells[order[n]]);
      cells[order[n]] = nullptr;
      for (CellInfo* left : cells) {
        if (left != nullptr) {
          EXPECT_EQ(str(left->keyValues->FindString(3)), u"key");
        }
      }
    }
  }
}

TEST_F(ToolBoxTest, EveryRecordIsFreedWithWhatItOwns) {
  // Leaks fail this test under AddressSanitizer.
  CToolBox box(links());
  CellInfo* cell = box.NewCell();
  cell->relativePath.SetAnsi("Win32_Bios.Name=\"x\"");
  cell->sourceNamespace.SetAnsi("root\\cimv2");
  cell->keyValues = std::make_shared<CStringList>(kKeyValueListType);
  cell->keyValues->AppendString(1, new CDmiStringValue(u"key"));
  AttributeInfo* attr = box.NewAttributeInfo();
  // A new AttributeInfo starts with enumDefault -1.
  EXPECT_EQ(attr->enumDefault, -1);
  attr->sourceProperty.SetAnsi("Name");
  Array map({u"2", u"4", u".", u"0"});
  attr->valueList.Parse(map.psa);
  Array mask({u"1", u".", u"Set", u";"});
  attr->bitMask.Parse(mask.psa);
  CDmiStringValue one(u"One");
  CToolBox::AddEnumEntry(&attr->enumeration, 1, &one);
  CDmiStringValue groupClass(u"DMTF|Bios|001");
  // The value copies the cell's relativePath and the attribute's sourceProperty, and keeps a
  // pointer to attr. It is deleted before attr and cell.
  ValueInfo* value = box.NewValueInfo(cell, attr, &groupClass);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(str(&value->relativePath), u"Win32_Bios.Name=\"x\"");
  EXPECT_EQ(str(&value->sourceProperty), u"Name");
  EXPECT_EQ(value->attribute, attr);
  box.DeleteValueInfo(value);
  box.DeleteAttributeInfo(attr);
  box.DeleteCell(cell);

  ComponentInfo* comp = box.NewComponentInfo();
  comp->groupViewClasses = new CStringList(kStringListType);
  comp->groupViewClasses->AppendString(1, new CDmiStringValue(u"GV"));
  box.DeleteComponentInfo(comp);

  VariantInfo* var = box.NewVariantInfo();
  EXPECT_EQ(var->value.vt, VT_EMPTY);
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"first");
  // Replace takes over the VARIANT and leaves it VT_EMPTY, so the caller must not clear it. The
  // second argument becomes cimType, as the keyword test shows.
  ASSERT_EQ(var->Replace(&v, 8), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"second");  // the first is freed on replace
  ASSERT_EQ(var->Replace(&v, 8), S_OK);
  box.DeleteVariantInfo(var);
  VariantInfo* untyped = box.NewVariantInfo();
  untyped->value.vt = VT_BSTR;  // a value without a CIM type is freed too
  untyped->value.bstrVal = SysAllocString(u"x");
  box.DeleteVariantInfo(untyped);

  CompDefinition* def = box.NewCompDefinition();
  def->name.SetAnsi("Name");
  box.DeleteCompDefinition(def);

  // Every Delete method accepts null.
  box.DeleteValueInfo(nullptr);
  box.DeleteAttributeInfo(nullptr);
  box.DeleteComponentInfo(nullptr);
  box.DeleteGroupInfo(nullptr);
  box.DeleteCell(nullptr);
  box.DeleteVariantInfo(nullptr);
  box.DeleteCompDefinition(nullptr);
}

// Class lookups: the DMI side first, then a mapping DLL, then the view.
class FakeClasses : public CDmiClassInfo {
 public:
  // Answers only for "DMTF|Known|001", with type counter for aid 1 and key ids {11}. For any other
  // class it returns 0 or null, which makes the box try the next source.
  uint32_t GetAttributeTypeByClass(const CDmiStringValue& cls, uint32_t aid) override {
    return cls.View() == u"DMTF|Known|001" && aid == 1 ? uint32_t{kDmiTypeCounter} : 0;
  }
  DmiAttributeIds* GetKeyIdsByClass(const CDmiStringValue& cls) override {
    if (cls.View() != u"DMTF|Known|001") return nullptr;
    uint32_t status = 0;
    DmiAttributeIds* ids = DmiNewAttributeIds(1, DmiGetDefaultMemDsc(&status), &status);
    ids->list[0] = 11;
    return ids;
  }
};

class FakeView : public CGroupViewKeys {
 public:
  // Counts its calls and always returns null, so the test can see whether the view was consulted.
  DmiAttributeIds* GetKeyIds() override {
    ++calls;
    return nullptr;
  }
  int calls = 0;
};

TEST_F(ToolBoxTest, ClassLookupsFallBackInOrder) {
  FakeClasses classes;
  FakeView view;
  auto& dll = dlls_.classes_[u"dmtf|indll|001"];
  dll.types[2] = kDmiTypeDate;
  dll.keys = {3, 4};
  (void)dlls_.BuildGroupInfoTable(".");
  ToolBoxLinks l = links();
  l.dmiClasses = &classes;
  l.viewKeys = &view;
  CToolBox box(l);
  uint32_t status = 0;
  DmiMemDsc* dsc = DmiGetDefaultMemDsc(&status);

  EXPECT_EQ(box.GetAttributeDataType(CDmiStringValue(u"DMTF|Known|001"), 1), kDmiTypeCounter);
  EXPECT_EQ(box.GetAttributeDataType(CDmiStringValue(u"DMTF|InDll|001"), 2), kDmiTypeDate);
  // A class that no stage knows gives type 0.
  EXPECT_EQ(box.GetAttributeDataType(CDmiStringValue(u"DMTF|Nowhere|001"), 2), 0u);

  DmiAttributeIds* ids = box.GetKeyIds(CDmiStringValue(u"DMTF|Known|001"));
  ASSERT_NE(ids, nullptr);
  EXPECT_EQ(ids->list[0], 11u);
  DmiFreeAttributeIds(ids, dsc);
  ids = box.GetKeyIds(CDmiStringValue(u"DMTF|InDll|001"));
  ASSERT_NE(ids, nullptr);
  ASSERT_EQ(ids->size, 2u);
  // The DLL's key ids come back as a new copy, which the caller frees with DmiFreeAttributeIds.
  EXPECT_NE(ids->list, dll.keys.data());  // a copy
  EXPECT_EQ(ids->list[1], 4u);
  DmiFreeAttributeIds(ids, dsc);
  EXPECT_EQ(view.calls, 0);
  EXPECT_EQ(box.GetKeyIds(CDmiStringValue(u"DMTF|Nowhere|001")), nullptr);
  // The view is asked only after both the DMI classes and the DLL fail, and only for key ids.
  EXPECT_EQ(view.calls, 1);
  // The lookups leave no DLL handle open.
  EXPECT_EQ(dlls_.liveHandles_, 0);
}

TEST_F(ToolBoxTest, DumpsUseTheStringTable) {
  auto& table = dlls_.classes_[u"tessalystringresource"].texts;
  table[171] = u"\nDMI KeyList:\n";
  table[172] = u" Attribute(s) in keylist\n";
  table[178] = u"  Value: ";
  table[180] = u"  Aid: ";
  table[184] = u"  Data Type: MIF_INTEGER\n";
  CToolBox box(links());
  ASSERT_TRUE(box.AcquireStringDll());
  DmiAttributeData data{};
  data.id = 3;
  data.data.type = kDmiTypeInteger;
  data.data.value.integer = -1;
  DmiAttributeValues values{1, &data};
  // DumpKeyList writes through the logger using string-table texts 171, 172, 180, 184 and 178. The
  // count "1" comes before text 172, and the integer -1 is logged as its 32-bit hexadecimal form
  // 0xFFFFFFFF.
  box.DumpKeyList(&values);
  box.ReleaseStringDll();
  std::ifstream in(CEventLogger::LogFilePath());
  std::stringstream all;
  all << in.rdbuf();
  EXPECT_EQ(all.str(),
            "\nDMI KeyList:\n1 Attribute(s) in keylist\n  Aid: 3\n  Data Type: MIF_INTEGER\n"
            "  Value: 0xFFFFFFFF\n\n\n");
}

}  // namespace

namespace {

// Traces are written only when loggingLevel has bit 0x8000 set. 0x7FFF sets every lower bit and
// still logs nothing beyond the marker.
TEST_F(ToolBoxTest, TranslationsTraceTheirTypesUnderBit0x8000) {
  auto& table = dlls_.classes_[u"tessalystringresource"].texts;
  const std::vector<std::pair<uint32_t, const char16_t*>> texts = {
      {234, u"VariantType: "},    {236, u"VT_ARRAY\n"}, {247, u"VT_I4\n"},
      {253, u"VT_CIM_DATETIME\n"}, {255, u"CIMOMType: "}, {256, u"DMIType: "},
      {257, u"MIF_COUNTER\n"},     {260, u"MIF_INTEGER\n"}, {264, u"MIF_DATE\n"}};
  for (const auto& [id, text] : texts) table[id] = text;
  // What the translations below add to the log.
  auto logged = [] {
    std::ifstream in(CEventLogger::LogFilePath());
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  };
  auto traced = [&](uint32_t level) {
    CEventLogger::DestroyInstance();  // a new, empty log for each run
    CEventLogger::Init(nullptr, "toolbox.log", 1);
    CEventLogger::GetInstance()->LogEvent(u"-\n");  // the log's first write empties it
    ToolBoxLinks l = links();
    l.loggingLevel = level;
    CToolBox box(std::move(l));
    EXPECT_TRUE(box.AcquireStringDll());
    AttributeInfo attribute;
    VariantInfo value;
    value.value.vt = VT_I4;
    value.value.lVal = 5;
    value.cimType = 19;
    attribute.dataType = kDmiTypeCounter;
    // A VT_I4 with CIM type 19 going to a counter logs its variant type, then the DMI type text
    // after the "CIMOMType: " label.
    DmiAttributeData* data = box.TranslateVariant2DMI(&value, &attribute);
    uint32_t status = 0;
    EXPECT_NE(data, nullptr);
    DmiFreeAttributeData(data, DmiGetDefaultMemDsc(&status));
    // For an array value, VT_ARRAY and the element type VT_I4 are logged on separate lines.
    value.value.vt = VT_ARRAY | VT_I4;
    value.value.parray = maptest::numbers({1});
    value.cimType = 0x2012;
    attribute.dataType = kDmiTypeInteger;
    DmiFreeAttributeData(box.TranslateVariant2DMI(&value, &attribute), DmiGetDefaultMemDsc(&status));
    (void)VariantClear(&value.value);
    DmiAttributeData date{};
    date.data.type = kDmiTypeDate;
    attribute.varType = VT_NULL;
    attribute.cimType = 101;
    VARIANT out;
    VariantInit(&out);
    // A date going to CIM type 101 traces VT_CIM_DATETIME and MIF_DATE even though the translation
    // itself fails.
    box.TranslateDMI2Variant(&date, &attribute, &out);  // no timestamp: fails
    EXPECT_EQ(out.vt, VT_EMPTY);
    box.ReleaseStringDll();
    return logged();
  };
  EXPECT_EQ(traced(0x8000),
            "-\nVariantType: VT_I4\nCIMOMType: MIF_COUNTER\n"
            "VariantType: VT_ARRAY\nVT_I4\nCIMOMType: MIF_INTEGER\n"
            "VariantType: VT_CIM_DATETIME\nDMIType: MIF_DATE\n");
  EXPECT_EQ(traced(0x7FFF), "-\n");
}

}  // namespace
