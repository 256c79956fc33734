// CExtrinsicHandler over the WMI stand-in, a filled mapping database and a
// recording origination: the two rows, the language, the time stamp, the
// originator path rules and the cases that originate nothing.
#include "mapper/dmi/extrinsic.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "datatypes/dmi_records.h"
#include "mapper/core/toolbox.h"
#include "mapper/wmi/sarnow_ma.h"
#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "platform/os/text.h"
#include "tests/mapper/wmi/wmi_side_fixture.h"

namespace {

// Component id that every cell of the filled database lives under; it shows up as the leading "7"
// of each rendered row, and kG shows up as the "3" after it.
constexpr uint32_t kC = 0x00000007u;
constexpr uint32_t kG = 3;

// Event class that raise() fills: Originator names the object the event is about, and Code and
// Text are sources that view properties can read from.
constexpr char kEventMof[] = R"(
class Lab_Fault : __ExtrinsicEvent {
  string Originator;
  uint32 Code;
  string Text;
};
)";

// Two view instances: "Fr" carries a language, "Bad" carries none. No instance exists for "Gone",
// so the language lookup fails in two different ways.
constexpr char kViewMof[] = R"(
class DmiComponentView { [key] string Name; string DmiLanguage; };
instance of DmiComponentView { Name = "Fr"; DmiLanguage = "fr|CA|iso8859-1"; };
instance of DmiComponentView { Name = "Bad"; };
)";


// Turns one value into text for comparison. Sizes of display strings count a terminating byte, so
// {3, "B\xe9"} renders as 'B\xe9'. Dates render as their 25 text characters, and any other type
// renders as "?" followed by its number.
std::string Render(const DmiDataUnion& d) {
  switch (d.type) {
    case kDmiTypeCounter:
    case kDmiTypeGauge:
      return std::to_string(d.value.counter);
    case kDmiTypeInteger:
      return std::to_string(d.value.integer);
    case kDmiTypeCounter64:
      return std::to_string(d.value.counter64);
    case kDmiTypeInteger64:
      return std::to_string(d.value.integer64);
    case kDmiTypeDisplayString:
      return d.value.str == nullptr ? "<none>"
                                    : "'" + std::string(d.value.str->body, d.value.str->size - 1) + "'";
    case kDmiTypeOctetString:
      return d.value.octetstring == nullptr
                 ? "<none>"
                 : "o'" + std::string(reinterpret_cast<const char*>(d.value.octetstring->body),
                                      d.value.octetstring->size) + "'";
    case kDmiTypeDate:
      return d.value.date == nullptr ? "<none>"
                                     : "d'" + std::string(reinterpret_cast<const char*>(d.value.date), 25) + "'";
    default:
      return "?" + std::to_string(d.type);
  }
}

// Renders a list as space-separated "id=value" pairs. A null list renders as "null", which is why
// kRow1 ends in "| null".
std::string Render(const DmiAttributeValues* v) {
  if (v == nullptr) return "null";
  std::string out;
  for (uint32_t i = 0; i < v->size; ++i) {
    if (i != 0) out += " ";
    out += std::to_string(v->list[i].id) + "=" + Render(v->list[i].data);
  }
  return out;
}

std::string Text(const DmiString* s) {
  return s == nullptr || s->size == 0 ? "<none>" : std::string(s->body, s->size - 1);
}

// One recorded call of the origination callback, with its rows already flattened to text.
struct Origination {
  uint32_t component = 0;
  std::string language;
  std::string stamp;
  std::vector<std::string> rows;  // per row: "comp group class | keys | values"
};

// A view property takes either a fixed value text or a source property of the event. Each pair
// maps a WMI value (second) to the DMI text (first) that replaces it.
struct ViewProperty {
  uint32_t aid;
  const char16_t* value;   // or null
  const char16_t* source;  // or null
  std::vector<std::pair<const char16_t*, const char16_t*>> pairs;  // DMI, WMI
};

