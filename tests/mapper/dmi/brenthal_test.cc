#include "mapper/dmi/brenthal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "mapper/core/toolbox_translation.h"
#include "mapper/wmi/sarnow_ma.h"
#include "platform/com/com_ptr.h"
#include "platform/os/sync.h"
#include "platform/wmi/locator.h"
#include "platform/wmi/mof_loader.h"
#include "platform/wmi/repository.h"
#include "tests/mapper/wmi/wmi_side_fixture.h"

namespace {

constexpr uint32_t kC = 0x10000000u;
constexpr uint32_t kG = 7;

class FakeCore final : public CCoreState {
 public:
  bool WaitStop(uint32_t ms) override { return stop.Wait(ms) == platform::kWaitObject0; }
  bool StopRequested() const override { return stopRequest; }
  bool Terminating() const override { return false; }
  void WakeEventThread() override {}
  uint32_t LoggingLevel() const override { return 0; }
  CDllMgrInterface* Dlls() override { return nullptr; }

  platform::Event stop{true, false};
  std::atomic<bool> stopRequest{false};
};

std::u16string str(const CDmiStringValue* v) {
  return v == nullptr ? u"<null>" : std::u16string(v->View());
}
std::u16string take(CDmiStringValue* v) {
  std::u16string s = str(v);
  delete v;
  return s;
}

struct Attr {
  uint32_t aid;
  uint32_t type;
  bool manufacture;
};

class BrenthalTest : public ::testing::Test {
 protected:
  BrenthalTest() {
    BrenthalLinks links;
    links.toolbox = &box_;
    links.core = &core_;
    links.dropGroupsWithMissingDependencies = [this](uint32_t c, CStringList* names) {
      drops_.push_back(c);
      dropNames_.clear();
      uint32_t k = 0;
      for (auto* s = static_cast<CDmiStringValue*>(names->First(&k)); s != nullptr;
           s = static_cast<CDmiStringValue*>(names->Next(&k))) {
        dropNames_.push_back(str(s));
      }
    };
    db_ = std::make_unique<CBrenthal>(links);
  }

  // A group of `rows` rows ("P1", "P2", ...) in every attribute, keyed by
  // `keys`; each AttributeInfo of `attrs` attached.
  GroupInfo* addGroup(uint32_t c, uint32_t g, const std::vector<uint32_t>& keys,
                      const std::vector<Attr>& attrs, uint32_t rows) {
    GroupInfo* info = box_.NewGroupInfo(static_cast<uint32_t>(keys.size()));
    for (size_t i = 0; i < keys.size(); ++i) info->keyIds->list[i] = keys[i];
    info->groupClass.SetAnsi("DMTF|Test|001");
    info->attributeCount = static_cast<uint32_t>(attrs.size());
    db_->SetGroupInfo(c, g, info);
    for (const Attr& a : attrs) {
      db_->AddAttribute(c, g, a.aid);
      AttributeInfo* ai = box_.NewAttributeInfo();
      ai->dmiAid = a.aid;
      ai->dataType = a.type;
      ai->manufactureDmiKey = a.manufacture ? 1 : 0;
      db_->SetAttributeInfo(c, g, a.aid, ai);
      for (uint32_t r = 1; r <= rows; ++r) addCell(c, g, a.aid, "P" + std::to_string(r), r);
    }
    return info;
  }
  uint32_t addCell(uint32_t c, uint32_t g, uint32_t a, const std::string& path, uint32_t row) {
    CellInfo* cell = box_.NewCell();
    cell->relativePath.SetAnsi(path.c_str());
    return db_->AddCell({c, g, a, &cell->relativePath, cell, row});
  }
  static KeyValueListRef keys(const std::vector<std::pair<uint32_t, std::u16string>>& texts) {
    auto list = std::make_shared<CStringList>(kKeyValueListType);
    for (const auto& [k, t] : texts) list->AppendString(k, new CDmiStringValue(t.c_str()));
    return list;
  }
  std::vector<uint32_t> rowIds(uint32_t c, uint32_t g, uint32_t a) {
    std::vector<uint32_t> ids;
    CKeyedList* rows = db_->GetRowList(c, g, a);
    uint32_t k = 0;
    for (void* d = rows == nullptr ? nullptr : rows->First(&k); d != nullptr; d = rows->Next(&k)) {
      ids.push_back(k);
    }
    return ids;
  }
  std::u16string keyText(uint32_t c, uint32_t g, uint32_t a, uint32_t row, uint32_t k) {
    CKeyedList* rows = db_->GetRowList(c, g, a);
    auto* cell = rows == nullptr ? nullptr : static_cast<CellInfo*>(rows->Find(row));
    if (cell == nullptr || cell->keyValues == nullptr) return u"<none>";
    return str(cell->keyValues->FindString(k));
  }
  // The row a get by keys answers, and its path.
  std::pair<uint32_t, std::u16string> getByKeys(uint32_t a, CKeyedList* k) {
    uint32_t row = 99;
    ValueInfo* v = db_->GetValueInfoByKeys(kC, kG, a, k, &row);
    std::u16string path = v == nullptr ? u"<null>" : str(&v->relativePath);
    CToolBox::DeleteValueInfo(v);
    return {row, path};
  }
  uint32_t getNext(uint32_t a, CKeyedList* k) {
    uint32_t row = 99;
    ValueInfo* v = db_->GetNextValueInfo(kC, kG, a, k, &row);
    if (v == nullptr) {
      EXPECT_EQ(row, 0u);
    }
    CToolBox::DeleteValueInfo(v);
    return row;
  }

  // Group kG of kC keyed by attribute 1, a manufactured key of `type`.
  void singleManufacturedKey(CBrenthal* db, uint32_t type) {
    GroupInfo* info = box_.NewGroupInfo(1);
    info->keyIds->list[0] = 1;
    db->SetGroupInfo(kC, kG, info);
    db->AddAttribute(kC, kG, 1);
    AttributeInfo* ai = box_.NewAttributeInfo();
    ai->dataType = type;
    ai->manufactureDmiKey = 1;
    db->SetAttributeInfo(kC, kG, 1, ai);
  }

  // Links without WMI or a dependency clean-up.
  BrenthalLinks plain() {
    BrenthalLinks links;
    links.toolbox = &box_;
    links.core = &core_;
    return links;
  }

