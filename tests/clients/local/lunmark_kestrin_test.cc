// The local DMI 2.0 API against Kestrin started in process mode on a
// scratch DMI path, with the fixture component lunmark_fixture.mif
// installed: the management functions' answers compared with what dmi1
// prints for the same objects, the paging with the smallest buffer, the
// row walks, every type set and read back, the handle rules, the memory
// rules (the slot-0 descriptor, an allocation failing at every call), the
// library's exports, and a restart of the service layer under a live
// handle.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clients/local/listener.h"
#include "clients/local/management.h"
#include "clients/local/originate.h"
#include "clients/local/session.h"
#include "common/indication_event.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "dmi/brevik.h"
#include "dmi/local_api.h"
#include "dmi/mip_entry_table.h"
#include "platform/os/eventlog.h"
#include "platform/os/module.h"
#include "platform/os/thread.h"
#include "platform/service/window.h"
#include "tests/clients/local/fixture_row.h"
#include "tests/support/counting_heap.h"
#include "tests/servicelayer/host/kestrin_process.h"
#include "tests/servicelayer/host/kestrin_scratch.h"

namespace {

using namespace lunmark;

constexpr uint32_t kWindowPollMs = 5;
// How long a call may take to report that no service layer runs.
constexpr auto kNoServiceBound = std::chrono::seconds(1);
constexpr uint32_t kSmallBuffer = 512;

const std::string kHere = std::string(DMI_SOURCE_DIR) + "/tests/clients/local/";
const std::string kFixture = kHere + "lunmark_fixture.mif";
constexpr DmiId kValues = 2;
constexpr DmiId kRows = 3;

using kestrin_test::dmi1;
using kestrin_test::dmi2;
using kestrin_test::KestrinProcess;
using kestrin_test::lines;
using kestrin_test::RunResult;

std::string text(const DmiString* s) {
  if (s == nullptr || s->body == nullptr) return "<null>";
  std::string t(s->body, s->size);
  while (!t.empty() && t.back() == '\0') t.pop_back();
  return t;
}

const char* typeName(uint32_t type) {
  switch (type) {
    case 1: return "counter";
    case 2: return "counter64";
    case 3: return "gauge";
    case 5: return "integer";
    case 6: return "integer64";
    case 7: return "octetstring";
    case 8: return "string";
    case 11: return "date";
    default: return "?";
  }
}

// A value as dmi1 prints it.
std::string shown(const DmiDataUnion& v) {
  switch (v.type) {
    case kDmiTypeCounter:
    case kDmiTypeGauge: return std::to_string(v.value.counter);
    case kDmiTypeInteger: return std::to_string(v.value.integer);
    case kDmiTypeCounter64: return std::to_string(v.value.counter64);
    case kDmiTypeInteger64: return std::to_string(v.value.integer64);
    case kDmiTypeOctetString:
      return "\"" + std::string(v.value.octetstring->body, v.value.octetstring->size) + "\"";
    case kDmiTypeDisplayString: return "\"" + text(v.value.str) + "\"";
    case kDmiTypeDate: return std::string(reinterpret_cast<const char*>(v.value.date), 25);
    default: return "?";
  }
}

using Counter = test_support::CountingHeap;
using test_support::CountingHeapAlloc;
using test_support::CountingHeapFree;

class LunmarkKestrinTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dmiPath_ = new std::string(UseScratchDmiPath());
    kestrin_ = new KestrinProcess;
    ASSERT_TRUE(StartKestrin());
    RunResult r = dmi1("install --text " + kFixture);
    ASSERT_EQ(r.exit, 0) << r.out;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "component %u", &component_), 1) << r.out;
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(kestrin_->Stop(), 0);
    delete kestrin_;
    kestrin_ = nullptr;
    delete dmiPath_;
  }
  static bool StartKestrin() { return kestrin_->StartAndWait(); }

  void SetUp() override {
    Session::Get()->SetBufferBytesForTest(startBuffer());
    ASSERT_EQ(Register(&handle_), 0u);
  }
  // The buffer every case starts with: LUNMARK_TEST_BUFFER bytes when set
  // (a run of every case with the smallest buffer), else the library's.
  static uint32_t startBuffer() {
    const char* bytes = std::getenv("LUNMARK_TEST_BUFFER");
    return bytes != nullptr ? static_cast<uint32_t>(std::strtoul(bytes, nullptr, 10))
                            : kLunmarkBufferBytes;
  }
  void TearDown() override {
    // A listening test that failed midway leaves nothing listening.
    DmiString local{6, const_cast<char*>("local")}, other{6, const_cast<char*>("other")};
    EXPECT_EQ(StopIndicationListening(&local), 0u);
    EXPECT_EQ(StopIndicationListening(&other), 0u);
    SetIndicationQueueBoundForTest(kLunmarkIndicationQueue);
    if (handle_ != 0) {
      EXPECT_EQ(Unregister(handle_), 0u);
    }
    Session::Get()->SetBufferBytesForTest(startBuffer());
  }

  // The attributes of group `group` of the fixture as dmi1 prints them.
  std::vector<std::string> attributeLines(DmiAttributeList* list) {
    static const char* const kAccess[] = {"?", "read-only", "read-write", "write-only",
                                          "unsupported"};
    std::vector<std::string> out;
    for (uint32_t i = 0; i < list->size; ++i) {
      const DmiAttributeInfo& a = list->list[i];
      out.push_back("attribute " + std::to_string(a.id) + " \"" + text(a.name) + "\" " +
                    kAccess[a.access <= 4 ? a.access : 0] + " " + typeName(a.type) + " max " +
                    std::to_string(a.maxSize));
      for (uint32_t k = 0; a.enumList != nullptr && k < a.enumList->size; ++k) {
        out.push_back("  " + std::to_string(a.enumList->list[k].value) + " = \"" +
                      text(a.enumList->list[k].name) + "\"");
      }
    }
    return out;
  }

  static std::string* dmiPath_;
  static KestrinProcess* kestrin_;
  static uint32_t component_;
  DmiHandle handle_ = 0;
};
std::string* LunmarkKestrinTest::dmiPath_ = nullptr;
KestrinProcess* LunmarkKestrinTest::kestrin_ = nullptr;
uint32_t LunmarkKestrinTest::component_ = 0;

TEST_F(LunmarkKestrinTest, VersionAndConfiguration) {
  DmiString* specLevel = nullptr;
  DmiString* description = nullptr;
  DmiFileTypeList* types = nullptr;
  ASSERT_EQ(DmiGetVersion(handle_, &specLevel, &description, &types), 0u);
  EXPECT_FALSE(text(specLevel).empty());
  // The size counts one terminator, never two.
  ASSERT_GE(specLevel->size, 2u);
  EXPECT_EQ(specLevel->body[specLevel->size - 1], '\0');
  EXPECT_NE(specLevel->body[specLevel->size - 2], '\0');
  ASSERT_EQ(types->size, 4u);
  EXPECT_EQ(std::vector<uint32_t>(types->list, types->list + 4), (std::vector<uint32_t>{2, 3, 6, 7}));
  DmiFreeString(specLevel, nullptr);
  DmiFreeString(description, nullptr);
  DmiFreeFileTypeList(types, nullptr);
  EXPECT_EQ(DmiGetVersion(handle_, nullptr, &description, &types), kStatusBadArgument);
  EXPECT_EQ(Register(nullptr), kStatusBadArgument);

  DmiString* language = nullptr;
  ASSERT_EQ(DmiGetConfig(handle_, &language), 0u);
  EXPECT_EQ(text(language), "") << "none before any";
  DmiFreeString(language, nullptr);
  DmiString fr{16, const_cast<char*>("fr|FR|iso8859-1")};
  ASSERT_EQ(DmiSetConfig(handle_, &fr), 0u);
  ASSERT_EQ(DmiGetConfig(handle_, &language), 0u);
  EXPECT_EQ(text(language), "fr|FR|iso8859-1");
  DmiFreeString(language, nullptr);
  // The language goes with every command: a component lacking it still
  // answers in its own.
  DmiComponentList* list = nullptr;
  ASSERT_EQ(DmiListComponents(handle_, kDmiRequestUnique, 0, 0, 0, component_, &list) & ~2u, 0u);
  EXPECT_EQ(text(list->list[0].name), "Lunmark Fixture");
  DmiFreeComponentList(list, nullptr);
  DmiString bad{3, const_cast<char*>("fr")};
  EXPECT_EQ(DmiSetConfig(handle_, &bad), kStatusBadArgument);
  ASSERT_EQ(DmiSetConfig(handle_, nullptr), 0u);
  ASSERT_EQ(DmiGetConfig(handle_, &language), 0u);
  EXPECT_EQ(text(language), "") << "null clears";
  DmiFreeString(language, nullptr);
}

TEST_F(LunmarkKestrinTest, ListsAnswerWhatDmi1Prints) {
  DmiComponentList* components = nullptr;
  ASSERT_EQ(DmiListComponents(handle_, kDmiRequestFirst, 0, 0, 1, 0, &components), 0u);
  std::set<std::string> ours;
  for (uint32_t i = 0; i < components->size; ++i) {
    ours.insert("component " + std::to_string(components->list[i].id) + " \"" +
                text(components->list[i].name) + "\"");
    EXPECT_TRUE(components->list[i].exactMatch);
  }
  std::set<std::string> theirs;
  for (const std::string& l : lines(dmi1("components").out))
    if (l.rfind("component ", 0) == 0) theirs.insert(l);
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(text(components->list[components->size - 1].description), "values of every type");
  EXPECT_EQ(components->list[0].pragma, nullptr) << "not asked for";
  DmiFreeComponentList(components, nullptr);

  DmiGroupList* groups = nullptr;
  ASSERT_EQ(DmiListGroups(handle_, kDmiRequestFirst, 0, 0, 0, component_, 0, &groups), 0u);
  std::vector<std::string> groupLines;
  for (uint32_t i = 0; i < groups->size; ++i) {
    const DmiGroupInfo& g = groups->list[i];
    std::string l = "group " + std::to_string(g.id) + " \"" + text(g.name) + "\" class \"" +
                    text(g.className) + "\"";
    if (g.keyList != nullptr) {
      l += " keys";
      for (uint32_t k = 0; k < g.keyList->size; ++k) l += " " + std::to_string(g.keyList->list[k]) + ":integer";
    }
    groupLines.push_back(l);
  }
  DmiFreeGroupList(groups, nullptr);
  EXPECT_EQ(groupLines, lines(dmi1("groups " + std::to_string(component_)).out));

  for (DmiId group : {DmiId{1}, kValues, kRows}) {
    DmiAttributeList* attributes = nullptr;
    ASSERT_EQ(DmiListAttributes(handle_, kDmiRequestFirst, 0, 0, 0, component_, group, 0, &attributes), 0u);
    // The DMI 1.x list carries no enumeration values: names are compared.
    auto names = [](std::vector<std::string> v) {
      for (std::string& l : v)
        if (l.rfind("  ", 0) == 0) l = l.substr(l.find(" = "));
      return v;
    };
    EXPECT_EQ(names(attributeLines(attributes)),
              names(lines(dmi1("attributes " + std::to_string(component_) + " " +
                               std::to_string(group)).out)));
    if (group == kValues) {
      const DmiEnumList* items = attributes->list[8].enumList;
      ASSERT_NE(items, nullptr);
      ASSERT_EQ(items->size, 2u);
      EXPECT_EQ(items->list[1].value, 1);
      EXPECT_EQ(text(items->list[1].name), "On");
    }
    DmiFreeAttributeList(attributes, nullptr);
  }
}

