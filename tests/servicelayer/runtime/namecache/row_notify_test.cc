// The policy-row and logging-row notifications: told only for a row of
// the right group of component 1 with every key, pairs in id order.
#include "servicelayer/runtime/namecache/row_notify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.h"

namespace {

// Collects what one target callback received: how many calls it got, the last operation, and each
// pair's type and value rendered as text. The operation starts at 99 so a call that never happened
// is visible.
struct Told {
  int calls = 0;
  uint32_t operation = 99;
  std::vector<uint32_t> types;
  std::vector<std::string> values;  // integers as decimal, strings as text
  uint32_t answer = 0;
};
// The callbacks are plain function pointers with no context argument, so they write to globals;
// SetUp resets both for every test.
Told gPolicy, gMonitor;

// Types 7 and 8 carry a 32-bit length followed by that many bytes of text; every other type
// carries a 32-bit integer, which is recorded in decimal.
void Record(Told* t, PolicyRowValue* pairs, uint32_t n, uint32_t op) {
  ++t->calls;
  t->operation = op;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* v = static_cast<const uint8_t*>(pairs[i].value);
    t->types.push_back(pairs[i].type);
    if (pairs[i].type == 7 || pairs[i].type == 8)
      t->values.emplace_back(reinterpret_cast<const char*>(v + 4), bytes::Get32(v));
    else
      t->values.push_back(std::to_string(bytes::Get32(v)));
  }
}
// The policy callback returns `gPolicy.answer`, so a test sets what it replies.
uint32_t PolicyFn(PolicyRowValue* p, uint32_t op) {
  Record(&gPolicy, p, kPolicyRowKeyCount, op);
  return gPolicy.answer;
}
// The monitor callback always replies 1.
uint32_t MonitorFn(PolicyRowValue* p, uint32_t op) {
  Record(&gMonitor, p, kLoggingRowKeyCount, op);
  return 1;
}

// An add-row block for component/group with the given keys (id, type,
// value) laid out after the key list; keys go in the order given.
struct Key {
  uint32_t id, type;
  std::string value;  // integers as decimal
};
// Layout: a zeroed 96-byte header with the component at 64, the group at 68, the key count at 76
// and the key-list offset (96) at 80. Next come 12-byte entries of id, type and value offset, then
// the values. For example, one integer key gives 108 bytes, its value at 108, and a 112-byte
// block.
std::vector<uint8_t> RowBlock(uint32_t component, uint32_t group, const std::vector<Key>& keys) {
  std::vector<uint8_t> b(96 + 12 * keys.size(), 0);
  bytes::Put32(b.data() + 64, component);
  bytes::Put32(b.data() + 68, group);
  bytes::Put32(b.data() + 76, static_cast<uint32_t>(keys.size()));
  bytes::Put32(b.data() + 80, 96);
  for (size_t i = 0; i < keys.size(); ++i) {
    uint8_t* e = b.data() + 96 + 12 * i;
    // The offset is the current size, taken before resizing, so each value is appended right after
    // the previous one.
    uint32_t at = static_cast<uint32_t>(b.size());
    bytes::Put32(e, keys[i].id);
    bytes::Put32(e + 4, keys[i].type);
    bytes::Put32(e + 8, at);
    if (keys[i].type == 7 || keys[i].type == 8) {
      b.resize(at + 4 + keys[i].value.size());
      bytes::Put32(b.data() + at, static_cast<uint32_t>(keys[i].value.size()));
      std::copy(keys[i].value.begin(), keys[i].value.end(), b.begin() + at + 4);
    } else {
      b.resize(at + 4);
      bytes::Put32(b.data() + at, static_cast<uint32_t>(std::stoul(keys[i].value)));
    }
  }
  return b;
}

// The ids are 1 to 8; sorted by id, their types read 8,5,5,8,5,8,5,7, which is the order the test
// expects.
std::vector<Key> PolicyKeys() {
  // Shuffled on purpose: the pairs must come in id order.
  return {{5, 5, "0"}, {1, 8, "Administrators"}, {8, 7, ""}, {2, 5, "3"},
          {3, 5, "1"}, {4, 8, "||"},             {7, 5, "0"}, {6, 8, ""}};
}

