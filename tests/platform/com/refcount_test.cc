// References taken and dropped from many threads at once: the object must
// be destroyed exactly once, after the last Release. Run under TSan too.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/com/com_ptr.h"
#include "tests/platform/com/counted_object.h"

namespace platform {
namespace {

using comtest::CountedThing;
using comtest::ITestThing;

TEST(RefCount, ManyThreadsDestroyOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::atomic<int> destroyed{0};
  auto* thing = new CountedThing(&destroyed);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    ComPtr<ITestThing> mine = ComPtr<ITestThing>::Retain(thing);
    threads.emplace_back([p = std::move(mine)] {
      for (int i = 0; i < kRounds; ++i) {
        ComPtr<ITestThing> copy = p;
        ComPtr<IUnknown> unknown;
        EXPECT_EQ(copy.As(&unknown), S_OK);
      }
    });
  }
  thing->Release();  // the creator's reference
  for (auto& th : threads) th.join();
  EXPECT_EQ(destroyed.load(), 1);
}

}  // namespace
}  // namespace platform
