// An index over one of the parsed model's singly linked lists, so that a
// lookup by key, by position or "the next key above" costs a map access
// instead of a walk. The lists stay the model (mif_model.h): the index only
// remembers them, catching up with items appended since its last use, and
// is rebuilt from the list after an item was dropped (Invalidate) or when
// the list no longer starts where it did. A key maps to the first item in
// list order that has it, which is what the walks it replaces returned.
//
// The keys live in an array sorted by key as long as the items come in
// ascending key order (or repeat a key already there), which is how a MIF
// usually numbers its groups and attributes: a lookup is then a binary
// search over adjacent memory and an append costs no allocation of its
// own. The first key out of order, or a Rekey, moves them into a map for
// good, so that no order of the input makes an insertion cost more than a
// map's.
//
// Items must not change their key while indexed unless the owner tells the
// index (Rekey). Not thread-safe: one compilation at a time.
#ifndef SERVICELAYER_MIF_MIF_LIST_INDEX_H_
#define SERVICELAYER_MIF_MIF_LIST_INDEX_H_

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

// `keyOf(item)` gives an item's key, or nullopt for an item that has none.
template <typename T, typename Key>
class MifListIndex {
 public:
  // Brings the index up to date with the list starting at `first`, linked
  // through `next`.
  template <typename KeyOf>
  void Sync(T* first, T* T::*next, KeyOf keyOf) {
    if (first != first_ || !valid_) {
      Reset();
      first_ = first;
      valid_ = true;
    }
    T* p = tail_ == nullptr ? first_ : tail_->*next;
    for (; p != nullptr; p = p->*next) {
      items_.push_back(p);
      tail_ = p;
      std::optional<Key> key = keyOf(p);
      if (key.has_value()) add(*key, p);
    }
  }

  // The first item with `key`, or null.
  [[nodiscard]] T* Find(const Key& key) const {
    const Entry* e = entryOf(key);
    return e == nullptr ? nullptr : e->item;
  }
  // How many items have `key`.
  [[nodiscard]] uint32_t Count(const Key& key) const {
    const Entry* e = entryOf(key);
    return e == nullptr ? 0 : e->count;
  }
  // The smallest key above `key`, or nullopt.
  [[nodiscard]] std::optional<Key> NextAbove(const Key& key) const {
    if (inMap_) {
      auto it = byKey_.upper_bound(key);
      if (it == byKey_.end()) return std::nullopt;
      return it->first;
    }
    auto it = std::upper_bound(sorted_.begin(), sorted_.end(), key,
                               [](const Key& k, const Slot& s) { return k < s.first; });
    if (it == sorted_.end()) return std::nullopt;
    return it->first;
  }
  // The n-th item of the list (from 1), or null.
  [[nodiscard]] T* Nth(uint32_t n) const { return n == 0 || n > items_.size() ? nullptr : items_[n - 1]; }
  [[nodiscard]] uint32_t Size() const { return static_cast<uint32_t>(items_.size()); }

  // The synced `item` changes its key from `from` to `to` (nullopt: none).
  // Where the first-item rule cannot be kept cheaply the index is rebuilt
  // at its next use.
  void Rekey(T* item, const std::optional<Key>& from, const std::optional<Key>& to) {
    if (!valid_) return;
    toMap();
    if (from.has_value()) {
      auto it = byKey_.find(*from);
      if (it == byKey_.end() || it->second.item != item || it->second.count != 1) {
        Invalidate();
        return;
      }
      byKey_.erase(it);
    }
    if (to.has_value() && !byKey_.emplace(*to, Entry{item, 1}).second) Invalidate();
  }

  // Something left the list: rebuild at the next use.
  void Invalidate() { valid_ = false; }

 private:
  struct Entry {
    T* item;
    uint32_t count;
  };
  using Slot = std::pair<Key, Entry>;

  void add(const Key& key, T* item) {
    if (!inMap_) {
      if (sorted_.empty() || sorted_.back().first < key) {
        sorted_.push_back(Slot{key, Entry{item, 1}});
        return;
      }
      if (Entry* e = sortedEntry(key)) {
        ++e->count;
        return;
      }
      toMap();  // a key out of order
    }
    ++byKey_.emplace(key, Entry{item, 0}).first->second.count;
  }
  Entry* sortedEntry(const Key& key) {
    return const_cast<Entry*>(static_cast<const MifListIndex*>(this)->entryOf(key));
  }
  const Entry* entryOf(const Key& key) const {
    if (inMap_) {
      auto it = byKey_.find(key);
      return it == byKey_.end() ? nullptr : &it->second;
    }
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), key,
                               [](const Slot& s, const Key& k) { return s.first < k; });
    return it != sorted_.end() && !(key < it->first) ? &it->second : nullptr;
  }
  void toMap() {
    if (inMap_) return;
    for (Slot& s : sorted_) byKey_.emplace_hint(byKey_.end(), std::move(s.first), s.second);
    std::vector<Slot>().swap(sorted_);
    inMap_ = true;
  }
  void Reset() {
    byKey_.clear();
    sorted_.clear();
    inMap_ = false;
    items_.clear();
    first_ = nullptr;
    tail_ = nullptr;
  }

  bool valid_ = false;
  T* first_ = nullptr;
  T* tail_ = nullptr;  // the last item indexed
  std::vector<T*> items_;
  bool inMap_ = false;         // the keys are in byKey_, else in sorted_
  std::vector<Slot> sorted_;   // ascending by key, one slot a key
  std::map<Key, Entry> byKey_;
};

#endif  // SERVICELAYER_MIF_MIF_LIST_INDEX_H_