  CToolBox box_{ToolBoxLinks{}};
  FakeCore core_;
  std::vector<uint32_t> drops_;
  std::vector<std::u16string> dropNames_;
  std::unique_ptr<CBrenthal> db_;
};

// ---- ids ---------------------------------------------------------------------

TEST_F(BrenthalTest, AnEmptyDatabaseGivesTheFirstComponentAndGroupIds) {
  EXPECT_STREQ(db_->GetTypeName(), "Brenthal");
  EXPECT_EQ(db_->NextFreeComponentId(), 0x10000000u);
  EXPECT_EQ(db_->NextFreeGroupId(kC), 0x10000000u);
  db_->AddAttribute(kC, 5, 1);
  EXPECT_EQ(db_->NextFreeComponentId(), kC + 1);
  EXPECT_EQ(db_->NextFreeGroupId(kC), 6u);
}

TEST_F(BrenthalTest, AddCellGivesTheLastRegularIdPlusOnePastProvisionalAndUsedIds) {
  struct Case {
    std::vector<uint32_t> existing;
    uint32_t asked;
    uint32_t given;
  };
  const std::vector<Case> cases = {
      {{}, 0, 1},
      {{1, 2}, 0, 3},
      {{1, 2, 0x80000000u, 0x80000001u}, 0, 3},  // scans back over provisional ids
      {{0x80000000u}, 0, 1},
      {{1, 2, 3}, 2, 4},                        // raised while used
      {{5}, 0x80000000u, 0x80000000u},
  };
  for (const Case& c : cases) {
    CBrenthal db(plain());
    for (uint32_t id : c.existing) {
      CellInfo* cell = box_.NewCell();
      ASSERT_EQ(db.AddCell({kC, kG, 1, &cell->relativePath, cell, id}), id);
    }
    CellInfo* cell = box_.NewCell();
    EXPECT_EQ(db.AddCell({kC, kG, 1, &cell->relativePath, cell, c.asked}), c.given)
        << "asked " << c.asked << " after " << c.existing.size() << " rows";
  }
  // A zero level or no cell stores nothing.
  CellInfo* cell = box_.NewCell();
  EXPECT_EQ(db_->AddCell({kC, 0, 1, nullptr, cell, 0}), 0u);
  box_.DeleteCell(cell);
  EXPECT_EQ(db_->AddCell({kC, kG, 1, nullptr, nullptr, 0}), 0u);
  EXPECT_EQ(db_->CountCells(), 0u);
}

TEST_F(BrenthalTest, ReKeyRowTakesTheCounterOrTheNextRegularIdInEveryAttribute) {
  GroupInfo* info = addGroup(kC, kG, {1}, {{1, 1, true}, {2, 8, false}}, 3);
  info->rowCounter = 0xFFFFFFFFu;
  db_->ReKeyRow(kC, kG, 2, true);
  EXPECT_EQ(rowIds(kC, kG, 1), (std::vector<uint32_t>{1, 0xFFFFFFFFu, 3}));
  EXPECT_EQ(rowIds(kC, kG, 2), (std::vector<uint32_t>{1, 0xFFFFFFFFu, 3}));
  db_->ReKeyRow(kC, kG, 3, true);  // the counter wrapped
  EXPECT_EQ(rowIds(kC, kG, 1), (std::vector<uint32_t>{1, 0xFFFFFFFFu, 0x80000000u}));
  db_->ReKeyRow(kC, kG, 0xFFFFFFFFu, false);
  EXPECT_EQ(rowIds(kC, kG, 2), (std::vector<uint32_t>{1, 2, 0x80000000u}));
  EXPECT_EQ(db_->LastRowId(kC, kG), 2u);
  EXPECT_EQ(db_->NextRowId(kC, kG, 0), 1u);
  EXPECT_EQ(db_->NextRowId(kC, kG, 2), 0u);
}

TEST_F(BrenthalTest, IncompleteRowsOfAKeyedGroupBecomeProvisional) {
  // Row 2 lacks its cell in attribute 2; a keyless group is left alone.
  addGroup(kC, kG, {1}, {{1, 1, true}}, 3);
  db_->AddAttribute(kC, kG, 2);
  db_->GetGroupInfo(kC, kG)->attributeCount = 2;
  addCell(kC, kG, 2, "P1", 1);
  addCell(kC, kG, 2, "P3", 3);
  addGroup(kC, 1, {}, {{1, 8, false}, {2, 8, false}}, 1);
  db_->GetGroupInfo(kC, 1)->attributeCount = 3;
  db_->ReKeyIncompleteRows(kC, kG);
  db_->ReKeyIncompleteRows(kC, 1);
  EXPECT_EQ(rowIds(kC, kG, 1), (std::vector<uint32_t>{1, 0x80000000u, 3}));
  EXPECT_EQ(rowIds(kC, 1, 1), std::vector<uint32_t>{1});
}

// ---- keys --------------------------------------------------------------------

TEST_F(BrenthalTest, AKeylessGroupKeepsOnlyRowOneAndAGetWithoutKeysFindsIt) {
  addGroup(kC, kG, {}, {{1, 8, false}, {2, 8, false}}, 3);
  db_->BuildKeyValues(kC, kG);
  EXPECT_EQ(rowIds(kC, kG, 1), std::vector<uint32_t>{1});
  EXPECT_EQ(rowIds(kC, kG, 2), std::vector<uint32_t>{1});
  EXPECT_EQ(getByKeys(2, nullptr), (std::pair<uint32_t, std::u16string>{1, u"P1"}));
  EXPECT_EQ(db_->FindRowByKeys(kC, kG, 2, nullptr), 1u);
}

TEST_F(BrenthalTest, ManufacturedKeysAreMadeFromTheRowIdByDmiType) {
  struct Case {
    uint32_t type;
    std::u16string text;
  };
  const std::vector<Case> cases = {
      {1, u"12"}, {2, u"12"}, {3, u"12"}, {5, u"12"}, {6, u"12"}, {7, u"12"}, {8, u"12"},
      {11, u"12************.******+***"},
  };
  for (const Case& c : cases) {
    CBrenthal db(plain());
    singleManufacturedKey(&db, c.type);
    CellInfo* cell = box_.NewCell();
    ASSERT_EQ(db.AddCell({kC, kG, 1, &cell->relativePath, cell, 12}), 12u);
    db.BuildKeyValues(kC, kG);
    auto* built = static_cast<CellInfo*>(db.GetRowList(kC, kG, 1)->Find(12));
    ASSERT_NE(built, nullptr) << "type " << c.type << " made the row provisional";
    CDmiStringValue* text = built->keyValues->FindString(1);
    ASSERT_NE(text, nullptr);
    platform::BSTR b = text->ToBstr();
    EXPECT_EQ(std::u16string(b), c.text) << "type " << c.type;
    EXPECT_EQ(text->IsDate(), c.type == 11);
    platform::SysFreeString(b);
  }
}

TEST_F(BrenthalTest, AKeyThatCannotBeReadMakesTheRowProvisionalAndInvisible) {
  // No WMI link: the key of attribute 2 cannot be read.
  addGroup(kC, kG, {1, 2}, {{1, 1, true}, {2, 8, false}}, 2);
  db_->BuildKeyValues(kC, kG);
  EXPECT_EQ(rowIds(kC, kG, 1), (std::vector<uint32_t>{0x80000000u, 0x80000001u}));
  auto k = keys({{1, u"1"}, {2, u""}});
  EXPECT_EQ(getByKeys(1, k.get()).first, 0u);
  EXPECT_EQ(getByKeys(1, nullptr).first, 0u);
  EXPECT_EQ(getNext(1, nullptr), 0u);
  EXPECT_EQ(db_->FindRowByKeys(kC, kG, 1, k.get()), 0u);
  // The incomplete rows are those the event handlers complete.
  uint32_t cursor = 0;
  EXPECT_EQ(take(db_->NextRowPath(kC, kG, 1, &cursor)), u"P1");
  EXPECT_EQ(cursor, 0x80000000u);
  EXPECT_EQ(take(db_->NextRowPath(kC, kG, 1, &cursor)), u"P2");
  EXPECT_EQ(db_->NextRowPath(kC, kG, 1, &cursor), nullptr);
}

// A mapping database over the WMI stand-in holding `mof`, with the real
// toolbox and translation: keys are read from WMI.
struct WmiBackedDatabase {
  explicit WmiBackedDatabase(const char* mof) : wmi(mof), access(scratch, &core, &translation) {
    BrenthalLinks links;
    links.toolbox = &access.toolbox();
    links.core = &core;
    links.wmi = &access.ma();
    links.translation = &translation;
    db = std::make_unique<CBrenthal>(links);
  }
  // Group kG of kC, of class `cls`, keyed by `keyIds`, with `attributes`.
  void Group(const char* cls, const std::vector<uint32_t>& keyIds, uint32_t attributes) {
    GroupInfo* info = access.toolbox().NewGroupInfo(static_cast<uint32_t>(keyIds.size()));
    for (size_t i = 0; i < keyIds.size(); ++i) info->keyIds->list[i] = keyIds[i];
    info->groupClass.SetAnsi(cls);
    info->attributeCount = attributes;
    db->SetGroupInfo(kC, kG, info);
  }
  // Attribute `aid` of DMI type `type` from the property, a cell per path.
  void Column(uint32_t aid, uint32_t type, const char* property, const std::vector<const char*>& paths) {
    CToolBox& toolbox = access.toolbox();
    db->AddAttribute(kC, kG, aid);
    AttributeInfo* ai = toolbox.NewAttributeInfo();
    ai->dmiAid = aid;
    ai->dataType = type;
    ai->sourceProperty.SetAnsi(property);
    ai->sourceNamespace.SetAnsi("root\\cimv2");
    db->SetAttributeInfo(kC, kG, aid, ai);
    for (const char* path : paths) {
      CellInfo* cell = toolbox.NewCell();
      cell->relativePath.SetAnsi(path);
      cell->sourceNamespace.SetAnsi("root\\cimv2");
      db->AddCell({kC, kG, aid, &cell->relativePath, cell, 0});
    }
  }

