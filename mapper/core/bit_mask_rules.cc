/*
 * Parses "DmiBitMask" rule texts into a keyed list of BitMaskRule records and evaluates that list
 * against a WMI array to build a mask. Parse walks the texts as a state machine (bit, path,
 * operator, values) and appends each rule closed by ";" under the next free key. The shared
 * evaluate walks the list in key order; Evaluate64 and Evaluate32 differ only in comparison width
 * and final masking. Assign deep-copies a parsed set, and Clear frees it. The keyword table built
 * by the constructor serves both operatorOf and the terminator test in Parse.
 */
#include "mapper/core/bit_mask_rules.h"

#include <new>

#include "mapper/core/safearray_cursor.h"
#include "mapper/core/value_list_rules.h"
#include "platform/com/utf16.h"
#include "platform/os/text.h"

namespace {

// Order matters: operatorOf maps index i to BitMaskOperator i+1, so "Exists" is 1 and "Clear" is
// 8, while index 8 (";") is only ever the terminator.
constexpr const char16_t* kKeywords[9] = {u"Exists", u"Equal", u"Below", u"Above", u"True",
                                          u"False",  u"Set",   u"Clear", u";"};
constexpr int kTerminator = 8;
constexpr uint32_t kHighestBit = 63;

// The parser's states: what the next text is.
enum class State { kBit, kPath, kOperator, kValues };

}  // namespace

CBitMaskRules::CBitMaskRules() {
  for (int i = 0; i < 9; ++i) keywords_[i].SetText(kKeywords[i], static_cast<uint32_t>(platform::U16Length(kKeywords[i])));
}

void CBitMaskRules::deleteRule(void* rule) { delete static_cast<BitMaskRule*>(rule); }

void CBitMaskRules::Clear() {
  if (rules_ != nullptr) {
    rules_->DeleteAllDataWith(deleteRule);
    delete rules_;
  }
  rules_ = nullptr;
  cursorKey_ = 0;
  current_ = nullptr;
  valid_ = false;
}

bool CBitMaskRules::Assign(const CBitMaskRules& other) {
  // Clearing first means that on any failure below this object is left empty rather than
  // half-copied.
  Clear();
  if (other.rules_ != nullptr) {
    auto* copy = new (std::nothrow) CKeyedList(kCopiedListType);
    if (copy == nullptr) return false;
    uint32_t key = 0;
    for (auto* r = static_cast<BitMaskRule*>(other.rules_->First(&key)); r != nullptr;
         r = static_cast<BitMaskRule*>(other.rules_->Next(&key))) {
      auto* rule = new (std::nothrow) BitMaskRule;
      bool done = rule != nullptr;
      if (done) {
        rule->mask = r->mask;
        rule->op = r->op;
        rule->values = r->values;
        rule->readIndex = r->readIndex;
        rule->self = r->self;
        if (r->path != nullptr) {
          rule->path.reset(new (std::nothrow) CDmiStringValue);
          done = rule->path != nullptr && rule->path->Assign(r->path.get());
        }
      }
      if (!done || copy->Append(key, rule) == 0) {
        delete rule;
        copy->DeleteAllDataWith(deleteRule);
        delete copy;
        return false;
      }
      // current_ is re-pointed at the copy of the other object's current rule, since the original
      // pointer belongs to the other list.
      if (r == other.current_) current_ = rule;
    }
    rules_ = copy;
  }
  cursorKey_ = other.cursorKey_;
  valid_ = other.valid_;
  return true;
}

BitMaskOperator CBitMaskRules::operatorOf(std::u16string_view text) const {
  for (int i = 0; i < kTerminator; ++i) {
    if (platform::U16EqualsNoCase(text, keywords_[i].View())) return static_cast<BitMaskOperator>(i + 1);
  }
  return BitMaskOperator::kNone;
}

