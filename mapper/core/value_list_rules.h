// CValueListRules: the "ValueMap" rules of a group view property, which map
// a WMI array of numbers (CIM uint16 array, delivered as 32-bit integers)
// to one DMI value.
//
// The texts are groups of a result value, one or more member values and
// ".", then one default value; a single text is a default alone. A group
// applies when every member occurs in the array; the first group that
// applies gives its result, else the default.
//
// Ownership: the object owns its texts. Thread-safety: none; one thread at
// a time.
#ifndef MAPPER_CORE_VALUE_LIST_RULES_H_
#define MAPPER_CORE_VALUE_LIST_RULES_H_

#include <cstdint>

#include "mapper/core/string_list.h"
#include "platform/com/safearray.h"

// The CIM type the rule evaluators read: an array of uint16.
inline constexpr uint32_t kCimUint16Array = 0x2012;

class CValueListRules {
 public:
  static constexpr uint16_t kListType = 0xA123;

  CValueListRules() = default;
  CValueListRules(const CValueListRules& other) { Assign(other); }
  CValueListRules& operator=(const CValueListRules& other) {
    if (this != &other) Assign(other);
    return *this;
  }
  ~CValueListRules() { Clear(); }

  // Clears, then copies the other's texts (same keys), valid flag, cursor
  // and current text. False when memory runs out (left cleared).
  bool Assign(const CValueListRules& other);
  // Frees the texts; not valid.
  void Clear();
  // Clears and copies each element of an array of texts in order; returns
  // whether the texts form a valid list. False for null.
  bool Parse(platform::SAFEARRAY* texts);
  // The value for `array` (see the header comment). *ok false and 0 when
  // the rules are not valid, the array cannot be read or `cimType` is not
  // kCimUint16Array; else *ok says whether the chosen text read as a
  // number.
  uint32_t Evaluate(platform::SAFEARRAY* array, uint32_t cimType, bool* ok);

  [[nodiscard]] bool IsValid() const { return valid_; }
  [[nodiscard]] CStringList* Texts() const { return texts_; }

 private:
  CStringList* texts_ = nullptr;
  uint32_t cursorKey_ = 0;
  CDmiStringValue* current_ = nullptr;
  bool valid_ = false;
};

#endif  // MAPPER_CORE_VALUE_LIST_RULES_H_