class RowNotifyTest : public ::testing::Test {
 protected:
  // Policy rows belong to group 5 and logging rows to group 6, in both cases of component 1.
  // TearDown clears the targets.
  void SetUp() override {
    gPolicy = Told{};
    gMonitor = Told{};
    SlRowNotifyTargets t;
    t.policyUpdate = PolicyFn;
    t.policyGroup = 5;
    t.monitorUpdate = MonitorFn;
    t.loggingGroup = 6;
    SlSetRowNotifyTargets(&t);
  }
  void TearDown() override { SlSetRowNotifyTargets(nullptr); }
};

TEST_F(RowNotifyTest, PolicyRowWithAllKeysIsToldInIdOrder) {
  std::vector<uint8_t> b = RowBlock(1, 5, PolicyKeys());
  gPolicy.answer = 0;
  EXPECT_EQ(0u, NotifyPolicyCache(b.data(), static_cast<uint32_t>(b.size()), kPolicyRowAdded));
  ASSERT_EQ(1, gPolicy.calls);
  EXPECT_EQ(kPolicyRowAdded, gPolicy.operation);
  EXPECT_EQ((std::vector<uint32_t>{8, 5, 5, 8, 5, 8, 5, 7}), gPolicy.types);
  EXPECT_EQ((std::vector<std::string>{"Administrators", "3", "1", "||", "0", "", "0", ""}),
            gPolicy.values);
  EXPECT_EQ(0, gMonitor.calls);
}

TEST_F(RowNotifyTest, NothingIsToldWithoutEveryKeyOrForAnotherGroup) {
  std::vector<Key> missing = PolicyKeys();
  missing.erase(missing.begin() + 2);  // key 8
  std::vector<uint8_t> outside = RowBlock(1, 5, PolicyKeys());
  // This rewrites the first key entry's value offset to point 2 bytes before the block's end, so
  // its 4-byte length cannot fit.
  bytes::Put32(outside.data() + 96 + 8, static_cast<uint32_t>(outside.size()) - 2);
  std::vector<uint8_t> cut = RowBlock(1, 5, PolicyKeys());
  bytes::Put32(cut.data() + 76, 100);  // more keys than the block holds
  struct Case {
    const char* name;
    std::vector<uint8_t> block;
    uint32_t result;
  } cases[] = {
      {"key 8 missing", RowBlock(1, 5, missing), 0},
      {"value outside the block", outside, 0},
      {"key list outside the block", cut, 0},
      {"another group", RowBlock(1, 4, PolicyKeys()), 1},
      {"another component", RowBlock(2, 5, PolicyKeys()), 1},
      {"a block too short for its fields", std::vector<uint8_t>(40, 0), 1},
  };
  // The three malformed rows return 0, and the rows for another group or component and the short
  // block return 1; none of them reaches the policy callback.
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, NotifyPolicyCache(c.block.data(), static_cast<uint32_t>(c.block.size()),
                                          kPolicyRowAdded))
        << c.name;
  }
  EXPECT_EQ(0, gPolicy.calls);
  // With no targets set, even a complete row returns 1 and nothing is called.
  SlSetRowNotifyTargets(nullptr);
  std::vector<uint8_t> b = RowBlock(1, 5, PolicyKeys());
  EXPECT_EQ(1u, NotifyPolicyCache(b.data(), static_cast<uint32_t>(b.size()), kPolicyRowAdded));
  EXPECT_EQ(0, gPolicy.calls);
}

TEST_F(RowNotifyTest, LoggingRowReachesTheMonitor) {
  // The four logging keys come shuffled and are delivered in id order 1 to 4, so "||" (id 4)
  // arrives last.
  std::vector<uint8_t> b = RowBlock(1, 6, {{4, 8, "||"}, {1, 5, "9"}, {2, 5, "2"}, {3, 5, "3"}});
  NotifyMonitorCache(b.data(), static_cast<uint32_t>(b.size()), kPolicyRowDeleted);
  ASSERT_EQ(1, gMonitor.calls);
  EXPECT_EQ(kPolicyRowDeleted, gMonitor.operation);
  EXPECT_EQ((std::vector<std::string>{"9", "2", "3", "||"}), gMonitor.values);
  // A logging row missing key 4 is not passed on, so the count stays at 1.
  std::vector<uint8_t> three = RowBlock(1, 6, {{1, 5, "9"}, {2, 5, "2"}, {3, 5, "3"}});
  NotifyMonitorCache(three.data(), static_cast<uint32_t>(three.size()), kPolicyRowAdded);
  EXPECT_EQ(1, gMonitor.calls);
}

}  // namespace
