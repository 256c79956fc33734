// The instance and component-view handlers, one table: each case discovers
// a component view, may prepare the database, subscribes, changes the
// repository so that WMI raises events, hands the queued events to their
// handlers as the event thread does, and compares the database.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "mapper/wmi/event_sinks.h"
#include "tests/mapper/wmi/discovery_fixture_mof.h"
#include "tests/mapper/wmi/mapping_side_fixture.h"

namespace {

using mappertest::Utf8;

constexpr char kMappingPragma[] = "#pragma namespace(\"\\\\\\\\.\\\\root\\\\DmiNodes\\\\MappedToDmi\")\n";

// Declared ahead so that HandlerCase::prepare can take a HandlerTest reference.
class HandlerTest;

// One row of the table. Run applies the fields in declaration order, skipping any that are null or
// empty; an empty expected string means an empty database.
struct HandlerCase {
  const char* name;
  const char16_t* view;                      // discovered first, or null
  std::function<void(HandlerTest&)> prepare;  // before the subscriptions, or null
  std::string change;                        // MOF text loaded, or empty
  std::u16string deleteNs, deletePath;       // an instance deleted, or empty
  std::string expected;                      // the database afterwards
};

class HandlerTest : public mappertest::MappingSideTest {
 public:
  HandlerTest() : MappingSideTest(mappertest::kItemsMof) {}

