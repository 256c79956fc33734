// A map from nonzero 64-bit page keys to 32-bit slot numbers, for the page
// cache's clean copies: open addressing with linear probing in one flat
// array, so that a lookup, an insertion or an erasure touches no allocator
// (the array only grows, doubling, while more than half of it would be
// used). Erasure shifts the later members of the probe run back, so no
// tombstones build up however keys come and go.
//
// Key 0 is reserved (it marks a free bucket) and refused.
//
// Thread-safety: none; the page cache's callers hold the global lock.
#ifndef SERVICELAYER_DB_PAGE_KEY_INDEX_H_
#define SERVICELAYER_DB_PAGE_KEY_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

class PageKeyIndex {
 public:
  [[nodiscard]] bool empty() const { return count_ == 0; }
  [[nodiscard]] size_t size() const { return count_; }

  // The slot stored for key, if any.
  [[nodiscard]] std::optional<uint32_t> Find(uint64_t key) const {
    if (count_ == 0 || key == 0) return std::nullopt;
    for (size_t i = home(key);; i = next(i)) {
      const Bucket& b = buckets_[i];
      if (b.key == key) return b.slot;
      if (b.key == 0) return std::nullopt;
    }
  }

  // Stores slot for key, replacing what was stored. False for key 0.
  bool Put(uint64_t key, uint32_t slot) {
    if (key == 0) return false;
    if ((count_ + 1) * 2 > buckets_.size()) grow();
    for (size_t i = home(key);; i = next(i)) {
      Bucket& b = buckets_[i];
      if (b.key == key) {
        b.slot = slot;
        return true;
      }
      if (b.key == 0) {
        b = Bucket{key, slot};
        ++count_;
        return true;
      }
    }
  }

  // Forgets key; false when it was not there.
  bool Erase(uint64_t key) {
    if (count_ == 0 || key == 0) return false;
    size_t i = home(key);
    for (;; i = next(i)) {
      if (buckets_[i].key == key) break;
      if (buckets_[i].key == 0) return false;
    }
    // Backward shift: a later member of the run moves into the hole unless
    // its home lies cyclically in (hole, its place], where it must stay.
    size_t hole = i;
    for (size_t j = next(hole);; j = next(j)) {
      const Bucket& b = buckets_[j];
      if (b.key == 0) break;
      size_t h = home(b.key);
      bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
      if (stays) continue;
      buckets_[hole] = b;
      hole = j;
    }
    buckets_[hole] = Bucket{};
    --count_;
    return true;
  }

  void Clear() {
    buckets_.clear();
    count_ = 0;
    shift_ = 64;
  }

 private:
  struct Bucket {
    uint64_t key = 0;
    uint32_t slot = 0;
  };
  static constexpr size_t kFirstBuckets = 1024;

  // Fibonacci hashing: the top bits of key x 2^64/phi.
  [[nodiscard]] size_t home(uint64_t key) const {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  [[nodiscard]] size_t next(size_t i) const { return (i + 1) & (buckets_.size() - 1); }

  void grow() {
    size_t n = buckets_.empty() ? kFirstBuckets : buckets_.size() * 2;
    std::vector<Bucket> old = std::exchange(buckets_, std::vector<Bucket>(n));
    shift_ = 64;
    for (size_t m = n; m > 1; m >>= 1) --shift_;
    count_ = 0;
    for (const Bucket& b : old)
      if (b.key != 0) Put(b.key, b.slot);
  }

  std::vector<Bucket> buckets_;
  size_t count_ = 0;
  unsigned shift_ = 64;
};

#endif  // SERVICELAYER_DB_PAGE_KEY_INDEX_H_
