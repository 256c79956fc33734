/*
 * Tells the registered policy and monitor targets about an added or deleted row. The block must be
 * a row of the target's group in component 1. The keys for attribute ids 1 up to the target's key
 * count are collected from the block's key list, with every offset checked. The target callback
 * then gets pointers into the block. The targets live in one function-local static, which
 * SlSetRowNotifyTargets overwrites.
 */
#include "servicelayer/runtime/namecache/row_notify.h"

#include "base/bytes.h"

namespace {

constexpr uint32_t kOffComponent = 64;
constexpr uint32_t kOffGroup = 68;
constexpr uint32_t kOffKeyCount = 76;
constexpr uint32_t kOffKeyList = 80;
constexpr uint32_t kKeyEntrySize = 12;
constexpr uint32_t kOwnComponent = 1;

SlRowNotifyTargets& targets() {
  static SlRowNotifyTargets t;
  return t;
}

// Written as size <= cb - offset after checking offset <= cb, so no sum can overflow. Example: cb
// 100, offset 96, size 8 fails because 8 > 4.
bool inBlock(uint32_t cb, uint64_t offset, uint64_t size) {
  return offset <= cb && size <= cb - offset;
}

// True when the value of `type` at `offset` lies inside the block.
bool valueInBlock(const uint8_t* block, uint32_t cb, uint32_t type, uint32_t offset) {
  switch (type) {
    case 1: case 3: case 5: return inBlock(cb, offset, 4);
    case 2: case 6: return inBlock(cb, offset, 8);
    case 11: return inBlock(cb, offset, 28);
    case 7: case 8:
      // For these types, a 4-byte length word must fit first, then the bytes it announces must fit
      // after it. Any type not listed is refused.
      return inBlock(cb, offset, 4) && inBlock(cb, uint64_t{offset} + 4, bytes::Get32(block + offset));
    default: return false;
  }
}

// The pairs of `count` keys when the block is a row of `group` of
// component 1: 1 collected, 0 a key missing, -1 not for this target.
int collectFor(const uint8_t* block, uint32_t cb, uint32_t group, uint32_t count,
               PolicyRowValue* pairs) {
  // The header up to and including the key-list offset word (84 bytes) must lie inside the block
  // before component and group are read. A group of 0 means the target reported none.
  if (group == 0 || !inBlock(cb, 0, kOffKeyList + 4)) return -1;
  if (bytes::Get32(block + kOffComponent) != kOwnComponent ||
      bytes::Get32(block + kOffGroup) != group)
    return -1;
  return SlCollectRowKeys(block, cb, count, pairs);
}

}  // namespace

void SlSetRowNotifyTargets(const SlRowNotifyTargets* t) {
  targets() = t != nullptr ? *t : SlRowNotifyTargets{};
}

int SlCollectRowKeys(const uint8_t* block, uint32_t cb, uint32_t count, PolicyRowValue* out) {
  if (!inBlock(cb, 0, kOffKeyList + 4)) return 0;
  uint32_t nKeys = bytes::Get32(block + kOffKeyCount);
  uint32_t list = bytes::Get32(block + kOffKeyList);
  // The whole list of nKeys 12-byte entries must fit at its offset. The product is taken in 64
  // bits so a large count cannot wrap.
  if (!inBlock(cb, list, uint64_t{nKeys} * kKeyEntrySize)) return 0;
  // Each wanted id is searched for linearly and the first matching entry wins, so later duplicates
  // are ignored. A single missing id fails the whole collection.
  for (uint32_t id = 1; id <= count; ++id) {
    bool found = false;
    for (uint32_t k = 0; k < nKeys && !found; ++k) {
      const uint8_t* e = block + list + k * kKeyEntrySize;
      if (bytes::Get32(e) != id) continue;
      uint32_t type = bytes::Get32(e + 4);
      uint32_t offset = bytes::Get32(e + 8);
      if (!valueInBlock(block, cb, type, offset)) return 0;
      out[id - 1] = PolicyRowValue{type, block + offset};
      found = true;
    }
    if (!found) return 0;
  }
  return 1;
}

uint32_t NotifyPolicyCache(const uint8_t* block, uint32_t cb, uint32_t operation) {
  const SlRowNotifyTargets& t = targets();
  if (t.policyUpdate == nullptr) return 1;
  PolicyRowValue pairs[kPolicyRowKeyCount];
  int rc = collectFor(block, cb, t.policyGroup, kPolicyRowKeyCount, pairs);
  // A block that is not a row for the provider counts as nothing to tell and answers 1. A missing
  // key answers 0 without calling the provider.
  if (rc < 0) return 1;
  if (rc == 0) return 0;
  return t.policyUpdate(pairs, operation);
}

void NotifyMonitorCache(const uint8_t* block, uint32_t cb, uint32_t operation) {
  const SlRowNotifyTargets& t = targets();
  if (t.monitorUpdate == nullptr) return;
  PolicyRowValue pairs[kLoggingRowKeyCount];
  // The monitor is told only when every key was collected, and its answer is dropped.
  if (collectFor(block, cb, t.loggingGroup, kLoggingRowKeyCount, pairs) == 1)
    (void)t.monitorUpdate(pairs, operation);
}