TEST_F(LunmarkKestrinTest, ListModesAndTheirEnds) {
  struct Case {
    uint32_t mode, maxCount;
    DmiId id;
    uint32_t status;
    std::vector<DmiId> ids;
  };
  const Case cases[] = {
      {kDmiRequestUnique, 0, 4, 0, {4}},      {kDmiRequestUnique, 0, 99, 256, {}},
      {kDmiRequestFirst, 2, 0, 0, {1, 2}},    {kDmiRequestNext, 0, 8, 0, {9, 10}},
      {kDmiRequestNext, 0, 10, 256, {}},      {3, 0, 0, kStatusBadArgument, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.id));
    DmiAttributeList* list = nullptr;
    ASSERT_EQ(DmiListAttributes(handle_, c.mode, c.maxCount, 0, 0, component_, kValues, c.id, &list),
              c.status);
    if (c.status != 0) {
      EXPECT_EQ(list, nullptr);
      continue;
    }
    std::vector<DmiId> got;
    for (uint32_t i = 0; i < list->size; ++i) got.push_back(list->list[i].id);
    EXPECT_EQ(got, c.ids);
    DmiFreeAttributeList(list, nullptr);
  }
  DmiComponentList* none = nullptr;
  EXPECT_EQ(DmiListComponents(handle_, kDmiRequestUnique, 0, 0, 0, 999, &none), 258u);
  DmiGroupList* groups = nullptr;
  EXPECT_EQ(DmiListGroups(handle_, kDmiRequestUnique, 0, 0, 0, component_, 99, &groups), 260u);
}

TEST_F(LunmarkKestrinTest, SmallBufferPagesGiveTheSameLists) {
  DmiAttributeList* whole = nullptr;
  ASSERT_EQ(DmiListAttributes(handle_, kDmiRequestFirst, 0, 1, 1, component_, kValues, 0, &whole), 0u);
  Session::Get()->SetBufferBytesForTest(kSmallBuffer);
  DmiAttributeList* paged = nullptr;
  ASSERT_EQ(DmiListAttributes(handle_, kDmiRequestFirst, 0, 1, 1, component_, kValues, 0, &paged), 0u);
  EXPECT_EQ(attributeLines(paged), attributeLines(whole));
  DmiFreeAttributeList(paged, nullptr);
  DmiFreeAttributeList(whole, nullptr);
  DmiGroupList* groups = nullptr;
  ASSERT_EQ(DmiListGroups(handle_, kDmiRequestFirst, 0, 1, 1, component_, 0, &groups), 0u);
  EXPECT_EQ(groups->size, 3u);
  DmiFreeGroupList(groups, nullptr);
}

TEST_F(LunmarkKestrinTest, EveryTypeIsReadSetAndReadBackAsDmi1SeesIt) {
  const std::string c = std::to_string(component_);
  auto dmi1Value = [&](DmiId a) {
    std::string out = dmi1("get " + c + " 2 " + std::to_string(a)).out;
    const size_t eq = out.find(" = ");
    return eq == std::string::npos ? out : out.substr(eq + 3, out.find('\n') - eq - 3);
  };
  DmiTimestamp stamp;
  std::memcpy(&stamp, "20261216010203.000000+060", 25);
  std::memset(stamp.padding, 0, sizeof stamp.padding);
  DmiOctetString octets{4, const_cast<char*>("wxyz")};
  DmiString str{5, const_cast<char*>("new\0")};
  struct Case {
    DmiId attribute;
    DmiDataUnion value;
    std::string shown;
  };
  std::vector<Case> cases(8);
  cases[0] = {1, {kDmiTypeCounter, {}}, "11"};
  cases[0].value.value.counter = 11;
  cases[1] = {2, {kDmiTypeCounter64, {}}, "80000000000"};
  cases[1].value.value.counter64 = 80000000000ull;
  cases[2] = {3, {kDmiTypeGauge, {}}, "33"};
  cases[2].value.value.gauge = 33;
  cases[3] = {4, {kDmiTypeInteger, {}}, "-44"};
  cases[3].value.value.integer = -44;
  cases[4] = {5, {kDmiTypeInteger64, {}}, "-60000000000"};
  cases[4].value.value.integer64 = -60000000000ll;
  cases[5] = {6, {kDmiTypeOctetString, {}}, "\"wxyz\""};
  cases[5].value.value.octetstring = &octets;
  cases[6] = {7, {kDmiTypeDisplayString, {}}, "\"new\""};
  cases[6].value.value.str = &str;
  cases[7] = {8, {kDmiTypeDate, {}}, "20261216010203.000000+060"};
  cases[7].value.value.date = &stamp;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.attribute);
    DmiDataUnion* before = nullptr;
    ASSERT_EQ(DmiGetAttribute(handle_, component_, kValues, k.attribute, nullptr, &before), 0u);
    EXPECT_EQ(before->type, k.value.type);
    EXPECT_EQ(shown(*before), dmi1Value(k.attribute));
    DmiFreeDataUnion(before, nullptr);
    DmiDataUnion value = k.value;
    ASSERT_EQ(DmiSetAttribute(handle_, component_, kValues, k.attribute, nullptr, kDmiSet, &value), 0u);
    EXPECT_EQ(dmi1Value(k.attribute), k.shown);
    DmiDataUnion* after = nullptr;
    ASSERT_EQ(DmiGetAttribute(handle_, component_, kValues, k.attribute, nullptr, &after), 0u);
    EXPECT_EQ(shown(*after), k.shown);
    DmiFreeDataUnion(after, nullptr);
    // A value of another type is refused unsent: the value stays.
    DmiDataUnion wrong = cases[(&k - cases.data() + 1) % cases.size()].value;
    EXPECT_EQ(DmiSetAttribute(handle_, component_, kValues, k.attribute, nullptr, kDmiSet, &wrong),
              kStatusBadArgument);
    EXPECT_EQ(dmi1Value(k.attribute), k.shown);
  }
  // A size with no body is no value, text or octets alike: refused
  // unsent, the value stays.
  DmiString noText{4, nullptr};
  DmiOctetString noOctets{4, nullptr};
  for (const Case& k : {Case{6, {kDmiTypeOctetString, {}}, "\"wxyz\""},
                        Case{7, {kDmiTypeDisplayString, {}}, "\"new\""}}) {
    SCOPED_TRACE(k.attribute);
    DmiDataUnion value = k.value;
    if (value.type == kDmiTypeOctetString) value.value.octetstring = &noOctets;
    else value.value.str = &noText;
    EXPECT_EQ(DmiSetAttribute(handle_, component_, kValues, k.attribute, nullptr, kDmiSet, &value),
              kStatusBadArgument);
    EXPECT_EQ(dmi1Value(k.attribute), k.shown);
  }
  // Read-only, and an unknown set mode.
  EXPECT_EQ(DmiSetAttribute(handle_, component_, 1, 1, nullptr, kDmiSet, &cases[6].value), 262u);
  EXPECT_EQ(DmiSetAttribute(handle_, component_, kValues, 7, nullptr, 3, &cases[6].value),
            kStatusBadArgument);
  // The string's size counts its terminator once.
  DmiDataUnion* got = nullptr;
  ASSERT_EQ(DmiGetAttribute(handle_, component_, kValues, 7, nullptr, &got), 0u);
  EXPECT_EQ(got->value.str->size, 4u);
  DmiFreeDataUnion(got, nullptr);
  EXPECT_EQ(DmiGetAttribute(handle_, component_, kValues, 10, nullptr, &got), 264u);
  EXPECT_EQ(DmiGetAttribute(handle_, component_, kValues, 99, nullptr, &got), 256u);
  EXPECT_EQ(got, nullptr);
}

// Makes `req` ask for the row after `row`, naming a copy of its keys.
void askAfter(DmiRowRequest* req, const DmiRowData& row) {
  DmiFreeAttributeValues(req->keyList, nullptr);
  req->keyList = nullptr;
  ASSERT_EQ(DmiDupAttributeValues(&req->keyList, row.keyList, nullptr), 0u);
  req->requestMode = kDmiRequestNext;
}

TEST_F(LunmarkKestrinTest, RowWalkVisitsEachRowOnceAndKeysFindTheirRow) {
  DmiRowRequest req{component_, kRows, kDmiRequestFirst, nullptr, nullptr};
  DmiMultiRowRequest request{1, &req};
  std::vector<std::string> seen;
  DmiMultiRowData* rows = nullptr;
  uint32_t status;
  while ((status = DmiGetMultiple(handle_, &request, &rows)) == 0) {
    ASSERT_EQ(rows->size, 1u);
    const DmiRowData& row = rows->list[0];
    EXPECT_EQ(text(row.className), "Acme|Rows|001");
    ASSERT_NE(row.keyList, nullptr);
    ASSERT_EQ(row.values->size, 2u);
    std::string line = "row 1=" + shown(row.keyList->list[0].data) + " : 1=" +
                       shown(row.values->list[0].data) + " 2=" + shown(row.values->list[1].data);
    seen.push_back(line);
    ASSERT_LT(seen.size(), 10u) << "the walk does not end";
    // The row's keys find it again.
    DmiRowRequest again{component_, kRows, kDmiRequestUnique, row.keyList, nullptr};
    DmiMultiRowRequest one{1, &again};
    DmiMultiRowData* same = nullptr;
    ASSERT_EQ(DmiGetMultiple(handle_, &one, &same), 0u);
    EXPECT_EQ(shown(same->list[0].values->list[1].data), shown(row.values->list[1].data));
    DmiFreeMultiRowData(same, nullptr);
    ASSERT_NO_FATAL_FAILURE(askAfter(&req, row));
    DmiFreeMultiRowData(rows, nullptr);
  }
  DmiFreeAttributeValues(req.keyList, nullptr);
  EXPECT_EQ(status, DMIERR_ROW_NOT_FOUND);
  EXPECT_EQ(seen, lines(dmi1("rows " + std::to_string(component_) + " 3").out));

  // A scalar group's whole row leaves out the write-only attribute; named,
  // it gives 264, and an id the group lacks 256.
  DmiRowRequest scalar{component_, kValues, kDmiRequestFirst, nullptr, nullptr};
  request.list = &scalar;
  ASSERT_EQ(DmiGetMultiple(handle_, &request, &rows), 0u);
  EXPECT_EQ(rows->list[0].values->size, 9u);
  EXPECT_EQ(rows->list[0].keyList, nullptr);
  DmiFreeMultiRowData(rows, nullptr);
  Session::Get()->SetBufferBytesForTest(kSmallBuffer);
  ASSERT_EQ(DmiGetMultiple(handle_, &request, &rows), 0u);
  EXPECT_EQ(rows->list[0].values->size, 9u);
  DmiFreeMultiRowData(rows, nullptr);
  for (auto [id, expected] : {std::pair<DmiId, uint32_t>{10, 264}, {99, 256}}) {
    DmiAttributeIds ids{1, &id};
    scalar.ids = &ids;
    EXPECT_EQ(DmiGetMultiple(handle_, &request, &rows), expected);
    EXPECT_EQ(rows, nullptr);
  }
}

TEST_F(LunmarkKestrinTest, HandlesAreCheckedAtEveryUse) {
  DmiHandle other = 0;
  ASSERT_EQ(Register(&other), 0u);
  EXPECT_NE(other, handle_);
  uint32_t m1 = 0, m2 = 0;
  ASSERT_EQ(Session::Get()->MgmtHandle(handle_, &m1), 0u);
  ASSERT_EQ(Session::Get()->MgmtHandle(other, &m2), 0u);
  EXPECT_NE(m1, 0u);
  EXPECT_NE(m1, m2);
  ASSERT_EQ(Unregister(other), 0u);
  EXPECT_EQ(Session::Get()->MgmtHandle(other, &m2), DMIERR_ILLEGAL_HANDLE);
  EXPECT_EQ(m2, 0u);
  EXPECT_EQ(Unregister(other), DMIERR_ILLEGAL_HANDLE);
  DmiDataUnion* value = nullptr;
  EXPECT_EQ(DmiGetAttribute(other, component_, kValues, 1, nullptr, &value), DMIERR_ILLEGAL_HANDLE);
  EXPECT_EQ(DmiGetAttribute(0, component_, kValues, 1, nullptr, &value), DMIERR_ILLEGAL_HANDLE);
}