  // Each case discovers at most one component view, so the first component and its first group are
  // the ones under test.
  uint32_t FirstComponent() { return db_->NextComponent(0); }
  uint32_t FirstGroup() { return db_->NextGroup(FirstComponent(), 0); }
  // Public, so that the table's prepare lambdas, which are not members, can change the repository.
  void Put(const std::string& mof) { Change(mof); }
  // A row of the first group for `path` under the group's next provisional
  // id, with the cells of the instance's own class only.
  void ProvisionalRow(const char16_t* path) {
    platform::ComPtr<platform::IWbemClassObject> object = Object(mappertest::kCimv2Ns, path);
    GroupInfo* info = db_->GetGroupInfo(FirstComponent(), FirstGroup());
    ASSERT_NE(nullptr, info);
    // The row id comes from CToolBox::NextCounter on the group's info. The expected dumps show
    // such rows as 0x80000000 provisional until an event completes them.
    db_->AddInstance(FirstComponent(), FirstGroup(), object.Get(), CToolBox::NextCounter(info));
  }
  // Discovery and prepare run before RegisterForEvents, so their changes happen before the
  // subscriptions exist. Only the case's change or deletion is meant to raise events.
  void Run(const HandlerCase& c) {
    if (c.view != nullptr) DiscoverView(c.view);
    if (c.prepare) c.prepare(*this);
    ma_->RegisterForEvents(0);
    if (!c.change.empty()) Change(c.change);
    if (!c.deletePath.empty()) {
      ASSERT_EQ(platform::S_OK, wmiRepo()->DeleteInstance(c.deleteNs, c.deletePath));
    }
    // After the first event arrives, the 100 ms wait lets events from other subscriptions queue
    // too. HandleQueued then hands them all to their handlers at once, and the dump is compared
    // with the log shown on failure.
    ASSERT_TRUE(WaitQueued(1)) << "no event came";
    // Events of one change may come on more than one subscription.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)HandleQueued();
    EXPECT_EQ(c.expected, Dump()) << scratch_.Log();
  }
};

// ORPHAN keeps only ViewA's group, so its dumps share this head.
const std::string kOrphanHead =
    "component 0x10000000 state 1 ident ORPHAN view DmiComponentView.DmiComponentIdentifier=\"ORPHAN\"\n"
    "  group 0x10000000 class \"T|Item|001\" view ViewA keys 1\n";
const std::string kOrphanRows =
    "    row 0x00000001 path T_Item.Id=\"I1\" keys 1=1\n"
    "    row 0x00000002 path T_SubItem.Id=\"I2\" keys 1=2\n";
const std::string kPartsHead =
    "component 0x10000000 state 1 ident PARTS view DmiComponentView.DmiComponentIdentifier=\"PARTS\"\n"
    "  group 0x10000000 class \"T|PartItem|001\" view ViewPartItem keys 1\n"
    "    row 0x00000001 path T_Part.Id=\"P1\" keys 1=P1\n";
const std::string kNewItem3 = "instance of T_Item { Id = \"I3\"; Slot = 3; Name = \"three\"; };\n";
const std::string kNewPart2 = "instance of T_Part { Id = \"P2\"; Info = \"part two\"; };\n";
// For example, Link("I3", "P2") gives Antecedent = "T_Item.Id=\"I3\"" and Dependent =
// "T_Part.Id=\"P2\"", escaped for both C++ and MOF.
std::string Link(const char* item, const char* part) {
  return std::string("instance of T_ItemPart { Antecedent = \"T_Item.Id=\\\"") + item +
         "\\\"\"; Dependent = \"T_Part.Id=\\\"" + part + "\\\"\"; };\n";
}
// Loading this with an identifier that already exists modifies that view, and passing "" as groups
// gives it an empty list.
std::string ViewGroups(const char* ident, const char* groups) {
  return std::string(kMappingPragma) + "instance of DmiComponentView { DmiComponentIdentifier = \"" + ident +
         "\"; DmiLanguage = \"en|US|iso8859-1\"; MappedGroups = {" + groups + "}; };\n";
}
const std::string kGroupsABC =
    "  group 0x10000000 class \"T|Item|001\" view ViewA keys 1\n" + kOrphanRows +
    "  group 0x10000001 class \"T|Part|001\" view ViewB keys 1\n"
    "    row 0x00000001 path T_Part.Id=\"P1\" keys 1=P1\n"
    "  group 0x10000002 class \"T|PartInfo|001\" view ViewC keys none\n"
    "    row 0x00000001 path T_Part.Id=\"P1\" keys none\n";

// The case order matters: the tests below reuse kCases[4] (the key modified to 11) and kCases[15]
// (ORDER deleted).
const HandlerCase kCases[] = {
    {"PrimaryInstanceCreatedInAKeyedGroup", mappertest::kOrphanView, nullptr, kNewItem3, u"", u"",
     kOrphanHead + kOrphanRows + "    row 0x00000003 path T_Item.Id=\"I3\" keys 1=3\n"},
    {"AssociationWithThePrimaryAtTheAntecedentCompletesItsRow", mappertest::kOrphanView,
     [](HandlerTest& t) {
       // I3 and P2 exist before the subscriptions, so only the link raises an event.
       t.Put(kNewItem3 + kNewPart2);
       // I3's row is provisional before the link arrives; the link's creation turns it into
       // regular row 3.
       t.ProvisionalRow(u"T_Item.Id=\"I3\"");
     },
     Link("I3", "P2"), u"", u"",
     kOrphanHead + kOrphanRows + "    row 0x00000003 path T_Item.Id=\"I3\" keys 1=3\n"},
    {"AssociationWithThePrimaryAtTheDependentCompletesItsRow", mappertest::kPartsView,
     [](HandlerTest& t) {
       // Here the primary is the part, at the Dependent end of the link.
       t.Put(kNewItem3 + kNewPart2);
       t.ProvisionalRow(u"T_Part.Id=\"P2\"");
     },
     Link("I3", "P2"), u"", u"",
     kPartsHead + "    row 0x00000002 path T_Part.Id=\"P2\" keys 1=P2\n"},
    {"AssociationMatchingNoProvisionalRowMakesOne", mappertest::kOrphanView,
     [](HandlerTest& t) { t.Put(kNewPart2); }, Link("I1", "P2"), u"", u"",
     kOrphanHead + kOrphanRows + "    row 0x00000003 path T_Item.Id=\"I1\" keys 1=1\n"},
    {"AKeyPropertyModifiedChangesTheRowsKey", mappertest::kOrphanView, nullptr,
     "instance of T_Item { Id = \"I1\"; Slot = 11; Name = \"one\"; };\n", u"", u"",
     kOrphanHead + "    row 0x00000001 path T_Item.Id=\"I1\" keys 1=11\n"
                   "    row 0x00000002 path T_SubItem.Id=\"I2\" keys 1=2\n"},
    {"AKeyPropertyThatCannotBeReadMakesTheRowProvisional", mappertest::kOrphanView, nullptr,
     "instance of T_Item { Id = \"I1\"; Name = \"one\"; };\n", u"", u"",
     kOrphanHead + "    row 0x80000000 provisional path T_Item.Id=\"I1\" keys 1=1\n"
                   "    row 0x00000002 path T_SubItem.Id=\"I2\" keys 1=2\n"},
    {"AProvisionalRowsKeyModifiedLeavesTheOtherRowsKeys", mappertest::kOrphanView,
     [](HandlerTest& t) {
       // I3 gets a provisional row, so the modification targets a row without a regular id.
       t.Put(kNewItem3);
       // The row stays provisional with keys none, and the regular rows keep their keys.
       t.ProvisionalRow(u"T_Item.Id=\"I3\"");
     },
     "instance of T_Item { Id = \"I3\"; Slot = 33; Name = \"three\"; };\n", u"", u"",
     kOrphanHead + kOrphanRows + "    row 0x80000000 provisional path T_Item.Id=\"I3\" keys none\n"},
    {"DeletingAnInstanceOfAKeyedGroupRemovesItsRow", mappertest::kOrphanView, nullptr, "",
     u"root\\cimv2", u"T_SubItem.Id=\"I2\"",
     kOrphanHead + "    row 0x00000001 path T_Item.Id=\"I1\" keys 1=1\n"},
    {"DeletingAnAssociatedInstanceOfAKeylessGroupKeepsTheRowsOtherCells", mappertest::kKeylessView,
     nullptr, "", u"root\\cimv2", u"T_Part.Id=\"P1\"",
     "component 0x10000000 state 1 ident KEYLESS view DmiComponentView.DmiComponentIdentifier=\"KEYLESS\"\n"
     "  group 0x10000000 class \"T|Keyless|001\" view ViewKeyless keys none\n"
     "    row 0x00000001 path T_Item.Id=\"I1\" keys none\n"},
    {"AComponentViewCreatedIsDiscoveredAndActivated", nullptr, nullptr,
     ViewGroups("NEW", "\"ViewB\", \"ViewA\""), u"", u"",
     "component 0x10000000 state 2 ident NEW view DmiComponentView.DmiComponentIdentifier=\"NEW\"\n"
     "  group 0x10000000 class \"T|Item|001\" view ViewA keys 1\n" + kOrphanRows +
         "  group 0x10000001 class \"T|Part|001\" view ViewB keys 1\n"
         "    row 0x00000001 path T_Part.Id=\"P1\" keys 1=P1\n"},
    {"AViewGainingBThenCAddsBothInOnePass", mappertest::kOrphanView, nullptr,
     ViewGroups("ORPHAN", "\"ViewA\", \"ViewB\", \"ViewC\""), u"", u"",
     "component 0x10000000 state 2 ident ORPHAN view DmiComponentView.DmiComponentIdentifier=\"ORPHAN\"\n" +
         kGroupsABC},
    {"AViewGainingCBeforeBAddsCInTheNextPass", mappertest::kOrphanView, nullptr,
     ViewGroups("ORPHAN", "\"ViewA\", \"ViewC\", \"ViewB\""), u"", u"",
     "component 0x10000000 state 2 ident ORPHAN view DmiComponentView.DmiComponentIdentifier=\"ORPHAN\"\n" +
         kGroupsABC},
    {"AViewLosingBLosesCThatDependsOnIt", mappertest::kOrderView, nullptr,
     ViewGroups("ORDER", "\"ViewA\", \"ViewC\""), u"", u"",
     "component 0x10000000 state 2 ident ORDER view DmiComponentView.DmiComponentIdentifier=\"ORDER\"\n"
     "  group 0x10000000 class \"T|Item|001\" view ViewA keys 1\n" + kOrphanRows},
    {"AViewWithoutAListGainingOneAddsItsGroups", mappertest::kNullView, nullptr,
     ViewGroups("NULL", "\"ViewA\""), u"", u"",
     "component 0x10000000 state 2 ident NULL view DmiComponentView.DmiComponentIdentifier=\"NULL\"\n"
     "  group 0x10000000 class \"T|Item|001\" view ViewA keys 1\n" + kOrphanRows},
    // Left a view without groups: not served, not activated.
    {"AViewChangedToAnEmptyListLosesEveryGroup", mappertest::kOrderView, nullptr,
     ViewGroups("ORDER", ""), u"", u"",
     "component 0x10000000 state 3 ident ORDER view DmiComponentView.DmiComponentIdentifier=\"ORDER\"\n"},
    {"AViewDeletedRemovesItsComponent", mappertest::kOrderView, nullptr, "",
     u"root\\DmiNodes\\MappedToDmi", mappertest::kOrderView, ""},
};

// Runs each case of kCases as its own test.
class HandlerTableTest : public HandlerTest, public ::testing::WithParamInterface<HandlerCase> {};

TEST_P(HandlerTableTest, LeavesTheDatabaseAsWmiNowIs) { Run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Handlers, HandlerTableTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HandlerCase>& info) {
                           // Test names come from the case names, so each name must be unique and
                           // made of letters and digits only.
                           return std::string(info.param.name);
                         });