bool CBitMaskRules::Parse(platform::SAFEARRAY* array) {
  valid_ = false;
  if (array == nullptr) return false;
  // The null check comes before Clear, so a null array keeps the previous rules but still leaves
  // valid_ false.
  Clear();
  CSafeArrayCursor cursor;
  bool hasTexts = cursor.Open(array, platform::VT_BSTR);
  if (hasTexts && array->vt != platform::VT_BSTR) return false;
  State state = State::kBit;
  std::unique_ptr<BitMaskRule> rule;
  // When the cursor cannot open, no text is read, state stays kBit and Parse returns true with no
  // rules.
  for (void* e = hasTexts ? cursor.First() : nullptr; e != nullptr; e = cursor.Next()) {
    CDmiStringValue text;
    if (platform::BSTR s = *static_cast<platform::BSTR*>(e); s != nullptr) text.SetBstr(s);
    std::u16string_view view = text.View();
    switch (state) {
      case State::kBit: {
        bool ok = false;
        uint32_t bit = text.ToULong(&ok);
        if (!ok || bit > kHighestBit) return false;
        rule.reset(new (std::nothrow) BitMaskRule);
        if (rule == nullptr) return false;
        // Example: the text "5" gives mask 0x20; bits above 63 are rejected above because the
        // shift would exceed 64 bits.
        rule->mask = uint64_t{1} << bit;
        state = State::kPath;
        break;
      }
      case State::kPath:
        if (view == u".") {
          rule->self = true;
        } else {
          rule->path.reset(new (std::nothrow) CDmiStringValue);
          if (rule->path == nullptr || !rule->path->Assign(&text)) return false;
        }
        state = State::kOperator;
        break;
      case State::kOperator:
        // An unknown keyword gives kNone; the rule is still read to its ";" and then dropped,
        // because a kNone rule is never kept.
        rule->op = operatorOf(view);
        state = State::kValues;
        break;
      case State::kValues: {
        if (view == keywords_[kTerminator].View()) {
          // The end of the rule: kept when it can set a bit.
          bool keep = rule->op >= BitMaskOperator::kTrue ||
                      (rule->op != BitMaskOperator::kNone && !rule->values.empty());
          // "True" through "Clear" are kept even without values; "Exists", "Equal", "Below" and
          // "Above" need at least one number.
          if (keep) {
            if (rules_ == nullptr) rules_ = new (std::nothrow) CKeyedList(kParsedListType);
            if (rules_ == nullptr || rules_->Append(rules_->NextFreeKey(), rule.get()) == 0) {
              return false;
            }
            // The list now owns the rule, so the unique_ptr lets go; for a dropped rule the reset
            // below deletes it.
            rule.release();
          }
          rule.reset();
          state = State::kBit;
          break;
        }
        bool ok = false;
        int64_t value = text.ToInt64(&ok);
        // A value text that is not a number is skipped rather than treated as an error.
        if (!ok) break;
        // "Exists" collects every value, while "Equal", "Below" and "Above" keep only the first;
        // the other operators keep none.
        bool takes = rule->op == BitMaskOperator::kExists ||
                     ((rule->op == BitMaskOperator::kEqual || rule->op == BitMaskOperator::kBelow ||
                       rule->op == BitMaskOperator::kAbove) &&
                      rule->values.empty());
        if (takes) {
          try {
            rule->values.push_back(value);
          } catch (const std::bad_alloc&) {
            return false;
          }
        }
        break;
      }
    }
  }
  // Input that ends inside a rule leaves state away from kBit, so Parse returns false; the rules
  // already appended stay in rules_.
  valid_ = state == State::kBit;
  return valid_;
}

uint64_t CBitMaskRules::evaluate(platform::SAFEARRAY* array, uint32_t cimType, bool wide, bool* ok) {
  if (cimType != kCimUint16Array) {
    *ok = false;
    return 0;
  }
  *ok = true;
  if (array == nullptr || rules_ == nullptr || rules_->Count() == 0) return 0;
  CSafeArrayCursor cursor;
  bool open = cursor.Open(array, cimType);
  uint64_t result = 0;
  uint32_t key = 0;
  for (auto* rule = static_cast<BitMaskRule*>(rules_->First(&key)); rule != nullptr;
       rule = static_cast<BitMaskRule*>(rules_->Next(&key))) {
    // Operators other than "Set" and "Exists" add nothing to the mask.
    if (rule->op == BitMaskOperator::kSet) {
      result |= rule->mask;
    } else if (rule->op == BitMaskOperator::kExists) {
      if (!rule->self) {
        *ok = false;
        return 0;
      }
      // Each value of the rule counts once, however often it occurs.
      size_t present = 0;
      for (int64_t value : rule->values) {
        uint8_t found = 0;
        // The cursor's found flag ends the scan; if the array did not open, found stays 0, so no
        // value is found and the bit stays clear.
        for (int32_t e = open ? cursor.First(&found) : 0; found != 0; e = cursor.Next(&found)) {
          // In 32-bit mode only the low halves are compared, so the value 0x100000005 matches an
          // element 5; in 64-bit mode it does not.
          bool equal = wide ? int64_t{e} == value
                            : static_cast<uint32_t>(e) == static_cast<uint32_t>(value);
          if (equal) {
            ++present;
            break;
          }
        }
      }
      if (present == rule->values.size()) result |= rule->mask;
    }
  }
  // The 32-bit result drops masks of bits 32 to 63, so for example a rule for bit 40 contributes
  // nothing.
  return wide ? result : (result & 0xFFFFFFFFu);
}

uint64_t CBitMaskRules::Evaluate64(platform::SAFEARRAY* array, uint32_t cimType, bool* ok) {
  return evaluate(array, cimType, true, ok);
}

uint32_t CBitMaskRules::Evaluate32(platform::SAFEARRAY* array, uint32_t cimType, bool* ok) {
  return static_cast<uint32_t>(evaluate(array, cimType, false, ok));
}