  mappertest::ScratchFolder scratch;
  mappertest::TestWmi wmi;
  mappertest::FakeCoreState core;
  CToolBoxTranslator translation{ToolBoxLinks{}};
  mappertest::WmiAccessForTest access;
  std::unique_ptr<CBrenthal> db;
};

constexpr char kVolumeMof[] = R"(
class Acme_Vol { [key] string Name; uint64 Big; };
instance of Acme_Vol { Name = "v1"; Big = 4294967296; };
instance of Acme_Vol { Name = "v2"; Big = 18446744073709551615; };
)";

TEST_F(BrenthalTest, KeysReadFromWmiTakeTheTranslatedValueUpTo64Bits) {
  // Key 1 a display string from Name, key 2 a counter64 from Big: the
  // values of the instances, translated by the real translation, become
  // the row's key texts; an instance that is gone gives no key and the row
  // becomes provisional.
  WmiBackedDatabase w(kVolumeMof);
  CBrenthal& db = *w.db;
  w.Group("Acme|Volume|001", {1, 2}, 2);
  const std::vector<const char*> paths = {"Acme_Vol.Name=\"v1\"", "Acme_Vol.Name=\"v2\"",
                                          "Acme_Vol.Name=\"gone\""};
  w.Column(1, 8, "Name", paths);
  w.Column(2, 2, "Big", paths);
  db.BuildKeyValues(kC, kG);
  struct Case {
    std::u16string name, big;
    uint32_t row;
  };
  for (const Case& c : std::vector<Case>{{u"v1", u"4294967296", 1},
                                         {u"v2", u"18446744073709551615", 2},
                                         {u"v1", u"0", 0},
                                         {u"gone", u"", 0}}) {
    auto k = keys({{1, c.name}, {2, c.big}});
    EXPECT_EQ(db.FindRowByKeys(kC, kG, 2, k.get()), c.row) << std::string(c.name.begin(), c.name.end());
  }
  CKeyedList* rows = db.GetRowList(kC, kG, 1);
  ASSERT_EQ(rows->Count(), 3u);
  EXPECT_NE(rows->Find(1), nullptr);
  EXPECT_NE(rows->Find(2), nullptr);
  EXPECT_NE(rows->Find(kFirstProvisionalRow), nullptr);
}

