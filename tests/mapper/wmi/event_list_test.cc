// The event views: the fixture machine's disk-fault view as a group view
// loads it, value maps, the eleven properties, lookups, re-parses and the
// connections the views use.
#include "mapper/core/event_list.h"

#include <gtest/gtest.h>

#include "tests/mapper/wmi/view_side_fixture.h"

namespace {

using mappertest::Utf8;

// Each class here tests one loading case. OddMap's value map has three entries, an odd count.
// Pairs has four, which make two pairs. Twelve gives a twelfth property the same aid 11 as the
// eleventh. OutOfRange carries aids 0, 12 and 5. SecondDiskView is a second group view that names
// the fixture machine's fault view.
constexpr char kMof[] = R"(
#pragma namespace("\\\\.\\root\\DmiNodes\\MappedToDmi")
[ExtrinsicEventClass("E"), EventOriginatorLink("L"), EventGenerationClass("G")]
class OddMap { [DmiAid(1), DmiValueMap{"3", "1", "4"}] uint32 P; };
[ExtrinsicEventClass("E"), EventOriginatorLink("L"), EventGenerationClass("G")]
class Pairs { [DmiAid(1), DmiValueMap{"3", "1", "4", "2"}] uint32 P; };
[ExtrinsicEventClass("E"), EventOriginatorLink("L"), EventGenerationClass("G")]
class Twelve {
  [DmiAid(1)] uint32 P01; [DmiAid(2)] uint32 P02; [DmiAid(3)] uint32 P03; [DmiAid(4)] uint32 P04;
  [DmiAid(5)] uint32 P05; [DmiAid(6)] uint32 P06; [DmiAid(7)] uint32 P07; [DmiAid(8)] uint32 P08;
  [DmiAid(9)] uint32 P09; [DmiAid(10)] uint32 P10; [DmiAid(11)] uint32 P11;
  [DmiAid(11), Value("late")] uint32 P12;
};
[ExtrinsicEventClass("E"), EventOriginatorLink("L"), EventGenerationClass("G")]
class OutOfRange { [DmiAid(0)] uint32 A; [DmiAid(12)] uint32 B; [DmiAid(5)] uint32 C; };
[PrimarySourceClass("Lab_DiskDrive"), MappingString("M.LAB|Disk|002"),
 ExtrinsicEventView("Lab_DiskFaultView")]
class SecondDiskView { [ViewSource("Lab_DiskDrive.Slot"), DmiAid(1)] uint16 Slot; };
)";

// Runs the view-side fixture over kMof, so the machine's views and the classes above are both in
// the mapping namespace.
class EventListTest : public mappertest::ViewSideTest {
 protected:
  EventListTest() : ViewSideTest(kMof) {}

  // Appends a fresh event view, then loads viewClass into it under the group name "Group".
  // Current() is returned even when the load fails, which is why OddMap still yields a view with
  // loaded false.
  EventView* Load(const char16_t* viewClass, bool* loaded) {
    EXPECT_TRUE(events_->AddEventView());
    *loaded = events_->LoadEventView(CDmiStringValue(viewClass), CDmiStringValue(u"Group"));
    return events_->Current();
  }
  // Counts the list by walking GetFirst/GetNext until null.
  size_t Views() {
    size_t n = 0;
    for (EventView* v = events_->GetFirst(); v != nullptr; v = events_->GetNext()) ++n;
    return n;
  }
};