TEST_F(LunmarkKestrinTest, ResultsComeFromTheSlotZeroDescriptorAndAFailedAllocationLeavesNothing) {
  Counter counter;
  DmiMemDsc* dsc = DmiCreateMemDsc(CountingHeapAlloc, CountingHeapFree, nullptr, &counter, nullptr);
  ASSERT_EQ(DmiSetMemDsc(dsc, 0), 0u);
  DmiAttributeList* list = nullptr;
  ASSERT_EQ(DmiListAttributes(handle_, kDmiRequestFirst, 0, 1, 1, component_, kValues, 0, &list), 0u);
  const int64_t allocations = counter.calls;
  EXPECT_GT(counter.live, 10);
  EXPECT_EQ(DmiFreeAttributeList(list, dsc), 0u);
  EXPECT_EQ(counter.live, 0);
  for (int64_t k = 1; k <= allocations; ++k) {
    SCOPED_TRACE(k);
    counter = Counter{0, 0, k, kStatusNoMemory};
    list = nullptr;
    EXPECT_EQ(DmiListAttributes(handle_, kDmiRequestFirst, 0, 1, 1, component_, kValues, 0, &list),
              kStatusNoMemory);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(counter.live, 0);
  }
  ASSERT_EQ(DmiSetMemDsc(nullptr, 0), 0u);
  DmiDestroyMemDsc(dsc);
}

// Every function that gives results, with allocation k of its call
// failing for every k: 516, every out-pointer null, nothing left.
TEST_F(LunmarkKestrinTest, EveryResultLeavesNothingWhenAnyAllocationFails) {
  Counter counter;
  DmiMemDsc* dsc = DmiCreateMemDsc(CountingHeapAlloc, CountingHeapFree, nullptr, &counter, nullptr);
  ASSERT_EQ(DmiSetMemDsc(dsc, 0), 0u);
  DmiAttributeData key{1, {}};
  key.data.type = kDmiTypeInteger;
  key.data.value.integer = 2;
  DmiAttributeValues keys{1, &key};
  DmiRowRequest row{component_, kRows, kDmiRequestUnique, &keys, nullptr};
  DmiMultiRowRequest rowRequest{1, &row};
  // Each call frees what it got through `dsc` and says whether every
  // out-pointer was left null.
  struct Case {
    const char* name;
    std::function<uint32_t(bool* outsNull)> call;
  };
  const Case cases[] = {
      {"202", [&](bool* outsNull) {
         DmiString *level = nullptr, *description = nullptr;
         DmiFileTypeList* types = nullptr;
         const uint32_t st = DmiGetVersion(handle_, &level, &description, &types);
         *outsNull = level == nullptr && description == nullptr && types == nullptr;
         DmiFreeString(level, dsc);
         DmiFreeString(description, dsc);
         DmiFreeFileTypeList(types, dsc);
         return st;
       }},
      {"207", [&](bool* outsNull) {
         DmiStringList* list = nullptr;
         const uint32_t st = DmiListLanguages(handle_, 0, component_, &list);
         *outsNull = list == nullptr;
         DmiFreeStringList(list, dsc);
         return st;
       }},
      {"208", [&](bool* outsNull) {
         DmiClassNameList* list = nullptr;
         const uint32_t st = DmiListClassNames(handle_, 0, component_, &list);
         *outsNull = list == nullptr;
         DmiFreeClassNameList(list, dsc);
         return st;
       }},
      {"205", [&](bool* outsNull) {
         DmiComponentList* list = nullptr;
         const uint32_t st = DmiListComponents(handle_, kDmiRequestUnique, 0, 1, 1, component_, &list);
         *outsNull = list == nullptr;
         DmiFreeComponentList(list, dsc);
         return st;
       }},
      {"209", [&](bool* outsNull) {
         DmiGroupList* list = nullptr;
         const uint32_t st = DmiListGroups(handle_, kDmiRequestFirst, 0, 1, 1, component_, 0, &list);
         *outsNull = list == nullptr;
         DmiFreeGroupList(list, dsc);
         return st;
       }},
      {"219", [&](bool* outsNull) {
         DmiDataUnion* value = nullptr;
         const uint32_t st = DmiGetAttribute(handle_, component_, kRows, 2, &keys, &value);
         *outsNull = value == nullptr;
         DmiFreeDataUnion(value, dsc);
         return st;
       }},
      {"220", [&](bool* outsNull) {
         DmiMultiRowData* rows = nullptr;
         const uint32_t st = DmiGetMultiple(handle_, &rowRequest, &rows);
         *outsNull = rows == nullptr;
         DmiFreeMultiRowData(rows, dsc);
         return st;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    counter = Counter{};
    bool outsNull = false;
    ASSERT_EQ(c.call(&outsNull), 0u);
    const int64_t allocations = counter.calls;
    EXPECT_GT(allocations, 0);
    EXPECT_EQ(counter.live, 0);
    for (int64_t k = 1; k <= allocations; ++k) {
      SCOPED_TRACE(k);
      counter = Counter{0, 0, k, kStatusNoMemory};
      EXPECT_EQ(c.call(&outsNull), kStatusNoMemory);
      EXPECT_TRUE(outsNull);
      EXPECT_EQ(counter.live, 0);
    }
  }
  ASSERT_EQ(DmiSetMemDsc(nullptr, 0), 0u);
  DmiDestroyMemDsc(dsc);
}

TEST_F(LunmarkKestrinTest, CallsOnManyThreadsAndHandles) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 20;
  DmiHandle handles[4] = {};
  for (DmiHandle& h : handles) ASSERT_EQ(Register(&h), 0u);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const DmiHandle h = handles[t % 4];
        DmiDataUnion* value = nullptr;
        if (DmiGetAttribute(h, component_, kValues, 4, nullptr, &value) != 0) ++failures;
        // One more call of another kind each round: a set of the value
        // read, a list, a row.
        if (value != nullptr && i % 3 == 0 &&
            DmiSetAttribute(h, component_, kValues, 4, nullptr, kDmiSet, value) != 0) {
          ++failures;
        }
        DmiFreeDataUnion(value, nullptr);
        if (i % 3 == 1) {
          DmiAttributeList* list = nullptr;
          if (DmiListAttributes(h, kDmiRequestFirst, 0, 0, 0, component_, kValues, 0, &list) != 0) {
            ++failures;
          }
          DmiFreeAttributeList(list, nullptr);
        }
        if (i % 3 == 2) {
          DmiRowRequest req{component_, kRows, kDmiRequestFirst, nullptr, nullptr};
          DmiMultiRowRequest request{1, &req};
          DmiMultiRowData* rows = nullptr;
          if (DmiGetMultiple(h, &request, &rows) != 0) ++failures;
          DmiFreeMultiRowData(rows, nullptr);
        }
        DmiHandle extra = 0;
        if (Register(&extra) != 0 || Unregister(extra) != 0) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (DmiHandle h : handles) EXPECT_EQ(Unregister(h), 0u);
}

TEST_F(LunmarkKestrinTest, TheLibraryExportsItsTableTheTransportAndTheHandleAccessor) {
  platform::Module module = platform::Module::LoadSystemLibrary(kLocalApiLibrary);
  ASSERT_TRUE(module.loaded()) << platform::Module::LastLoadError();
  auto reg = module.OrdinalAs<DmiRegisterFn>(kOrdinalDmiRegister);
  auto unreg = module.OrdinalAs<DmiUnregisterFn>(kOrdinalDmiUnregister);
  auto get = module.OrdinalAs<DmiGetAttributeFn>(219);
  auto exchange = module.OrdinalAs<SlExchangeThreadMemDscFn>(kOrdinalSlExchangeThreadMemDsc);
  auto mgmt = module.SymbolAs<DmiGetMgmtHandleFn>(kDmiGetMgmtHandleSymbol);
  auto info = module.SymbolAs<MipGetInfoFn>(kMipGetInfoSymbol);
  ASSERT_TRUE(reg && unreg && get && exchange && mgmt && info);
  DmiHandle h = 0;
  ASSERT_EQ(reg(&h), 0u);
  uint32_t m = 0;
  EXPECT_EQ(mgmt(h, &m), 0u);
  EXPECT_NE(m, 0u);
  DmiDataUnion* value = nullptr;
  ASSERT_EQ(get(h, component_, kValues, 1, nullptr, &value), 0u);
  DmiFreeDataUnion(value, nullptr);
  // The database-only get is the service layer's own: from any other
  // process it is refused before anything is sent.
  auto stored = module.SymbolAs<DmiGetStoredAttributeFn>(kDmiGetStoredAttributeSymbol);
  ASSERT_TRUE(stored);
  value = nullptr;
  EXPECT_EQ(stored(h, component_, kValues, 1, nullptr, &value), 523u);
  EXPECT_EQ(value, nullptr);
  DmiMemDsc* none = nullptr;
  ASSERT_EQ(exchange(&none), 0u);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(unreg(h), 0u);

  struct Case {
    uint16_t askMajor, askMinor, major, minor;
  };
  for (Case c : {Case{2, 2, 2, 2}, Case{2, 1, 2, 1}, Case{2, 3, 2, 2}, Case{3, 0, 2, 2}}) {
    uint16_t major = c.askMajor, minor = c.askMinor;
    MipEntryTable table{};
    EXPECT_EQ(info("local", &major, &minor, &table), 0u);
    EXPECT_EQ(major * 10 + minor, c.major * 10 + c.minor);
    EXPECT_EQ(reinterpret_cast<void*>(table.slot[MipSlotOfOrdinal(219)]), module.Ordinal(219));
    for (uint32_t ordinal = 202; ordinal <= 222; ++ordinal) {
      EXPECT_EQ(reinterpret_cast<void*>(table.slot[MipSlotOfOrdinal(ordinal)]), module.Ordinal(ordinal));
    }
    EXPECT_NE(table.slot[kMipIndicationListen], nullptr);
    EXPECT_NE(table.slot[kMipStopIndicationListening], nullptr);
    EXPECT_NE(table.slot[kMipOriginateEvent], nullptr);
    // Slot 5 reaches only this machine.
    auto remote = reinterpret_cast<MipRemoteRegisterFn>(table.slot[kMipRemoteRegister]);
    DmiString address{9, const_cast<char*>("10.0.0.1")};
    DmiNodeAddress node{&address, nullptr, nullptr};
    DmiHandle th = 0;
    EXPECT_EQ(remote(&th, &node), CLERR_BAD_NODE);
  }
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One file of an install: a name (type 2, 6) or a MIF text (3, 7).
struct Files {
  Files(uint32_t type, std::string bytes) : bytes(std::move(bytes)) {
    octets = DmiOctetString{static_cast<uint32_t>(this->bytes.size()), this->bytes.data()};
    info = DmiFileDataInfo{type, &octets};
    list = DmiFileDataList{1, &info};
  }
  std::string bytes;
  DmiOctetString octets;
  DmiFileDataInfo info;
  DmiFileDataList list;
};

std::vector<std::string> texts(const DmiStringList* l) {
  std::vector<std::string> out;
  for (uint32_t i = 0; l != nullptr && i < l->size; ++i) out.push_back(text(l->list[i]));
  return out;
}

// Installs the MIF at `path` from UCS-2 text; its component id in *id.
void installAsUcs2(const std::string& path, DmiId* id) {
  std::string wide = "\xFF\xFE";
  for (char ch : fileText(path)) wide += std::string{ch, '\0'};
  std::ofstream("ucs2.mif", std::ios::binary | std::ios::trunc) << wide;
  RunResult r = dmi1("install --text ucs2.mif");
  ASSERT_EQ(r.exit, 0) << r.out;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "component %u", id), 1) << r.out;
}

