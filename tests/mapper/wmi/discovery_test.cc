// Discovery over a small machine: groups in dependency order, the logs of
// views that cannot be mapped, the language flag, rows from subclass
// instances and from missing associated objects, and the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/mapper/wmi/discovery_fixture_mof.h"
#include "tests/mapper/wmi/mapping_side_fixture.h"

namespace {

using mappertest::Utf8;

// Each test starts from the items MOF; db_, ma_, scratch_ and core_ come from MappingSideTest.
class DiscoveryTest : public mappertest::MappingSideTest {
 protected:
  DiscoveryTest() : MappingSideTest(mappertest::kItemsMof) {}
  // The one component's record.
  ComponentInfo* Only() {
    // NextComponent(0) yields the first component id and NextComponent(c) the next one, with 0
    // ending the walk. This checks that exactly one exists and returns null when none does, so
    // callers must ASSERT on the result.
    const uint32_t c = db_->NextComponent(0);
    EXPECT_NE(0u, c);
    EXPECT_EQ(0u, db_->NextComponent(c)) << "one component";
    return c != 0 ? db_->GetComponentInfo(c) : nullptr;
  }
  static std::string Names(CKeyedList* list) {
    std::string out;
    uint32_t key = 0;
    // The loop stops when First or Next sets the key to 0, not on a null value. Names are joined
    // with single spaces, e.g. "ViewA ViewB ViewC".
    for (auto* s = static_cast<CDmiStringValue*>(list->First(&key)); key != 0;
         s = static_cast<CDmiStringValue*>(list->Next(&key))) {
      out += (out.empty() ? "" : " ") + Utf8(s->View());
    }
    return out;
  }
};

TEST_F(DiscoveryTest, ViewsListedAgainstTheirDependenciesAreAddedInDependencyOrder) {
  // ORDER lists ViewC, ViewB, ViewA, but each depends on the one listed after it. The groups are
  // therefore made A, B, C, with ids counting up from 0x10000000 in that order. Row ids restart at
  // 1 in each group, and ViewC, having no key column, shows "keys none".
  DiscoverView(mappertest::kOrderView);
  ComponentInfo* info = Only();
  ASSERT_NE(nullptr, info);
  EXPECT_EQ("ViewA ViewB ViewC", Names(info->groupViewClasses));
  EXPECT_EQ(ComponentState::kMapped, info->state);
  // The language ends in iso8859-1, so the unicode flag stays 0.
  EXPECT_EQ(0, info->unicode);
  EXPECT_EQ("ORDER", Utf8(info->componentId.View()));
  EXPECT_EQ(
      "component 0x10000000 state 1 ident ORDER view DmiComponentView.DmiComponentIdentifier=\"ORDER\"\n"
      "  group 0x10000000 class \"T|Item|001\" view ViewA keys 1\n"
      "    row 0x00000001 path T_Item.Id=\"I1\" keys 1=1\n"
      "    row 0x00000002 path T_SubItem.Id=\"I2\" keys 1=2\n"
      "  group 0x10000001 class \"T|Part|001\" view ViewB keys 1\n"
      "    row 0x00000001 path T_Part.Id=\"P1\" keys 1=P1\n"
      "  group 0x10000002 class \"T|PartInfo|001\" view ViewC keys none\n"
      "    row 0x00000001 path T_Part.Id=\"P1\" keys none\n",
      Dump());
  EXPECT_EQ(0, scratch_.Count("Unable to map"));
}

// A view that names one group view many times gets one group of it: the
// groups made (and the memory and the activation's work) are one per view.
TEST_F(DiscoveryTest, AGroupViewNamedManyTimesMakesOneGroup) {
  std::string names;
  // This builds 500 copies of "ViewA" separated by ", ", with no leading comma, so that the
  // appended ViewB follows a comma as well.
  for (int i = 0; i < 500; ++i) names += std::string(i == 0 ? "" : ", ") + "\"ViewA\"";
  Change("#pragma namespace(\"\\\\\\\\.\\\\root\\\\DmiNodes\\\\MappedToDmi\")\n"
         "instance of DmiComponentView { DmiComponentIdentifier = \"MANY\"; "
         "DmiLanguage = \"en|US|iso8859-1\"; MappedGroups = {" + names + ", \"ViewB\"}; };\n");
  DiscoverView(u"DmiComponentView.DmiComponentIdentifier=\"MANY\"");
  ComponentInfo* info = nullptr;
  // The component is found by its identifier, so the check does not depend on its position in the
  // list.
  for (uint32_t c = db_->NextComponent(0); c != 0; c = db_->NextComponent(c)) {
    if (Utf8(db_->GetComponentInfo(c)->componentId.View()) == "MANY") info = db_->GetComponentInfo(c);
  }
  ASSERT_NE(nullptr, info);
  EXPECT_EQ("ViewA ViewB", Names(info->groupViewClasses));
  uint32_t groups = 0;
  for (uint32_t c = db_->NextComponent(0); c != 0; c = db_->NextComponent(c)) {
    if (db_->GetComponentInfo(c) == info) groups = db_->GetGroupCount(c);
  }
  // This is one group for ViewA and one for ViewB, despite 500 mentions of ViewA.
  EXPECT_EQ(2u, groups);
  EXPECT_EQ(ComponentState::kMapped, info->state);
  EXPECT_EQ(0, scratch_.Count("Unable to map"));
}

TEST_F(DiscoveryTest, AMissingAssociatedObjectStillGivesARowWhoseColumnReadsItsDefault) {
  DiscoverView(mappertest::kOrderView);
  const uint32_t c = db_->NextComponent(0);
  // The first group of ORDER is ViewA's. Column 3 is its PartInfo (DmiAid 3), and rows 1 and 2 are
  // I1 and I2.
  const uint32_t a = db_->NextGroup(c, 0);
  // Row 1's part exists; row 2 (a T_SubItem) has none.
  VariantInfo* one = db_->GetCellValue(c, a, 3, 1);
  VariantInfo* two = db_->GetCellValue(c, a, 3, 2);
  ASSERT_NE(nullptr, one);
  ASSERT_NE(nullptr, two);
  ASSERT_EQ(platform::VT_BSTR, one->value.vt);
  ASSERT_EQ(platform::VT_BSTR, two->value.vt);
  EXPECT_EQ("part one", Utf8(one->value.bstrVal));
  // I2 has no T_ItemPart link, so the cell reads the DmiDefaultValue "none" instead of being left
  // out.
  EXPECT_EQ("none", Utf8(two->value.bstrVal));
  // The caller frees each VariantInfo it was given, through the toolbox.
  toolbox_->DeleteVariantInfo(one);
  toolbox_->DeleteVariantInfo(two);
}

TEST_F(DiscoveryTest, AViewOnAnUnmappedOneIsLoggedAndTheComponentStillMaps) {
  DiscoverView(mappertest::kOrphanView);
  ComponentInfo* info = Only();
  ASSERT_NE(nullptr, info);
  EXPECT_EQ("ViewA", Names(info->groupViewClasses));
  EXPECT_EQ(ComponentState::kMapped, info->state);
  // The language "en|US|unicode" sets the flag to 1. ViewOrphan is left out and logged exactly
  // once, and ViewA still maps.
  EXPECT_EQ(1, info->unicode) << "en|US|unicode is not iso8859-1";
  EXPECT_EQ(1, scratch_.Count("\nUnable to map the ViewOrphan group view.\n"));
}

TEST_F(DiscoveryTest, AComponentViewWithoutMappedGroupsIsLoggedAndLeftInState3) {
  DiscoverView(mappertest::kNullView);
  ComponentInfo* info = Only();
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(ComponentState::kUnmapped, info->state);
  // Both messages must appear exactly once. Only() still finds the component, and it is in
  // kUnmapped.
  EXPECT_EQ(1, scratch_.Count("\nGet() failed within the Discovery() function. PropertyName: "
                              "MappedGroups  Error Code:  0\n"));
  EXPECT_EQ(1, scratch_.Count("\nNo mapped groups within the NULL component. This component will be "
                              "deleted from internal database.\n"));
}

TEST_F(DiscoveryTest, DiscoverAllTakesEveryViewAndClearsTheAssociationCache) {
  ma_->DiscoverAll();
  uint32_t n = 0;
  for (uint32_t c = db_->NextComponent(0); c != 0; c = db_->NextComponent(c)) ++n;
  // Eight DmiComponentView instances in the MOF give eight components, including those whose views
  // cannot be mapped.
  EXPECT_EQ(8u, n);
  EXPECT_EQ(0u, ma_->CachedAssociationClasses());
}

// A view made after discovery listed the views, before the subscriptions
// existed, raised no creation event: the sweep after them discovers what
// no discovery of this run met, once; the creation event of a view the
// sweep found (its event came after all) adds no second component.
TEST_F(DiscoveryTest, AViewMadeAfterTheListingIsDiscoveredOnce) {
  // Counts the components by walking the id chain from 0.
  const auto count = [this] {
    uint32_t n = 0;
    for (uint32_t c = db_->NextComponent(0); c != 0; c = db_->NextComponent(c)) ++n;
    return n;
  };
  ma_->DiscoverAll();
  ASSERT_EQ(8u, count());
  // Right after DiscoverAll the sweep finds nothing new.
  EXPECT_EQ(0u, ma_->DiscoverNewViews());
  Change(R"(#pragma namespace("\\\\.\\root\\DmiNodes\\MappedToDmi")
instance of DmiComponentView {
  DmiComponentIdentifier = "LATE"; DmiLanguage = "en|US|iso8859-1"; MappedGroups = {"ViewA"};
};)");
  // The sweep returns how many views it discovered. LATE counts once, and a second sweep finds
  // nothing.
  EXPECT_EQ(1u, ma_->DiscoverNewViews());
  ASSERT_EQ(9u, count());
  EXPECT_EQ(0u, ma_->DiscoverNewViews());
  const std::u16string late = u"DmiComponentView.DmiComponentIdentifier=\"LATE\"";
  // A creation event for the view the sweep already took returns false and adds no component.
  EXPECT_FALSE(ma_->DiscoverCreatedView(Object(mappertest::kMappingNs, late).Get()));
  EXPECT_EQ(9u, count());
  // A component that activation let go is not discovered again by the
  // sweep; a creation announced after its deletion is.
  uint32_t lateId = 0;
  for (uint32_t c = db_->NextComponent(0); c != 0; c = db_->NextComponent(c)) {
    if (Utf8(db_->GetComponentInfo(c)->componentId.View()) == "LATE") lateId = c;
  }
  ASSERT_NE(0u, lateId);
  // Removing the component directly stands in for activation letting it go. After that, the sweep
  // must skip LATE, but a creation event must not.
  db_->RemoveComponent(lateId);
  EXPECT_EQ(0u, ma_->DiscoverNewViews());
  // The event returns true and brings the count back to 9 with a new LATE component.
  EXPECT_TRUE(ma_->DiscoverCreatedView(Object(mappertest::kMappingNs, late).Get()));
  EXPECT_EQ(9u, count());
}

TEST_F(DiscoveryTest, TheStopEventEndsDiscoveryAtOnce) {
  // Only the event: neither the stop request nor the terminate flag.
  core_.stop.Set();
  const auto start = std::chrono::steady_clock::now();
  ma_->DiscoverAll();
  // With stop already set, DiscoverAll must return within a second and leave the database empty.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(0u, db_->NextComponent(0));
}

TEST_F(DiscoveryTest, AClassThatDoesNotExistGivesColumnsWithoutAnInstance) {
  DiscoverView(mappertest::kMissingView);
  // Neither T_NoSuchLink nor T_Ghost exists, yet both items still get rows with their Slot keys.
  EXPECT_NE(std::string::npos, Dump().find("row 0x00000001 path T_Item.Id=\"I1\" keys 1=1\n"));
  EXPECT_NE(std::string::npos, Dump().find("row 0x00000002 path T_SubItem.Id=\"I2\" keys 1=2\n"));
}

}  // namespace

