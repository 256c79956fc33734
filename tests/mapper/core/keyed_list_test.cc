#include "mapper/core/keyed_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

// Reaches the last key given out, to test the wrap without four billion
// calls.
class CKeyedListTestPeer {
 public:
  static void SetLastKey(CKeyedList& list, uint32_t key) {
    platform::CriticalSectionGuard guard(list.lock_);
    list.lastKey_ = key;
  }
};

namespace {

// How long a second thread is given to get past a lock it must not get.
constexpr std::chrono::milliseconds kIntruderGrace{100};
// Bound on waiting for a thread that must get somewhere.
constexpr std::chrono::seconds kProgressTimeout{10};

int gItems[8];
void* item(int i) { return &gItems[i]; }

// The keys from head to tail, by a walk with First and Next.
std::vector<uint32_t> keysOf(CKeyedList& list) {
  std::vector<uint32_t> keys;
  uint32_t key = 0;
  for (void* d = list.First(&key); d != nullptr; d = list.Next(&key)) keys.push_back(key);
  return keys;
}

// The data from head to tail, taken off with Pop: unlike a walk with the
// key cursor this also works with duplicate keys. Empties the list.
std::vector<void*> drain(CKeyedList& list) {
  std::vector<void*> out;
  void* d = nullptr;
  uint8_t found = 0;
  for (list.Pop(&d, &found); found != 0; list.Pop(&d, &found)) out.push_back(d);
  return out;
}

// The data from tail to head, by a walk with Last and Prev.
std::vector<void*> dataBackwards(CKeyedList& list) {
  std::vector<void*> out;
  uint32_t key = 0;
  for (void* d = list.Last(&key); d != nullptr; d = list.Prev(&key)) out.push_back(d);
  return out;
}

TEST(KeyedList, NextFreeKeySkipsTakenKeysAndWraps) {
  CKeyedList list;
  EXPECT_EQ(list.Type(), 0xA000);
  list.Append(4, item(4));  // by hand, before any key was given out
  EXPECT_EQ(list.NextFreeKey(), 1u);
  EXPECT_EQ(list.NextFreeKey(), 2u);
  EXPECT_EQ(list.NextFreeKey(), 3u);
  EXPECT_EQ(list.NextFreeKey(), 5u);

  CKeyedList wrap(7);
  wrap.Append(1, item(1));
  CKeyedListTestPeer::SetLastKey(wrap, 0xFFFFFFFEu);
  EXPECT_EQ(wrap.NextFreeKey(), 0xFFFFFFFFu);
  EXPECT_EQ(wrap.NextFreeKey(), 2u);  // 1 is taken
}

TEST(KeyedList, InsertBeforeAppendAndRemoveKeepEnds) {
  CKeyedList list;
  EXPECT_EQ(list.InsertBefore(1, item(1), 9), 1);  // empty: appends
  EXPECT_EQ(list.InsertBefore(2, item(2), 0), 1);  // key 0: appends
  EXPECT_EQ(list.InsertBefore(3, item(3), 9), 0);  // no node 9: nothing
  EXPECT_EQ(list.Count(), 2u);
  EXPECT_EQ(list.InsertBefore(3, item(3), 1), 1);  // before the head
  EXPECT_EQ(list.InsertBefore(4, item(4), 2), 1);
  EXPECT_EQ(keysOf(list), (std::vector<uint32_t>{3, 1, 4, 2}));
  EXPECT_EQ(dataBackwards(list), (std::vector<void*>{item(2), item(4), item(1), item(3)}));

  EXPECT_EQ(list.Remove(3, false), 1);  // head
  EXPECT_EQ(list.Remove(2), 1);         // tail
  EXPECT_EQ(list.Remove(2), 0);
  EXPECT_EQ(list.Count(), 2u);
  EXPECT_EQ(keysOf(list), (std::vector<uint32_t>{1, 4}));
  EXPECT_EQ(dataBackwards(list), (std::vector<void*>{item(4), item(1)}));
  uint32_t key = 99;
  EXPECT_EQ(list.Next(&key), nullptr);
  EXPECT_EQ(key, 0u);
  list.RemoveAll(false);
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(list.First(&key), nullptr);
  EXPECT_EQ(list.Last(nullptr), nullptr);
}

TEST(KeyedList, DuplicateKeysAnswerWithTheFirstNode) {
  CKeyedList list;
  list.Append(5, item(0));
  list.Append(5, item(1));
  list.InsertBefore(5, item(2), 5);  // becomes the first node of key 5
  EXPECT_EQ(list.Find(5), item(2));
  EXPECT_EQ(list.Remove(5), 1);
  EXPECT_EQ(list.Find(5), item(0));
  EXPECT_TRUE(list.SetData(5, item(3)));
  EXPECT_TRUE(list.SetAux(5, item(4)));
  EXPECT_EQ(list.GetAux(5), item(4));
  EXPECT_EQ(list.Remove(5), 1);
  EXPECT_EQ(list.Find(5), item(1));
  EXPECT_EQ(list.GetAux(5), nullptr);
  EXPECT_EQ(list.Remove(5), 1);
  EXPECT_FALSE(list.Contains(5));
  EXPECT_FALSE(list.SetData(5, item(0)));
}

TEST(KeyedList, ReKeyRefusesATakenKey) {
  CKeyedList list;
  list.Append(1, item(1));
  list.Append(2, item(2));
  EXPECT_EQ(list.ReKey(item(1), 2), 0);
  EXPECT_EQ(list.ReKey(item(5), 7), 0);
  EXPECT_EQ(list.ReKey(item(1), 7), 1);
  EXPECT_FALSE(list.Contains(1));
  EXPECT_EQ(list.Find(7), item(1));
  EXPECT_EQ(keysOf(list), (std::vector<uint32_t>{7, 2}));
  // By key: the same rules, the node found through the index.
  EXPECT_EQ(list.ReKeyKey(7, 2), 0);
  EXPECT_EQ(list.ReKeyKey(5, 9), 0);
  EXPECT_EQ(list.ReKeyKey(7, 7), 0);
  EXPECT_EQ(list.ReKeyKey(2, 9), 1);
  EXPECT_EQ(list.Find(9), item(2));
  EXPECT_FALSE(list.Contains(2));
  EXPECT_EQ(list.ReKeyKey(7, 2), 1);
  EXPECT_EQ(keysOf(list), (std::vector<uint32_t>{2, 9}));
  uint32_t key = 2;
  EXPECT_EQ(list.Next(&key), item(2));
  EXPECT_EQ(key, 9u);
}

TEST(KeyedList, SortByKeyIsStable) {
  CKeyedList list;
  const uint32_t keys[] = {3, 1, 3, 2, 1};
  for (int i = 0; i < 5; ++i) list.Append(keys[i], item(i));
  list.SortByKey();
  uint32_t key = 0;
  EXPECT_EQ(list.First(&key), item(1));
  EXPECT_EQ(key, 1u);
  EXPECT_EQ(list.Last(&key), item(2));
  EXPECT_EQ(key, 3u);
  EXPECT_EQ(list.Find(3), item(0));
  EXPECT_EQ(list.Find(1), item(1));
  EXPECT_EQ(drain(list), (std::vector<void*>{item(1), item(4), item(3), item(0), item(2)}));
}

TEST(KeyedList, CloneSharesTheData) {
  CKeyedList list(0xABBA);
  list.Append(10, item(1));
  list.Append(20, item(2));
  list.SetAux(20, item(3));
  CKeyedList* copy = list.Clone();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Type(), 0xABBA);
  EXPECT_EQ(copy->Count(), 2u);
  EXPECT_EQ(keysOf(*copy), (std::vector<uint32_t>{10, 20}));
  EXPECT_EQ(copy->Find(10), item(1));
  EXPECT_EQ(copy->GetAux(20), item(3));
  copy->Remove(10);
  EXPECT_EQ(list.Count(), 2u);
  delete copy;
  EXPECT_EQ(list.Find(20), item(2));
}