// Parsing the disk group view creates exactly one event view and fills in its names from the fault
// view's qualifiers.
TEST_F(EventListTest, TheDiskViewLoadsItsFaultView) {
  ASSERT_TRUE(Parse(u"Lab_DiskView"));
  EventView* view = events_->GetFirst();
  ASSERT_NE(nullptr, view);
  EXPECT_EQ(nullptr, events_->GetNext());
  EXPECT_EQ("Lab_DiskFaultView", Utf8(view->viewClass->View()));
  EXPECT_EQ("Lab_DiskView", Utf8(view->groupViewClass->View()));
  EXPECT_EQ("Lab_DiskFault", Utf8(view->extrinsicEventClass->View()));
  EXPECT_EQ("Disk", Utf8(view->eventOriginatorLink->View()));
  EXPECT_EQ("EventGeneration|LAB Disk|001", Utf8(view->eventGenerationClass->View()));
  // Property 0 carries the fixed value "1" and no source. Property 1 reads Severity through a
  // three-pair map. The last property has aid 10 and reads Text.
  ASSERT_EQ(5u, view->propertyCount);
  EXPECT_EQ(1u, view->properties[0].dmiAid);
  EXPECT_EQ("1", Utf8(view->properties[0].value->View()));
  EXPECT_EQ(nullptr, view->properties[0].source);
  EXPECT_EQ("Severity", Utf8(view->properties[1].source->View()));
  EXPECT_EQ(3u, view->properties[1].pairCount);
  EXPECT_EQ(10u, view->properties[4].dmiAid);
  EXPECT_EQ("Text", Utf8(view->properties[4].source->View()));

  // With property 1 current, numbers and strings go through its value map: 2 becomes 16 and "3"
  // becomes "32".
  view->currentProperty = 1;
  EXPECT_EQ(16u, view->MapToDmiNumber(2));
  CDmiStringValue three(u"3");
  EXPECT_EQ("32", Utf8(view->MapToDmiString(&three)->View()));
  // A current property of -1 disables mapping. The number comes back as given, and the string call
  // returns the very pointer it was passed.
  view->currentProperty = -1;
  EXPECT_EQ(2u, view->MapToDmiNumber(2)) << "no current property: unchanged";
  EXPECT_EQ(&three, view->MapToDmiString(&three));

  // The lookup takes the view name and the group view name. It hands back the view's own stored
  // string, not a copy, as the pointer equality below shows.
  const CDmiStringValue* found =
      events_->FindExtrinsicClass(CDmiStringValue(u"Lab_DiskFaultView"), CDmiStringValue(u"Lab_DiskView"));
  ASSERT_NE(nullptr, found);
  EXPECT_EQ(view->extrinsicEventClass.get(), found);
  // Names are compared case-sensitively, so the lower-case spelling finds nothing.
  EXPECT_EQ(nullptr, events_->FindExtrinsicClass(CDmiStringValue(u"lab_diskfaultview"),
                                                 CDmiStringValue(u"Lab_DiskView")));
}

// Parsing the same group view again replaces its event view instead of adding one. A different
// group view adds its own. None of the parses opens a further connection to the mapping namespace.
TEST_F(EventListTest, AReparseReplacesItsViewAndManyViewsShareOneConnection) {
  // The baseline is taken after the fixture has already connected.
  const int connects = wmi_.Connects(mappertest::kMappingNs);
  ASSERT_TRUE(Parse(u"Lab_DiskView"));
  ASSERT_TRUE(Parse(u"Lab_DiskView"));
  EXPECT_EQ(1u, Views());
  ASSERT_TRUE(Parse(u"SecondDiskView"));
  EXPECT_EQ(2u, Views()) << "another group view keeps a view of its own";
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Parse(u"Lab_DiskView"));
  EXPECT_EQ(2u, Views());
  EXPECT_EQ(connects, wmi_.Connects(mappertest::kMappingNs));
}

TEST_F(EventListTest, ValueMapsPairsAndTheElevenProperties) {
  // Starts true so that the false reported for OddMap is really observed.
  bool loaded = true;
  EventView* odd = Load(u"OddMap", &loaded);
  EXPECT_FALSE(loaded);
  ASSERT_NE(nullptr, odd);
  // An odd-length map is rejected whole, so no pairs are kept.
  EXPECT_EQ(0u, odd->properties[0].pairCount);
  odd->currentProperty = 0;
  // With no pairs, mapping passes 1 through unchanged.
  EXPECT_EQ(1u, odd->MapToDmiNumber(1));

  EventView* pairs = Load(u"Pairs", &loaded);
  EXPECT_TRUE(loaded);
  pairs->currentProperty = 0;
  // The map {"3","1","4","2"} pairs a DMI value with the WMI value after it. WMI 2 maps to 4 and
  // WMI 1 maps to 3, while the unmatched 5 stays 5.
  EXPECT_EQ(4u, pairs->MapToDmiNumber(2));
  EXPECT_EQ(3u, pairs->MapToDmiNumber(1));
  EXPECT_EQ(5u, pairs->MapToDmiNumber(5));

  EventView* twelve = Load(u"Twelve", &loaded);
  EXPECT_TRUE(loaded);
  // Only eleven properties are kept. The twelfth, P12 with its Value, is dropped, so slot 10 holds
  // P11 without a value.
  EXPECT_EQ(11u, twelve->propertyCount);
  EXPECT_EQ(11u, twelve->properties[10].dmiAid);
  EXPECT_EQ(nullptr, twelve->properties[10].value) << "the twelfth is ignored";

  EventView* range = Load(u"OutOfRange", &loaded);
  EXPECT_TRUE(loaded);
  // Aid 12 is stored as 0, the same as aid 0, while the in-range aid 5 is kept.
  EXPECT_EQ(3u, range->propertyCount);
  EXPECT_EQ(0u, range->properties[0].dmiAid);
  EXPECT_EQ(0u, range->properties[1].dmiAid);
  EXPECT_EQ(5u, range->properties[2].dmiAid);

  // An unknown view class either yields no current view or reports a failed load.
  EXPECT_FALSE(Load(u"NoSuchView", &loaded) != nullptr && loaded);
}

}  // namespace