TEST_F(BrenthalTest, AKeyReadFromWmiIsCutToItsDeclaredSize) {
  // DisplayString(100) keys: a 100 KB name is held as its first 100
  // characters, found by them and by no longer text; a short name is kept.
  const std::string name(100 * 1024, 'n');
  const std::string mof = "class Acme_Vol { [key] string Name; };\n"
                          "instance of Acme_Vol { Name = \"" + name + "\"; };\n"
                          "instance of Acme_Vol { Name = \"v2\"; };\n";
  WmiBackedDatabase w(mof.c_str());
  CBrenthal& db = *w.db;
  w.Group("Acme|Volume|001", {1}, 1);
  const std::string path = "Acme_Vol.Name=\"" + name + "\"";
  w.Column(1, 8, "Name", {path.c_str(), "Acme_Vol.Name=\"v2\""});
  db.GetAttributeInfo(kC, kG, 1)->maxSize = 100;
  db.BuildKeyValues(kC, kG);
  const std::u16string cut(100, u'n');
  const struct {
    std::u16string key;
    uint32_t row;
  } cases[] = {{cut, 1}, {cut + u"n", 0}, {std::u16string(100 * 1024, u'n'), 0}, {u"v2", 2}};
  for (const auto& c : cases) {
    auto k = keys({{1, c.key}});
    EXPECT_EQ(db.FindRowByKeys(kC, kG, 1, k.get()), c.row) << c.key.size();
  }
}

TEST(CutKeyTextTest, StringsAreCutToTheDeclaredSizeAndNothingElse) {
  struct Case {
    const char* what;
    uint32_t type, maxSize;
    const char* text;
    bool octets, date;
    std::u16string expected;
  };
  const Case cases[] = {
      {"a longer display string", 8, 4, "abcdefg", false, false, u"abcd"},
      {"a display string of the size", 8, 7, "abcdefg", false, false, u"abcdefg"},
      {"a shorter display string", 8, 10, "abc", false, false, u"abc"},
      {"no size learnt", 8, 0, "abcdefg", false, false, u"abcdefg"},
      {"longer octets", 7, 3, "\xff\x01zz", true, false, u"\xff\x01z"},
      {"a counter", 1, 2, "12345", false, false, u"12345"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AttributeInfo attribute;
    attribute.dataType = c.type;
    attribute.maxSize = c.maxSize;
    CDmiStringValue text;
    ASSERT_TRUE(text.SetAnsi(c.text));
    if (c.octets) {
      ASSERT_TRUE(text.ToOctets());
    }
    CBrenthal::CutKeyText(&attribute, &text);
    EXPECT_EQ(c.octets, text.IsOctet());
    EXPECT_EQ(c.expected, text.ValueText());
  }
  // A date keeps its fixed form.
  AttributeInfo date;
  date.dataType = 8;
  date.maxSize = 4;
  CDmiStringValue stamp;
  ASSERT_TRUE(stamp.SetAnsi("20260101080000.000000+000"));
  ASSERT_TRUE(stamp.ToDateBytes());
  CBrenthal::CutKeyText(&date, &stamp);
  EXPECT_EQ(u"20260101080000.000000+000", stamp.ValueText());
}

constexpr char kBoxMof[] = R"(
class Acme_Box { [key] string Name; string Slot; };
instance of Acme_Box { Name = "a"; Slot = "7"; };
instance of Acme_Box { Name = "b"; Slot = "0x7"; };
instance of Acme_Box { Name = "c"; Slot = "8"; };
)";

TEST_F(BrenthalTest, KeysThatTranslateAlikeAreLoggedOncePerGroup) {
  // An integer key read from a WMI string: "7" and "0x7" both give 7. The
  // rows stay as they are, the first answers the keys, one line is logged
  // however often the keys are built.
  WmiBackedDatabase w(kBoxMof);
  CBrenthal& db = *w.db;
  w.Group("Acme|Box|001", {1}, 1);
  w.Column(1, 5, "Slot", {"Acme_Box.Name=\"a\"", "Acme_Box.Name=\"b\"", "Acme_Box.Name=\"c\""});
  const std::string line = "Rows with equal keys in DMI Component " + std::to_string(kC) +
                           ", Group " + std::to_string(kG) + ": only the first is reachable by its keys\n";
  db.BuildKeyValues(kC, kG);
  db.BuildKeyValues(kC, kG);
  EXPECT_EQ(1, w.scratch.Count(line)) << w.scratch.Log();
  auto seven = keys({{1, u"7"}});
  EXPECT_EQ(db.FindRowByKeys(kC, kG, 1, seven.get()), 1u);
  auto eight = keys({{1, u"8"}});
  EXPECT_EQ(db.FindRowByKeys(kC, kG, 1, eight.get()), 3u);
}

TEST_F(BrenthalTest, KeysThatTranslateAlikeAreLoggedUnderTheServiceProvidersIds) {
  // Found before the activation: the line waits for the ids DMI programs see.
  WmiBackedDatabase w(kBoxMof);
  CBrenthal& db = *w.db;
  w.Group("Acme|Box|001", {1}, 1);
  w.Column(1, 5, "Slot", {"Acme_Box.Name=\"a\"", "Acme_Box.Name=\"b\"", "Acme_Box.Name=\"c\""});
  db.SetComponentInfo(kC, w.access.toolbox().NewComponentInfo());
  db.SetComponentState(kC, ComponentState::kMapped);
  db.BuildKeyValues(kC, kG);
  EXPECT_EQ(0, w.scratch.Count("Rows with equal keys")) << w.scratch.Log();
  ASSERT_TRUE(db.ReKeyGroup(kC, kG, 3));
  ASSERT_TRUE(db.ReKeyComponent(kC, 7));
  db.SetComponentState(7, ComponentState::kActivated);
  EXPECT_EQ(1, w.scratch.Count("Rows with equal keys in DMI Component 7, Group 3: only the first is reachable "
                               "by its keys\n"))
      << w.scratch.Log();
  db.BuildKeyValues(7, 3);
  db.SetComponentState(7, ComponentState::kActivated);
  EXPECT_EQ(1, w.scratch.Count("Rows with equal keys")) << w.scratch.Log();
}

TEST_F(BrenthalTest, AKeyAttributeWithoutItsRecordRemovesTheGroup) {
  ComponentInfo* comp = box_.NewComponentInfo();
  comp->groupViewClasses = new CStringList(kStringListType);
  comp->groupViewClasses->AppendString(1, new CDmiStringValue(u"GV_Bios"));
  comp->groupViewClasses->AppendString(2, new CDmiStringValue(u"GV_Other"));
  db_->SetComponentInfo(kC, comp);
  GroupInfo* info = addGroup(kC, kG, {1, 9}, {{1, 1, true}}, 2);
  info->groupViewClass.SetAnsi("gv_bios");
  db_->BuildKeyValues(kC, kG);
  EXPECT_EQ(db_->GetGroupInfo(kC, kG), nullptr);
  EXPECT_EQ(db_->GetGroupCount(kC), 0u);
  // The clean-up ran with the view list minus the group's name (no case).
  EXPECT_EQ(drops_, std::vector<uint32_t>{kC});
  EXPECT_EQ(dropNames_, std::vector<std::u16string>{u"GV_Other"});
}

