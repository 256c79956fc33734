/*
 * Exercises the pooled allocator and the intrusive list through their public calls. Each misuse
 * case allocates three neighbouring blocks and runs one faulty call on the middle one with stdout
 * captured. It then checks the printed message and how many of the three blocks the pool still
 * counts as live. The other tests cover the fill byte and live-byte count of fresh blocks, pool
 * and arena lookups that fail, what realloc carries over, arena alignment and whole-arena release,
 * the size charged for a duplicated pointer array, and list link order. Each test puts the pool
 * counters back where they started.
 */
#include "servicelayer/platform/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "servicelayer/platform/list.h"

namespace {

constexpr char kOutOfBounds[] = "SL ERROR!!! Free detected memory write out of bounds\n";
constexpr char kInvalid[] = "SL ERROR!!! Free called with invalid pointer\n";

// One row of the misuse table; its name also becomes the test's suffix through the name generator
// of the instantiation.
struct MisuseCase {
  const char* name;
  // Does the misuse on a fresh 16-byte pool-1 block; returns nothing.
  void (*misuse)(uint8_t* block);
  const char* console;     // what the console shows
  // Expected rise in MemLiveBlocks over the count before the three allocations: 2 when the misuse
  // released the middle block, 3 when the free was refused.
  int blocksLeftOfThree;   // live blocks afterwards, of the three allocated
};

void writePastEnd(uint8_t* block) {
  // Index 16 is one past a 16-byte block, so the write lands where MemFree checks for overruns;
  // the block is still released, which is why this case expects 2.
  block[16] = 0;
  MemFree(block, kMemPool);
}
void doubleFree(uint8_t* block) {
  MemFree(block, kMemPool);
  // The second free finds no live block at that address and prints the invalid-pointer line once.
  MemFree(block, kMemPool);
}
void foreignPointer(uint8_t* block) {
  static uint8_t notOurs[16];
  MemFree(notOurs, kMemPool);
  // Both frees are refused, each printing its own line, and the block stays live for the test to
  // free itself.
  MemFree(block + 1, kMemPool);  // inside a block but not its start
}
void nullPointer(uint8_t*) {
  MemFree(nullptr, kMemPool);
  // Neither null free prints anything or changes the counts.
  MemFreeIfSet(nullptr);
}
// Pool 0 does not own this block, so the free is refused and the block survives.
void wrongPool(uint8_t* block) { MemFree(block, 0); }

class MemoryMisuseTest : public testing::TestWithParam<MisuseCase> {};

TEST_P(MemoryMisuseTest, PrintsAndKeepsTheRightBlocks) {
  const MisuseCase& c = GetParam();
  // Counts are checked relative to this value, so the test does not depend on what the pool held
  // before.
  uint32_t before = MemLiveBlocks(kMemPool);
  // The 8-byte blocks on either side show that a misuse of the middle block does not spill into
  // its neighbours.
  auto* older = static_cast<uint8_t*>(MemAlloc(8, kMemPool));
  auto* block = static_cast<uint8_t*>(MemAlloc(16, kMemPool));
  auto* newer = static_cast<uint8_t*>(MemAlloc(8, kMemPool));
  ASSERT_NE(block, nullptr);

  testing::internal::CaptureStdout();
  c.misuse(block);
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(out, c.console);
  EXPECT_EQ(MemLiveBlocks(kMemPool), before + c.blocksLeftOfThree);
  // The neighbours are untouched whatever happened to the block.
  EXPECT_EQ(older[0], kMemNewFill);
  EXPECT_EQ(newer[7], kMemNewFill);
  MemFree(older, kMemPool);
  MemFree(newer, kMemPool);
  // Only the cases whose free was refused still own the middle block; freeing it in the others
  // would be another double free.
  if (c.blocksLeftOfThree == 3) MemFree(block, kMemPool);
  EXPECT_EQ(MemLiveBlocks(kMemPool), before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MemoryMisuseTest,
    testing::Values(MisuseCase{"WritePastEnd", writePastEnd, kOutOfBounds, 2},
                    MisuseCase{"DoubleFree", doubleFree, kInvalid, 2},
                    MisuseCase{"ForeignPointer", foreignPointer,
                               "SL ERROR!!! Free called with invalid pointer\n"
                               "SL ERROR!!! Free called with invalid pointer\n",
                               3},
                    MisuseCase{"Null", nullPointer, "", 3},
                    MisuseCase{"WrongPool", wrongPool, kInvalid, 3}),
    [](const testing::TestParamInfo<MisuseCase>& i) { return std::string(i.param.name); });

TEST(MemoryTest, FreshBlockReadsC3AndIsCountedBySize) {
  uint64_t bytesBefore = MemLiveBytes(kMemPool);
  auto* p = static_cast<uint8_t*>(MemAlloc(100, kMemPool));
  ASSERT_NE(p, nullptr);
  // Every byte of a new block is pre-filled, so reads before any write see this value.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0xC3) << i;
  // Live bytes grow by exactly the requested 100, not by any rounded size.
  EXPECT_EQ(MemLiveBytes(kMemPool), bytesBefore + 100);
  MemFree(p, kMemPool);
  EXPECT_EQ(MemLiveBytes(kMemPool), bytesBefore);
}

TEST(MemoryTest, NoSuchPoolOrArenaGivesNull) {
  // Pools 2 and -1 and arena 1 are out of range, so each call returns null instead of allocating.
  EXPECT_EQ(MemAlloc(4, 2), nullptr);
  EXPECT_EQ(MemAlloc(4, -1), nullptr);
  EXPECT_EQ(MemArenaAlloc(4, 1), nullptr);
}

TEST(MemoryTest, ReallocCopiesTheSmallerOfTheTwoSizes) {
  struct Case {
    uint32_t oldSize, newSize;
  };
  // Worked cases: 10→40 keeps bytes 1 to 10 and leaves 30 fresh bytes, 40→10 keeps the first 10,
  // 16→16 keeps all, and 8→0 keeps none but must still return a non-null block.
  for (Case c : {Case{10, 40}, Case{40, 10}, Case{16, 16}, Case{8, 0}}) {
    SCOPED_TRACE(testing::Message() << c.oldSize << " -> " << c.newSize);
    uint32_t before = MemLiveBlocks(kMemPool);
    auto* old = static_cast<uint8_t*>(MemAlloc(c.oldSize, kMemPool));
    // Storing i+1 makes every kept byte nonzero and unlike the fill value, so a byte that was not
    // copied shows.
    for (uint32_t i = 0; i < c.oldSize; ++i) old[i] = static_cast<uint8_t>(i + 1);
    testing::internal::CaptureStdout();
    // MemRealloc takes no pool, yet its result is freed in kMemPool below, so it allocates there.
    auto* grown = static_cast<uint8_t*>(MemRealloc(old, c.oldSize, c.newSize));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no guard word was hit
    ASSERT_NE(grown, nullptr);
    uint32_t kept = c.oldSize < c.newSize ? c.oldSize : c.newSize;
    for (uint32_t i = 0; i < kept; ++i) ASSERT_EQ(grown[i], i + 1) << i;
    for (uint32_t i = kept; i < c.newSize; ++i) ASSERT_EQ(grown[i], 0xC3) << i;
    // One more than before: the new block is live and MemRealloc released the old one.
    EXPECT_EQ(MemLiveBlocks(kMemPool), before + 1);  // the old block went
    MemFree(grown, kMemPool);
  }
}

TEST(MemoryTest, ArenaBlocksAreAlignedAndFreedAsAWhole) {
  EXPECT_EQ(MemArenaLiveBlocks(0), 0u);
  // Freeing null in the arena is accepted and leaves it empty.
  MemArenaFree(nullptr, 0);
  std::vector<void*> blocks;
  for (uint32_t size : {1u, 3u, 17u, 64u, 1000u}) {
    void* p = MemArenaAlloc(size, 0);
    ASSERT_NE(p, nullptr);
    // Even after the odd sizes 1, 3 and 17, each block starts on a max_align_t boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
    std::memset(p, 0x5A, size);
    blocks.push_back(p);
  }
  // Freeing one block on its own drops the live count from 5 to 4.
  MemArenaFree(blocks[2], 0);
  EXPECT_EQ(MemArenaLiveBlocks(0), 4u);
  // Releases every remaining block at once, including those never freed one by one.
  MemArenaFreeAll(0);
  EXPECT_EQ(MemArenaLiveBlocks(0), 0u);
  MemArenaFreeAll(0);  // an empty arena stays empty
  // The arena can be used again once it has been emptied.
  EXPECT_NE(MemArenaAlloc(8, 0), nullptr);
  MemArenaFreeAll(0);
}

TEST(MemoryTest, DupPtrArrayCopiesCountAndEveryItem) {
  int a = 0, b = 0, c = 0;
  // Laid out as the count header followed by three pointers, the shape MemDupPtrArray reads.
  alignas(CountedPointerArray) uint8_t storage[kCountedPointerArrayHeader + 3 * sizeof(void*)];
  auto* array = reinterpret_cast<CountedPointerArray*>(storage);
  array->count = 3;
  void* items[3] = {&a, &b, &c};
  std::memcpy(storage + kCountedPointerArrayHeader, items, sizeof items);

  uint64_t bytesBefore = MemLiveBytes(kMemPool);
  CountedPointerArray* copy = MemDupPtrArray(array);
  ASSERT_NE(copy, nullptr);
  // The pool charges 8 header bytes plus one pointer per item: 8 + 3 × 8 = 32 bytes with 8-byte
  // pointers.
  EXPECT_EQ(MemLiveBytes(kMemPool), bytesBefore + 8 + 3 * sizeof(void*));
  EXPECT_EQ(std::memcmp(copy, storage, sizeof storage), 0);
  MemFree(copy, kMemPool);
  // A null array gives null rather than an empty copy.
  EXPECT_EQ(MemDupPtrArray(nullptr), nullptr);
}

TEST(ListTest, InsertFrontAndBeforeThenRemove) {
  ListLinks head, a, b, c;
  ListInit(&head);
  EXPECT_EQ(ListFirst(&head), nullptr);
  ListInsert(&head, &a);         // a
  ListInsert(&head, &b);         // b a
  // The list is circular through the head, so inserting before the head appends at the back.
  ListInsertBefore(&head, &head, &c);  // b a c (before the head: at the back)
  std::vector<ListLinks*> order;
  // Walks forward from the head until it comes round to the head again.
  for (ListLinks* l = head.next; l != &head; l = l->next) order.push_back(l);
  EXPECT_EQ(order, (std::vector<ListLinks*>{&b, &a, &c}));
  EXPECT_EQ(head.prev, &c);
  ListRemove(&head, &a);
  // A removed node has both of its links cleared.
  EXPECT_EQ(a.next, nullptr);
  EXPECT_EQ(a.prev, nullptr);
  EXPECT_EQ(b.next, &c);
  EXPECT_EQ(c.prev, &b);
  ListRemove(&head, &b);
  ListRemove(&head, &c);
  EXPECT_EQ(ListFirst(&head), nullptr);
}

}  // namespace