// A UCS-2 text as the library hands it out: two bytes a character and two
// zero bytes of terminator.
std::string ucs2(const std::string& ascii) {
  std::string out;
  for (char ch : ascii) out += std::string{ch, '\0'};
  return out + std::string(2, '\0');
}

// A component compiled from UCS-2 text has a "unicode" language: its
// texts, names and values alike, count two terminator bytes, once.
TEST_F(LunmarkKestrinTest, TextsOfAUnicodeComponentEndInTwoZeroBytes) {
  DmiId id = 0;
  ASSERT_NO_FATAL_FAILURE(installAsUcs2(kHere + "contract_component.mif", &id));
  const std::string maker("M\0a\0k\0e\0r\0\0\0", 12);
  auto body = [](const DmiString* s) { return std::string(s->body, s->size); };

  DmiComponentList* components = nullptr;
  ASSERT_EQ(DmiListComponents(handle_, kDmiRequestUnique, 0, 0, 0, id, &components), 0u);
  EXPECT_EQ(body(components->list[0].name), std::string("C\0o\0n\0t\0r\0a\0c\0t\0 \0M\0o\0d\0e\0l\0\0\0", 30));
  DmiFreeComponentList(components, nullptr);

  DmiDataUnion* value = nullptr;
  ASSERT_EQ(DmiGetAttribute(handle_, id, 1, 1, nullptr, &value), 0u);
  EXPECT_EQ(body(value->value.str), maker);
  DmiFreeDataUnion(value, nullptr);

  DmiRowRequest req{id, 1, kDmiRequestUnique, nullptr, nullptr};
  DmiMultiRowRequest request{1, &req};
  DmiMultiRowData* rows = nullptr;
  ASSERT_EQ(DmiGetMultiple(handle_, &request, &rows), 0u);
  ASSERT_GE(rows->list[0].values->size, 1u);
  EXPECT_EQ(body(rows->list[0].values->list[0].data.value.str), maker);
  DmiFreeMultiRowData(rows, nullptr);
  EXPECT_EQ(DmiDeleteComponent(handle_, id), 0u);
}

// What is sent loses only its terminator: a UCS-2 text keeps the high byte
// of its last character, so a value set reads back as it was given and a
// walk over a table keyed by texts hands back keys that find the next row.
TEST_F(LunmarkKestrinTest, UnicodeTextsAreSentWithoutOnlyTheirTerminator) {
  DmiId id = 0;
  ASSERT_NO_FATAL_FAILURE(installAsUcs2(kHere + "lunmark_unicode.mif", &id));
  auto body = [](const DmiString* s) { return std::string(s->body, s->size); };

  std::string ab = ucs2("AB");
  DmiString text{static_cast<uint32_t>(ab.size()), ab.data()};
  DmiDataUnion value{kDmiTypeDisplayString, {}};
  value.value.str = &text;
  ASSERT_EQ(DmiSetAttribute(handle_, id, 1, 1, nullptr, kDmiSet, &value), 0u);
  DmiDataUnion* got = nullptr;
  ASSERT_EQ(DmiGetAttribute(handle_, id, 1, 1, nullptr, &got), 0u);
  EXPECT_EQ(body(got->value.str), ab);
  DmiFreeDataUnion(got, nullptr);

  // The tools send a string key of this component as its texts are
  // stored, UCS-2: a get finds the row, an added row's key finds it again
  // through the library's UCS-2 text.
  const std::string c = std::to_string(id);
  for (auto* tool : {&dmi1, &dmi2}) {
    const RunResult got = (*tool)("get " + c + " 2 2 --key 1=string:AC");
    EXPECT_EQ(got.exit, 0) << got.out;
    EXPECT_EQ(got.out, "group 2 attribute 2 = 2\n");
  }
  RunResult added = dmi2("add-row " + c + " 2 --key 1=string:ZZ --value 2=integer:9");
  ASSERT_EQ(added.exit, 0) << added.out;
  EXPECT_EQ(dmi1("get " + c + " 2 2 --key 1=string:ZZ").out, "group 2 attribute 2 = 9\n");
  std::string zz = ucs2("ZZ");
  DmiString zzText{static_cast<uint32_t>(zz.size()), zz.data()};
  DmiAttributeData zzKey{1, {kDmiTypeDisplayString, {}}};
  zzKey.data.value.str = &zzText;
  DmiAttributeValues zzKeys{1, &zzKey};
  ASSERT_EQ(DmiGetAttribute(handle_, id, 2, 2, &zzKeys, &got), 0u);
  EXPECT_EQ(got->value.integer, 9);
  DmiFreeDataUnion(got, nullptr);
  EXPECT_EQ(dmi1("delete-row " + c + " 2 --key 1=string:ZZ").exit, 0);
  EXPECT_EQ(DmiGetAttribute(handle_, id, 2, 2, &zzKeys, &got), DMIERR_ROW_NOT_FOUND);

  DmiRowRequest req{id, 2, kDmiRequestFirst, nullptr, nullptr};
  DmiMultiRowRequest request{1, &req};
  std::vector<std::string> keys;
  DmiMultiRowData* rows = nullptr;
  uint32_t status;
  while ((status = DmiGetMultiple(handle_, &request, &rows)) == 0) {
    const DmiRowData& row = rows->list[0];
    ASSERT_NE(row.keyList, nullptr);
    keys.push_back(body(row.keyList->list[0].data.value.str));
    ASSERT_LT(keys.size(), 10u) << "the walk does not end";
    // A row's keys also find it, for a get and for a set.
    DmiDataUnion rank{kDmiTypeInteger, {}};
    rank.value.integer = static_cast<int32_t>(10 * keys.size());
    EXPECT_EQ(DmiSetAttribute(handle_, id, 2, 2, row.keyList, kDmiSet, &rank), 0u);
    ASSERT_EQ(DmiGetAttribute(handle_, id, 2, 2, row.keyList, &got), 0u);
    EXPECT_EQ(got->value.integer, rank.value.integer);
    DmiFreeDataUnion(got, nullptr);
    ASSERT_NO_FATAL_FAILURE(askAfter(&req, row));
    DmiFreeMultiRowData(rows, nullptr);
  }
  DmiFreeAttributeValues(req.keyList, nullptr);
  EXPECT_EQ(status, DMIERR_ROW_NOT_FOUND);
  EXPECT_EQ(keys, (std::vector<std::string>{ucs2("AB"), ucs2("AC"), ucs2("BD"), ucs2("CE"),
                                            ucs2("DF")}));
  EXPECT_EQ(DmiDeleteComponent(handle_, id), 0u);
}

// A set of many rows is checked whole before the first row goes: a value
// of the wrong type in row 2 leaves row 1 as it was.
TEST_F(LunmarkKestrinTest, ASetOfManyRowsSendsNothingWhenOneRowIsRefused) {
  const std::string c = std::to_string(component_);
  const std::string before = dmi1("get " + c + " 2 1").out;
  DmiAttributeData first{1, {kDmiTypeCounter, {}}};
  first.data.value.counter = 4242;
  DmiAttributeData second{3, {kDmiTypeInteger, {}}};  // the gauge, as an integer
  second.data.value.integer = 1;
  DmiAttributeValues firstValues{1, &first}, secondValues{1, &second};
  DmiRowData rowList[2] = {{component_, kValues, nullptr, nullptr, &firstValues},
                           {component_, kValues, nullptr, nullptr, &secondValues}};
  DmiMultiRowData multi{2, rowList};
  EXPECT_EQ(DmiSetMultiple(handle_, kDmiSet, &multi), kStatusBadArgument);
  EXPECT_EQ(dmi1("get " + c + " 2 1").out, before);
  EXPECT_EQ(before.find("= 4242"), std::string::npos);
}

TEST_F(LunmarkKestrinTest, InstallsByNameAndTextWithLanguagesAndGroups) {
  DmiId byName = 0, byText = 0;
  DmiStringList* errors = nullptr;
  Files name(2, kFixture);
  ASSERT_EQ(DmiAddComponent(handle_, &name.list, &byName, &errors), 0u);
  EXPECT_NE(byName, 0u);
  DmiFreeStringList(errors, nullptr);
  // The text with a trailing terminator, which does not go with it.
  Files textFile(3, fileText(kFixture) + std::string(1, '\0'));
  ASSERT_EQ(DmiAddComponent(handle_, &textFile.list, &byText, nullptr), 0u);
  EXPECT_EQ(byText, byName + 1);

  // A broken MIF: 527 with the compiler's messages, nothing installed.
  Files broken(3, fileText(std::string(DMI_SOURCE_DIR) + "/tests/mif/invalid/comp_no_name.mif"));
  DmiId none = 7;
  errors = nullptr;
  EXPECT_EQ(DmiAddComponent(handle_, &broken.list, &none, &errors), 527u);
  EXPECT_EQ(none, 0u);
  ASSERT_NE(errors, nullptr);
  ASSERT_GE(errors->size, 1u);
  const std::vector<std::string> dmi1Messages =
      lines(dmi1("install --text " + std::string(DMI_SOURCE_DIR) + "/tests/mif/invalid/comp_no_name.mif").out);
  // The reports are the compiler's codes and places ("CODE (LINE,
  // COLUMN)"); its expected output has them after their severity, and dmi1
  // prints each so, in order, with the code's meaning after:
  // "mif: SEVERITY: CODE (LINE, COLUMN) MEANING".
  std::vector<std::string> expected =
      lines(fileText(std::string(DMI_SOURCE_DIR) + "/tests/mif/invalid/comp_no_name.err"));
  std::vector<std::string> reports = texts(errors);
  for (std::vector<std::string>* list : {&expected, &reports}) {
    for (std::string& r : *list) {
      while (!r.empty() && (r.back() == ' ' || r.back() == '\n' || r.back() == '\r')) r.pop_back();
    }
  }
  ASSERT_EQ(expected, (std::vector<std::string>{"WARNING: 2647 (0, 0)", "ERROR: 3611 (2, 3)"}));
  EXPECT_EQ(reports, (std::vector<std::string>{"2647 (0, 0)", "3611 (2, 3)"}));
  std::vector<std::string> printed;
  for (const std::string& m : dmi1Messages) {
    if (m.rfind("mif: ", 0) == 0) printed.push_back(m);
  }
  ASSERT_EQ(printed.size(), expected.size()) << dmi1("install --text " + std::string(DMI_SOURCE_DIR) +
                                                      "/tests/mif/invalid/comp_no_name.mif").out;
  for (size_t i = 0; i < expected.size(); ++i) {
    const std::string head = "mif: " + expected[i] + " ";
    EXPECT_EQ(printed[i].rfind(head, 0), 0u) << printed[i];
    EXPECT_GT(printed[i].size(), head.size()) << "the meaning: " << printed[i];
  }
  DmiFreeStringList(errors, nullptr);
  EXPECT_EQ(DmiAddComponent(handle_, nullptr, &none, nullptr), kStatusBadArgument);

  // A group, by text; its class is listed.
  Files group(7, fileText(kHere + "lunmark_group.mif"));
  DmiId groupId = 0;
  ASSERT_EQ(DmiAddGroup(handle_, &group.list, byText, &groupId, nullptr), 0u);
  EXPECT_EQ(groupId, 4u);
  DmiClassNameList* classes = nullptr;
  ASSERT_EQ(DmiListClassNames(handle_, 0, byText, &classes), 0u);
  ASSERT_EQ(classes->size, 4u);
  EXPECT_EQ(classes->list[3].id, groupId);
  EXPECT_EQ(text(classes->list[3].className), "Acme|Extra|001");
  DmiFreeClassNameList(classes, nullptr);
  ASSERT_EQ(DmiDeleteGroup(handle_, byText, groupId), 0u);
  EXPECT_EQ(DmiDeleteGroup(handle_, byText, groupId), 260u);

  // A second language: French is exact, German falls back to the default.
  Files french(3, fileText(kHere + "lunmark_fixture_fr.mif"));
  ASSERT_EQ(DmiAddLanguage(handle_, &french.list, byText, nullptr), 0u);
  DmiStringList* languages = nullptr;
  ASSERT_EQ(DmiListLanguages(handle_, 0, byText, &languages), 0u);
  EXPECT_EQ(texts(languages), (std::vector<std::string>{"en|US|iso8859-1", "fr|FR|iso8859-1"}));
  DmiFreeStringList(languages, nullptr);
  // The language goes with each command: the group answers in French, or
  // in its default language with status 2.
  struct LanguageCase {
    const char* language;
    uint32_t status;
    const char* name;
  };
  for (const LanguageCase& l : {LanguageCase{"fr|FR|iso8859-1", 0, "Valeurs"},
                                LanguageCase{"de|DE|iso8859-1", DMIERR_DEFAULT_LANGUAGE_RETURNED,
                                             "Values"}}) {
    SCOPED_TRACE(l.language);
    DmiString language{static_cast<uint32_t>(std::strlen(l.language) + 1),
                       const_cast<char*>(l.language)};
    ASSERT_EQ(DmiSetConfig(handle_, &language), 0u);
    DmiGroupList* list = nullptr;
    ASSERT_EQ(DmiListGroups(handle_, kDmiRequestUnique, 0, 0, 0, byText, kValues, &list),
              l.status);
    EXPECT_EQ(text(list->list[0].name), l.name);
    DmiFreeGroupList(list, nullptr);
  }
  ASSERT_EQ(DmiSetConfig(handle_, nullptr), 0u);
  // A group goes to a component of two languages with one file for each.
  {
    std::string en = fileText(kHere + "lunmark_group.mif"), fr = en;
    fr.replace(fr.find("en|US"), 5, "fr|FR");
    Files one(7, en);
    DmiId added = 0;
    EXPECT_EQ(DmiAddGroup(handle_, &one.list, byText, &added, nullptr), kStatusBadArgument);
    DmiOctetString octets[2] = {{static_cast<uint32_t>(en.size()), en.data()},
                                {static_cast<uint32_t>(fr.size()), fr.data()}};
    DmiFileDataInfo infos[2] = {{7, &octets[0]}, {7, &octets[1]}};
    DmiFileDataList both{2, infos};
    ASSERT_EQ(DmiAddGroup(handle_, &both, byText, &added, nullptr), 0u);
    EXPECT_EQ(added, 4u);
    ASSERT_EQ(DmiDeleteGroup(handle_, byText, added), 0u);
  }
  DmiString fr{16, const_cast<char*>("fr|FR|iso8859-1")};
  ASSERT_EQ(DmiDeleteLanguage(handle_, &fr, byText), 0u);
  ASSERT_EQ(DmiListLanguages(handle_, 0, byText, &languages), 0u);
  EXPECT_EQ(languages->size, 1u);
  DmiFreeStringList(languages, nullptr);

  ASSERT_EQ(DmiDeleteComponent(handle_, byText), 0u);
  ASSERT_EQ(DmiDeleteComponent(handle_, byName), 0u);
  EXPECT_EQ(DmiDeleteComponent(handle_, byName), 258u);
}