TEST_F(HandlerTest, AGetByAModifiedKeyFindsTheRow) {
  Run(kCases[4]);
  // After kCases[4], row 1's key is 11. Looking up "11" under attribute 1 must find row 1, not a
  // new row.
  CStringList keys(kKeyValueListType);
  auto* text = new CDmiStringValue;
  ASSERT_TRUE(text->SetAnsi("11"));
  // AppendString gives a nonzero result when it succeeds.
  ASSERT_NE(0, keys.AppendString(1, text));
  EXPECT_EQ(1u, db_->FindRowByKeys(FirstComponent(), FirstGroup(), 1, &keys));
}

TEST_F(HandlerTest, AKeyThatReadsNullAndComesBackMakesTheRowRegularWithTheNewText) {
  DiscoverView(mappertest::kOrphanView);
  ma_->RegisterForEvents(0);
  // The ASSERTs inside this lambda end only the lambda, not the test.
  const auto step = [this](const std::string& mof) {
    Change(mof);
    ASSERT_TRUE(WaitQueued(1)) << mof;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)HandleQueued();
  };
  // I1 was discovered, I3 comes while the group is mapped.
  step(kNewItem3);
  // Removing Slot makes both keys unreadable. Each row turns provisional but keeps its last key
  // text, 1=1 and 1=3.
  step("instance of T_Item { Id = \"I1\"; Name = \"one\"; };\n"
       "instance of T_Item { Id = \"I3\"; Name = \"three\"; };\n");
  const std::string dump = Dump();
  EXPECT_NE(std::string::npos, dump.find("provisional path T_Item.Id=\"I1\" keys 1=1\n")) << dump;
  EXPECT_NE(std::string::npos, dump.find("provisional path T_Item.Id=\"I3\" keys 1=3\n")) << dump;
  // Restoring Slot with new values makes both rows regular, with new ids 3 and 4 after the highest
  // regular id 2.
  step("instance of T_Item { Id = \"I1\"; Slot = 44; Name = \"one\"; };\n"
       "instance of T_Item { Id = \"I3\"; Slot = 33; Name = \"three\"; };\n");
  // Each takes the next id after every regular row (list order stays).
  EXPECT_EQ(kOrphanHead +
                "    row 0x00000003 path T_Item.Id=\"I1\" keys 1=44\n"
                "    row 0x00000002 path T_SubItem.Id=\"I2\" keys 1=2\n"
                "    row 0x00000004 path T_Item.Id=\"I3\" keys 1=33\n",
            Dump());
}

