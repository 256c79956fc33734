#include "servicelayer/mif/mif_list_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace {

struct Item {
  uint32_t key = 0;  // 0: none
  Item* next = nullptr;
};

// A linked list of items with the given keys, appended in steps.
class List {
 public:
  void Append(uint32_t key) {
    items_.push_back(Item{key, nullptr});
    Item* item = &items_.back();
    if (last_ != nullptr) last_->next = item;
    if (first_ == nullptr) first_ = item;
    last_ = item;
  }
  Item* first() { return first_; }
  std::deque<Item>& items() { return items_; }

 private:
  std::deque<Item> items_;
  Item* first_ = nullptr;
  Item* last_ = nullptr;
};

void Sync(MifListIndex<Item, uint32_t>* ix, List* list) {
  ix->Sync(list->first(), &Item::next,
           [](const Item* i) { return i->key != 0 ? std::optional<uint32_t>(i->key) : std::nullopt; });
}

// Every lookup of the index against a walk of the list.
void ExpectSameAsWalk(MifListIndex<Item, uint32_t>& ix, List& list, uint32_t maxKey) {
  for (uint32_t k = 0; k <= maxKey + 1; ++k) {
    Item* first = nullptr;
    uint32_t count = 0;
    std::optional<uint32_t> above;
    for (Item* i = list.first(); i != nullptr; i = i->next) {
      if (i->key == 0) continue;
      if (i->key == k && count++ == 0) first = i;
      if (i->key > k && (!above.has_value() || i->key < *above)) above = i->key;
    }
    EXPECT_EQ(first, ix.Find(k)) << "key " << k;
    EXPECT_EQ(count, ix.Count(k)) << "key " << k;
    EXPECT_EQ(above, ix.NextAbove(k)) << "key " << k;
  }
}

// Keys in ascending order stay in the sorted array; a key out of order,
// repeated keys and items without one must give what the walk gives in
// every phase, also when the list grows between lookups.
TEST(MifListIndexTest, LookupsMatchTheWalkInAnyKeyOrder) {
  const std::vector<std::vector<uint32_t>> cases = {
      {1, 2, 3, 5, 8, 13},
      {1, 1, 2, 2, 2, 7},
      {4, 0, 5, 0, 9},
      {10, 20, 30, 15, 25, 5, 40},
      {9, 8, 7, 6, 5},
      {3, 5, 3, 5, 1, 5},
  };
  for (const std::vector<uint32_t>& keys : cases) {
    List list;
    MifListIndex<Item, uint32_t> ix;
    for (uint32_t k : keys) {
      list.Append(k);
      Sync(&ix, &list);
      ExpectSameAsWalk(ix, list, 45);
    }
    EXPECT_EQ(keys.size(), ix.Size());
    EXPECT_EQ(&list.items().front(), ix.Nth(1));
  }
}

TEST(MifListIndexTest, RekeyKeepsTheFirstItemRule) {
  List list;
  MifListIndex<Item, uint32_t> ix;
  for (uint32_t k : {1u, 2u, 3u}) list.Append(k);
  Sync(&ix, &list);
  Item& second = list.items()[1];
  ix.Rekey(&second, 2u, 7u);
  second.key = 7;
  Sync(&ix, &list);
  ExpectSameAsWalk(ix, list, 8);
  Item& third = list.items()[2];
  ix.Rekey(&third, 3u, 1u);  // a key another item has: rebuilt at the next use
  third.key = 1;
  Sync(&ix, &list);
  ExpectSameAsWalk(ix, list, 8);
  list.Append(4);
  Sync(&ix, &list);
  ExpectSameAsWalk(ix, list, 8);
}

}  // namespace