class ExtrinsicTest : public ::testing::Test {
 protected:
  // The view MOF is loaded before InitEnvironment, and the handler is built last because it holds
  // pointers to db_ and events_.
  ExtrinsicTest() : wmi_(kEventMof), ma_(WmiAccessLinks{&core_, &box_, nullptr, nullptr}) {
    platform::wmi::MofError error;
    EXPECT_EQ(platform::wmi::LoadMofText(wmi_.repo(), kViewMof, "v.mof",
                                         u"root\\DmiNodes\\MappedToDmi", &error),
              platform::S_OK)
        << error.ToString();
    (void)ma_.InitEnvironment(kEventThread);
    BrenthalLinks links;
    links.toolbox = &box_;
    links.core = &core_;
    db_ = std::make_unique<CBrenthal>(links);
    events_ = std::make_unique<CEventList>(&core_, nullptr);
    fillDatabase();
    makeHandler();
  }
  ~ExtrinsicTest() override { ma_.TermEnvironment(kEventThread); }

  // A handler over the current event list, recording each origination.
  void makeHandler() {
    // The handler keeps the raw events_.get() pointer, so it must be rebuilt after events_ is
    // replaced. Otherwise it reads a freed list.
    ExtrinsicLinks x;
    x.brenthal = db_.get();
    x.events = events_.get();
    x.wmi = &ma_;
    x.core = &core_;
    // A fixed clock makes the stamp bytes the same on every run.
    x.now = [] { return timespec{983449845, 250000000}; };
    // Copies everything out during the call, taking all sizeof bytes of the stamp including
    // padding. It reports success by returning 0.
    x.originate = [this](uint32_t c, DmiString* lang, DmiTimestamp* ts, DmiMultiRowData* rows) {
      Origination o;
      o.component = c;
      o.language = Text(lang);
      o.stamp.assign(reinterpret_cast<const char*>(ts), sizeof *ts);
      for (uint32_t r = 0; r < rows->size; ++r) {
        const DmiRowData& row = rows->list[r];
        o.rows.push_back(std::to_string(row.compId) + " " + std::to_string(row.groupId) + " " +
                         Text(row.className) + " | " + Render(row.keyList) + " | " +
                         Render(row.values));
      }
      calls_.push_back(o);
      return 0u;
    };
    handler_ = std::make_unique<CExtrinsicHandler>(std::move(x));
  }

  // Component kC (kActivated, view "Fr"), group kG keyed by 1 (integer) and 2
  // (display string): rows Foo.Id=1, Foo.Id=10, Disk and LogicalDisk.
  void fillDatabase() {
    // The kActivated state and the path to view "Fr" are both needed for any origination. The path
    // is what yields the language "fr|CA|iso8859-1".
    ComponentInfo* ci = box_.NewComponentInfo();
    ci->state = ComponentState::kActivated;
    ci->relativePath.SetAnsi("DmiComponentView.Name=\"Fr\"");
    db_->SetComponentInfo(kC, ci);
    GroupInfo* gi = box_.NewGroupInfo(2);
    gi->keyIds->list[0] = 1;
    gi->keyIds->list[1] = 2;
    gi->groupClass.SetAnsi("Lab|Disk|001");
    db_->SetGroupInfo(kC, kG, gi);
    // Attribute 1 is an integer key and attribute 2 is a display-string key. Key texts are
    // converted by these types when a key list is built.
    for (auto [aid, type] : {std::pair{1u, uint32_t{kDmiTypeInteger}}, {2u, uint32_t{kDmiTypeDisplayString}}}) {
      db_->AddAttribute(kC, kG, aid);
      AttributeInfo* ai = box_.NewAttributeInfo();
      ai->dmiAid = aid;
      ai->dataType = type;
      db_->SetAttributeInfo(kC, kG, aid, ai);
    }
    addRow(1, "Foo.Id=1", u"1", u"one");
    addRow(2, "Foo.Id=10", u"10", u"ten");
    addRow(3, "Disk.Id=\"1\"", u"3", u"disk");
    addRow(4, "LogicalDisk.Id=\"1\"", u"4", u"logical");
  }
  // Both cells of a row share one key list through the shared_ptr. The keys are held as text, as
  // keys read from WMI are held.
  void addRow(uint32_t row, const char* path, const char16_t* k1, const char16_t* k2) {
    auto keys = std::make_shared<CStringList>(kKeyValueListType);
    keys->AppendString(1, new CDmiStringValue(k1));
    keys->AppendString(2, new CDmiStringValue(k2));
    for (uint32_t aid : {1u, 2u}) {
      CellInfo* cell = box_.NewCell();
      cell->relativePath.SetAnsi(path);
      cell->sourceNamespace.SetAnsi("root\\cimv2");
      cell->keyValues = keys;
      db_->AddCell({kC, kG, aid, &cell->relativePath, cell, row});
    }
  }