TEST_F(LunmarkKestrinTest, RowsAreAddedAndDeletedAndValuesSetTogether) {
  FixtureRow fixtureRow;
  DmiAttributeValues& keys = fixtureRow.keys;
  DmiRowData row{component_, kRows, nullptr, &keys, &fixtureRow.values};
  ASSERT_EQ(DmiAddRow(handle_, &row), 0u);
  EXPECT_EQ(DmiAddRow(handle_, &row), 261u) << "the row exists";
  const std::string rows = "rows " + std::to_string(component_) + " 3";
  EXPECT_EQ(lines(dmi1(rows).out).back(), "row 1=4 : 1=4 2=\"four\"");
  // Components by class and keys find the row.
  DmiString filter{14, const_cast<char*>("Acme|Rows|001")};
  DmiComponentList* list = nullptr;
  ASSERT_EQ(DmiListComponentsByClass(handle_, kDmiRequestFirst, 0, 0, 0, 0, &filter, &keys, &list), 0u);
  ASSERT_EQ(list->size, 1u);
  EXPECT_EQ(list->list[0].id, component_);
  DmiFreeComponentList(list, nullptr);
  ASSERT_EQ(DmiDeleteRow(handle_, &row), 0u);
  EXPECT_EQ(DmiDeleteRow(handle_, &row), 266u);
  EXPECT_EQ(lines(dmi1(rows).out).size(), 3u);

  // Two values of one row in one block; a wrong type sends nothing.
  DmiAttributeData set[2] = {{1, {kDmiTypeCounter, {}}}, {3, {kDmiTypeGauge, {}}}};
  set[0].data.value.counter = 101;
  set[1].data.value.gauge = 303;
  DmiAttributeValues setValues{2, set};
  DmiRowData scalar{component_, kValues, nullptr, nullptr, &setValues};
  DmiMultiRowData multi{1, &scalar};
  ASSERT_EQ(DmiSetMultiple(handle_, kDmiSet, &multi), 0u);
  const std::string c = std::to_string(component_);
  EXPECT_NE(dmi1("get " + c + " 2 1").out.find("= 101"), std::string::npos);
  EXPECT_NE(dmi1("get " + c + " 2 3").out.find("= 303"), std::string::npos);
  set[1].data.type = kDmiTypeInteger;
  set[0].data.value.counter = 102;
  EXPECT_EQ(DmiSetMultiple(handle_, kDmiSet, &multi), kStatusBadArgument);
  EXPECT_NE(dmi1("get " + c + " 2 1").out.find("= 101"), std::string::npos);
}

// A confirm that does not come within the wait: 0x6081, the command is
// cancelled, and its late confirm is dropped without upsetting the calls
// after it. The confirm is held back until the call gave up, so it is late
// however soon Kestrin answers.
TEST_F(LunmarkKestrinTest, ACallWhoseConfirmComesTooLateTimesOut) {
  Session::Get()->SetConfirmWaitForTest(0);
  Session::Get()->DelayNextConfirmForTest(kGetAttribute);
  DmiDataUnion* late = nullptr;
  const uint32_t st = DmiGetAttribute(handle_, component_, kValues, 4, nullptr, &late);
  Session::Get()->SetConfirmWaitForTest(kLunmarkConfirmWaitMs);
  if (st == 0) DmiFreeDataUnion(late, nullptr);
  EXPECT_EQ(st, kStatusTimedOut);
  for (int i = 0; i < 3; ++i) {
    DmiDataUnion* value = nullptr;
    ASSERT_EQ(DmiGetAttribute(handle_, component_, kValues, 7, nullptr, &value), 0u);
    EXPECT_EQ(value->type, uint32_t{kDmiTypeDisplayString});
    DmiFreeDataUnion(value, nullptr);
  }
}

// 300 more components walked in 512-byte pages: the same list as in one
// page, and maxCount ends it where asked.
TEST_F(LunmarkKestrinTest, ThreeHundredComponentsInSmallPages) {
  constexpr uint32_t kComponents = 300;
  Files minimal(3, fileText(std::string(DMI_SOURCE_DIR) + "/tests/mif/valid/minimal.mif"));
  std::vector<DmiId> added;
  for (uint32_t i = 0; i < kComponents; ++i) {
    DmiId id = 0;
    ASSERT_EQ(DmiAddComponent(handle_, &minimal.list, &id, nullptr), 0u) << i;
    added.push_back(id);
  }
  auto ids = [&](uint32_t maxCount) {
    std::vector<DmiId> out;
    DmiComponentList* list = nullptr;
    EXPECT_EQ(DmiListComponents(handle_, kDmiRequestFirst, maxCount, 0, 1, 0, &list), 0u);
    for (uint32_t i = 0; list != nullptr && i < list->size; ++i) out.push_back(list->list[i].id);
    DmiFreeComponentList(list, nullptr);
    return out;
  };
  const std::vector<DmiId> whole = ids(0);
  ASSERT_GE(whole.size(), kComponents);
  Session::Get()->SetBufferBytesForTest(kSmallBuffer);
  EXPECT_EQ(ids(0), whole);
  const std::vector<DmiId> some = ids(250);
  EXPECT_EQ(some, std::vector<DmiId>(whole.begin(), whole.begin() + 250));
  for (DmiId id : added) ASSERT_EQ(DmiDeleteComponent(handle_, id), 0u);
}

// The DMI 2.0 tool over Coldra and this library prints what dmi1 prints
// for the same objects (no group lines under a component; key ids without
// types on a group line).
TEST_F(LunmarkKestrinTest, TheDmi2ToolPrintsAsDmi1Does) {
  const std::string c = std::to_string(component_);
  auto withoutGroupLines = [](const std::string& out) {
    std::vector<std::string> kept;
    for (const std::string& l : lines(out))
      if (l.rfind("  group ", 0) != 0) kept.push_back(l);
    return kept;
  };
  struct Case {
    std::string args;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"components", withoutGroupLines(dmi1("components").out)},
      {"attributes " + c + " 3", lines(dmi1("attributes " + c + " 3").out)},
      {"get " + c + " 2 7", lines(dmi1("get " + c + " 2 7").out)},
      {"rows " + c + " 3", lines(dmi1("rows " + c + " 3").out)},
      {"groups " + c + " --id 3", {"group 3 \"Rows\" class \"Acme|Rows|001\" keys 1"}},
      {"row " + c + " 3 --key 1=integer:2", {"row 1=2 : 1=2 2=\"two\""}},
      {"get " + c + " 2 4 --repeat 2 --interval 1", {"group 2 attribute 4 = -44", "group 2 attribute 4 = -44"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args);
    RunResult r = dmi2(k.args);
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_EQ(lines(r.out), k.expected);
  }
  RunResult version = dmi2("version");
  EXPECT_EQ(version.out.rfind("version \"", 0), 0u) << version.out;
  EXPECT_NE(version.out.find("file-types 2 3 6 7"), std::string::npos);
  // A set, read back by dmi1; a status prints with its name.
  EXPECT_EQ(dmi2("set " + c + " 2 4 integer:-45").exit, 0);
  EXPECT_NE(dmi1("get " + c + " 2 4").out.find("= -45"), std::string::npos);
  RunResult missing = dmi2("row " + c + " 3 --key 1=integer:9");
  EXPECT_EQ(missing.exit, 1);
  EXPECT_EQ(missing.out, "dmi2: status 0x10A (266) DBERR_ROW_NOT_FOUND\n");
  RunResult wrongType = dmi2("set " + c + " 2 4 string:x");
  EXPECT_EQ(wrongType.exit, 1);
  EXPECT_NE(wrongType.out.find("(513)"), std::string::npos);
  RunResult noTransport = dmi2("--transport nowhere version");
  EXPECT_EQ(noTransport.exit, 3);
  EXPECT_NE(noTransport.out.find("CLERR_BAD_NODE"), std::string::npos) << noTransport.out;
  // Installs by text, with the compiler's messages on a broken MIF.
  RunResult installed = dmi2("install --text " + kHere + "lunmark_group.mif");
  ASSERT_EQ(installed.exit, 0) << installed.out;
  uint32_t added = 0;
  ASSERT_EQ(std::sscanf(installed.out.c_str(), "component %u", &added), 1) << installed.out;
  EXPECT_EQ(dmi2("uninstall " + std::to_string(added)).exit, 0);
  RunResult broken = dmi2("install --text " + std::string(DMI_SOURCE_DIR) + "/tests/mif/invalid/comp_no_name.mif");
  EXPECT_EQ(broken.exit, 1);
  EXPECT_NE(broken.out.find("\nmif: "), std::string::npos) << broken.out;
  EXPECT_NE(broken.out.find("SLERR_BAD_MIF_FILE"), std::string::npos) << broken.out;
  EXPECT_EQ(dmi2("--help").exit, 0);
  EXPECT_EQ(dmi2("get 1").exit, 2);
  EXPECT_EQ(dmi2("frobnicate").exit, 2);
}