TEST_F(BrenthalTest, AMappingSourceKeyShowsTheOtherGroupsKeyAndTakesItsMapping) {
  // Group 3 (class "DMTF|Source|001") holds manufactured keys of attribute
  // 1 for instance paths P1, P2; group kG's key 4 takes them over.
  GroupInfo* source = addGroup(kC, 3, {1}, {{1, 5, true}}, 2);
  source->groupClass.SetAnsi("DMTF|Source|001");
  AttributeInfo* from = db_->GetAttributeInfo(kC, 3, 1);
  from->sourceProperty.SetAnsi("DeviceID");
  from->access = 2;
  db_->BuildKeyValues(kC, 3);
  addGroup(kC, kG, {4}, {{4, 8, false}}, 2);
  AttributeInfo* key = db_->GetAttributeInfo(kC, kG, 4);
  key->hasMappingSource = 1;
  key->mappingSource.SetAnsi("DMTF|Source|001");
  key->mappingSourceNumber = 1;
  db_->BuildKeyValues(kC, kG);
  EXPECT_EQ(rowIds(kC, kG, 4), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(keyText(kC, kG, 4, 2, 4), u"2");
  EXPECT_EQ(key->dataType, 5u);
  EXPECT_EQ(key->access, 2u);
  EXPECT_EQ(str(&key->sourceProperty), u"DeviceID");

  CDmiStringValue cls(u"DMTF|Source|001"), path(u"P2"), other(u"P9");
  CBrenthal::MappingSourceHit hit;
  platform::BSTR text = db_->GetMappingSourceValue(kC, cls, 1, path, &hit);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text), u"2");
  EXPECT_EQ(hit.group, 3u);
  EXPECT_EQ(hit.attribute, 1u);
  EXPECT_EQ(take(hit.property), u"DeviceID");
  platform::SysFreeString(text);
  EXPECT_EQ(db_->GetMappingSourceValue(kC, cls, 1, other, nullptr), nullptr);
}

TEST_F(BrenthalTest, ManufacturedKeysAreMadeUniqueByType) {
  struct Case {
    uint32_t type;
    std::vector<std::u16string> before, after;
  };
  const std::vector<Case> cases = {
      {1, {u"1", u"1", u"2"}, {u"1", u"2", u"3"}},
      {2, {u"4294967296", u"4294967296", u"7"}, {u"4294967296", u"4294967297", u"7"}},
      {4, {u"1", u"1", u"2"}, {u"1", u"1", u"2"}},
      {11, {u"1", u"1", u"2"}, {u"1", u"1", u"2"}},
  };
  for (const Case& c : cases) {
    CBrenthal db(plain());
    db.SetGroupInfo(kC, kG, box_.NewGroupInfo(1));
    db.AddAttribute(kC, kG, 1);
    AttributeInfo* ai = box_.NewAttributeInfo();
    ai->dataType = c.type;
    ai->manufactureDmiKey = 1;
    db.SetAttributeInfo(kC, kG, 1, ai);
    for (uint32_t r = 1; r <= c.before.size(); ++r) {
      CellInfo* cell = box_.NewCell();
      db.AddCell({kC, kG, 1, &cell->relativePath, cell, r});
      db.SetRowKeyList(kC, kG, r, keys({{1, c.before[r - 1]}}));
    }
    db.MakeManufacturedKeysUnique(kC, kG);
    std::vector<std::u16string> after;
    for (uint32_t r = 1; r <= c.before.size(); ++r) {
      after.push_back(str(static_cast<CellInfo*>(db.GetRowList(kC, kG, 1)->Find(r))
                              ->keyValues->FindString(1)));
    }
    EXPECT_EQ(after, c.after) << "type " << c.type;
  }
}

TEST_F(BrenthalTest, GetManufacturedKeyGivesATextOrADateVariant) {
  struct Case {
    uint32_t type;
    uint32_t cimType;
    std::u16string text;
  };
  for (const Case& c : std::vector<Case>{{8, 8, u"2"}, {11, 7, u"2*************.******+***"}}) {
    CBrenthal db(plain());
    singleManufacturedKey(&db, c.type);
    for (uint32_t r = 1; r <= 2; ++r) {
      CellInfo* cell = box_.NewCell();
      cell->relativePath.SetAnsi(r == 1 ? "A" : "B");
      db.AddCell({kC, kG, 1, &cell->relativePath, cell, r});
    }
    db.BuildKeyValues(kC, kG);
    CDmiStringValue byPath(u"B"), none;
    for (VariantInfo* v : {db.GetManufacturedKey(kC, kG, 1, byPath, 0),
                           db.GetManufacturedKey(kC, kG, 1, none, 2)}) {
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->cimType, c.cimType);
      ASSERT_EQ(v->value.vt, platform::VT_BSTR);
      EXPECT_EQ(std::u16string(v->value.bstrVal), c.text);
      box_.DeleteVariantInfo(v);
    }
    CDmiStringValue unknown(u"Z");
    EXPECT_EQ(db.GetManufacturedKey(kC, kG, 1, unknown, 0), nullptr);
  }
}

// ---- lookups -----------------------------------------------------------------

// Rows 1..4 keyed "K1".."K4" under key 1, a provisional row 0x80000000 keyed
// "KP" between rows 2 and 3 in list order.
class BrenthalLookupTest : public BrenthalTest {
 protected:
  void SetUp() override { fill(); }
  void fill() {
    addGroup(kC, kG, {1}, {{1, 8, false}, {2, 8, false}}, 2);
    for (uint32_t a : {1u, 2u}) {
      addCell(kC, kG, a, "PP", 0x80000000u);
      addCell(kC, kG, a, "P3", 3);
      addCell(kC, kG, a, "P4", 4);
    }
    for (uint32_t r : {1u, 2u, 3u, 4u}) {
      db_->SetRowKeyList(kC, kG, r, keys({{1, u"K" + std::u16string(1, u'0' + r)}}));
    }
    db_->SetRowKeyList(kC, kG, 0x80000000u, keys({{1, u"KP"}}));
  }
};