  // The added view becomes Current. A null generation or link leaves that field unset, which the
  // tests use for the no-generation-class and no-link cases.
  void addView(const std::vector<ViewProperty>& properties, const char16_t* generation = u"Lab|Fault|001",
               const char16_t* link = u"Originator") {
    ASSERT_TRUE(events_->AddEventView());
    EventView* v = events_->Current();
    v->extrinsicEventClass = std::make_unique<CDmiStringValue>(u"Lab_Fault");
    if (link != nullptr) v->eventOriginatorLink = std::make_unique<CDmiStringValue>(link);
    if (generation != nullptr) v->eventGenerationClass = std::make_unique<CDmiStringValue>(generation);
    v->propertyCount = static_cast<uint32_t>(properties.size());
    for (size_t i = 0; i < properties.size(); ++i) {
      EventViewProperty& p = v->properties[i];
      p.dmiAid = properties[i].aid;
      if (properties[i].value != nullptr) p.value = std::make_unique<CDmiStringValue>(properties[i].value);
      if (properties[i].source != nullptr) p.source = std::make_unique<CDmiStringValue>(properties[i].source);
      p.pairCount = static_cast<uint32_t>(properties[i].pairs.size());
      // The pair array is allocated even when pairCount is zero.
      p.pairs = std::make_unique<EventValuePair[]>(p.pairCount);
      for (uint32_t k = 0; k < p.pairCount; ++k) {
        (void)p.pairs[k].dmi.SetText(properties[i].pairs[k].first,
                                     static_cast<uint32_t>(std::char_traits<char16_t>::length(properties[i].pairs[k].first)));
        (void)p.pairs[k].wmi.SetText(properties[i].pairs[k].second,
                                     static_cast<uint32_t>(std::char_traits<char16_t>::length(properties[i].pairs[k].second)));
      }
    }
  }

  // VariantClear frees the BSTR allocated two lines above.
  void put(platform::IWbemClassObject* o, const char16_t* name, const char16_t* text) {
    platform::VARIANT v;
    platform::VariantInit(&v);
    v.vt = platform::VT_BSTR;
    v.bstrVal = platform::SysAllocString(text);
    EXPECT_EQ(o->Put(name, 0, &v, 0), platform::S_OK);
    (void)platform::VariantClear(&v);
  }
  // A VT_I4 variant owns no memory, so it needs no VariantClear.
  void put(platform::IWbemClassObject* o, const char16_t* name, uint32_t n) {
    platform::VARIANT v;
    platform::VariantInit(&v);
    v.vt = platform::VT_I4;
    v.lVal = static_cast<int32_t>(n);
    EXPECT_EQ(o->Put(name, 0, &v, 0), platform::S_OK);
  }
  // Raises Lab_Fault from `originator` (null: unset) with Code and Text.
  void raise(const char16_t* originator, uint32_t code = 7, const char16_t* text = u"disk hot") {
    platform::ComPtr<platform::IWbemClassObject> event(wmi_.NewInstance(u"Lab_Fault"));
    ASSERT_NE(event.Get(), nullptr);
    if (originator != nullptr) put(event.Get(), u"Originator", originator);
    put(event.Get(), u"Code", code);
    if (text != nullptr) put(event.Get(), u"Text", text);
    // Processing is synchronous, so calls_ already holds any origination when this returns.
    handler_->ProcessEvent(event.Get());
  }

  mappertest::FakeCoreState core_;
  CToolBox box_{ToolBoxLinks{}};
  mappertest::TestWmi wmi_;
  CSarnowMA ma_;
  std::unique_ptr<CBrenthal> db_;
  std::unique_ptr<CEventList> events_;
  // Declared after db_ and events_, so it is destroyed before the objects it points into.
  std::unique_ptr<CExtrinsicHandler> handler_;
  std::vector<Origination> calls_;
};

// The second row of every origination from Foo.Id=1: the mapped group's keys of that row (1=1,
// 2='one') and no values.
constexpr char kRow1[] = "7 3 Lab|Disk|001 | 1=1 2='one' | null";

