// The event subscriptions: the query texts, missing classes, a second
// registration, refused subscriptions, the sinks' queueing and their
// lifetime with the group.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "mapper/wmi/event_sinks.h"
#include "tests/mapper/wmi/discovery_fixture_mof.h"
#include "tests/mapper/wmi/mapping_side_fixture.h"

namespace {

using mappertest::Utf8;

// Fixture over the mapping side loaded with kItemsMof; it adds a reader that pulls the
// subscription query texts out of the log, one call's worth at a time.
class SubscriptionTest : public mappertest::MappingSideTest {
 protected:
  SubscriptionTest() : MappingSideTest(mappertest::kItemsMof) {}
  // The queries logged since the last call.
  std::vector<std::string> Queries() {
    const std::string head = "ExecNotificationQueryAsync Query:\n";
    const std::string log = scratch_.Log();
    std::vector<std::string> out;
    // The search starts at seen_, so a query already returned by an earlier call is not returned
    // again.
    size_t at = log.find(head, seen_);
    for (; at != std::string::npos; at = log.find(head, at)) {
      at += head.size();
      // The query text runs from just past the header to the next newline; for a log holding
      // "...Query:\nSelect A\n" the pushed text is "Select A".
      const size_t end = log.find('\n', at);
      out.push_back(log.substr(at, end - at));
      // Remembering the newline's offset lets the loop and the next call resume past this query.
      seen_ = end;
    }
    return out;
  }
  // The component that follows 0 and, inside it, the group that follows 0; null when the database
  // has no such group.
  GroupInfo* FirstGroup() {
    const uint32_t c = db_->NextComponent(0);
    return db_->GetGroupInfo(c, db_->NextGroup(c, 0));
  }
  // Log offset just past the last query handed out; 0 means the whole log is still unread.
  size_t seen_ = 0;
};

TEST_F(SubscriptionTest, TheDefaultMaskSubscribesFourKindsPerGroupThenTheComponentViews) {
  // Sets the trace bit under which the query texts appear in the log that Queries reads.
  core_.loggingLevel = kTraceWqlText;
  DiscoverView(mappertest::kOrphanView);
  ma_->RegisterForEvents(0);
  // Seven texts in order: the extrinsic query, one per event kind for the group's classes, then
  // three for the component views. They are compared character for character, including the
  // missing blank before "or" and the double blank where no within clause appears.
  const std::vector<std::string> expected = {
      "Select * from T_Alarm within 30.0",
      "Select * from __InstanceModificationEvent within 30.0 where TargetInstance isa \"T_Item\"or "
      "TargetInstance isa \"T_Part\"",
      "Select * from __InstanceCreationEvent within 30.0 where TargetInstance isa \"T_Item\"or "
      "TargetInstance isa \"T_ItemPart\"",
      "Select * from __InstanceDeletionEvent within 30.0 where TargetInstance isa \"T_Item\"or "
      "TargetInstance isa \"T_Part\"",
      "Select * from __InstanceCreationEvent  where TargetInstance isa \"DmiComponentView\"",
      "Select * from __InstanceModificationEvent  where TargetInstance isa \"DmiComponentView\"",
      "Select * from __InstanceDeletionEvent  where TargetInstance isa \"DmiComponentView\"",
  };
  EXPECT_EQ(expected, Queries());
  GroupInfo* group = FirstGroup();
  ASSERT_NE(nullptr, group);
  EXPECT_NE(nullptr, group->creationSink);
  EXPECT_NE(nullptr, group->modificationSink);
  EXPECT_NE(nullptr, group->deletionSink);
  // One extrinsic subscription, and one live sink for each of the seven queries.
  EXPECT_EQ(1u, ma_->ExtrinsicSubscriptions());
  EXPECT_EQ(7, CEventSink::Live());

  // A second registration of the groups adds nothing, extrinsic events
  // included.
  ma_->RegisterForEvents(1);
  // Queries resumes at seen_, so an empty result means the second registration logged no new
  // query.
  EXPECT_TRUE(Queries().empty());
  EXPECT_EQ(1u, ma_->ExtrinsicSubscriptions());
  EXPECT_EQ(7, CEventSink::Live());

  // The stop ends every subscription and lets go of every sink.
  db_.reset();
  ma_->TermEnvironment(kWorkerThread);
  EXPECT_EQ(0, CEventSink::Live());
}

TEST_F(SubscriptionTest, AMissingClassIsLoggedAndLeftOutAndAGroupWithoutAnyKeepsAnEmptySlot) {
  core_.loggingLevel = kTraceWqlText;
  DiscoverView(mappertest::kMissingView);
  DiscoverView(mappertest::kGhostView);
  // Both views are discovered before a single registration, so the expected list covers both
  // components.
  ma_->RegisterForEvents(1);
  // Only T_Item appears; the missing classes are left out of every query rather than failing it.
  const std::vector<std::string> expected = {
      "Select * from __InstanceModificationEvent within 30.0 where TargetInstance isa \"T_Item\"",
      "Select * from __InstanceCreationEvent within 30.0 where TargetInstance isa \"T_Item\"",
      "Select * from __InstanceDeletionEvent within 30.0 where TargetInstance isa \"T_Item\"",
  };
  EXPECT_EQ(expected, Queries());
  // The log texts are matched exactly as written: the modification and deletion messages appear
  // twice and the creation message once. The deletion check matches only a prefix.
  EXPECT_EQ(2, scratch_.Count("Registering for InstanceModificationEvent Failed. Source Class T_Ghost"
                              "' does not exist within the 'root\\cimv2' namespace.\n"));
  EXPECT_EQ(1, scratch_.Count("Registering for InstanceCreationEvent Failed. Source Class 'T_Ghost"
                              "' does not exist within the 'root\\cimv2' namespace.\n"));
  EXPECT_EQ(2, scratch_.Count("Registering for InstanceDeletionEvent Failed. Source Class T_Ghost"));
  // The ghost view's component is the second one, the component that follows the first.
  const uint32_t ghost = db_->NextComponent(db_->NextComponent(0));
  GroupInfo* group = db_->GetGroupInfo(ghost, db_->NextGroup(ghost, 0));
  ASSERT_NE(nullptr, group);
  // A group none of whose classes exist keeps its slot, with every sink pointer null.
  EXPECT_EQ(nullptr, group->creationSink);
  EXPECT_EQ(nullptr, group->modificationSink);
  EXPECT_EQ(nullptr, group->deletionSink);
  // Three live sinks, one for each of the three queries; no extrinsic query is logged here.
  EXPECT_EQ(3, CEventSink::Live());
}

TEST_F(SubscriptionTest, AMissingPrimaryClassGetsNoCreationSubscriptionFromTheNextClass) {
  core_.loggingLevel = kTraceWqlText;
  // The primary class is missing while the second cell reads the existing T_Item.
  Change(R"(#pragma namespace("\\\\.\\root\\DmiNodes\\MappedToDmi")
[PrimarySourceClass("T_Ghost"), MappingString("MappedToDmi.T|GhostItem|001")]
class ViewGhostItem {
  [ViewSource("T_Ghost.Info"), DmiAid(1), DmiDataType(8), DmiAccess(1)] string Info;
  [ViewSource("T_Item.Name"), DmiAid(2), DmiDataType(8), DmiAccess(1)] string Name;
};
instance of DmiComponentView {
  DmiComponentIdentifier = "GHOSTITEM"; DmiLanguage = "en|US|iso8859-1"; MappedGroups = {"ViewGhostItem"};
};
)");
  DiscoverView(u"DmiComponentView.DmiComponentIdentifier=\"GHOSTITEM\"");
  ma_->RegisterForEvents(1);
  // Modification and deletion still subscribe on T_Item, but creation does not fall back to the
  // next class.
  const std::vector<std::string> expected = {
      "Select * from __InstanceModificationEvent within 30.0 where TargetInstance isa \"T_Item\"",
      "Select * from __InstanceDeletionEvent within 30.0 where TargetInstance isa \"T_Item\"",
  };
  EXPECT_EQ(expected, Queries());
  EXPECT_EQ(1, scratch_.Count("Registering for InstanceCreationEvent Failed. Source Class 'T_Ghost"
                              "' does not exist within the 'root\\cimv2' namespace.\n"));
  GroupInfo* group = FirstGroup();
  ASSERT_NE(nullptr, group);
  // The creation slot stays empty while the other two are filled.
  EXPECT_EQ(nullptr, group->creationSink);
  EXPECT_NE(nullptr, group->modificationSink);
  EXPECT_NE(nullptr, group->deletionSink);
}

TEST_F(SubscriptionTest, ARefusedSubscriptionReleasesItsSink) {
  DiscoverView(mappertest::kBogusView);
  ma_->RegisterForEvents(1);
  GroupInfo* group = FirstGroup();
  ASSERT_NE(nullptr, group);
  // A subscription the service refuses leaves its slot null and must not keep its sink alive.
  EXPECT_EQ(nullptr, group->modificationSink) << "\"within bogus\" does not parse";
  EXPECT_EQ(nullptr, group->creationSink);
  // No sink is alive afterwards, so each refused sink was released.
  EXPECT_EQ(0, CEventSink::Live());
}

TEST_F(SubscriptionTest, OneIndicateQueuesEachObjectInOrder) {
  // A sink built directly for component 7 and group 9 that feeds the fixture's queue.
  auto* sink = new CEventSink(kEventInstanceModification, 7, 9, &queue_);
  platform::ComPtr<platform::IWbemClassObject> a = Object(mappertest::kCimv2Ns, u"T_Item.Id=\"I1\"");
  platform::ComPtr<platform::IWbemClassObject> b = Object(mappertest::kCimv2Ns, u"T_Part.Id=\"P1\"");
  platform::ComPtr<platform::IWbemClassObject> c = Object(mappertest::kCimv2Ns, u"T_SubItem.Id=\"I2\"");
  platform::IWbemClassObject* objects[] = {a.Get(), b.Get(), c.Get()};
  // One call carrying three objects must queue three events.
  EXPECT_EQ(platform::S_OK, sink->Indicate(3, objects));
  // This drops the test's only reference; the zero count that follows shows the sink is gone while
  // its events stay queued.
  sink->Release();
  EXPECT_EQ(0, CEventSink::Live());
  std::vector<std::string> paths;
  // Pop returns each event's kind; the walk stops at the first pop that does not return the
  // modification kind.
  for (QueuedEvent* event = nullptr; queue_.Pop(&event) == kEventInstanceModification;) {
    EXPECT_EQ(7u, event->componentId);
    EXPECT_EQ(9u, event->groupId);
    // The queued object is a copy, not the pointer that was handed to Indicate.
    EXPECT_NE(a.Get(), event->eventObject) << "a clone";
    std::unique_ptr<CDmiStringValue> path(ma_->GetRelativePath(event->eventObject));
    // A null relative path is recorded as an empty string, so the final comparison still fails
    // visibly.
    paths.push_back(path != nullptr ? Utf8(path->View()) : "");
    // Each popped event is freed by the caller.
    CEventQueue::FreeEvent(event);
  }
  EXPECT_EQ((std::vector<std::string>{"T_Item.Id=\"I1\"", "T_Part.Id=\"P1\"", "T_SubItem.Id=\"I2\""}),
            paths);
}

TEST_F(SubscriptionTest, AGroupsDeletionEndsItsSubscriptionsAndDelivery) {
  DiscoverView(mappertest::kOrphanView);
  ma_->RegisterForEvents(1);
  // Three group sinks plus the extrinsic one.
  EXPECT_EQ(4, CEventSink::Live());
  Change("instance of T_Item { Id = \"I3\"; Slot = 3; Name = \"three\"; };");
  // A created T_Item must reach the queue before the group is removed. Drain then empties it so
  // the later count only sees new deliveries.
  ASSERT_TRUE(WaitQueued(1));
  queue_.Drain();
  const uint32_t c = db_->NextComponent(0);
  // Removing the group must cancel its subscriptions and drop its sinks.
  db_->RemoveGroup(c, db_->NextGroup(c, 0));
  EXPECT_EQ(1, CEventSink::Live()) << "only the extrinsic sink, which lives until the stop";
  Change("instance of T_Item { Id = \"I4\"; Slot = 4; Name = \"four\"; };");
  // The wait gives a late delivery time to arrive; an empty queue afterwards shows nothing came
  // through the removed group.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(0u, queue_.Count());
}

}  // namespace