TEST_F(BrenthalLookupTest, GetByKeysTakesTheCurrentRowOrTheFirstMatch) {
  struct Case {
    std::vector<std::pair<uint32_t, std::u16string>> keys;
    uint32_t row;
  };
  const std::vector<Case> cases = {
      {{{1, u"K3"}}, 3},
      {{{1, u"K1"}}, 1},
      {{{1, u"k3"}}, 0},             // case counts
      {{{1, u"KP"}}, 0},             // provisional rows are invisible
      {{{1, u"K3"}, {2, u"x"}}, 0},  // another key list
      {{{2, u"K3"}}, 0},
  };
  for (const Case& c : cases) {
    auto k = keys(c.keys);
    EXPECT_EQ(getByKeys(2, k.get()).first, c.row);
    EXPECT_EQ(db_->FindRowByKeys(kC, kG, 2, k.get()), c.row);
    EXPECT_EQ(db_->GetGroupInfo(kC, kG)->currentRow, c.row);
  }
  // Without a row the attribute is still named, with an empty path.
  auto none = keys({{1, u"K9"}});
  EXPECT_EQ(getByKeys(2, none.get()), (std::pair<uint32_t, std::u16string>{0, u""}));
  EXPECT_EQ(getByKeys(9, none.get()).second, u"<null>");
  EXPECT_EQ(getByKeys(1, nullptr), (std::pair<uint32_t, std::u16string>{1, u"P1"}));
  EXPECT_EQ(db_->FindRowByKeys(kC, kG, 1, nullptr), 1u);
}

TEST_F(BrenthalLookupTest, TheCurrentRowIsTakenEvenBeforeAnEarlierMatch) {
  // Row 4's list is made equal to row 2's; the current row wins over the
  // first match in list order, a scan finds row 2.
  db_->SetRowKeyList(kC, kG, 4, keys({{1, u"K2"}}));
  auto k = keys({{1, u"K2"}});
  db_->GetGroupInfo(kC, kG)->currentRow = 4;
  EXPECT_EQ(getByKeys(1, k.get()).first, 4u);
  db_->GetGroupInfo(kC, kG)->currentRow = 1;
  EXPECT_EQ(getByKeys(1, k.get()).first, 2u);
}

TEST_F(BrenthalLookupTest, GetNextWalksRegularRowsAndEndsWithNull) {
  std::vector<uint32_t> walk;
  uint32_t row = getNext(1, nullptr);
  while (row != 0) {
    walk.push_back(row);
    auto k = keys({{1, u"K" + std::u16string(1, u'0' + row)}});
    db_->GetGroupInfo(kC, kG)->currentRow = 0;  // the scan, not the fast path
    row = getNext(1, k.get());
  }
  EXPECT_EQ(walk, (std::vector<uint32_t>{1, 2, 3, 4}));
  // The same walk through the current row.
  walk.clear();
  row = getNext(2, nullptr);
  while (row != 0) {
    walk.push_back(row);
    auto k = keys({{1, u"K" + std::u16string(1, u'0' + row)}});
    row = getNext(2, k.get());
  }
  EXPECT_EQ(walk, (std::vector<uint32_t>{1, 2, 3, 4}));
  auto none = keys({{1, u"K9"}});
  EXPECT_EQ(getNext(1, none.get()), 0u);
}

TEST_F(BrenthalLookupTest, UpdateKeyValueRewritesTheRowsOwnListForEveryCell) {
  auto k = keys({{1, u"K3"}});
  DmiDataUnion value{};
  value.type = 1;  // counter
  value.value.counter = 30;
  db_->UpdateKeyValue(kC, kG, 1, &value, k.get());
  EXPECT_EQ(keyText(kC, kG, 2, 3, 1), u"30");  // the cell of the other attribute sees it
  auto moved = keys({{1, u"30"}});
  EXPECT_EQ(getByKeys(2, moved.get()).first, 3u);
  db_->UpdateKeyValue(kC, kG, 1, &value, k.get());  // no row has "K3" now
  EXPECT_EQ(keyText(kC, kG, 1, 4, 1), u"K4");
}

TEST_F(BrenthalLookupTest, TheKeyIndexGivesTheAnswersOfAScanThroughEveryChange) {
  // The table is changed step by step; after each step every key text is
  // looked up in both attributes and a get-next walk is made, once with
  // the index and once scanning. The index is a cache: the answers match.
  const std::vector<std::u16string> texts = {u"K1", u"K2", u"K3", u"K4", u"KP",
                                             u"30", u"K7", u"K9"};
  auto probe = [&](std::vector<uint32_t>* out) {
    for (uint32_t a : {1u, 2u}) {
      for (const std::u16string& t : texts) {
        auto k = keys({{1, t}});
        out->push_back(db_->FindRowByKeys(kC, kG, a, k.get()));
      }
      for (uint32_t row = getNext(a, nullptr), n = 0; row != 0 && n < 10; ++n) {
        out->push_back(row);
        CKeyedList* rows = db_->GetRowList(kC, kG, a);
        auto* cell = static_cast<CellInfo*>(rows->Find(row));
        db_->GetGroupInfo(kC, kG)->currentRow = 0;  // the lookup, not the fast path
        row = getNext(a, cell->keyValues.get());
      }
      out->push_back(0);
    }
  };
  auto script = [&](bool indexed) {
    db_ = std::make_unique<CBrenthal>(plain());
    db_->SetKeyIndexEnabled(indexed);
    fill();
    std::vector<std::vector<uint32_t>> answers(1);
    probe(&answers.back());
    const std::vector<std::function<void()>> steps = {
        // Row 4 takes row 2's keys: the first in list order answers.
        [&] { db_->SetRowKeyList(kC, kG, 4, keys({{1, u"K2"}})); },
        // Row 2 goes: row 4 holds "K2" first now.
        [&] { db_->RemoveRow(kC, kG, 2); },
        [&] {
          DmiDataUnion value{};
          value.type = 1;
          value.value.counter = 30;
          auto k = keys({{1, u"K3"}});
          db_->UpdateKeyValue(kC, kG, 1, &value, k.get());
        },
        [&] { db_->ReKeyRow(kC, kG, 0x80000000u, false); },  // "KP" becomes visible
        [&] { db_->ReKeyRow(kC, kG, 1, true); },             // "K1" goes out of sight
        [&] {
          // Cells with keys appended at the tail of attribute 1 only.
          for (const char16_t* t : {u"K4", u"K7"}) {
            CellInfo* cell = box_.NewCell();
            cell->keyValues = keys({{1, t}});
            db_->AddCell({kC, kG, 1, &cell->relativePath, cell, 0});
          }
        },
        [&] { db_->RemoveRowByKeys(kC, kG, keys({{1, u"K4"}}).get()); },
        [&] {
          db_->SetGroupInfo(kC, 3, box_.NewGroupInfo(0));
          db_->CopyGroupCells(kC, kG, 3);  // the lists move away
        },
    };
    for (const auto& step : steps) {
      step();
      answers.emplace_back();
      probe(&answers.back());
    }
    return answers;
  };
  const auto scanned = script(false);
  const auto indexed = script(true);
  ASSERT_EQ(scanned.size(), indexed.size());
  for (size_t i = 0; i < scanned.size(); ++i) EXPECT_EQ(indexed[i], scanned[i]) << "after step " << i;
  // The answers are those of the table: "K2" at row 4 after its row 2 went,
  // "30" at row 3, "KP" at its new regular id.
  EXPECT_EQ(scanned[2][1], 4u);
  EXPECT_EQ(scanned[3][5], 3u);
  EXPECT_EQ(scanned[4][4], 5u);
}