TEST(KeyedList, PushPopIsLifoWithTags) {
  CKeyedList stack;
  void* data = item(7);
  uint8_t found = 9;
  EXPECT_FALSE(stack.Pop(&data, &found));
  EXPECT_EQ(found, 0);
  EXPECT_EQ(data, item(7));
  ASSERT_EQ(stack.Push(item(1), 0), 1);
  ASSERT_EQ(stack.Push(item(2), 1), 1);
  EXPECT_TRUE(stack.Pop(&data, &found));
  EXPECT_EQ(found, 1);
  EXPECT_EQ(data, item(2));
  EXPECT_FALSE(stack.Pop(&data, &found));
  EXPECT_EQ(found, 1);
  EXPECT_EQ(data, item(1));
  EXPECT_EQ(stack.Count(), 0u);
}

struct Counted {
  explicit Counted(int* deaths) : deaths_(deaths) {}
  ~Counted() { ++*deaths_; }
  int* deaths_;
};

TEST(KeyedList, DeleteAllDataUsesTheTypedDeleter) {
  int deaths = 0;
  CKeyedList list;
  for (uint32_t i = 1; i <= 3; ++i) list.Append(i, new Counted(&deaths));
  list.Append(4, nullptr);
  list.DeleteAllData<Counted>();
  EXPECT_EQ(deaths, 3);
  EXPECT_EQ(list.Count(), 0u);
  list.Append(1, item(1));  // still usable
  EXPECT_EQ(list.Count(), 1u);
}

