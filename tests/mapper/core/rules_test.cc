/*
 * Table-driven tests of two rule parsers that read text SAFEARRAYs built with the test_arrays
 * helpers, then evaluate number arrays of the kCimUint16Array type. CValueListRules reads groups,
 * each a value, its members and ".", followed by one default text. CBitMaskRules reads records of
 * bit, property path, operator and values closed by ";". Each case checks both the returned value
 * and the ok flag. The copy tests delete the source before using the copy, to show that copies own
 * their data.
 */
#include <gtest/gtest.h>

#include <vector>

#include "mapper/core/bit_mask_rules.h"
#include "mapper/core/value_list_rules.h"
#include "tests/mapper/core/test_arrays.h"

namespace {

using namespace platform;

using maptest::Array;
using maptest::numbers;
using maptest::texts;

TEST(ValueListRules, Validity) {
  struct Case {
    std::vector<const char16_t*> texts;
    bool valid;
  };
  // A valid list is any number of groups (value, at least one member, ".") followed by exactly one
  // default text. So a lone text is only a default, and a list that ends in "." has no default.
  const Case cases[] = {
      {{u"0"}, true},
      {{u"2", u"0"}, false},
      {{u"2", u"4", u"."}, false},
      {{u"2", u"4", u".", u"0"}, true},
      {{u"2", u"4", u"5", u".", u"0"}, true},
      {{u"2", u"4", u"5", u"0", u"1"}, false},           // no "."
      {{u"2", u"4", u".", u"0", u"1"}, false},           // two texts after the last "."
      {{u"2", u"4", u".", u"3", u"5", u".", u"0"}, true},
      {{u"2", u"4", u".", u"3", u"5", u"."}, false},    // no default
      {{}, false},
  };
  for (const Case& c : cases) {
    Array a(texts(c.texts));
    CValueListRules rules;
    // Parse returns the same verdict that IsValid reports afterwards.
    EXPECT_EQ(rules.Parse(a.psa), c.valid) << c.texts.size() << " texts";
    EXPECT_EQ(rules.IsValid(), c.valid);
  }
  CValueListRules rules;
  EXPECT_FALSE(rules.Parse(nullptr));
}

TEST(ValueListRules, Evaluate) {
  // In oneGroup, 2 answers the members {4, 5} and 0 is the default. In twoGroups, 0x10 (16)
  // answers {7}, 3 answers {4} and 9 is the default.
  Array oneGroup(texts({u"2", u"4", u"5", u".", u"0"}));
  Array twoGroups(texts({u"0x10", u"7", u".", u"3", u"4", u".", u"9"}));
  Array single(texts({u"6"}));
  Array invalid(texts({u"2", u"4", u"."}));
  struct Case {
    const char* name;
    SAFEARRAY* rules;
    std::vector<int32_t> array;
    uint32_t cimType;
    uint32_t value;
    bool ok;
  };
  // A group matches when all its members appear in the array, in any order. {4, 4} holds 4 twice
  // but no 5, so it gets the default 0. Groups are tried in order, so {7, 4} matches both and gets
  // 16 from the first. An invalid list, CIM type 18 or an empty array all give 0 with ok false.
  const Case cases[] = {
      {"both members, other order", oneGroup.psa, {9, 5, 1, 4}, kCimUint16Array, 2, true},
      {"one member missing", oneGroup.psa, {4}, kCimUint16Array, 0, true},
      {"duplicates do not stand in for a member", oneGroup.psa, {4, 4}, kCimUint16Array, 0, true},
      {"first group", twoGroups.psa, {7, 4}, kCimUint16Array, 16, true},
      {"second group", twoGroups.psa, {4}, kCimUint16Array, 3, true},
      {"default", twoGroups.psa, {1}, kCimUint16Array, 9, true},
      {"single number, any array", single.psa, {1, 2}, kCimUint16Array, 6, true},
      {"not valid", invalid.psa, {4}, kCimUint16Array, 0, false},
      {"another CIM type", oneGroup.psa, {4, 5}, 18, 0, false},
      {"empty array", oneGroup.psa, {}, kCimUint16Array, 0, false},
  };
  for (const Case& c : cases) {
    CValueListRules rules;
    rules.Parse(c.rules);
    Array a(numbers(c.array));
    // ok starts as the opposite of the expected flag, so the check proves that Evaluate wrote it.
    bool ok = !c.ok;
    EXPECT_EQ(rules.Evaluate(a.psa, c.cimType, &ok), c.value) << c.name;
    EXPECT_EQ(ok, c.ok) << c.name;
  }
}

TEST(ValueListRules, CopiesAreIndependent) {
  Array a(texts({u"2", u"4", u".", u"0"}));
  auto* original = new CValueListRules;
  original->Parse(a.psa);
  CValueListRules copy(*original);
  // The copy is used only after the original is gone, so it cannot be borrowing the original's
  // texts.
  delete original;
  ASSERT_TRUE(copy.IsValid());
  Array in(numbers({4}));
  bool ok = false;
  EXPECT_EQ(copy.Evaluate(in.psa, kCimUint16Array, &ok), 2u);
  EXPECT_TRUE(ok);
  CValueListRules assigned;
  assigned = copy;
  // The four texts include the ".".
  EXPECT_EQ(assigned.Texts()->Count(), 4u);
  assigned.Clear();
  EXPECT_FALSE(assigned.IsValid());
  // Clearing the assigned object leaves the copy it came from whole.
  EXPECT_EQ(copy.Texts()->Count(), 4u);
}

TEST(BitMaskRules, ParseValidity) {
  struct Case {
    const char* name;
    std::vector<const char16_t*> texts;
    bool valid;
    uint32_t kept;
  };
  // A record is bit, path ("." for the element itself), operator, values and ";", and operators
  // match in any case. Bit 64 and a bit that is not a number fail Parse. A record without its ";"
  // also fails, but the complete records before it are kept. Exists without values and unknown
  // operators are accepted but dropped, while TRUE is kept with no values.
  const Case cases[] = {
      {"exists", {u"3", u".", u"Exists", u"4", u";"}, true, 1},
      {"bit 63", {u"63", u".", u"set", u";"}, true, 1},
      {"bit 64", {u"64", u".", u"Set", u";"}, false, 0},
      {"no final ;", {u"3", u".", u"Exists", u"4", u";", u"4", u".", u"Set"}, false, 1},
      {"no texts", {}, true, 0},
      {"exists without values is dropped", {u"3", u".", u"Exists", u";"}, true, 0},
      {"unknown operator is dropped", {u"3", u".", u"Maybe", u"1", u";"}, true, 0},
      {"true needs no values", {u"1", u"Prop", u"TRUE", u";"}, true, 1},
      {"bit not a number", {u"x", u".", u"Set", u";"}, false, 0},
  };
  for (const Case& c : cases) {
    Array a(texts(c.texts));
    CBitMaskRules rules;
    EXPECT_EQ(rules.Parse(a.psa), c.valid) << c.name;
    // Rules() may be null, which counts as none kept.
    uint32_t kept = rules.Rules() == nullptr ? 0 : rules.Rules()->Count();
    EXPECT_EQ(kept, c.kept) << c.name;
  }
  CBitMaskRules rules;
  EXPECT_FALSE(rules.Parse(nullptr));
}

TEST(BitMaskRules, Evaluate) {
  Array exists(texts({u"3", u".", u"Exists", u"4", u";"}));
  Array bit35(texts({u"35", u".", u"Set", u";"}));
  // Bit 1 needs both 4 and 5 in the array; bit 0 needs -1.
  Array pair(texts({u"1", u".", u"Exists", u"4", u"5", u";", u"0", u".", u"Exists", u"-1", u";"}));
  Array pathed(texts({u"2", u".", u"Set", u";", u"3", u"Other.Prop", u"Exists", u"4", u";"}));
  Array mixed(texts({u"0", u".", u"Equal", u"1", u";", u"2", u".", u"Clear", u";"}));
  struct Case {
    const char* name;
    SAFEARRAY* rules;
    std::vector<int32_t> array;
    uint64_t mask64;
    uint32_t mask32;
    bool ok;
  };
  // Exists sets its bit only when every listed value is present: {5, 4} sets bit 1 (mask 2), but
  // {4, 4} lacks 5. Set needs no array, so bit 35 gives 1 << 35 from Evaluate64 and 0 from
  // Evaluate32. -1 matches the element -1 widened with its sign. Any path other than "." fails
  // both calls.
  const Case cases[] = {
      {"exists: present", exists.psa, {1, 4}, 8, 8, true},
      {"exists: absent", exists.psa, {1, 5}, 0, 0, true},
      {"bit 35", bit35.psa, {}, uint64_t{1} << 35, 0, true},
      {"both values", pair.psa, {5, 4}, 2, 2, true},
      {"a duplicate is not the missing value", pair.psa, {4, 4}, 0, 0, true},
      {"negative value sign-extended", pair.psa, {-1}, 1, 1, true},
      {"a property path fails the evaluation", pathed.psa, {4}, 0, 0, false},
      {"equal and clear set nothing", mixed.psa, {1}, 0, 0, true},
  };
  for (const Case& c : cases) {
    CBitMaskRules rules;
    rules.Parse(c.rules);
    Array a(numbers(c.array));
    bool ok = !c.ok;
    EXPECT_EQ(rules.Evaluate64(a.psa, kCimUint16Array, &ok), c.mask64) << c.name;
    EXPECT_EQ(ok, c.ok) << c.name;
    ok = !c.ok;
    EXPECT_EQ(rules.Evaluate32(a.psa, kCimUint16Array, &ok), c.mask32) << c.name;
    EXPECT_EQ(ok, c.ok) << c.name;
  }
  CBitMaskRules rules;
  rules.Parse(exists.psa);
  Array a(numbers({4}));
  bool ok = true;
  // A CIM type other than kCimUint16Array fails.
  EXPECT_EQ(rules.Evaluate64(a.psa, 18, &ok), 0u);
  EXPECT_FALSE(ok);
  // A null array gives 0 with ok true, unlike the value list, where an empty array fails.
  EXPECT_EQ(rules.Evaluate64(nullptr, kCimUint16Array, &ok), 0u);
  EXPECT_TRUE(ok);
}

TEST(BitMaskRules, EqualKeepsItsFirstValueAndCopiesAreDeep) {
  // The first record is Equal on bit 0 with path "Path" and values 7 and 8. The second is Exists
  // on bit 5 for the element itself, with values 1 and 2.
  Array a(texts({u"0", u"Path", u"Equal", u"7", u"8", u";", u"5", u".", u"exists", u"1", u"2", u";"}));
  auto* original = new CBitMaskRules;
  ASSERT_TRUE(original->Parse(a.psa));
  CBitMaskRules copy(*original);
  delete original;
  ASSERT_EQ(copy.Rules()->Count(), 2u);
  // The copied list carries its own type, kCopiedListType.
  EXPECT_EQ(copy.Rules()->Type(), CBitMaskRules::kCopiedListType);
  uint32_t key = 0;
  auto* equal = static_cast<BitMaskRule*>(copy.Rules()->First(&key));
  EXPECT_EQ(equal->op, BitMaskOperator::kEqual);
  // Only the first value, 7, survives the parse.
  EXPECT_EQ(equal->values, (std::vector<int64_t>{7}));
  ASSERT_NE(equal->path, nullptr);
  EXPECT_EQ(equal->path->View(), u"Path");
  EXPECT_FALSE(equal->self);
  auto* exists = static_cast<BitMaskRule*>(copy.Rules()->Next(&key));
  EXPECT_EQ(exists->op, BitMaskOperator::kExists);
  // The bit is stored as a single-bit mask: bit 5 is 32.
  EXPECT_EQ(exists->mask, uint64_t{1} << 5);
  EXPECT_EQ(exists->values, (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(exists->self);
}

}  // namespace