// ---- re-keying ---------------------------------------------------------------

TEST_F(BrenthalTest, ReKeyComponentByTheStateOfTheHolder) {
  struct Case {
    ComponentState holderState;
    bool stop;
    bool result;
  };
  for (const Case& c : std::vector<Case>{{ComponentState::kMapped, false, true},
                                         {ComponentState::kActivated, false, false},
                                         {ComponentState::kUnmapped, false, false},
                                         {ComponentState::kNew, true, false}}) {
    CBrenthal db(plain());
    core_.stopRequest = c.stop;
    for (uint32_t id : {kC, kC + 5}) {
      ComponentInfo* info = box_.NewComponentInfo();
      info->state = id == kC ? ComponentState::kMapped : c.holderState;
      db.SetComponentInfo(id, info);
    }
    ComponentInfo* mover = db.GetComponentInfo(kC);
    ComponentInfo* holder = db.GetComponentInfo(kC + 5);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(db.ReKeyComponent(kC, kC + 5), c.result) << "state " << static_cast<int>(c.holderState);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kReKeyPollMs));
    if (c.result) {
      EXPECT_EQ(db.GetComponentInfo(kC + 5), mover);
      EXPECT_EQ(db.GetComponentInfo(kC + 6), holder);  // the next free id
      EXPECT_EQ(db.GetComponentInfo(kC), nullptr);
    } else {
      EXPECT_EQ(db.GetComponentInfo(kC + 5), holder);
    }
  }
  core_.stopRequest = false;
  EXPECT_TRUE(db_->ReKeyComponent(kC, kC));
}

TEST_F(BrenthalTest, ReKeyGroupMovesAnUnalignedHolderAside) {
  GroupInfo* a = addGroup(kC, 1, {}, {{1, 8, false}}, 1);
  GroupInfo* b = addGroup(kC, 2, {}, {{1, 8, false}}, 1);
  EXPECT_TRUE(db_->ReKeyGroup(kC, 1, 2));
  EXPECT_EQ(db_->GetGroupInfo(kC, 2), a);
  EXPECT_EQ(db_->GetGroupInfo(kC, 3), b);
  a->aligned = 1;
  EXPECT_FALSE(db_->ReKeyGroup(kC, 3, 2));
  EXPECT_EQ(db_->NextUnmatchedGroup(kC), 3u);
}

TEST_F(BrenthalTest, CopyGroupCellsHandsTheKeyListsToTheNewCells) {
  addGroup(kC, 1, {1}, {{1, 1, true}, {2, 8, false}}, 2);
  db_->BuildKeyValues(kC, 1);
  db_->SetGroupInfo(kC, 2, box_.NewGroupInfo(0));
  db_->CopyGroupCells(kC, 1, 2);
  EXPECT_EQ(rowIds(kC, 2, 2), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(keyText(kC, 2, 2, 2, 1), u"2");
  EXPECT_EQ(keyText(kC, 1, 2, 2, 1), u"<none>");
  // The old group goes without touching the lists the new cells hold.
  db_->RemoveGroup(kC, 1);
  EXPECT_EQ(keyText(kC, 2, 1, 1, 1), u"1");
}

// ---- instances ---------------------------------------------------------------

constexpr char kHierarchyMof[] = R"(
class Acme_Base { [key] string Name; };
class Acme_Mid : Acme_Base { uint32 Size; };
class Acme_Leaf : Acme_Mid { string Extra; };
instance of Acme_Leaf { Name = "l1"; };
instance of Acme_Base { Name = "b1"; };
)";