TEST(KeyedList, DestructorJoinsNeighbourLists) {
  CKeyedList a, c;
  auto* b = new CKeyedList;
  b->ChainBetween(&a, &c);
  EXPECT_EQ(a.NextList(), b);
  EXPECT_EQ(c.PrevList(), b);
  delete b;
  EXPECT_EQ(a.NextList(), &c);
  EXPECT_EQ(c.PrevList(), &a);
}

TEST(KeyedList, LockHeldAcrossOperationsKeepsOthersOut) {
  CKeyedList list;
  std::atomic<bool> started{false};
  std::atomic<bool> appended{false};
  list.Lock();
  list.Lock();  // re-entrant
  list.Append(1, item(1));
  std::thread intruder([&] {
    started = true;
    list.Append(3, item(3));
    appended = true;
  });
  auto deadline = std::chrono::steady_clock::now() + kProgressTimeout;
  while (!started && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(started);
  // Give the intruder every chance to get in between the two appends.
  auto grace = std::chrono::steady_clock::now() + kIntruderGrace;
  while (!appended && std::chrono::steady_clock::now() < grace) std::this_thread::yield();
  EXPECT_FALSE(appended);
  list.Append(2, item(2));
  list.Unlock();
  EXPECT_FALSE(appended);  // still held once
  list.Unlock();
  intruder.join();
  EXPECT_EQ(keysOf(list), (std::vector<uint32_t>{1, 2, 3}));
}

TEST(KeyedList, LongWalkSeesEveryEntryOnce) {
  CKeyedList list;
  constexpr uint32_t kEntries = 50000;
  for (uint32_t i = 0; i < kEntries; ++i) ASSERT_EQ(list.Append(list.NextFreeKey(), item(i % 8)), 1);
  // Every third entry goes; a walk must see the rest in order.
  for (uint32_t k = 3; k <= kEntries; k += 3) ASSERT_EQ(list.Remove(k), 1);
  uint32_t key = 0, seen = 0, prev = 0;
  for (void* d = list.First(&key); d != nullptr; d = list.Next(&key)) {
    EXPECT_GT(key, prev);
    EXPECT_NE(key % 3, 0u);
    prev = key;
    ++seen;
  }
  EXPECT_EQ(seen, kEntries - kEntries / 3);
  EXPECT_EQ(seen, list.Count());
}

}  // namespace