// The first row always carries the generation class, key 5 set to the group class, and 3=0 4=0
// 5='Lab|Disk|001'. For example, aid 2 sourced from Code=7 hits the pair (40, 7) and gives 2=40.
// Aid 6 finds no pair for 7 and passes 7 through unchanged. The fixed "0x10" gives 1=16.
TEST_F(ExtrinsicTest, GoldenRowsByView) {
  struct Case {
    const char* name;
    std::vector<ViewProperty> view;
    const char16_t* text;  // the event's Text, null unset
    const char* values;
  };
  const std::vector<Case> cases = {
      {"values of 1, 2, 6, 7, 8 and 10",
       {{1, u"0x10", nullptr, {}}, {2, u"3", nullptr, {}}, {6, u"4", nullptr, {}},
        {7, u"5", nullptr, {}}, {8, u"6", nullptr, {}}, {10, u"fixed", nullptr, {}}},
       u"disk hot",
       "1=16 2=3 3=0 4=0 5='Lab|Disk|001' 6=4 7=5 8=6 10='fixed'"},
      {"sources mapped and unmapped, no 1, 8 or 10",
       {{2, nullptr, u"Code", {{u"40", u"7"}}}, {6, nullptr, u"Code", {{u"1", u"9"}}},
        {7, nullptr, nullptr, {}}},
       u"disk hot",
       "1=2 2=40 3=0 4=0 5='Lab|Disk|001' 6=7 7=2"},
      {"a message through the map, a missing source",
       {{1, nullptr, u"Nothing", {}}, {2, u"1", nullptr, {}}, {6, u"1", nullptr, {}},
        {7, u"1", nullptr, {}}, {10, nullptr, u"Text", {{u"Overheated", u"disk hot"}}}},
       u"disk hot",
       "1=2 2=1 3=0 4=0 5='Lab|Disk|001' 6=1 7=1 10='Overheated'"},
      {"a message without a map hit", {{10, nullptr, u"Text", {{u"x", u"y"}}}}, u"plain",
       "1=2 2=2 3=0 4=0 5='Lab|Disk|001' 6=2 7=2 10='plain'"},
      {"a message that cannot be had", {{10, nullptr, u"Text", {}}}, nullptr,
       "1=2 2=2 3=0 4=0 5='Lab|Disk|001' 6=2 7=2 10=<none>"},
      {"only DmiAid 10 (eight values)", {{10, u"m", nullptr, {}}}, u"t",
       "1=2 2=2 3=0 4=0 5='Lab|Disk|001' 6=2 7=2 10='m'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh event list holding only its own view. makeHandler follows because the
    // old handler points at the replaced list.
    events_ = std::make_unique<CEventList>(&core_, nullptr);
    ExtrinsicTest::addView(c.view);
    calls_.clear();
    makeHandler();
    raise(u"Foo.Id=1", 7, c.text);
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].component, kC);
    EXPECT_EQ(calls_[0].language, "fr|CA|iso8859-1");
    ASSERT_EQ(calls_[0].rows.size(), 2u);
    // The values follow the fixed first part of the row, so a change anywhere in that part fails
    // every case.
    EXPECT_EQ(calls_[0].rows[0], std::string("7 3 Lab|Fault|001 | 5='Lab|Disk|001' | ") + c.values);
    EXPECT_EQ(calls_[0].rows[1], kRow1);
  }
}

// No generation class is set, so the expected prefix "7 3 || | " shows the first row's class as
// "||". The cases show that a server-qualified path, different letter case and "0x1" all match the
// cell of Foo.Id=1. "Foo.Id=10" matches its own row rather than that one. An unknown key or text
// that is no path originates nothing.
TEST_F(ExtrinsicTest, GeneratorPathNamesTheSameObject) {
  addView({{1, u"1", nullptr, {}}}, nullptr);
  struct Case {
    const char16_t* originator;
    const char* row1;  // null: no origination
  };
  const std::vector<Case> cases = {
      {u"\\\\LAB\\root\\cimv2:Foo.Id=1", kRow1},
      {u"foo.ID=1", kRow1},
      {u"Foo.Id=0x1", kRow1},
      {u"Foo.Id=10", "7 3 Lab|Disk|001 | 1=10 2='ten' | null"},
      {u"Disk.Id=\"1\"", "7 3 Lab|Disk|001 | 1=3 2='disk' | null"},
      {u"LOGICALDISK.id=\"1\"", "7 3 Lab|Disk|001 | 1=4 2='logical' | null"},
      {u"Foo.Id=2", nullptr},
      {u"not a path", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::Utf8FromU16(c.originator));
    calls_.clear();
    raise(c.originator);
    if (c.row1 == nullptr) {
      EXPECT_TRUE(calls_.empty());
      continue;
    }
    EXPECT_EQ(calls_.size(), 1u);
    // Stops before indexing calls_ when the count check above has already failed.
    if (calls_.size() != 1) continue;
    EXPECT_EQ(calls_[0].rows[0].substr(0, 9), "7 3 || | ");
    EXPECT_EQ(calls_[0].rows[1], c.row1);
  }
}

