// One pool-backed descriptor shared by many threads that allocate, copy
// and free through it while another thread walks the pool: the pool's
// links stay consistent (run under ThreadSanitizer by `make tsan`).
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/datatypes/record_test_support.h"

namespace {

constexpr int kWorkers = 6;
constexpr int kRoundsPerWorker = 300;
// Blocks allocated before the workers start: the oldest in the pool, so
// the walker can walk them while the workers change the pool's tail.
constexpr uint32_t kAnchors = 8;

TEST(PoolThreads, WorkersAllocateAndFreeWhileAWalkerWalks) {
  DmiMemDsc* dsc = DmiCreatePoolMemDsc(nullptr, nullptr);
  ASSERT_NE(dsc, nullptr);
  auto* pool = static_cast<DmiPool*>(dsc->userData);
  std::vector<void*> anchors;
  for (uint32_t i = 0; i < kAnchors; ++i) anchors.push_back(DmiAlloc(64, dsc, nullptr));
  DmiRowData* row = dmitest::SampleRow();  // read-only for every worker

  std::atomic<int> running{kWorkers};
  std::atomic<int> faults{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int round = 0; round < kRoundsPerWorker; ++round) {
        auto* bytes = static_cast<unsigned char*>(DmiAlloc(48, dsc, nullptr));
        std::memset(bytes, w, 48);
        DmiRowData* copy = nullptr;
        if (DmiDupRowData(&copy, row, dsc) != 0) ++faults;
        if (dmitest::WalkOf(copy).text != dmitest::WalkOf(row).text) ++faults;
        for (int i = 0; i < 48; ++i) {
          if (bytes[i] != w) ++faults;  // another thread got the same block
        }
        DmiFreeRowData(copy, dsc);
        DmiFree(bytes, dsc);
      }
      --running;
    });
  }

  std::thread walker([&] {
    while (running.load() > 0) {
      uint32_t status = 1;
      void* p = DmiGetFirstPoolBlock(pool, &status);
      for (uint32_t i = 0; i < kAnchors; ++i) {
        if (p != anchors[i]) ++faults;
        p = DmiGetNextPoolBlock(p, pool, &status);  // past the last anchor: not read
      }
    }
  });
  for (std::thread& t : workers) t.join();
  walker.join();

  EXPECT_EQ(faults.load(), 0);
  uint32_t count = 0;
  uint32_t status = 0;
  for (void* p = DmiGetFirstPoolBlock(pool, &status); p != nullptr;
       p = DmiGetNextPoolBlock(p, pool, &status)) {
    ++count;
  }
  EXPECT_EQ(count, kAnchors) << "every worker block went back";
  DmiFreeRowData(row, nullptr);
  EXPECT_EQ(DmiDestroyPoolMemDsc(dsc), 0u);
}

}  // namespace
