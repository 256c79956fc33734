/*
 * Holds a property's ValueMap texts in a CStringList keyed in append order. Parse copies the texts
 * and sets the valid flag only for a shape the evaluator can walk. Evaluate then reads them as
 * candidate results and member numbers against an opened array cursor. Assign makes a deep copy,
 * and Clear resets every field.
 */
#include "mapper/core/value_list_rules.h"

#include <new>
#include <vector>

#include "mapper/core/safearray_cursor.h"

namespace {

bool isDot(const CDmiStringValue* text) { return text != nullptr && text->View() == u"."; }

// Whether `value` is among the 32-bit elements of the open cursor.
bool occursIn(CSafeArrayCursor& cursor, uint32_t value) {
  // Each call restarts at First, so every member scans the whole array; the cursor reports the end
  // through `found`, not through the element.
  uint8_t found = 0;
  for (int32_t e = cursor.First(&found); found != 0; e = cursor.Next(&found)) {
    // The element's bits are compared as unsigned, so a stored -1 matches the member 4294967295.
    if (static_cast<uint32_t>(e) == value) return true;
  }
  return false;
}

}  // namespace

void CValueListRules::Clear() {
  delete texts_;
  texts_ = nullptr;
  cursorKey_ = 0;
  current_ = nullptr;
  valid_ = false;
}

bool CValueListRules::Assign(const CValueListRules& other) {
  Clear();
  if (other.texts_ == nullptr) {
    valid_ = other.valid_;
    return true;
  }
  auto* copy = new (std::nothrow) CStringList(kListType);
  if (copy == nullptr) return false;
  uint32_t key = 0;
  for (auto* s = static_cast<CDmiStringValue*>(other.texts_->First(&key)); s != nullptr;
       s = static_cast<CDmiStringValue*>(other.texts_->Next(&key))) {
    auto* text = new (std::nothrow) CDmiStringValue;
    if (text == nullptr || !text->Assign(s)) {
      delete text;
      delete copy;
      return false;
    }
    // On this failure the partial copy is deleted, and `texts_` is still null from Clear, so a
    // failed Assign leaves the object cleared.
    if (copy->AppendString(key, text) == 0) {  // which deleted the text
      delete copy;
      return false;
    }
    // The current text is re-pointed at the copy that sits at the same position as the other's
    // current text.
    if (s == other.current_) current_ = text;
  }
  texts_ = copy;
  valid_ = other.valid_;
  cursorKey_ = other.cursorKey_;
  return true;
}

bool CValueListRules::Parse(platform::SAFEARRAY* array) {
  Clear();
  if (array == nullptr) return false;
  texts_ = new (std::nothrow) CStringList(kListType);
  if (texts_ == nullptr) return false;
  std::vector<CDmiStringValue*> texts;
  CSafeArrayCursor cursor;
  // A failed Open or a non-text array leaves the list empty; with zero texts `valid_` stays false,
  // though Parse keeps the empty list.
  if (cursor.Open(array, platform::VT_BSTR) && array->vt == platform::VT_BSTR) {
    for (void* e = cursor.First(); e != nullptr; e = cursor.Next()) {
      auto* text = new (std::nothrow) CDmiStringValue;
      if (text == nullptr) {
        Clear();
        return false;
      }
      platform::BSTR s = *static_cast<platform::BSTR*>(e);
      // A null element stays a default-constructed text, so positions still line up with the
      // array.
      if (s != nullptr) text->SetBstr(s);
      if (texts_->AppendString(texts_->NextFreeKey(), text) == 0) {
        Clear();
        return false;
      }
      texts.push_back(text);
    }
  }
  // Two or three texts are never valid. For more, the scan skips the text after each "." and
  // succeeds only on a "." that is second-last. Example: "5","1","2",".","0" finds "." at 3 with
  // one text after it.
  size_t n = texts.size();
  if (n == 1) {
    valid_ = true;
  } else if (n > 3) {
    for (size_t i = 0; i < n;) {
      if (!isDot(texts[i])) {
        ++i;
        continue;
      }
      if (i + 1 >= n) break;  // "." must be followed by a text
      if (i + 2 >= n) {
        valid_ = true;  // ends with ".", then the default
        break;
      }
      i += 2;
    }
  }
  return valid_;
}

uint32_t CValueListRules::Evaluate(platform::SAFEARRAY* array, uint32_t cimType, bool* ok) {
  CSafeArrayCursor cursor;
  *ok = cursor.Open(array, cimType);
  if (!valid_ || !*ok || cimType != kCimUint16Array || texts_ == nullptr) {
    *ok = false;
    return 0;
  }
  uint32_t result = 0;
  uint32_t key = 0;
  auto next = [&]() { return static_cast<CDmiStringValue*>(texts_->Next(&key)); };
  CDmiStringValue* text = static_cast<CDmiStringValue*>(texts_->First(&key));
  while (text != nullptr) {
    bool read = false;
    // An unreadable candidate sets *ok false, and the following text becomes the next candidate,
    // shifting every later group by one.
    result = text->ToULong(&read);
    *ok = read;
    text = next();
    if (!read) continue;  // the next text is the next candidate
    uint32_t members = 0;
    uint32_t found = 0;
    // Members run to the next "."; a member that does not read is counted but never found, so its
    // group cannot apply, and a candidate followed directly by "." applies at once.
    for (; text != nullptr && !isDot(text); text = next()) {
      ++members;
      bool memberRead = false;
      uint32_t member = text->ToULong(&memberRead);
      if (memberRead && occursIn(cursor, member)) ++found;
    }
    if (text == nullptr) break;  // the texts ended: the last candidate holds
    // Example: texts "5","1","2",".","0" with array {1,2} return 5. With {1}, one of two members
    // is found, so "0" becomes the candidate, the texts end, and 0 comes back with *ok true.
    if (found == members) {
      *ok = true;
      return result;
    }
    text = next();  // past the "."
  }
  return result;
}
