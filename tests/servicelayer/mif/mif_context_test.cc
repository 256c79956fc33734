// The compiler's scratch memory: blocks cut from larger arena blocks stay
// apart from each other, come zeroed where asked, and none is ever cut
// from an arena block that a MemArenaFreeAll released.
#include "servicelayer/mif/mif_context.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "servicelayer/platform/memory.h"

namespace {

TEST(MifArena, BlocksAreZeroedAlignedAndApart) {
  MifCompilerReset();
  struct Block {
    uint8_t* p;
    uint32_t size;
  };
  std::vector<Block> blocks;
  // Sizes around the alignment, up to past the largest block cut from a
  // shared arena block, enough of them to need several.
  for (uint32_t round = 0; round < 200; ++round)
    for (uint32_t size : {1u, 15u, 16u, 17u, 100u, 2048u, 2049u, 5000u}) {
      auto* p = static_cast<uint8_t*>(MifArenaZalloc(size));
      ASSERT_NE(nullptr, p);
      EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t)) << size;
      for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(0, p[i]) << "size " << size << " byte " << i;
      std::memset(p, static_cast<int>(round + 1), size);
      blocks.push_back({p, size});
    }
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    for (uint32_t j = 0; j < b.size; ++j)
      ASSERT_EQ(static_cast<uint8_t>(i / 8 + 1), b.p[j]) << "block " << i << " was overwritten";
  }
  const char text[] = "Counted";
  uint8_t* counted = MifCountedNew(text, sizeof text - 1);
  ASSERT_NE(nullptr, counted);
  EXPECT_EQ(sizeof text - 1, MifCountedLength(counted));
  EXPECT_EQ(0, std::memcmp(MifCountedBytes(counted), text, sizeof text - 1));
  MifCompilerReset();
}

// The service's loader empties the same arena without the compiler's reset:
// the next block must come from a live arena block (the sanitizer build
// reports a use after free otherwise).
TEST(MifArena, AnotherUsersFreeAllIsNoticed) {
  MifCompilerReset();
  auto* before = static_cast<uint8_t*>(MifArenaZalloc(64));
  ASSERT_NE(nullptr, before);
  MemArenaFreeAll(0);
  EXPECT_EQ(0u, MemArenaLiveBlocks(0));
  auto* after = static_cast<uint8_t*>(MifArenaZalloc(64));
  ASSERT_NE(nullptr, after);
  std::memset(after, 0x5A, 64);
  EXPECT_EQ(1u, MemArenaLiveBlocks(0));
  MifCompilerReset();
  EXPECT_EQ(0u, MemArenaLiveBlocks(0));
}

}  // namespace
