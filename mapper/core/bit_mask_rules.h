// CBitMaskRules: the "DmiBitMask" rules of a group view property, which
// build a bit mask from a WMI array of numbers. Each rule is four or more
// texts: a bit number (0 to 63), a property path ("." for the value being
// translated), an operator keyword ("Exists", "Equal", "Below", "Above",
// "True", "False", "Set", "Clear"), values, and ";".
//
// Evaluation: "Set" always sets its bit; "Exists" sets it when every value
// of the rule occurs in the array, and fails the whole evaluation when its
// path is not "."; the other operators set nothing.
//
// Ownership: the object owns its rules with their paths and values.
// Thread-safety: none; one thread at a time.
#ifndef MAPPER_CORE_BIT_MASK_RULES_H_
#define MAPPER_CORE_BIT_MASK_RULES_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "mapper/core/keyed_list.h"
#include "mapper/core/string_value.h"
#include "platform/com/safearray.h"

enum class BitMaskOperator : uint32_t {
  kNone = 0,
  kExists = 1,
  kEqual = 2,
  kBelow = 3,
  kAbove = 4,
  kTrue = 5,
  kFalse = 6,
  kSet = 7,
  kClear = 8,
};

struct BitMaskRule {
  uint64_t mask = 0;  // bit n is 1ULL << n
  BitMaskOperator op = BitMaskOperator::kNone;
  std::unique_ptr<CDmiStringValue> path;  // null for "." and when absent
  std::vector<int64_t> values;
  uint32_t readIndex = 0;
  bool self = false;  // the path was "."
};

class CBitMaskRules {
 public:
  static constexpr uint16_t kParsedListType = 0x124;
  static constexpr uint16_t kCopiedListType = 0xA124;

  CBitMaskRules();
  CBitMaskRules(const CBitMaskRules& other) : CBitMaskRules() { Assign(other); }
  CBitMaskRules& operator=(const CBitMaskRules& other) {
    if (this != &other) Assign(other);
    return *this;
  }
  ~CBitMaskRules() { Clear(); }

  // Clears, then copies every rule under the same key into a new list, the
  // cursor, the valid flag and the current rule. False when memory runs
  // out (left cleared).
  bool Assign(const CBitMaskRules& other);
  // Frees every rule; cursor, current rule and valid flag cleared.
  void Clear();
  // Parses an array of texts; returns whether every rule was closed by ";"
  // (also true for no texts). False for null.
  bool Parse(platform::SAFEARRAY* texts);
  // The mask for `array`; *ok false and 0 for a cimType other than
  // kCimUint16Array or an "Exists" rule whose path is not ".". A null
  // array or no rules give 0 with *ok true.
  uint64_t Evaluate64(platform::SAFEARRAY* array, uint32_t cimType, bool* ok);
  // The same on 32 bits: elements against the low 32 bits of the values,
  // the low 32 bits of the masks.
  uint32_t Evaluate32(platform::SAFEARRAY* array, uint32_t cimType, bool* ok);

  [[nodiscard]] bool IsValid() const { return valid_; }
  [[nodiscard]] CKeyedList* Rules() const { return rules_; }

 private:
  // The shared walk; `wide` selects 64-bit comparison.
  uint64_t evaluate(platform::SAFEARRAY* array, uint32_t cimType, bool wide, bool* ok);
  [[nodiscard]] BitMaskOperator operatorOf(std::u16string_view text) const;
  static void deleteRule(void* rule);

  CKeyedList* rules_ = nullptr;
  uint32_t cursorKey_ = 0;
  BitMaskRule* current_ = nullptr;
  bool valid_ = false;
  // "Exists" ... "Clear", then the terminator ";".
  CDmiStringValue keywords_[9];
};

#endif  // MAPPER_CORE_BIT_MASK_RULES_H_