// Each step supplies one more missing condition, so the order of the steps matters. Only the last
// raise has a view, a link, a link value, a cell and an activated component.
TEST_F(ExtrinsicTest, NothingIsOriginatedWithoutViewLinkCellOrActivation) {
  raise(u"Foo.Id=1");
  EXPECT_TRUE(calls_.empty()) << "no view";
  addView({}, nullptr, nullptr);
  raise(u"Foo.Id=1");
  EXPECT_TRUE(calls_.empty()) << "no link property";
  // The link is set on the current view in place. The handler sees it without being rebuilt
  // because events_ was not replaced.
  events_->Current()->eventOriginatorLink = std::make_unique<CDmiStringValue>(u"Originator");
  raise(nullptr);
  EXPECT_TRUE(calls_.empty()) << "link unset";
  db_->SetComponentState(kC, ComponentState::kMapped);
  raise(u"Foo.Id=1");
  EXPECT_TRUE(calls_.empty()) << "component not yet activated";
  db_->SetComponentState(kC, ComponentState::kActivated);
  raise(u"Foo.Id=1");
  EXPECT_EQ(calls_.size(), 1u);
}

// "Bad" has no DmiLanguage and "Gone" has no instance. Both still originate, with
// kDefaultEventLanguage as the language.
TEST_F(ExtrinsicTest, UnreadableLanguageGivesTheDefault) {
  addView({});
  for (const char* path : {"DmiComponentView.Name=\"Bad\"", "DmiComponentView.Name=\"Gone\""}) {
    SCOPED_TRACE(path);
    (void)db_->GetComponentInfo(kC)->relativePath.SetAnsi(path);
    calls_.clear();
    raise(u"Foo.Id=1");
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].language, kDefaultEventLanguage);
  }
}