// The first get on `handle` after Kestrin was started again, made at once:
// the handle registers again, and the old service layer's end, however late
// the receiver reports it, fails nothing sent to the new one.
uint32_t getAfterRestart(DmiHandle handle, DmiId component, DmiId attribute) {
  DmiDataUnion* value = nullptr;
  const uint32_t st = DmiGetAttribute(handle, component, kValues, attribute, nullptr, &value);
  DmiFreeDataUnion(value, nullptr);
  return st;
}

// An instrumentation of the fixture's Values group, registered through
// Brevik in this process, that takes every call and never answers: a get
// it serves stays waiting.
class SilentInstrumentation {
 public:
  bool Register(uint32_t component) {
    brevik_ = platform::Module::LoadSystemLibrary("Brevik.dll");
    invoke_ = brevik_.OrdinalAs<uint32_t (*)(void*)>(kBrevikInvoke);
    auto tokenCreate = brevik_.OrdinalAs<uint32_t (*)(uint32_t, void*, uint32_t)>(kBrevikTokenCreate);
    if (invoke_ == nullptr || tokenCreate == nullptr) return false;
    std::vector<uint8_t> confirm(kConfirm, 0);
    std::vector<uint8_t> b(kBlock, 0);
    put(b, 0, kLevelCheck);
    put(b, 4, kRegisterCi);
    put(b, 8, kBlock);
    put(b, 28, kConfirm);
    put(b, 32, tokenCreate(kDmiTokenConfirmBuffer, confirm.data(), kConfirm));
    put(b, 64, component);
    put(b, 68, tokenCreate(kDmiTokenFunction, reinterpret_cast<void*>(&onAccess), 0));
    put(b, 72, tokenCreate(kDmiTokenFunction, reinterpret_cast<void*>(&onCancel), 0));
    put(b, 76, 1);
    put(b, 80, kValues);
    put(b, 84, 1);
    return invoke_(b.data()) == 0;
  }
  // Waits until a call reached the instrumentation.
  static bool WaitCalled() {
    const auto deadline = std::chrono::steady_clock::now() + kCallTimeout;
    while (calls_.load() == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      platform::SleepMs(kPollMs);
    }
    calls_ = 0;
    return true;
  }

 private:
  static constexpr uint32_t kBrevikInvoke = 2;
  static constexpr uint32_t kBrevikTokenCreate = 3;
  static constexpr uint32_t kRegisterCi = 0x400;
  static constexpr uint32_t kLevelCheck = 0x444D4931;
  static constexpr uint32_t kBlock = 96;
  static constexpr uint32_t kConfirm = 512;
  static constexpr auto kCallTimeout = std::chrono::seconds(20);
  static constexpr uint32_t kPollMs = 5;
  static void put(std::vector<uint8_t>& b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }
  static uint32_t onAccess(void*) {
    ++calls_;
    return 0;  // taken; the answer never comes
  }
  static uint32_t onCancel(void*) { return 0; }
  static inline std::atomic<int> calls_{0};
  platform::Module brevik_;
  uint32_t (*invoke_)(void*) = nullptr;
};

// `dmi1 listen` or `dmi2 listen` in the background: its lines as they
// come.
class ToolListener {
 public:
  static constexpr int kListenSeconds = 60;
  ToolListener(const char* tool, uint32_t count) {
    // Bounded: a test that fails before the count came does not hang.
    const std::string cmd = "timeout " + std::to_string(kListenSeconds) + " " +
                            platform::ProgramDirectory() + "/" + tool + " listen --count " +
                            std::to_string(count) + " 2>&1";
    p_ = ::popen(cmd.c_str(), "r");
  }
  ~ToolListener() {
    if (p_ != nullptr) (void)::pclose(p_);
  }
  ToolListener(const ToolListener&) = delete;
  ToolListener& operator=(const ToolListener&) = delete;
  // The next line without its newline; empty at the end.
  std::string Line() {
    char buf[4096];
    if (p_ == nullptr || std::fgets(buf, sizeof buf, p_) == nullptr) return {};
    std::string l(buf);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    return l;
  }
  // Every line left, until the tool ends.
  std::vector<std::string> Rest() {
    std::vector<std::string> out;
    for (std::string l = Line(); !l.empty(); l = Line()) out.push_back(l);
    return out;
  }

 private:
  FILE* p_ = nullptr;
};

// Slot 30 of "local": refusals send nothing (the listener's first
// indication is the event that follows them), a row of component 0 goes
// with the event's component, and a null date is filled in by the service
// layer.
TEST_F(LunmarkKestrinTest, OriginatedEventsReachADmi1Listener) {
  platform::Module module = platform::Module::LoadSystemLibrary(kLocalApiLibrary);
  ASSERT_TRUE(module.loaded()) << platform::Module::LastLoadError();
  auto info = module.SymbolAs<MipGetInfoFn>(kMipGetInfoSymbol);
  ASSERT_NE(info, nullptr);
  uint16_t major = 2, minor = 2;
  MipEntryTable table{};
  ASSERT_EQ(info("local", &major, &minor, &table), 0u);
  auto originate = reinterpret_cast<MipOriginateEventFn>(table.slot[kMipOriginateEvent]);
  ASSERT_NE(originate, nullptr);

  ToolListener listener("dmi1", 1), two("dmi2", 1);
  ASSERT_EQ(listener.Line(), "listening");
  ASSERT_EQ(two.Line(), "listening");
  DmiString lang{16, const_cast<char*>("en|US|iso8859-1")};
  DmiString cls{13, const_cast<char*>("Test|Event|1")};
  DmiString textValue{4, const_cast<char*>("abc")};
  DmiAttributeData values[2]{};
  values[0].id = 1;
  values[0].data.type = kDmiTypeInteger;
  values[0].data.value.integer = 42;
  values[1].id = 2;
  values[1].data.type = kDmiTypeDisplayString;
  values[1].data.value.str = &textValue;
  DmiAttributeValues list{2, values};
  DmiRowData row{0, kValues, &cls, nullptr, &list};
  DmiMultiRowData rows{1, &row};
  DmiMultiRowData noRows{0, &row};
  EXPECT_EQ(originate(0, &lang, nullptr, &rows), 513u);
  EXPECT_EQ(originate(component_, &lang, nullptr, &noRows), 513u);
  EXPECT_EQ(originate(component_, &lang, nullptr, nullptr), 513u);
  values[0].data.type = 9;
  EXPECT_EQ(originate(component_, &lang, nullptr, &rows), 271u);
  values[0].data.type = kDmiTypeInteger;
  // A block the builder takes but that with the indication's message
  // header would pass the message limit.
  DmiOctetString empty{0, nullptr};
  DmiAttributeData big{3, {}};
  big.data.type = kDmiTypeOctetString;
  big.data.value.octetstring = &empty;
  DmiAttributeValues bigList{1, &big};
  DmiRowData bigRow{component_, kValues, nullptr, nullptr, &bigList};
  DmiMultiRowData bigRows{1, &bigRow};
  IndicationWriter w(kIndEvent, nullptr);
  ASSERT_EQ(BuildIndicationBlock(1, &lang, nullptr, &bigRows, &w), 0u);
  std::vector<char> bytes(kIndMaxBlockSize - w.Size() + 1);
  DmiOctetString huge{static_cast<uint32_t>(bytes.size() - 1), bytes.data()};
  big.data.value.octetstring = &huge;
  EXPECT_EQ(originate(component_, &lang, nullptr, &bigRows), 516u);
  huge.size += 1;  // past what the builder lays down
  EXPECT_EQ(originate(component_, &lang, nullptr, &bigRows), 516u);

  ASSERT_EQ(originate(component_, &lang, nullptr, &rows), 0u);
  const std::string head = listener.Line();
  EXPECT_EQ(head.rfind("indication event at ", 0), 0u) << head;
  EXPECT_GT(head.size(), std::strlen("indication event at ")) << "the service layer dates it";
  EXPECT_EQ(listener.Line(), "row component " + std::to_string(component_) +
                                 " class \"Test|Event|1\"");
  // A DMI 2.0 listener too sees nothing of the refusals, and the date the
  // service layer filled in.
  const std::string first = two.Line();
  const std::string dated = "indication event component " + std::to_string(component_) +
                            " language \"en|US|iso8859-1\" at ";
  EXPECT_EQ(first.rfind(dated, 0), 0u) << first;
  EXPECT_GT(first.size(), dated.size()) << "the service layer dates it";
  EXPECT_EQ(two.Line().rfind("  row component " + std::to_string(component_), 0), 0u);
}

// --- listening -----------------------------------------------------------------

// What the in-process forwarder tables were given, one line an
// indication ("event C V" with V row 0's first value, "component-added C
// NAME", ...), and what ran inside the event forwarder.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  bool badArguments = false;      // a handle other than 0, or another sender
  std::function<void()> inEvent;  // runs inside the first table's event forwarder
};
Seen& seen() {
  static Seen s;
  return s;
}
void resetSeen(std::function<void()> inEvent = nullptr) {
  std::lock_guard<std::mutex> g(seen().mu);
  seen().lines.clear();
  seen().badArguments = false;
  seen().inEvent = std::move(inEvent);
}
void note(DmiHandle h, DmiNodeAddress* sender, const std::string& line) {
  Seen& s = seen();
  std::lock_guard<std::mutex> g(s.mu);
  if (h != 0 || sender == nullptr || text(sender->address) != "" || text(sender->rpc) != "local" ||
      text(sender->transport) != "") {
    s.badArguments = true;
  }
  s.lines.push_back(line);
  s.cv.notify_all();
}
// Waits up to 20 s for `n` lines: the lines seen.
std::vector<std::string> waitLines(size_t n) {
  constexpr auto kIndicationWait = std::chrono::seconds(20);
  Seen& s = seen();
  std::unique_lock<std::mutex> g(s.mu);
  (void)s.cv.wait_for(g, kIndicationWait, [&] { return s.lines.size() >= n; });
  return s.lines;
}
std::string eventLine(const char* prefix, DmiId compId, DmiMultiRowData* rows) {
  std::string line = std::string(prefix) + "event " + std::to_string(compId);
  if (rows != nullptr && rows->size != 0 && rows->list[0].values != nullptr &&
      rows->list[0].values->size != 0) {
    line += " " + shown(rows->list[0].values->list[0].data);
  }
  return line;
}
uint32_t seenEvent(DmiHandle h, DmiNodeAddress* sender, DmiString*, DmiId compId, DmiTimestamp*,
                   DmiMultiRowData* rows) {
  std::function<void()> inEvent;
  {
    std::lock_guard<std::mutex> g(seen().mu);
    inEvent = seen().inEvent;
  }
  if (inEvent) inEvent();
  note(h, sender, eventLine("", compId, rows));
  return 0;
}
uint32_t seenComponentAdded(DmiHandle h, DmiNodeAddress* sender, DmiComponentInfo* info) {
  note(h, sender, "component-added " + std::to_string(info->id) + " " + text(info->name));
  return 0;
}
uint32_t seenComponentDeleted(DmiHandle h, DmiNodeAddress* sender, DmiId compId) {
  note(h, sender, "component-deleted " + std::to_string(compId));
  return 0;
}
uint32_t otherEvent(DmiHandle h, DmiNodeAddress* sender, DmiString*, DmiId compId, DmiTimestamp*,
                    DmiMultiRowData* rows) {
  note(h, sender, eventLine("other ", compId, rows));
  return 0;
}
DmiIndicationCallbacks gSeenTable{seenEvent, seenComponentAdded, seenComponentDeleted, nullptr,
                                  nullptr,   nullptr,            nullptr,              nullptr};