namespace {

// This is large enough that reading the rows outlasts the 100 ms before the stop.
constexpr int kManyItems = 20000;

// Many rows, so that a stop comes while the rows are read.
std::string ManyItems() {
  // The items go in as Ids 0 to 19999. DmiComponentView is declared again because this MOF
  // replaces the fixture's.
  std::string mof =
      "#pragma namespace(\"\\\\\\\\.\\\\root\\\\cimv2\")\n"
      "class M_Item { [key] uint32 Id; string Name; };\n";
  for (int i = 0; i < kManyItems; ++i) {
    mof += "instance of M_Item { Id = " + std::to_string(i) + "; Name = \"item\"; };\n";
  }
  return mof +
         "#pragma namespace(\"\\\\\\\\.\\\\root\\\\DmiNodes\\\\MappedToDmi\")\n"
         "class DmiComponentView { [key] string DmiComponentIdentifier; string DmiLanguage;"
         " string MappedGroups[]; };\n"
         "[PrimarySourceClass(\"M_Item\"), MappingString(\"MappedToDmi.M|Item|001\")]\n"
         "class M_View { [ViewSource(\"M_Item.Id\"), DmiAid(1), DmiDataType(5), DmiAccess(1), key] uint32 Id; };\n"
         "instance of DmiComponentView { DmiComponentIdentifier = \"MANY\"; DmiLanguage = \"en|US|iso8859-1\";"
         " MappedGroups = {\"M_View\"}; };\n";
}

class LongDiscoveryTest : public mappertest::MappingSideTest {
 protected:
  LongDiscoveryTest() : MappingSideTest(ManyItems()) {}
};

TEST_F(LongDiscoveryTest, AStopDuringDiscoveryEndsItWithinASecond) {
  // DiscoverAll runs on a worker so that the main thread can set stop while the rows are still
  // being read.
  std::atomic<bool> done{false};
  std::thread worker([&] {
    ma_->DiscoverAll();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  core_.stop.Set();
  const auto stopped = std::chrono::steady_clock::now();
  // Polls every 5 ms for at most 5 s, so the timing check below runs even if the worker is late.
  while (!done && std::chrono::steady_clock::now() - stopped < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(1));
  // join waits for the worker however long it takes, because the lambda refers to done by
  // reference.
  worker.join();
  const uint32_t c = db_->NextComponent(0);
  const uint32_t g = c != 0 ? db_->NextGroup(c, 0) : 0;
  CKeyedList* rows = g != 0 ? db_->GetRowList(c, g, 1) : nullptr;
  // If no component or group was made, the count is 0 and the check still holds. Otherwise fewer
  // than 20000 rows shows that the stop cut reading short.
  EXPECT_LT(rows != nullptr ? rows->Count() : 0u, static_cast<uint32_t>(kManyItems))
      << "the stop came before the last row";
}

}  // namespace