// Time zones are set through the environment and restored at the end. Microseconds are truncated,
// not rounded: 250999999 ns gives .250000. The offset is given in signed minutes, so EST gives
// -300 and EDT in July gives -240.
TEST(ExtrinsicTimestamp, LocalTimeAndOffsetUnderFixedZones) {
  const char* saved = std::getenv("TZ");
  // The value is copied because the pointer returned by getenv may not survive the later setenv.
  const std::string keep = saved != nullptr ? saved : "";
  struct Case {
    const char* zone;
    timespec when;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", {983446245, 250999999}, "20010301123045.250000+060"},
      {"EST5EDT,M3.2.0,M11.1.0", {983449845, 0}, "20010301073045.000000-300"},
      {"EST5EDT,M3.2.0,M11.1.0", {994000000, 7000000}, "20010701110640.007000-240"},
      {"UTC0", {0, 999000000}, "19700101000000.999000+000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    setenv("TZ", c.zone, 1);
    // tzset makes the new TZ take effect before the stamp is made.
    tzset();
    DmiTimestamp stamp = LocalEventTimestamp(c.when);
    // The stamp is 28 bytes: 25 text characters followed by 3 padding bytes that must be zero.
    ASSERT_EQ(sizeof stamp, 28u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&stamp), 25), c.text);
    EXPECT_EQ(std::string(stamp.padding, 3), std::string(3, '\0'));
  }
  if (saved != nullptr) {
    setenv("TZ", keep.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(ExtrinsicTest, DateKeysAndTextsGoOutAsAGetGivesThem) {
  // Group 9 keyed by a date and a display string, held as the mapping
  // database holds keys read from WMI; the event's text and the key text
  // are not ASCII. Both rows carry the row's date and ISO-8859-1 texts.
  GroupInfo* gi = box_.NewGroupInfo(2);
  gi->keyIds->list[0] = 1;
  gi->keyIds->list[1] = 2;
  gi->groupClass.SetAnsi("Lab|Dated|001");
  db_->SetGroupInfo(kC, 9, gi);
  DmiTimestamp date{};
  std::memcpy(&date, "19991231235959.000000-300", 25);
  // The size 3 counts "B", "\xe9" and the terminator.
  DmiString name{3, const_cast<char*>("B\xe9")};
  DmiAttributeData key[2] = {};
  key[0].id = 1;
  key[0].data.type = kDmiTypeDate;
  key[0].data.value.date = &date;
  key[1].id = 2;
  key[1].data.type = kDmiTypeDisplayString;
  key[1].data.value.str = &name;
  DmiAttributeValues values{2, key};
  // The converted list is owned by this reference and freed by DestroyStringList. The cells share
  // it, as they share keys read from WMI.
  KeyValueListRef keys(CToolBox::KeyValuesToList(&values), CStringList::DestroyStringList);
  for (auto [aid, type] : {std::pair{1u, uint32_t{kDmiTypeDate}}, {2u, uint32_t{kDmiTypeDisplayString}}}) {
    db_->AddAttribute(kC, 9, aid);
    AttributeInfo* ai = box_.NewAttributeInfo();
    ai->dmiAid = aid;
    ai->dataType = type;
    db_->SetAttributeInfo(kC, 9, aid, ai);
    CellInfo* cell = box_.NewCell();
    cell->relativePath.SetAnsi("Dated.Id=1");
    cell->sourceNamespace.SetAnsi("root\\cimv2");
    cell->keyValues = keys;
    db_->AddCell({kC, 9, aid, &cell->relativePath, cell, 1});
  }
  // The generation class contains U+00E9. The expected row shows it as the single byte \xe9, as is
  // the event text "été".
  addView({{10, nullptr, u"Text", {}}}, u"Lab|T\u00e9|001");
  makeHandler();
  raise(u"Dated.Id=1", 7, u"\u00e9t\u00e9");
  ASSERT_EQ(calls_.size(), 1u);
  ASSERT_EQ(calls_[0].rows.size(), 2u);
  EXPECT_EQ(calls_[0].rows[0],
            "7 9 Lab|T\xe9|001 | 5='Lab|Dated|001' | 1=2 2=2 3=0 4=0 5='Lab|Dated|001' 6=2 7=2 "
            "10='\xe9t\xe9'");
  EXPECT_EQ(calls_[0].rows[1], "7 9 Lab|Dated|001 | 1=d'19991231235959.000000-300' 2='B\xe9' | null");
}

TEST_F(ExtrinsicTest, KeyTextsThatAreNoNumbersGiveTheMarkers) {
  struct Case {
    uint32_t type;
    const char16_t* text;
    const char* rendered;
  };
  const std::vector<Case> cases = {
      {kDmiTypeCounter, u"x", "1=195890093"},
      {kDmiTypeGauge, u"", "1=195890093"},
      {kDmiTypeInteger, u"0x20", "1=32"},
      {kDmiTypeCounter64, u"x", "1=802365820928"},
      {kDmiTypeInteger64, u"-", "1=195890093"},
      {kDmiTypeInteger64, u"-12", "1=-12"},
      {kDmiTypeOctetString, u"ab", "1=o'ab'"},
      {kDmiTypeDisplayString, nullptr, "1=<none>"},
  };
  GroupInfo* gi = box_.NewGroupInfo(1);
  gi->keyIds->list[0] = 1;
  db_->SetGroupInfo(kC, 9, gi);
  db_->AddAttribute(kC, 9, 1);
  AttributeInfo* ai = box_.NewAttributeInfo();
  // The database keeps this pointer, so changing dataType in the loop changes how the next list is
  // built.
  db_->SetAttributeInfo(kC, 9, 1, ai);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ai->dataType = c.type;
    // Only keyValues of the cell is read by BuildKeyValueList here.
    CellInfo cell;
    cell.keyValues = std::make_shared<CStringList>(kKeyValueListType);
    if (c.text != nullptr) cell.keyValues->AppendString(1, new CDmiStringValue(c.text));
    DmiAttributeValues* keys = handler_->BuildKeyValueList(kC, 9, cell);
    EXPECT_EQ(Render(keys), c.rendered);
    (void)DmiFreeAttributeValues(keys, nullptr);
  }
  // A group with no GroupInfo gives a null list.
  CellInfo none;
  EXPECT_EQ(handler_->BuildKeyValueList(kC, 99, none), nullptr);
}

}  // namespace