DmiIndicationCallbacks gOtherTable{otherEvent, nullptr, nullptr, nullptr,
                                   nullptr,    nullptr, nullptr, nullptr};
char gLocalText[] = "local";
char gOtherText[] = "other";
DmiString gLocalName{6, gLocalText};
// Sorts after "local": its forwarders run after those of "local" for the
// same indication.
DmiString gOtherName{6, gOtherText};

// An event of `component` whose one value is the integer `value`, and
// whose class is "Seq|VALUE" (which dmi1 prints).
uint32_t originate(DmiId component, int32_t value) {
  DmiAttributeData data{1, {}};
  data.data.type = kDmiTypeInteger;
  data.data.value.integer = value;
  DmiAttributeValues list{1, &data};
  std::string klass = "Seq|" + std::to_string(value);
  DmiString className{static_cast<uint32_t>(klass.size() + 1), klass.data()};
  DmiRowData row{component, kValues, &className, nullptr, &list};
  DmiMultiRowData rows{1, &row};
  return OriginateEvent(component, nullptr, nullptr, &rows);
}

// dmi2 listening through Coldra and dmi1 listening get the same
// indications in the same order, for an install with two languages, a
// language deleted, a group added and deleted, the language added again, an event of every type (dated
// by its originator) and an uninstall.
TEST_F(LunmarkKestrinTest, Dmi2ListenSeesWhatDmi1ListenSees) {
  constexpr uint32_t kCount = 7;
  ToolListener one("dmi1", kCount), two("dmi2", kCount);
  ASSERT_EQ(one.Line(), "listening");
  ASSERT_EQ(two.Line(), "listening");
  std::string en = fileText(kFixture), fr = fileText(kHere + "lunmark_fixture_fr.mif");
  DmiOctetString octets[2] = {{static_cast<uint32_t>(en.size()), en.data()},
                              {static_cast<uint32_t>(fr.size()), fr.data()}};
  DmiFileDataInfo infos[2] = {{3, &octets[0]}, {3, &octets[1]}};
  DmiFileDataList files{2, infos};
  DmiId c = 0;
  ASSERT_EQ(DmiAddComponent(handle_, &files, &c, nullptr), 0u);
  DmiString frName{16, const_cast<char*>("fr|FR|iso8859-1")};
  ASSERT_EQ(DmiDeleteLanguage(handle_, &frName, c), 0u);
  // A group given in one language goes to a component of one language.
  Files group(7, fileText(kHere + "lunmark_group.mif"));
  DmiId g = 0;
  ASSERT_EQ(DmiAddGroup(handle_, &group.list, c, &g, nullptr), 0u);
  ASSERT_EQ(DmiDeleteGroup(handle_, c, g), 0u);
  Files french(3, fr);
  ASSERT_EQ(DmiAddLanguage(handle_, &french.list, c, nullptr), 0u);
  const std::string C = std::to_string(c);
  const RunResult ev = dmi2(
      "--language 'en|US|iso8859-1' event " + C +
      " 2 --class 'Acme|Event|1' --key 1=integer:3 --value 1=integer:-5 --value 2=counter:7"
      " --value 3=gauge:8 --value 4=counter64:9 --value 5=integer64:-10 --value 6=octetstring:ab"
      " --value 7=string:x --value 8=date:20010301123045.250000+060"
      " --time 20010301123045.250000+060");
  ASSERT_EQ(ev.exit, 0) << ev.out;
  ASSERT_EQ(DmiDeleteComponent(handle_, c), 0u);

  const std::vector<std::string> got = two.Rest();
  EXPECT_EQ(got, (std::vector<std::string>{
                     "indication component-added component " + C + " \"Lunmark Fixture\"",
                     "indication language-deleted component " + C + " language \"fr|FR|iso8859-1\"",
                     "indication group-added component " + C + " group " + std::to_string(g) +
                         " \"Extra\" class \"Acme|Extra|001\"",
                     "indication group-deleted component " + C + " group " + std::to_string(g),
                     "indication language-added component " + C + " language \"fr|FR|iso8859-1\"",
                     "indication event component " + C +
                         " language \"en|US|iso8859-1\" at 20010301123045.250000+060",
                     "  row component " + C +
                         " group 2 class \"Acme|Event|1\" keys 1=3 : 1=-5 2=7 3=8 4=9 5=-10 "
                         "6=\"ab\" 7=\"x\" 8=20010301123045.250000+060",
                     "indication component-deleted component " + C,
                 }));
  // The kinds in dmi1's order.
  auto kinds = [](const std::vector<std::string>& ls) {
    std::vector<std::string> out;
    for (const std::string& l : ls) {
      if (l.rfind("indication ", 0) == 0) out.push_back(l.substr(11, l.find(' ', 11) - 11));
    }
    return out;
  };
  EXPECT_EQ(kinds(one.Rest()), kinds(got));
}

