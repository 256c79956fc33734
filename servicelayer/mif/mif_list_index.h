// An index over one of the parsed model's singly linked lists, so that a
// lookup by key, by position or "the next key above" costs a map access
// instead of a walk. The lists stay the model (mif_model.h): the index only
// remembers them, catching up with items appended since its last use, and
// is rebuilt from the list after an item was dropped (Invalidate) or when
// the list no longer starts where it did. A key maps to the first item in
// list order that has it, which is what the walks it replaces returned.
//
// Items must not change their key while indexed unless the owner tells the
// index (Rekey). Not thread-safe: one compilation at a time.
#ifndef SERVICELAYER_MIF_MIF_LIST_INDEX_H_
#define SERVICELAYER_MIF_MIF_LIST_INDEX_H_

#include <cstdint>
#include <map>
#include <optional>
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
      if (key.has_value()) {
        ++byKey_.emplace(*key, Entry{p, 0}).first->second.count;
      }
    }
  }

  // The first item with `key`, or null.
  [[nodiscard]] T* Find(const Key& key) const {
    auto it = byKey_.find(key);
    return it == byKey_.end() ? nullptr : it->second.item;
  }
  // How many items have `key`.
  [[nodiscard]] uint32_t Count(const Key& key) const {
    auto it = byKey_.find(key);
    return it == byKey_.end() ? 0 : it->second.count;
  }
  // The smallest key above `key`, or nullopt.
  [[nodiscard]] std::optional<Key> NextAbove(const Key& key) const {
    auto it = byKey_.upper_bound(key);
    if (it == byKey_.end()) return std::nullopt;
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
  void Reset() {
    byKey_.clear();
    items_.clear();
    first_ = nullptr;
    tail_ = nullptr;
  }

  bool valid_ = false;
  T* first_ = nullptr;
  T* tail_ = nullptr;  // the last item indexed
  std::vector<T*> items_;
  std::map<Key, Entry> byKey_;
};

#endif  // SERVICELAYER_MIF_MIF_LIST_INDEX_H_
