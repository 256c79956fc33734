// The clean copies' index against a std::map model: every find after a
// long mix of insertions, replacements and erasures (the erasures shift
// probe runs back, where a fault loses or strands keys), through growth
// and with keys shaped as the cache makes them (file id << 32 | page).
#include "servicelayer/db/page_key_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

namespace {

TEST(PageKeyIndex, FollowsAModelThroughGrowthAndErasures) {
  struct Case {
    const char* name;
    uint32_t files;
    uint32_t pages;
    int steps;
  };
  // Few files with runs of pages (the cache's pattern), and many keys that
  // force several doublings.
  const Case cases[] = {{"one file", 1, 3000, 40000},
                        {"a few files", 3, 700, 40000},
                        {"many keys", 8, 20000, 200000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageKeyIndex index;
    std::map<uint64_t, uint32_t> model;
    std::mt19937 rng(1234);
    for (int step = 0; step < c.steps; ++step) {
      uint64_t key = uint64_t{rng() % c.files + 1} << 32 | rng() % c.pages;
      uint32_t op = rng() % 3;
      if (op < 2) {
        uint32_t slot = rng();
        ASSERT_TRUE(index.Put(key, slot));
        model[key] = slot;
      } else {
        ASSERT_EQ(index.Erase(key), model.erase(key) == 1);
      }
      ASSERT_EQ(index.size(), model.size());
    }
    for (uint32_t f = 1; f <= c.files; ++f) {
      for (uint32_t p = 0; p < c.pages; ++p) {
        uint64_t key = uint64_t{f} << 32 | p;
        auto it = model.find(key);
        std::optional<uint32_t> got = index.Find(key);
        ASSERT_EQ(got.has_value(), it != model.end()) << key;
        if (got) {
          ASSERT_EQ(*got, it->second) << key;
        }
      }
    }
    // Erasing everything leaves nothing behind, and the index works again.
    for (const auto& [key, slot] : model) ASSERT_TRUE(index.Erase(key));
    EXPECT_TRUE(index.empty());
    EXPECT_FALSE(index.Find(uint64_t{1} << 32).has_value());
    ASSERT_TRUE(index.Put(uint64_t{1} << 32, 7));
    EXPECT_EQ(index.Find(uint64_t{1} << 32), std::optional<uint32_t>(7));
  }
}

TEST(PageKeyIndex, RefusesTheReservedKeyAndClears) {
  PageKeyIndex index;
  EXPECT_FALSE(index.Put(0, 1));
  EXPECT_FALSE(index.Find(0).has_value());
  EXPECT_FALSE(index.Erase(0));
  EXPECT_FALSE(index.Erase(5));
  ASSERT_TRUE(index.Put(5, 1));
  index.Clear();
  EXPECT_TRUE(index.empty());
  EXPECT_FALSE(index.Find(5).has_value());
  ASSERT_TRUE(index.Put(5, 2));
  EXPECT_EQ(index.Find(5), std::optional<uint32_t>(2));
}

}  // namespace