TEST_F(BrenthalTest, AnInstanceOfASubclassFillsItsBaseClassesColumns) {
  auto repo = std::make_shared<platform::wmi::Repository>();
  platform::wmi::MofError error;
  ASSERT_EQ(platform::wmi::LoadMofText(*repo, kHierarchyMof, "h.mof", u"root\\cimv2", &error),
            platform::S_OK)
      << error.ToString();
  platform::ComPtr<platform::IWbemServices> services;
  ASSERT_EQ(platform::wmi::NewServices(repo, u"root\\cimv2", services.Put()), platform::S_OK);
  auto fetch = [&](const char16_t* path) {
    platform::ComPtr<platform::IWbemClassObject> out;
    platform::BSTR p = platform::SysAllocString(path);
    EXPECT_EQ(services->GetObject(p, 0, nullptr, out.Put(), nullptr), platform::S_OK);
    platform::SysFreeString(p);
    return out;
  };
  CSarnowMA wmi(WmiAccessLinks{&core_, &box_, nullptr, nullptr});
  BrenthalLinks links = plain();
  links.wmi = &wmi;
  CBrenthal db(links);
  GroupInfo* info = box_.NewGroupInfo(0);
  info->sourceClasses = new CKeyedList(kSourceClassListType);
  // The first entry names another class; the second the base class in
  // other letter case, with DmiAids 1 and 2.
  for (auto [name, aids] : std::vector<std::pair<const char16_t*, std::vector<uintptr_t>>>{
           {u"Other_Class", {3}}, {u"ACME_BASE", {1, 2}}}) {
    auto* entry = new SourceClassEntry;
    entry->name = new CDmiStringValue(name);
    entry->aids = new CKeyedList(kSourceClassListType);
    for (uintptr_t aid : aids) entry->aids->Append(entry->aids->NextFreeKey(), reinterpret_cast<void*>(aid));
    info->sourceClasses->Append(info->sourceClasses->NextFreeKey(), entry);
  }
  db.SetGroupInfo(kC, kG, info);
  for (uint32_t a : {1u, 2u, 3u}) {
    db.AddAttribute(kC, kG, a);
    AttributeInfo* ai = box_.NewAttributeInfo();
    ai->sourceNamespace.SetAnsi("root\\cimv2");
    db.SetAttributeInfo(kC, kG, a, ai);
  }
  platform::ComPtr<platform::IWbemClassObject> leaf = fetch(u"Acme_Leaf.Name=\"l1\"");
  db.AddInstance(kC, kG, leaf.Get(), 0);
  db.AddInstance(kC, kG, leaf.Get(), 5);
  // The base class itself in other letter case does not match its own
  // class name, and it has no further derivation.
  db.AddInstance(kC, kG, fetch(u"Acme_Base.Name=\"b1\"").Get(), 0);
  db.AddInstance(kC, kG, nullptr, 0);
  for (uint32_t a : {1u, 2u}) {
    ASSERT_EQ(db.GetRowList(kC, kG, a)->Count(), 2u);
    auto* cell = static_cast<CellInfo*>(db.GetRowList(kC, kG, a)->Find(1));
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(str(&cell->relativePath), u"Acme_Leaf.Name=\"l1\"");
    EXPECT_EQ(str(&cell->sourceNamespace), u"root\\cimv2");
    EXPECT_NE(db.GetRowList(kC, kG, a)->Find(5), nullptr);
  }
  EXPECT_EQ(db.GetRowList(kC, kG, 3)->Count(), 0u);
}

// ---- removals and the scan -----------------------------------------------------

TEST_F(BrenthalTest, EveryRemovalFreesSharedKeyListsWhicheverCellGoesFirst) {
  // Under AddressSanitizer: no leak, no double free, no use after free.
  enum Path { kRow, kRowByKeys, kGroup, kComponent, kDestructor };
  for (Path path : {kRow, kRowByKeys, kGroup, kComponent, kDestructor}) {
    auto db = std::make_unique<CBrenthal>(plain());
    GroupInfo* info = box_.NewGroupInfo(1);
    info->keyIds->list[0] = 2;
    info->attributeCount = 3;
    db->SetGroupInfo(kC, kG, info);
    for (uint32_t a : {1u, 2u, 3u}) {
      db->AddAttribute(kC, kG, a);
      AttributeInfo* ai = box_.NewAttributeInfo();
      ai->dataType = 1;
      ai->manufactureDmiKey = 1;
      db->SetAttributeInfo(kC, kG, a, ai);
      for (uint32_t r = 1; r <= 3; ++r) {
        CellInfo* cell = box_.NewCell();
        db->AddCell({kC, kG, a, &cell->relativePath, cell, r});
      }
    }
    db->BuildKeyValues(kC, kG);
    EXPECT_TRUE(db->IsRowComplete(kC, kG, 2));
    db->RemoveRow(kC, kG, 0);  // nothing
    // The first attribute's cell of row 1 goes first.
    auto* rows = db->GetRowList(kC, kG, 1);
    auto* first = static_cast<CellInfo*>(rows->Find(1));
    rows->Remove(1);
    box_.DeleteCell(first);
    EXPECT_FALSE(db->IsRowComplete(kC, kG, 1));
    EXPECT_EQ(str(static_cast<CellInfo*>(db->GetRowList(kC, kG, 3)->Find(1))
                      ->keyValues->FindString(2)),
              u"1");
    auto k = keys({{2, u"2"}});  // found in the first attribute
    switch (path) {
      case kRow: db->RemoveRow(kC, kG, 1); break;
      case kRowByKeys: db->RemoveRowByKeys(kC, kG, k.get()); break;
      case kGroup: db->RemoveGroup(kC, kG); break;
      case kComponent: db->RemoveComponent(kC); break;
      case kDestructor: break;
    }
    if (path == kRow || path == kRowByKeys) {
      EXPECT_EQ(db->CountCells(), path == kRow ? 6u : 5u);
    }
    db.reset();
  }
}

TEST_F(BrenthalTest, TheCellScanWalksComponentsGroupsAttributesAndRowsInOrder) {
  addCell(kC, 1, 1, "a", 1);
  addCell(kC, 1, 1, "b", 2);
  addCell(kC, 1, 2, "c", 1);
  addCell(kC, 2, 1, "d", 1);
  db_->AddAttribute(kC + 1, 1, 1);  // an empty row list is skipped
  addCell(kC + 2, 1, 1, "e", 1);
  EXPECT_EQ(db_->CountCells(), 5u);
  std::u16string order;
  for (CDmiStringValue* p = db_->FirstCellPath(); p != nullptr; p = db_->NextCellPath()) {
    order += take(p);
  }
  EXPECT_EQ(order, u"abcde");
  EXPECT_EQ(db_->NextCellPath(), nullptr);
  EXPECT_EQ(take(db_->FirstCellPath()), u"a");
  db_->SetComponentState(kC + 2, ComponentState::kMapped);  // no record: nothing happens
  ComponentInfo* info = box_.NewComponentInfo();
  db_->SetComponentInfo(kC + 2, info);
  db_->SetComponentState(kC + 2, ComponentState::kMapped);
  EXPECT_EQ(db_->NextComponentToActivate(), kC + 2);
}

TEST_F(BrenthalTest, SortAttributesOrdersEveryAttributeListById) {
  for (uint32_t a : {5u, 2u, 9u}) db_->AddAttribute(kC, kG, a);
  db_->SortAttributes();
  EXPECT_EQ(db_->NextAttribute(kC, kG, 0), 2u);
  EXPECT_EQ(db_->NextAttribute(kC, kG, 2), 5u);
  EXPECT_EQ(db_->NextAttribute(kC, kG, 5), 9u);
  EXPECT_EQ(db_->NextAttribute(kC, kG, 9), 0u);
}

}  // namespace
