// The event queue: first in, first out across kinds, each post a wake-up,
// and a drain that releases every event's object (LeakSanitizer sees any
// that stays).
#include "mapper/wmi/event_queue.h"

#include <gtest/gtest.h>

#include "tests/mapper/wmi/wmi_side_fixture.h"

namespace {

TEST(EventQueueTest, PopsInArrivalOrderAcrossKindsAndDrainsTheRest) {
  mappertest::TestWmi wmi("class Acme_Event { string Id; };\n");
  mappertest::FakeCoreState core;
  CEventQueue queue(&core);
  const EventKind kinds[] = {kEventExtrinsic, kEventInstanceCreation, kEventExtrinsic,
                             kEventCompViewDeletion};
  for (uint32_t i = 0; i < 4; ++i) {
    auto* event = new QueuedEvent;
    event->componentId = i;
    event->eventObject = wmi.NewInstance(u"Acme_Event");
    ASSERT_TRUE(queue.Post(kinds[i], event));
  }
  EXPECT_EQ(4, core.wakes.load());
  EXPECT_EQ(4u, queue.Count());
  for (uint32_t i = 0; i < 2; ++i) {
    QueuedEvent* event = nullptr;
    EXPECT_EQ(kinds[i], queue.Pop(&event));
    ASSERT_NE(nullptr, event);
    EXPECT_EQ(i, event->componentId);
    CEventQueue::FreeEvent(event);
  }
  queue.Drain();
  EXPECT_EQ(0u, queue.Count());
  QueuedEvent* none = nullptr;
  EXPECT_EQ(kEventNone, queue.Pop(&none));
  EXPECT_EQ(nullptr, none);
  queue.Drain();  // an empty queue: nothing
  EXPECT_FALSE(queue.Post(kEventExtrinsic, nullptr));
  EXPECT_EQ(4, core.wakes.load());
}

}  // namespace