TEST_F(HandlerTest, DeletingAComponentViewUnregistersItAndTakesItOffTheHotwireList) {
  Run(kCases[15]);
  // Deleting ORDER removes its component id from the hotwire list, unregisters it once and sends
  // one kCmdRemoveComponent request.
  EXPECT_EQ(std::vector<uint32_t>{0x10000000u}, dmi_.hotwireRemoved);
  EXPECT_EQ(1u, dmiCI_.unregistered.size());
  EXPECT_EQ(std::vector<uint32_t>{kCmdRemoveComponent}, core_.requests);
}

}  // namespace

namespace {

TEST_F(HandlerTest, ARemovalGivenUpAtTheStopDoesNotHoldTheHandler) {
  // The worker refuses every removal (as at the stop): the name stays in the
  // component's list, and the handler must still end.
  core_.worker = [](uint32_t, uint32_t, uint32_t, platform::IWbemClassObject*) { return false; };
  DiscoverView(mappertest::kOrderView);
  ma_->RegisterForEvents(0);
  // ORDER changed to ViewA alone drops ViewB and ViewC. The test passes only if HandleQueued
  // returns despite the refusals.
  Change(ViewGroups("ORDER", "\"ViewA\""));
  ASSERT_TRUE(WaitQueued(1));
  (void)HandleQueued();
  // There is exactly one removal request per dropped group, with no retries.
  EXPECT_EQ((std::vector<uint32_t>{kCmdRemoveGroup, kCmdRemoveGroup}), core_.requests)
      << "ViewB and ViewC once each";
}

}  // namespace
