// Descriptors, the process default, the per-thread descriptor table and
// pools.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/datatypes/record_test_support.h"

namespace {

using dmitest::CountingDsc;
using dmitest::kInjectedStatus;

// Zero is the status of a library that got its thread-table storage at load.
TEST(Attach, TheLibraryAttachedAtLoad) { EXPECT_EQ(DmiAttachStatus(), 0u); }

TEST(SystemDescriptor, IsTheStaticHeapDescriptorAndTheInitialDefault) {
  // Preset to 1 so the expected 0 must be written by the call.
  uint32_t status = 1;
  DmiMemDsc* sys = DmiGetSysMemDsc(&status);
  EXPECT_EQ(status, 0u);
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(sys->alloc, &DmiSysAlloc);
  EXPECT_EQ(sys->free, &DmiSysFree);
  EXPECT_EQ(sys->onError, nullptr);
  EXPECT_EQ(sys->userData, nullptr);
  status = 1;
  EXPECT_EQ(DmiGetDefaultMemDsc(&status), sys);
  EXPECT_EQ(status, 0u);

  // A null descriptor allocates through the default, which here is the system descriptor, so
  // freeing by naming sys directly must succeed.
  void* p = DmiAlloc(24, nullptr, &status);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(DmiFree(p, sys), 0u);
}

// Replaces the process default for one test and puts the system
// descriptor back.
class DefaultDescriptor : public ::testing::Test {
 protected:
  // Runs even after a failed test; counting_ is destroyed after TearDown, so the default never
  // points at a dead descriptor.
  void TearDown() override { DmiSetDefaultMemDsc(DmiGetSysMemDsc(nullptr)); }
  CountingDsc counting_;
};

TEST_F(DefaultDescriptor, NullArgumentsGoThroughTheDefaultAndSettingNullKeepsIt) {
  ASSERT_EQ(DmiSetDefaultMemDsc(counting_.dsc()), 0u);
  // Setting null succeeds, yet the read below shows the previous default stays in place.
  EXPECT_EQ(DmiSetDefaultMemDsc(nullptr), 0u);
  EXPECT_EQ(DmiGetDefaultMemDsc(nullptr), counting_.dsc());

  uint32_t status = 1;
  void* p = DmiAlloc(8, nullptr, &status);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(counting_.allocs(), 1u);
  DmiString* s = DmiNewString("through the default", nullptr, nullptr);
  // DmiNewString draws two allocations from the default, taking the count from 1 to 3.
  EXPECT_EQ(counting_.allocs(), 3u);
  EXPECT_EQ(DmiFree(p, nullptr), 0u);
  EXPECT_EQ(DmiFreeString(s, nullptr), 0u);
  EXPECT_TRUE(counting_.live().empty());
}

// Globals, because the onError callback receives only a status and no user data.
uint32_t g_onErrorCalls = 0;
uint32_t g_onErrorStatus = 0;
void RecordError(uint32_t status) {
  ++g_onErrorCalls;
  g_onErrorStatus = status;
}

TEST(DmiAlloc, ARefusalCallsOnErrorOnceWithTheDescriptorsStatus) {
  g_onErrorCalls = 0;
  // Refuses its second allocation, so the first DmiAlloc below succeeds and the second fails.
  CountingDsc counting(2);
  // A copy by value, so onError is added to this copy alone and not to counting's own descriptor.
  DmiMemDsc dsc = *counting.dsc();
  dsc.onError = RecordError;

  uint32_t status = 1;
  void* first = DmiAlloc(16, &dsc, &status);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(g_onErrorCalls, 0u);

  EXPECT_EQ(DmiAlloc(16, &dsc, &status), nullptr);
  EXPECT_EQ(status, kInjectedStatus);
  EXPECT_EQ(g_onErrorCalls, 1u);
  EXPECT_EQ(g_onErrorStatus, kInjectedStatus);

  // Through a record operation too: once for the one refused allocation.
  CountingDsc refuseFirst(1, DMIERR_OUT_OF_MEMORY);
  DmiMemDsc failing = *refuseFirst.dsc();
  failing.onError = RecordError;
  DmiRowData* copy = nullptr;
  DmiRowData* row = dmitest::SampleRow();
  // The duplicate stops at its first allocation, and onError fires once more, taking the call
  // count from 1 to 2.
  EXPECT_EQ(DmiDupRowData(&copy, row, &failing), DMIERR_OUT_OF_MEMORY);
  EXPECT_EQ(g_onErrorCalls, 2u);
  EXPECT_EQ(g_onErrorStatus, DMIERR_OUT_OF_MEMORY);

  // first came from the copy, so it is freed through that copy; row came from the default
  // descriptor.
  DmiFree(first, &dsc);
  DmiFreeRowData(row, nullptr);
}

TEST(DmiFree, NullNeverCallsTheDescriptor) {
  CountingDsc counting;
  EXPECT_EQ(DmiFree(nullptr, counting.dsc()), 0u);
  EXPECT_EQ(counting.frees(), 0u);
}

TEST(DmiCreateMemDsc, HoldsTheFourValuesUntilDestroyed) {
  int userData = 0;
  uint32_t status = 1;
  DmiMemDsc* dsc = DmiCreateMemDsc(DmiSysAlloc, DmiSysFree, RecordError, &userData, &status);
  ASSERT_NE(dsc, nullptr);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(dsc->alloc, &DmiSysAlloc);
  EXPECT_EQ(dsc->free, &DmiSysFree);
  EXPECT_EQ(dsc->onError, &RecordError);
  EXPECT_EQ(dsc->userData, &userData);
  EXPECT_EQ(DmiDestroyMemDsc(dsc), 0u);
  EXPECT_EQ(DmiDestroyMemDsc(nullptr), 0u);
}

// Both the first index past the table and the largest uint32_t are refused, and the get call
// reports this through its status.
TEST(ThreadTable, SlotsBeyondFifteenAreRefused) {
  uint32_t status = 0;
  EXPECT_EQ(DmiGetMemDsc(kDmiThreadDscSlots, &status), nullptr);
  EXPECT_EQ(status, CLERR_BAD_DESCRIPTOR_SLOT);
  EXPECT_EQ(DmiGetMemDsc(0xFFFFFFFF, &status), nullptr);
  EXPECT_EQ(status, CLERR_BAD_DESCRIPTOR_SLOT);
  EXPECT_EQ(DmiSetMemDsc(DmiGetSysMemDsc(nullptr), kDmiThreadDscSlots), CLERR_BAD_DESCRIPTOR_SLOT);
}

// Reads every slot of the calling thread's table.
std::vector<DmiMemDsc*> ReadSlots() {
  // Every read of a valid slot must report 0, even for an empty slot, which reads as null.
  std::vector<DmiMemDsc*> slots;
  for (uint32_t i = 0; i < kDmiThreadDscSlots; ++i) {
    uint32_t status = 1;
    slots.push_back(DmiGetMemDsc(i, &status));
    EXPECT_EQ(status, 0u) << "slot " << i;
  }
  return slots;
}

TEST(ThreadTable, EachThreadStartsEmptyAndSeesOnlyItsOwnSlots) {
  CountingDsc a;
  CountingDsc b;
  std::vector<DmiMemDsc*> before;
  std::vector<DmiMemDsc*> after;
  std::vector<DmiMemDsc*> other;
  // The nested thread reads while the first thread still holds its two entries, so a new thread's
  // table must start empty while another thread's table is in use.
  std::thread first([&] {
    before = ReadSlots();
    EXPECT_EQ(DmiSetMemDsc(a.dsc(), 3), 0u);
    EXPECT_EQ(DmiSetMemDsc(b.dsc(), 15), 0u);
    after = ReadSlots();
    std::thread second([&] { other = ReadSlots(); });
    second.join();
  });
  first.join();

  const std::vector<DmiMemDsc*> empty(kDmiThreadDscSlots, nullptr);
  EXPECT_EQ(before, empty);
  EXPECT_EQ(other, empty);
  std::vector<DmiMemDsc*> expected = empty;
  expected[3] = a.dsc();
  expected[15] = b.dsc();
  EXPECT_EQ(after, expected);
  // Neither counting descriptor may be used when a thread's table is created.
  EXPECT_EQ(a.allocs() + b.allocs(), 0u) << "the table never comes from a caller's descriptor";
}

TEST(ThreadTable, AThreadsTableIsFreedWhenTheThreadExits) {
  // HeapBytesInUse gives no value without the sanitizer's statistics, so the test cannot measure
  // anything then.
  if (!dmitest::HeapBytesInUse()) GTEST_SKIP() << "needs the sanitizer's heap statistics";
  constexpr int kThreads = 64;
  // With 16 slots and 8-byte pointers, one table is 128 bytes.
  constexpr size_t kTableBytes = kDmiThreadDscSlots * sizeof(DmiMemDsc*);
  auto runThread = [] {
    std::thread t([] { EXPECT_EQ(DmiSetMemDsc(DmiGetSysMemDsc(nullptr), 0), 0u); });
    t.join();
  };
  runThread();  // the first thread may leave lasting runtime state behind
  const size_t before = *dmitest::HeapBytesInUse();
  for (int i = 0; i < kThreads; ++i) runThread();
  const size_t after = *dmitest::HeapBytesInUse();
  // Allows half a table per thread as noise: 64 × 128 / 2 = 4096 bytes, while a table leaked by
  // every thread would add 8192 and fail.
  EXPECT_LT(after, before + kThreads * kTableBytes / 2);
}

TEST(Pool, WalksInAllocationOrderAndSkipsFreedBlocks) {
  DmiPool* pool = DmiCreatePool();
  ASSERT_NE(pool, nullptr);
  uint32_t status = 0;
  // An empty pool's walk ends at once and reports CLERR_NO_MORE_BLOCKS.
  EXPECT_EQ(DmiGetFirstPoolBlock(pool, &status), nullptr);
  EXPECT_EQ(status, CLERR_NO_MORE_BLOCKS);

  void* a = DmiPoolAlloc(10, pool, &status);
  void* b = DmiPoolAlloc(20, pool, &status);
  void* c = DmiPoolAlloc(30, pool, &status);
  EXPECT_EQ(status, 0u);
  // The status reads 0 for each block found and CLERR_NO_MORE_BLOCKS once the walk runs out.
  auto walk = [pool] {
    std::vector<void*> blocks;
    uint32_t rc = 1;
    for (void* p = DmiGetFirstPoolBlock(pool, &rc); p != nullptr;
         p = DmiGetNextPoolBlock(p, pool, &rc)) {
      EXPECT_EQ(rc, 0u);
      blocks.push_back(p);
    }
    EXPECT_EQ(rc, CLERR_NO_MORE_BLOCKS);
    return blocks;
  };
  EXPECT_EQ(walk(), (std::vector<void*>{a, b, c}));
  EXPECT_EQ(DmiPoolFree(b, pool), 0u);
  EXPECT_EQ(walk(), (std::vector<void*>{a, c}));
  EXPECT_EQ(DmiPoolFree(nullptr, pool), 0u);
  // c is the newest block, so nothing follows it.
  EXPECT_EQ(DmiGetNextPoolBlock(c, pool, &status), nullptr);
  EXPECT_EQ(status, CLERR_NO_MORE_BLOCKS);
  EXPECT_EQ(DmiDestroyPool(pool), 0u);
}

TEST(Pool, AFreedBlockServesTheNextRequestOfItsSizeClassAsTheNewestBlock) {
  DmiPool* pool = DmiCreatePool();
  ASSERT_NE(pool, nullptr);
  void* a = DmiPoolAlloc(40, pool, nullptr);
  void* b = DmiPoolAlloc(40, pool, nullptr);
  void* c = DmiPoolAlloc(100, pool, nullptr);
  EXPECT_EQ(DmiPoolFree(a, pool), 0u);
  uint32_t status = 1;
  void* d = DmiPoolAlloc(33, pool, &status);  // 33 to 48 bytes: the class of 40
  EXPECT_EQ(status, 0u);
  // The freed block of a is reused for d, and the walk below lists it last, after b and c.
  EXPECT_EQ(d, a);
  std::vector<void*> walked;
  for (void* p = DmiGetFirstPoolBlock(pool, &status); p != nullptr;
       p = DmiGetNextPoolBlock(p, pool, &status)) {
    walked.push_back(p);
  }
  EXPECT_EQ(walked, (std::vector<void*>{b, c, d}));
  EXPECT_EQ(DmiDestroyPool(pool), 0u);
}

// Blocks of every size from 0 to past the largest size class, enough to
// fill several of the pool's chunks: each is aligned for any type, keeps
// its own bytes, and the walk meets them in allocation order.
TEST(Pool, BlocksOfEverySizeAcrossChunksKeepTheirBytesAndOrder) {
  std::vector<std::pair<unsigned char*, uint32_t>> blocks;
  // Sizes 0, 7, …, 2100 give 2100 / 7 + 1 = 301 blocks.
  blocks.reserve(2100 / 7 + 1);
  // Measured before the pool exists, so the final comparison also covers the pool's own
  // bookkeeping.
  const std::optional<size_t> before = dmitest::HeapBytesInUse();
  DmiPool* pool = DmiCreatePool();
  ASSERT_NE(pool, nullptr);
  for (uint32_t size = 0; size <= 2100; size += 7) {
    uint32_t status = 1;
    auto* p = static_cast<unsigned char*>(DmiPoolAlloc(size, pool, &status));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(status, 0u);
    // Every block must meet this alignment, including the zero-size ones.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
    // Each block is filled with the low byte of its size (size 259 gives 0x03), so an overlap with
    // a neighbour shows up as a wrong byte.
    std::memset(p, static_cast<int>(size & 0xFF), size);
    blocks.emplace_back(p, size);
  }
  size_t index = 0;
  uint32_t status = 1;
  for (void* p = DmiGetFirstPoolBlock(pool, &status); p != nullptr;
       p = DmiGetNextPoolBlock(p, pool, &status), ++index) {
    ASSERT_LT(index, blocks.size());
    EXPECT_EQ(p, blocks[index].first);
    const uint32_t size = blocks[index].second;
    for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(blocks[index].first[i], size & 0xFF);
  }
  EXPECT_EQ(index, blocks.size());
  // Every other block is freed first, so the destroy must release chunks that hold both freed and
  // live blocks.
  for (size_t i = 0; i < blocks.size(); i += 2) EXPECT_EQ(DmiPoolFree(blocks[i].first, pool), 0u);
  EXPECT_EQ(DmiDestroyPool(pool), 0u);
  if (before) {
    EXPECT_EQ(*dmitest::HeapBytesInUse(), *before) << "the pool's chunks went back";
  }
}

#if defined(DMI_TEST_ASAN)
// A pool keeps its freed small blocks for itself; the sanitizer still sees
// a write into one.
TEST(PoolDeathTest, AWriteIntoAFreedSmallBlockIsCaught) {
  DmiPool* pool = DmiCreatePool();
  ASSERT_NE(pool, nullptr);
  auto* p = static_cast<volatile unsigned char*>(DmiPoolAlloc(64, pool, nullptr));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(DmiPoolFree(const_cast<unsigned char*>(p), pool), 0u);
  // The volatile pointer keeps the write in place; the child process must die with the sanitizer's
  // use-after-poison report.
  EXPECT_DEATH(p[8] = 1, "use-after-poison");
  EXPECT_EQ(DmiDestroyPool(pool), 0u);
}
#endif

// Fills a new pool-backed descriptor with plain blocks and a deep copy,
// checks that the walk finds every one of them, and destroys it.
void FillWalkAndDestroyPoolDescriptor() {
  uint32_t status = 1;
  DmiMemDsc* dsc = DmiCreatePoolMemDsc(RecordError, &status);
  ASSERT_NE(dsc, nullptr);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(dsc->alloc, &DmiPoolAlloc);
  EXPECT_EQ(dsc->free, &DmiPoolFree);
  EXPECT_EQ(dsc->onError, &RecordError);
  ASSERT_NE(dsc->userData, nullptr);

  std::vector<void*> blocks;
  // Sizes 1000 to 1099; these blocks must lead the walk in allocation order.
  for (uint32_t i = 0; i < 100; ++i) blocks.push_back(DmiAlloc(1000 + i, dsc, &status));
  DmiRowData* row = dmitest::SampleRow();
  DmiRowData* copy = nullptr;
  ASSERT_EQ(DmiDupRowData(&copy, row, dsc), 0u);
  // The source is freed through the default descriptor; the copy is never freed, which leaves it
  // for the destroy to reclaim.
  DmiFreeRowData(row, nullptr);

  uint32_t walked = 0;
  auto* pool = static_cast<DmiPool*>(dsc->userData);
  for (void* p = DmiGetFirstPoolBlock(pool, &status); p != nullptr;
       p = DmiGetNextPoolBlock(p, pool, &status)) {
    // Only the first 100 positions are compared; the copy's blocks follow them in the walk.
    if (walked < blocks.size()) {
      EXPECT_EQ(p, blocks[walked]);
    }
    ++walked;
  }
  EXPECT_EQ(walked, blocks.size() + dmitest::WalkOf(copy).pointers.size())
      << "every part of the copy is a block of the pool";

  EXPECT_EQ(DmiDestroyPoolMemDsc(dsc), 0u);
}

TEST(PoolDescriptor, DestroyingItFreesEveryBlockStillAllocated) {
  // Measured before the fill, so equality afterwards shows that the destroy released the plain
  // blocks and the unfreed copy.
  const std::optional<size_t> before = dmitest::HeapBytesInUse();
  FillWalkAndDestroyPoolDescriptor();
  if (before) {
    EXPECT_EQ(*dmitest::HeapBytesInUse(), *before);
  }
  // Destroying a null pool descriptor or a null pool must return 0.
  EXPECT_EQ(DmiDestroyPoolMemDsc(nullptr), 0u);
  EXPECT_EQ(DmiDestroyPool(nullptr), 0u);
}

}  // namespace
