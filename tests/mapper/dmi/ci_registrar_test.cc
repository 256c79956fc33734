// The instrumentation registrar and its callbacks against the in-memory
// service provider: own answers, mapped gets, get-nexts and sets with their
// statuses, the lock and worker bounds, the table and the stop command.
#include "mapper/dmi/ci_registrar.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <thread>

#include "datatypes/dmi_records.h"
#include "platform/os/registry.h"
#include "platform/os/thread.h"
#include "tests/mapper/dmi/dmi_side_fixture.h"

namespace {

using dmiside::DmiSideTest;
using dmiside::FakeRequests;

constexpr uint32_t kC = 0x10000000u;

// The text of a returned display string, "<type N>" for another type.
std::string TextOf(const DmiAttributeData* d) {
  if (d == nullptr) return "<null>";
  if (d->data.type == kDmiTypeDisplayString) {
    std::string s(d->data.value.str->body, d->data.value.str->size);
    if (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
  }
  if (d->data.type == kDmiTypeInteger) return "int " + std::to_string(d->data.value.integer);
  if (d->data.type == kDmiTypeCounter) return "counter " + std::to_string(d->data.value.counter);
  return "<type " + std::to_string(d->data.type) + ">";
}

struct Answer {
  uint32_t status;
  std::string value;
};

Answer Get(uint32_t c, uint32_t g, uint32_t a, DmiAttributeValues* keys, bool next = false) {
  DmiAttributeData* data = nullptr;
  const uint32_t status = next ? CDmiCIRegistrar::CiGetNextAttribute(c, g, a, nullptr, keys, &data)
                               : CDmiCIRegistrar::CiGetAttribute(c, g, a, nullptr, keys, &data);
  Answer out{status, TextOf(data)};
  (void)DmiFreeAttributeData(data, nullptr);
  return out;
}

// A key list of one counter.
struct CounterKey {
  explicit CounterKey(uint32_t value) {
    data.id = 1;
    data.data.type = kDmiTypeCounter;
    data.data.value.counter = value;
  }
  DmiAttributeData data{};
  DmiAttributeValues list{1, &data};
};

// A written display string or counter.
struct Written {
  explicit Written(const std::string& text) : body(text) {
    str = DmiString{static_cast<uint32_t>(body.size() + 1), body.data()};
    data.data.type = kDmiTypeDisplayString;
    data.data.value.str = &str;
  }
  explicit Written(uint32_t counter) {
    data.data.type = kDmiTypeCounter;
    data.data.value.counter = counter;
  }
  std::string body;
  DmiString str{};
  DmiAttributeData data{};
};

class CiRegistrarTest : public DmiSideTest {
 protected:
  // An activated component: group 2 keyed by a manufactured counter, with
  // a WMI value, a WMI key property and a MappingSource attribute; rows
  // P1 and P2.
  uint32_t Activate() {
    own_ = Start();
    AddMapped(kC, "ID-7", 7, "Acme|Disk|001", {1},
              {{1, 1, "Index", true}, {2, 8, "Name"}, {3, 8, "DeviceID", false, true},
               {4, 8, "Source", false, false, true}},
              2);
    EXPECT_EQ(1u, ma_->ActivateMappedComponents(0));
    sp_id_ = Mapped(own_)[0].id;
    requests_.values = {{"P1", "disk one"}, {"P2", "disk two"}};
    return sp_id_;
  }
  uint32_t own_ = 0;
  uint32_t sp_id_ = 0;
};

TEST_F(CiRegistrarTest, OwnComponentAnswers) {
  const uint32_t own = Start();
  // Group 1 attribute 3 of any component, even while the lock is held.
  ASSERT_TRUE(ci_->TakeCallbackLock(0));
  const struct {
    uint32_t c, g, a;
    Answer expected;
  } cases[] = {
      {4242, 1, 3, {0, "1.1.16.108"}},
      {own, 1, 3, {0, "1.1.16.108"}},
      {own, 1, 4, {0, "1"}},
      {own, 1, 6, {0, "int 7"}},
      {own, 2, 1, {0, scratch_.dir()}},
      {own, 2, 2, {0x100, "<null>"}},
      {own, 1, 5, {0x100, "<null>"}},
      {own, 9, 1, {0x100, "<null>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.g) + "," + std::to_string(c.a));
    const Answer got = Get(c.c, c.g, c.a, nullptr);
    EXPECT_EQ(c.expected.status, got.status);
    EXPECT_EQ(c.expected.value, got.value);
  }
  ci_->ReleaseCallbackLock();
  // Registered for (1,3) (1,6) (2,1) (3,0) (1,4).
  ci_->RegisterOwnComponent();
  ASSERT_NE(0u, ci_->OwnHandle());
  const auto& access = sp_->registrations[ci_->OwnHandle()].access;
  ASSERT_EQ(5u, access.size());
  EXPECT_EQ(3u, access[0].attributeId);
  EXPECT_EQ(4u, access[4].attributeId);
}

TEST_F(CiRegistrarTest, OwnComponentSetsAndTheStopKey) {
  ASSERT_EQ(0u, platform::RegSetString(platform::kRegLocalMachine, kStopKeyPath, kStopKeyValue,
                                       "{AAAABBBB-0000-1111-2222-333344445555}"));
  Make();
  const uint32_t own = Start();
  EXPECT_EQ("{AAAABBBB-0000-1111-2222-333344445555}", ci_->StopKey());
  Written five(5u);
  EXPECT_EQ(0u, CDmiCIRegistrar::CiSetAttribute(own, 3, 1, nullptr, nullptr, &five.data));
  EXPECT_EQ(0u, CDmiCIRegistrar::CiSetAttribute(own, 3, 2, nullptr, nullptr, &five.data));
  EXPECT_EQ(0x100u, CDmiCIRegistrar::CiSetAttribute(own, 3, 3, nullptr, nullptr, &five.data));
  EXPECT_EQ(0x106u, CDmiCIRegistrar::CiSetAttribute(own, 1, 3, nullptr, nullptr, &five.data));
  ASSERT_EQ(2u, requests_.events.size());
  EXPECT_EQ(kCmdHwInhibit, requests_.events[0].command);
  EXPECT_EQ(5u, requests_.events[0].component);
  EXPECT_EQ(kCmdHwEnable, requests_.events[1].command);

  const struct {
    const char* what;
    Written value;
    int stops;
  } cases[] = {
      {"a text differing in case", Written("{aaaabbbb-0000-1111-2222-333344445555}"), 0},
      {"the built-in text, now replaced", Written(kDefaultStopKey), 0},
      {"a number", Written(7u), 0},
      {"the setting's text", Written("{AAAABBBB-0000-1111-2222-333344445555}"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    requests_.stops = 0;
    EXPECT_EQ(0u, CDmiCIRegistrar::CiSetAttribute(own, 1, 4, nullptr, nullptr,
                                                  const_cast<DmiAttributeData*>(&c.value.data)));
    EXPECT_EQ(c.stops, requests_.stops.load());
  }
}

TEST_F(CiRegistrarTest, MappedGetsAndGetNexts) {
  const uint32_t c = Activate();
  const int reads = requests_.reads;
  CounterKey one(1), two(2), none(99);
  // A key attribute from its stored text, without the worker.
  EXPECT_EQ("counter 2", Get(c, 2, 1, &two.list).value);
  EXPECT_EQ(reads, requests_.reads.load());
  EXPECT_EQ("disk two", Get(c, 2, 2, &two.list).value);
  EXPECT_EQ("disk one", Get(c, 2, 2, &one.list).value);
  // Keys that match no row: no value of a row that does not exist.
  EXPECT_EQ(0x10Au, Get(c, 2, 2, &none.list).status);
  EXPECT_EQ(0x10Du, Get(c, 2, 9, &one.list).status);
  // The walk: the first row, the next, then the end.
  EXPECT_EQ("disk one", Get(c, 2, 2, nullptr, true).value);
  EXPECT_EQ("disk two", Get(c, 2, 2, &one.list, true).value);
  EXPECT_EQ(0x10Au, Get(c, 2, 2, &two.list, true).status);
  // A value the worker has none for.
  requests_.values.clear();
  EXPECT_EQ(0x10Fu, Get(c, 2, 2, &one.list).status);
}

// The groups of a view's list change three times, as the handler of a
// changed view makes them change: every group id the service provider
// gives names the group of that class, and a set through it writes that
// group's instance.
TEST_F(CiRegistrarTest, GroupIdsStayWithTheirGroupsAcrossListChanges) {
  own_ = Start();
  for (const char* cls : {"Fan", "Slot", "Log"}) {
    AddMapped(kC, "ID-7", db_->NextFreeGroupId(kC), cls, {}, {{1, 8, "Msg"}}, 1, std::string(cls) + ".P");
  }
  ASSERT_EQ(1u, ma_->ActivateMappedComponents(0));
  const uint32_t sp = Mapped(own_)[0].id;
  auto groupOf = [&](const std::string& cls) {
    for (uint32_t g = db_->NextGroup(sp, 0); g != 0; g = db_->NextGroup(sp, g)) {
      GroupInfo* info = db_->GetGroupInfo(sp, g);
      if (info != nullptr && platform::Utf8FromU16(info->groupClass.View()) == cls) return g;
    }
    return 0u;
  };
  auto change = [&](const std::vector<const char*>& added, const std::vector<const char*>& dropped) {
    for (const char* cls : added) {
      AddMapped(sp, "ID-7", db_->NextFreeGroupId(sp), cls, {}, {{1, 8, "Msg"}}, 1, std::string(cls) + ".P");
    }
    for (const char* cls : dropped) db_->RemoveGroup(sp, groupOf(cls));
    db_->SetComponentState(sp, ComponentState::kMapped);
    (void)ci_->UnregisterByHandle(db_->GetComponentInfo(sp)->registration);
    (void)ma_->RemoveFromHotwireList(sp);
    (void)ma_->ActivateMappedComponents(sp);
  };
  change({}, {"Slot"});
  change({"Slot"}, {});
  change({"Box"}, {"Fan", "Slot"});
  ASSERT_NE(nullptr, db_->GetComponentInfo(sp));
  EXPECT_EQ(ComponentState::kActivated, db_->GetComponentInfo(sp)->state);
  EXPECT_EQ(2u, db_->GetGroupCount(sp));
  const memsp::Component installed = Mapped(own_)[0];
  for (const char* cls : {"Log", "Box"}) {
    SCOPED_TRACE(cls);
    uint32_t id = 0;
    for (const memsp::Group& g : installed.groups) {
      if (g.className == cls) id = g.id;
    }
    ASSERT_NE(0u, id);
    EXPECT_EQ(id, groupOf(cls));
    const std::string path = std::string(cls) + ".P1";
    requests_.values = {{path, cls}};
    EXPECT_EQ(cls, Get(sp, id, 1, nullptr).value);
    requests_.written.clear();
    Written text("W");
    EXPECT_EQ(0u, CDmiCIRegistrar::CiSetAttribute(sp, id, 1, nullptr, nullptr, &text.data));
    EXPECT_EQ(std::vector<std::string>{path}, requests_.written);
  }
}

// The timing trace of a call (LoggingLevel 0x200) gives the time the call
// took: hours and minutes 0, seconds and milliseconds in their ranges.
TEST_F(CiRegistrarTest, TheTimingTraceOfACallIsItsElapsedTime) {
  const uint32_t c = Activate();
  core_.loggingLevel = 0x200;
  for (int i = 0; i < 3; ++i) EXPECT_EQ("disk one", Get(c, 2, 2, nullptr).value);
  core_.loggingLevel = 0;
  const std::string log = scratch_.Log();
  const std::string head = "CiGetattribute Time (H:M:S:Ms): ";
  int seen = 0;
  for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
    const std::string line = log.substr(at, log.find('\n', at) - at);
    unsigned h = 99, m = 99, sec = 99, ms = 9999;
    ASSERT_EQ(4, std::sscanf(line.c_str() + head.size(), "%u:%u:%u:%u", &h, &m, &sec, &ms)) << line;
    EXPECT_EQ(0u, h) << line;
    EXPECT_EQ(0u, m) << line;
    EXPECT_LT(sec, 60u) << line;
    EXPECT_LT(ms, 1000u) << line;
    ++seen;
  }
  EXPECT_EQ(3, seen) << log;
}

TEST_F(CiRegistrarTest, AValueLongerThanItsDeclaredSizeIsCutToIt) {
  // The generated group declares DisplayString(100); WMI holds 100 KB.
  const uint32_t c = Activate();
  requests_.values["P1"] = std::string(100 * 1024, 'x');
  CounterKey one(1);
  const Answer got = Get(c, 2, 2, &one.list);
  EXPECT_EQ(0u, got.status);
  EXPECT_EQ(std::string(100, 'x'), got.value);
  EXPECT_EQ(std::string(100, 'x'), Get(c, 2, 2, nullptr, true).value);
  EXPECT_EQ("disk two", Get(c, 2, 2, &one.list, true).value);
}

// A key list of one display string.
struct TextKey {
  TextKey(uint32_t id, const std::string& text) : value(text) { value.data.id = id; }
  Written value;
  DmiAttributeValues list{1, &value.data};
};

TEST_F(CiRegistrarTest, AKeyLongerThanItsDeclaredSizeIsCutToIt) {
  // Group 2 keyed by a display string, DisplayString(100) as generated;
  // row 1's key read 100 KB before the size was known.
  own_ = Start();
  AddMapped(kC, "ID-7", 7, "Acme|Disk|001", {2}, {{1, 1, "Index"}, {2, 8, "Name", true}}, 2);
  auto keys = std::make_shared<CStringList>(kKeyValueListType);
  auto* text = new CDmiStringValue;
  ASSERT_TRUE(text->SetAnsi(std::string(100 * 1024, 'x').c_str()));
  ASSERT_NE(0u, keys->AppendString(2, text));
  db_->SetRowKeyList(kC, 7, 1, keys);
  ASSERT_EQ(1u, ma_->ActivateMappedComponents(0));
  const uint32_t c = Mapped(own_)[0].id;
  requests_.values = {{"P1", "disk one"}, {"P2", "disk two"}};

  const std::string cut(100, 'x');
  TextKey byCut(2, cut), two(2, "2");
  EXPECT_EQ(cut, Get(c, 2, 2, &byCut.list).value);
  EXPECT_EQ(cut, Get(c, 2, 2, nullptr, true).value);
  EXPECT_EQ("2", Get(c, 2, 2, &byCut.list, true).value);
  Written five(5u);
  EXPECT_EQ(0u, CDmiCIRegistrar::CiSetAttribute(c, 2, 1, nullptr, &byCut.list, &five.data));

  // A key that changes to 100 KB once the size is known is held cut.
  Written longer(std::string(100 * 1024, 'y'));
  CStringList* current = CToolBox::KeyValuesToList(&two.list);
  db_->UpdateKeyValue(c, 2, 2, &longer.data.data, current);
  CStringList::DestroyStringList(current);
  TextKey byNewCut(2, std::string(100, 'y'));
  EXPECT_EQ(std::string(100, 'y'), Get(c, 2, 2, &byNewCut.list).value);
  EXPECT_EQ(0x10Au, Get(c, 2, 2, &two.list).status);
}

TEST_F(CiRegistrarTest, MappedSetStatuses) {
  const uint32_t c = Activate();
  CounterKey one(1), none(99);
  Written text("new");
  const struct {
    const char* what;
    uint32_t attribute;
    DmiAttributeValues* keys;
    uint32_t status;
  } cases[] = {
      {"a manufactured key", 1, &one.list, 0x106},
      {"a WMI key property", 3, &one.list, 0x106},
      {"a MappingSource attribute", 4, &one.list, 0x106},
      {"an attribute not mapped", 9, &one.list, 0x10D},
      {"keys matching no row", 2, &none.list, 0x10A},
      {"a value", 2, &one.list, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const int writes = requests_.writes;
    EXPECT_EQ(k.status, CDmiCIRegistrar::CiSetAttribute(c, 2, k.attribute, nullptr, k.keys, &text.data));
    EXPECT_EQ(writes + (k.status == 0 ? 1 : 0), requests_.writes.load());
  }
}

// One key value of a DMI type with the storage its record points at.
struct TypedKey {
  TypedKey(uint32_t type, int64_t number, std::string text) : body(std::move(text)) {
    data.id = 1;
    data.data.type = type;
    switch (type) {
      case kDmiTypeOctetString:
        octets = DmiOctetString{static_cast<uint32_t>(body.size()), body.data()};
        data.data.value.octetstring = &octets;
        break;
      case kDmiTypeDisplayString:
        str = DmiString{static_cast<uint32_t>(body.size() + 1), body.data()};
        data.data.value.str = &str;
        break;
      case kDmiTypeDate:
        // The padding is no part of the date.
        std::memset(&date, 0x5A, sizeof date);
        std::memcpy(&date, body.data(), std::min<size_t>(body.size(), 25));
        data.data.value.date = &date;
        break;
      case kDmiTypeCounter64:
      case kDmiTypeInteger64:
        data.data.value.integer64 = number;
        break;
      default:
        data.data.value.counter = static_cast<uint32_t>(number);
        break;
    }
  }
  TypedKey(const TypedKey&) = delete;
  TypedKey& operator=(const TypedKey&) = delete;
  // The key texts a row of the mapping database holds for this value.
  [[nodiscard]] KeyValueListRef Stored() const {
    DmiAttributeData copy = data;
    DmiTimestamp zeroPadded = date;
    std::memset(zeroPadded.padding, 0, sizeof zeroPadded.padding);
    if (data.data.type == kDmiTypeDate) copy.data.value.date = &zeroPadded;
    DmiAttributeValues one{1, &copy};
    return KeyValueListRef(CToolBox::KeyValuesToList(&one), CStringList::DestroyStringList);
  }

  std::string body;
  DmiString str{};
  DmiOctetString octets{};
  DmiTimestamp date{};
  DmiAttributeData data{};
  DmiAttributeValues list{1, &data};
};

// A value as "type:text" (numbers in decimal, strings and dates by their
// bytes) to compare what comes back with what went in.
std::string Tagged(const DmiDataUnion& d) {
  std::string text;
  switch (d.type) {
    case kDmiTypeOctetString:
      if (d.value.octetstring != nullptr) text.assign(d.value.octetstring->body, d.value.octetstring->size);
      break;
    case kDmiTypeDisplayString:
      if (d.value.str != nullptr) text = std::string(d.value.str->body, strnlen(d.value.str->body, d.value.str->size));
      break;
    case kDmiTypeDate:
      if (d.value.date != nullptr) text.assign(reinterpret_cast<const char*>(d.value.date), 25);
      break;
    case kDmiTypeCounter64:
    case kDmiTypeInteger64:
      text = std::to_string(d.value.integer64);
      break;
    case kDmiTypeInteger:
      text = std::to_string(d.value.integer);
      break;
    default:
      text = std::to_string(d.value.counter);
      break;
  }
  return std::to_string(d.type) + ":" + text;
}

TEST_F(CiRegistrarTest, EveryKeyTypeFindsItsOwnRowThroughGetSetAndWalk) {
  // Three rows keyed by one attribute of each DMI type, values that differ
  // in one place only; a fourth value matches no row. Get, set and the
  // walk reach the row of the key they are given, with the key index and
  // with a scan; the key attribute reads back the value it holds.
  struct Case {
    uint32_t type;
    std::vector<std::pair<int64_t, std::string>> rows;  // the last: no such row
  };
  const std::vector<Case> cases = {
      {kDmiTypeCounter, {{1, ""}, {2, ""}, {3, ""}, {4, ""}}},
      {kDmiTypeCounter64, {{4294967296, ""}, {4294967297, ""}, {5000000000, ""}, {6, ""}}},
      {kDmiTypeGauge, {{7, ""}, {8, ""}, {9, ""}, {10, ""}}},
      {kDmiTypeInteger, {{-5, ""}, {0, ""}, {5, ""}, {6, ""}}},
      {kDmiTypeInteger64, {{-4294967296, ""}, {1, ""}, {9000000000, ""}, {2, ""}}},
      {kDmiTypeOctetString, {{0, "ab\x01" "cd"}, {0, "ab\x01" "ce"}, {0, "\xff" "z\x02"}, {0, "ab"}}},
      {kDmiTypeDisplayString, {{0, "Disk"}, {0, "disk"}, {0, "B\xe9"}, {0, "Disk "}}},
      {kDmiTypeDate,
       {{0, "19991231235959.000000-300"},
        {0, "20250101000000.000000+000"},
        {0, "20250101000000.000000+060"},
        {0, "20990101000000.000000+000"}}},
  };
  for (const bool indexed : {true, false}) {
    for (const Case& k : cases) {
      SCOPED_TRACE("type " + std::to_string(k.type) + (indexed ? " indexed" : " scanned"));
      Make();
      db_->SetKeyIndexEnabled(indexed);
      constexpr uint32_t g = 2;
      AddMapped(kC, "ID-7", g, "Acme|Keyed|001", {1}, {{1, k.type, "Key", true}, {2, 8, "Name"}}, 3);
      std::vector<std::unique_ptr<TypedKey>> keys;
      for (const auto& [number, text] : k.rows) keys.push_back(std::make_unique<TypedKey>(k.type, number, text));
      for (uint32_t r = 1; r <= 3; ++r) db_->SetRowKeyList(kC, g, r, keys[r - 1]->Stored());
      requests_.values = {{"P1", "v1"}, {"P2", "v2"}, {"P3", "v3"}};
      requests_.written.clear();
      for (uint32_t r = 1; r <= 3; ++r) {
        DmiAttributeValues* key = &keys[r - 1]->list;
        EXPECT_EQ("v" + std::to_string(r), Get(kC, g, 2, key).value) << "row " << r;
        DmiAttributeData* back = nullptr;
        ASSERT_EQ(0u, CDmiCIRegistrar::CiGetAttribute(kC, g, 1, nullptr, key, &back)) << "row " << r;
        EXPECT_EQ(Tagged(keys[r - 1]->data.data), Tagged(back->data)) << "row " << r;
        (void)DmiFreeAttributeData(back, nullptr);
        Written text("new");
        EXPECT_EQ(0u, CDmiCIRegistrar::CiSetAttribute(kC, g, 2, nullptr, key, &text.data));
      }
      EXPECT_EQ((std::vector<std::string>{"P1", "P2", "P3"}), requests_.written);
      DmiAttributeValues* missing = &keys[3]->list;
      EXPECT_EQ(0x10Au, Get(kC, g, 2, missing).status);
      Written text("new");
      EXPECT_EQ(0x10Au, CDmiCIRegistrar::CiSetAttribute(kC, g, 2, nullptr, missing, &text.data));
      EXPECT_EQ(3u, requests_.written.size());
      // The walk from each row's keys, on the current row and by lookup.
      std::vector<std::string> walk = {Get(kC, g, 2, nullptr, true).value};
      for (uint32_t r = 1; r <= 3; ++r) walk.push_back(Get(kC, g, 2, &keys[r - 1]->list, true).value);
      EXPECT_EQ((std::vector<std::string>{"v1", "v2", "v3", "<null>"}), walk);
      db_->GetGroupInfo(kC, g)->currentRow = 0;
      EXPECT_EQ("v3", Get(kC, g, 2, &keys[1]->list, true).value);
      EXPECT_EQ(0x10Au, Get(kC, g, 2, missing, true).status);
    }
  }
}


// Keys that collide after translation ("7" and "0x7" of an integer key):
// a walk, as the service provider makes it (each attribute's get-next from
// the last row's keys), gives every row its own instance's values and
// leaves the row it cannot reach by its keys out.
TEST_F(CiRegistrarTest, AWalkOverCollidingKeysNeverMixesInstances) {
  own_ = Start();
  constexpr uint32_t g = 2;
  AddMapped(kC, "ID-7", g, "Acme|Keyed|001", {1}, {{1, kDmiTypeInteger, "Key", true}, {2, 8, "Name"}}, 3);
  TypedKey seven(kDmiTypeInteger, 7, "");
  TypedKey eight(kDmiTypeInteger, 8, "");
  db_->SetRowKeyList(kC, g, 1, seven.Stored());
  db_->SetRowKeyList(kC, g, 2, seven.Stored());  // "0x7" read as 7
  db_->SetRowKeyList(kC, g, 3, eight.Stored());
  requests_.values = {{"P1", "seven"}, {"P2", "hex-seven"}, {"P3", "eight"}};
  const std::string sevenText = Get(kC, g, 1, &seven.list).value;
  const std::string eightText = Get(kC, g, 1, &eight.list).value;
  ASSERT_NE(sevenText, eightText);
  for (const bool indexed : {true, false}) {
    SCOPED_TRACE(indexed ? "indexed" : "scanned");
    db_->SetKeyIndexEnabled(indexed);
    std::vector<std::pair<std::string, std::string>> walk;
    DmiAttributeValues* keys = nullptr;
    for (int step = 0; step < 5; ++step) {
      const Answer key = Get(kC, g, 1, keys, true);
      const Answer value = Get(kC, g, 2, keys, true);
      if (key.status != 0 || value.status != 0) break;
      walk.emplace_back(key.value, value.value);
      keys = key.value == sevenText ? &seven.list : key.value == eightText ? &eight.list : nullptr;
      if (keys == nullptr) break;
    }
    const std::vector<std::pair<std::string, std::string>> expected = {{sevenText, "seven"},
                                                                       {eightText, "eight"}};
    EXPECT_EQ(expected, walk);
    EXPECT_EQ("seven", Get(kC, g, 2, &seven.list).value);
    EXPECT_EQ("eight", Get(kC, g, 2, &eight.list).value);
  }
}
TEST_F(CiRegistrarTest, BusyAnswersWithinTheBounds) {
  const uint32_t c = Activate();
  CounterKey one(1);
  // A held lock.
  std::thread holder([this] {
    ASSERT_TRUE(ci_->TakeCallbackLock(platform::kInfinite));
    platform::SleepMs(400);
    ci_->ReleaseCallbackLock();
  });
  platform::SleepMs(50);
  EXPECT_EQ(0x6081u, Get(c, 2, 2, &one.list).status);
  holder.join();
  // The worker's bound: the request stays the worker's.
  uint32_t asked = 0;
  requests_.onRead = [&asked](uint32_t ms) {
    asked = ms;
    return FakeRequests::Result::kTimedOut;
  };
  EXPECT_EQ(0x6081u, Get(c, 2, 2, &one.list).status);
  EXPECT_EQ(workerWaitMs_, asked);
  // The lock was given back each time.
  EXPECT_TRUE(ci_->TakeCallbackLock(0));
  ci_->ReleaseCallbackLock();
  EXPECT_LT(kCiWorkerWaitMs, 20000u);
}

TEST_F(CiRegistrarTest, AHandOverLetsTheWaitingCallsHaveTheLockFirst) {
  // The holder hands the lock over until the waiting get is answered; the
  // get's bound is long, so only a lock that never came fails it.
  lockWaitMs_ = 30000;
  Make();
  const uint32_t c = Activate();
  CounterKey one(1);
  ASSERT_TRUE(ci_->TakeCallbackLock(platform::kInfinite));
  // Nobody waits: the holder goes on with the lock.
  ci_->HandOverCallbackLock();
  ASSERT_TRUE(ci_->HoldsCallbackLock());
  std::atomic<bool> done{false};
  Answer answer{};
  std::thread caller([&] {
    answer = Get(c, 2, 2, &one.list);
    done = true;
  });
  while (!done) ci_->HandOverCallbackLock();
  caller.join();
  EXPECT_EQ(0u, answer.status);
  EXPECT_EQ("disk one", answer.value);
  // The holder has it back.
  EXPECT_TRUE(ci_->HoldsCallbackLock());
  std::thread other([this] { EXPECT_FALSE(ci_->TakeCallbackLock(0)); });
  other.join();
  ci_->ReleaseCallbackLock();
}

TEST_F(CiRegistrarTest, RowsAndReservations) {
  const uint32_t c = Activate();
  CounterKey one(1);
  DmiRowData row{c, 2, nullptr, &one.list, nullptr};
  EXPECT_EQ(0x21Bu, CDmiCIRegistrar::CiAddRow(&row));
  EXPECT_EQ(0u, CDmiCIRegistrar::CiReserveAttribute(c, 2, 2, nullptr, &one.list));
  EXPECT_EQ(0u, CDmiCIRegistrar::CiReleaseAttribute(c, 2, 2, nullptr, &one.list));
  EXPECT_EQ(0u, CDmiCIRegistrar::CiDeleteRow(&row));
  EXPECT_EQ(0x10Au, Get(c, 2, 2, &one.list).status);
  DmiRowData keyless{c, 2, nullptr, nullptr, nullptr};
  EXPECT_EQ(0x10Au, CDmiCIRegistrar::CiDeleteRow(&keyless));
}

TEST_F(CiRegistrarTest, TheTableGrowsAndKeepsWhatTheProviderStillHolds) {
  (void)Start();
  for (uint32_t i = 1; i <= 100; ++i) {
    const uint32_t ids[] = {i, i + 1, 0};
    ASSERT_NE(0u, ci_->RegisterGroupAttributes(50 + i, 2, ids));
    EXPECT_EQ(i < 100 ? 100u : 200u, ci_->Capacity());
  }
  ASSERT_EQ(100u, ci_->Entries().size());
  EXPECT_EQ((std::vector<uint32_t>{1, 2}), ci_->Entries()[0].attributes);
  EXPECT_EQ((std::vector<uint32_t>{100, 101}), ci_->Entries()[99].attributes);
  const uint32_t empty[] = {0};
  const DmiHandle whole = ci_->RegisterGroupAttributes(300, 4, empty);
  EXPECT_EQ(std::vector<uint32_t>{0}, ci_->Entries().back().attributes);

  sp_->failUnregisterCi = true;
  EXPECT_FALSE(ci_->UnregisterByHandle(whole));
  EXPECT_EQ(101u, ci_->Entries().size());
  sp_->failUnregisterCi = false;
  EXPECT_TRUE(ci_->UnregisterByHandle(whole));
  EXPECT_EQ(100u, ci_->Entries().size());
  EXPECT_FALSE(ci_->UnregisterByHandle(whole));
}

}  // namespace