// While the event forwarder blocks, the program's other calls and another
// client go on; the indications behind it wait in the queue and come in
// the service layer's order afterwards (the order in which dmi1 listening
// gets them), those past the bound counted and dropped with one event-log
// record.
TEST_F(LunmarkKestrinTest, ABlockedForwarderHoldsBackOnlyTheQueue) {
  constexpr uint32_t kBound = 500;
  constexpr int32_t kBehind = 2000;
  ToolListener dmi1Order("dmi1", kBehind + 1);
  ASSERT_EQ(dmi1Order.Line(), "listening");
  SetIndicationQueueBoundForTest({kBound, kLunmarkIndicationQueue.bytes});
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto first = std::make_shared<std::atomic<bool>>(true);
  resetSeen([=] {
    if (!first->exchange(false)) return;
    entered->set_value();
    released.wait();
  });
  ASSERT_EQ(IndicationListen(&gLocalName, nullptr, &gSeenTable), 0u);
  EXPECT_EQ(IndicationListen(&gLocalName, nullptr, &gSeenTable), CLERR_ALREADY_LISTENING);
  ASSERT_EQ(originate(component_, 0), 0u);
  ASSERT_EQ(entered->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const uint64_t droppedBefore = DroppedIndications();
  auto lunmarkRecords = [] {
    const std::vector<platform::EventRecord> log =
        platform::EventLogRead(platform::EventLogOfSource(kLunmarkEventSource));
    return std::count_if(log.begin(), log.end(),
                         [](const platform::EventRecord& r) { return r.source == "Lunmark"; });
  };
  const auto recordsBefore = lunmarkRecords();
  for (int32_t i = 1; i <= kBehind; ++i) ASSERT_EQ(originate(component_, i), 0u);
  DmiDataUnion* value = nullptr;
  EXPECT_EQ(DmiGetAttribute(handle_, component_, kValues, 4, nullptr, &value), 0u);
  DmiFreeDataUnion(value, nullptr);
  EXPECT_EQ(dmi1("components").exit, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (DroppedIndications() - droppedBefore < kBehind - kBound &&
         std::chrono::steady_clock::now() < deadline) {
    platform::SleepMs(kWindowPollMs);
  }
  EXPECT_EQ(DroppedIndications() - droppedBefore, uint64_t{kBehind - kBound});
  release->set_value();
  const std::vector<std::string> got = waitLines(kBound + 1);
  ASSERT_EQ(got.size(), kBound + 1);
  std::vector<std::string> order;
  const std::string rowHead = "row component " + std::to_string(component_) + " class \"Seq|";
  for (const std::string& l : dmi1Order.Rest()) {
    if (l.rfind(rowHead, 0) == 0) order.push_back(l.substr(rowHead.size(), l.size() - rowHead.size() - 1));
  }
  ASSERT_EQ(order.size(), size_t{kBehind} + 1);
  for (uint32_t i = 0; i <= kBound; ++i) {
    ASSERT_EQ(got[i], "event " + std::to_string(component_) + " " + order[i]) << i;
  }
  EXPECT_EQ(StopIndicationListening(&gLocalName), 0u);
  SetIndicationQueueBoundForTest(kLunmarkIndicationQueue);
  EXPECT_EQ(lunmarkRecords() - recordsBefore, 1);
  EXPECT_FALSE(seen().badArguments);
  resetSeen();
}

// On a thread of its own: listens with the other table and stops that
// again; the first status that is not 0, else 0.
std::future<uint32_t> listenAndStopOther() {
  return std::async(std::launch::async, [] {
    const uint32_t st = IndicationListen(&gOtherName, nullptr, &gOtherTable);
    return st != 0 ? st : StopIndicationListening(&gOtherName);
  });
}

// The listener's look sends its probe holding no lock: while Kestrin is
// stopped (SIGSTOP) and a probe waits for it, a second table's listen
// returns at once (the registration stands), and stop-listening of that
// table too.
TEST_F(LunmarkKestrinTest, ListeningWhileKestrinIsStoppedReturns) {
  // Longer than the bound below: a probe holding the lock would hold the
  // listen past it.
  constexpr uint32_t kProbeWaitMs = 120000;
  constexpr auto kReturnBound = std::chrono::seconds(40);
  SetListenerLookWaitForTest(kProbeWaitMs);
  resetSeen();
  ASSERT_EQ(IndicationListen(&gLocalName, nullptr, &gSeenTable), 0u);
  ASSERT_TRUE(ListenerRegisteredForTest());
  ASSERT_EQ(::kill(kestrin_->pid(), SIGSTOP), 0);
  // A look comes every second: one is waiting for its probe's confirm now.
  platform::SleepMs(3 * kLunmarkReconnectMs);
  std::future<uint32_t> listen = listenAndStopOther();
  const bool returned = listen.wait_for(kReturnBound) == std::future_status::ready;
  ASSERT_EQ(::kill(kestrin_->pid(), SIGCONT), 0);
  EXPECT_TRUE(returned);
  EXPECT_EQ(listen.get(), 0u);
  EXPECT_EQ(StopIndicationListening(&gLocalName), 0u);
  SetListenerLookWaitForTest(kLunmarkLookWaitMs);
  resetSeen();
}

// The registration is sent holding no lock: while Kestrin is stopped
// (SIGSTOP) and one thread's listen waits for its registration, another
// thread's listen and stop-listening return at once, and the first listen
// is served once Kestrin goes on.
TEST_F(LunmarkKestrinTest, ARegistrationWaitingForAStoppedKestrinHoldsUpNoOtherThread) {
  // Far below the wait of the first listen's send (kClientWaitMs).
  constexpr auto kReturnBound = std::chrono::seconds(40);
  resetSeen();
  ASSERT_FALSE(ListenerRegisteredForTest());
  ASSERT_EQ(::kill(kestrin_->pid(), SIGSTOP), 0);
  std::future<uint32_t> first = std::async(std::launch::async, [] {
    return IndicationListen(&gLocalName, nullptr, &gSeenTable);
  });
  // What the wait saw: the send may end before a second look.
  const auto until = std::chrono::steady_clock::now() + kReturnBound;
  bool sending = false;
  while (!(sending = ListenerSendingForTest()) && std::chrono::steady_clock::now() < until) {
    platform::SleepMs(kWindowPollMs);
  }
  std::future<uint32_t> other = listenAndStopOther();
  const bool returned = other.wait_for(kReturnBound) == std::future_status::ready;
  ASSERT_EQ(::kill(kestrin_->pid(), SIGCONT), 0);
  EXPECT_TRUE(sending);
  EXPECT_TRUE(returned);
  EXPECT_EQ(other.get(), 0u);
  EXPECT_EQ(first.get(), 0u);
  EXPECT_TRUE(ListenerRegisteredForTest());
  EXPECT_EQ(StopIndicationListening(&gLocalName), 0u);
  // Taken back by this stop, or by a look that was sending meanwhile.
  const auto gone = std::chrono::steady_clock::now() + kReturnBound;
  while (ListenerRegisteredForTest() && std::chrono::steady_clock::now() < gone) {
    platform::SleepMs(kWindowPollMs);
  }
  EXPECT_FALSE(ListenerRegisteredForTest());
  resetSeen();
}

// Stop listening waits for the running forwarder of its table, and none
// of its forwarders runs after; the other table goes on.
TEST_F(LunmarkKestrinTest, StopListeningWaitsForTheRunningForwarder) {
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto first = std::make_shared<std::atomic<bool>>(true);
  resetSeen([=] {
    if (!first->exchange(false)) return;
    entered->set_value();
    released.wait();
  });
  ASSERT_EQ(IndicationListen(&gLocalName, nullptr, &gSeenTable), 0u);
  ASSERT_EQ(IndicationListen(&gOtherName, nullptr, &gOtherTable), 0u);
  ASSERT_EQ(originate(component_, 1), 0u);
  ASSERT_EQ(entered->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  std::future<uint32_t> stop =
      std::async(std::launch::async, [] { return StopIndicationListening(&gLocalName); });
  constexpr auto kStillWaiting = std::chrono::milliseconds(300);
  EXPECT_EQ(stop.wait_for(kStillWaiting), std::future_status::timeout);
  release->set_value();
  EXPECT_EQ(stop.get(), 0u);
  ASSERT_EQ(originate(component_, 2), 0u);
  const std::string c = std::to_string(component_);
  EXPECT_EQ(waitLines(3), (std::vector<std::string>{"event " + c + " 1", "other event " + c + " 1",
                                                   "other event " + c + " 2"}));
  EXPECT_EQ(StopIndicationListening(&gOtherName), 0u);
  resetSeen();
}

// A forwarder may stop its own listening (it does not wait for itself)
// and call the management functions.
TEST_F(LunmarkKestrinTest, AForwarderStopsListeningAndReadsAnAttribute) {
  auto statuses = std::make_shared<std::pair<uint32_t, uint32_t>>(1, 1);
  const DmiHandle handle = handle_;
  const DmiId component = component_;
  resetSeen([=] {
    statuses->first = StopIndicationListening(&gLocalName);
    DmiDataUnion* value = nullptr;
    statuses->second = DmiGetAttribute(handle, component, kValues, 4, nullptr, &value);
    DmiFreeDataUnion(value, nullptr);
  });
  ASSERT_EQ(IndicationListen(&gLocalName, nullptr, &gSeenTable), 0u);
  ASSERT_EQ(originate(component_, 1), 0u);
  EXPECT_EQ(waitLines(1).size(), 1u);
  EXPECT_EQ(statuses->first, 0u);
  EXPECT_EQ(statuses->second, 0u);
  // Listening again under the same name works: the table is gone.
  ASSERT_EQ(IndicationListen(&gLocalName, nullptr, &gSeenTable), 0u);
  EXPECT_EQ(StopIndicationListening(&gLocalName), 0u);
  resetSeen();
}

// Kestrin is killed and started again while this process listens and makes
// no call at all: the listener registers again by itself, and an install
// by another process then comes exactly once.
TEST_F(LunmarkKestrinTest, ZwTheNextInstallAfterARestartComesOnce) {
  constexpr auto kRegisteredBound = std::chrono::seconds(20);
  // How long a second delivery of the install is watched for.
  constexpr auto kQuiet = std::chrono::milliseconds(1500);
  constexpr uint32_t kPollMs = 10;
  resetSeen();
  ASSERT_EQ(IndicationListen(&gLocalName, nullptr, &gSeenTable), 0u);
  kestrin_->Kill();
  ASSERT_TRUE(StartKestrin());
  const auto until = std::chrono::steady_clock::now() + kRegisteredBound;
  while (!ListenerRegisteredForTest() && std::chrono::steady_clock::now() < until) {
    platform::SleepMs(kPollMs);
  }
  ASSERT_TRUE(ListenerRegisteredForTest());
  RunResult r = dmi1("install --text " + kFixture);
  DmiId c = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "component %u", &c), 1) << r.out;
  const std::vector<std::string> one{"component-added " + std::to_string(c) + " Lunmark Fixture"};
  EXPECT_EQ(waitLines(1), one);
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(waitLines(1), one) << "delivered more than once";
  EXPECT_EQ(StopIndicationListening(&gLocalName), 0u);
  EXPECT_EQ(dmi1("uninstall " + std::to_string(c)).exit, 0);
  EXPECT_FALSE(seen().badArguments);
  resetSeen();
}

// Kestrin is killed and started again under a listening table: the
// listener registers again by itself, and the next install's indication
// comes exactly once.
TEST_F(LunmarkKestrinTest, ZxListeningComesBackAfterARestart) {
  constexpr uint32_t kProbeWaitMs = 100;
  constexpr int kProbes = 100;
  resetSeen();
  ASSERT_EQ(IndicationListen(&gLocalName, nullptr, &gSeenTable), 0u);
  const uint64_t lostBefore = LostListenerRegistrations();
  kestrin_->Kill();
  // Seen gone (as ZzRestartsOfTheServiceLayer does): the handle registers again after.
  DmiDataUnion* value = nullptr;
  EXPECT_EQ(DmiGetAttribute(handle_, component_, kValues, 4, nullptr, &value), DMIERR_SP_INACTIVE);
  ASSERT_TRUE(StartKestrin());
  ASSERT_EQ(getAfterRestart(handle_, component_, 4), 0u);
  // Events sent before the listener is registered again are lost; the
  // first that comes shows it is.
  bool back = false;
  for (int i = 0; i < kProbes && !back; ++i) {
    ASSERT_EQ(originate(component_, 1000 + i), 0u);
    std::unique_lock<std::mutex> g(seen().mu);
    back = seen().cv.wait_for(g, std::chrono::milliseconds(kProbeWaitMs),
                              [] { return !seen().lines.empty(); });
  }
  ASSERT_TRUE(back);
  EXPECT_EQ(LostListenerRegistrations(), lostBefore + 1) << "the one lost with the restart";
  resetSeen();
  Files fixture(3, fileText(kFixture));
  DmiId c = 0;
  ASSERT_EQ(DmiAddComponent(handle_, &fixture.list, &c, nullptr), 0u);
  ASSERT_EQ(originate(component_, 1), 0u);
  EXPECT_EQ(waitLines(2), (std::vector<std::string>{"component-added " + std::to_string(c) +
                                                        " Lunmark Fixture",
                                                    "event " + std::to_string(component_) + " 1"}));
  EXPECT_EQ(StopIndicationListening(&gLocalName), 0u);
  ASSERT_EQ(DmiDeleteComponent(handle_, c), 0u);
  EXPECT_FALSE(seen().badArguments);
  resetSeen();
}

// A get of attribute 1 on another thread, which an instrumentation may
// hold open.
std::future<uint32_t> heldGet(DmiHandle h, DmiId component) {
  return std::async(std::launch::async, [h, component] {
    DmiDataUnion* value = nullptr;
    const uint32_t st = DmiGetAttribute(h, component, kValues, 1, nullptr, &value);
    DmiFreeDataUnion(value, nullptr);
    return st;
  });
}

// Last but one: a get held open by the silent instrumentation ends with
// 529 when Kestrin is killed under it, the handle works again after the
// restart, and the instrumentation serves the new service layer; a get
// held open ends with 522 when its handle's unregistration is confirmed.
TEST_F(LunmarkKestrinTest, ZyCallsHeldOpenByAnInstrumentation) {
  // A failure here is not worth the full wait.
  constexpr uint32_t kHeldWaitMs = 20000;
  Session::Get()->SetConfirmWaitForTest(kHeldWaitMs);
  SilentInstrumentation ci;
  ASSERT_TRUE(ci.Register(component_));
  auto killed = heldGet(handle_, component_);
  ASSERT_TRUE(SilentInstrumentation::WaitCalled());
  kestrin_->Kill();
  EXPECT_EQ(killed.get(), DMIERR_SP_INACTIVE);
  ASSERT_TRUE(StartKestrin());
  ASSERT_EQ(getAfterRestart(handle_, component_, 1), 0u)
      << "the instrumentation is gone with the old service layer";

  // Registered again with the new service layer, for the same component:
  // the call the old one left unanswered does not keep it busy. A call
  // left waiting by its handle's unregistration ends with 522.
  SilentInstrumentation again;
  ASSERT_TRUE(again.Register(component_));
  DmiHandle other = 0;
  ASSERT_EQ(Register(&other), 0u);
  auto held = heldGet(other, component_);
  ASSERT_TRUE(SilentInstrumentation::WaitCalled());
  EXPECT_EQ(Unregister(other), 0u);
  EXPECT_EQ(held.get(), kStatusCallEnded);
  Session::Get()->SetConfirmWaitForTest(kLunmarkConfirmWaitMs);
}

// What this process holds: open files, threads, and the named objects of
// its IPC namespace in /dev/shm.
struct Census {
  size_t fds = 0, threads = 0, shm = 0;
};
Census census() {
  namespace fs = std::filesystem;
  auto count = [](const std::string& dir, const std::string& prefix) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
    return n;
  };
  const char* ns = std::getenv("DMI_IPC_NAMESPACE");
  return Census{count("/proc/self/fd", ""), count("/proc/self/task", ""),
                count("/dev/shm", ns != nullptr ? ns : "")};
}

// Last: Kestrin is killed and started again under a live handle, 20 times,
// each time during a get held open by the silent instrumentation: the get
// ends with 529, each call without a service layer gets 529 at once, the
// handle works again at once after each restart, and nothing is left
// behind.
TEST_F(LunmarkKestrinTest, ZzRestartsOfTheServiceLayer) {
  constexpr int kCycles = 20;
  constexpr uint32_t kHeldWaitMs = 20000;  // a failure is not worth the full wait
  Session::Get()->SetConfirmWaitForTest(kHeldWaitMs);
  // The last test left a call of its instrumentation open: a new service
  // layer first.
  kestrin_->Kill();
  ASSERT_TRUE(StartKestrin());
  Census first;
  DmiHandle stale = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE(cycle);
    if (cycle == kCycles - 1) {
      ASSERT_EQ(Register(&stale), 0u);
    }
    SilentInstrumentation ci;
    ASSERT_TRUE(ci.Register(component_));
    auto held = heldGet(handle_, component_);
    ASSERT_TRUE(SilentInstrumentation::WaitCalled());
    kestrin_->Kill();
    EXPECT_EQ(held.get(), DMIERR_SP_INACTIVE);
    DmiDataUnion* value = nullptr;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DmiGetAttribute(handle_, component_, kValues, 4, nullptr, &value), DMIERR_SP_INACTIVE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kNoServiceBound);
    ASSERT_TRUE(StartKestrin());
    ASSERT_EQ(getAfterRestart(handle_, component_, 4), 0u);
    if (cycle == 0) first = census();
  }
  // Whether the transport holds the service layer's process (one handle)
  // at the moment varies; what leaks grows with the cycles.
  constexpr size_t kProcessHandle = 1;
  const Census last = census();
  EXPECT_LE(last.fds, first.fds + kProcessHandle);
  EXPECT_LE(last.threads, first.threads);
  EXPECT_EQ(last.shm, first.shm);
  // A handle of the old instance, not used since, unregisters with 0.
  EXPECT_EQ(Unregister(stale), 0u);
  Session::Get()->SetConfirmWaitForTest(kLunmarkConfirmWaitMs);
}

}  // namespace
