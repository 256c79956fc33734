/*
 * Clears, destroys and appends to a keyed list that owns heap CDmiStringValue objects, deleting
 * any string it does not keep.
 */
#include "mapper/core/string_list.h"

void CStringList::DeleteStringItems() {
  DeleteAllData<CDmiStringValue>();
  cursor_ = 0;
}

void CStringList::DestroyStringList(CStringList* list) { delete list; }

int CStringList::AppendString(uint32_t key, CDmiStringValue* value) {
  if (Append(key, value) != 0) return 1;
  delete value;
  return 0;
}
