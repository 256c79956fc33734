// CStringList: a keyed list whose data are heap CDmiStringValue objects
// that the list owns, with a key cursor for the walks over it.
//
// Ownership: the strings belong to the list from the moment they are
// added; DeleteStringItems, DestroyStringList and the destructor delete
// them. Thread-safety: that of CKeyedList (the strings are not guarded).
#ifndef MAPPER_CORE_STRING_LIST_H_
#define MAPPER_CORE_STRING_LIST_H_

#include <cstdint>

#include "mapper/core/keyed_list.h"
#include "mapper/core/string_value.h"

class CStringList : public CKeyedList {
 public:
  explicit CStringList(uint16_t type) : CKeyedList(type) {}
  ~CStringList() override { DeleteStringItems(); }

  // Clears and deletes every string, frees the nodes, cursor 0.
  void DeleteStringItems();
  // DeleteStringItems, then the list itself (null is accepted).
  static void DestroyStringList(CStringList* list);

  // The string stored under `key`, or null.
  [[nodiscard]] CDmiStringValue* FindString(uint32_t key) {
    return static_cast<CDmiStringValue*>(Find(key));
  }
  // Adds `value` (taking it) under `key`; on failure the value is deleted
  // and 0 returned.
  int AppendString(uint32_t key, CDmiStringValue* value);

  uint32_t cursor_ = 0;
};

#endif  // MAPPER_CORE_STRING_LIST_H_
