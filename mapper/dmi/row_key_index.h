// RowKeyIndex: for one row list of the mapping database, the first regular
// row (in list order) holding each key-value list. CBrenthal builds it from
// the list on the first lookup by keys and drops it when rows or key texts
// change in a way it cannot follow; it answers exactly what a scan of the
// list from the head answers.
//
// Thread-safety: none; CBrenthal guards its indexes with one lock.
#ifndef MAPPER_DMI_ROW_KEY_INDEX_H_
#define MAPPER_DMI_ROW_KEY_INDEX_H_

#include <cstdint>
#include <string>
#include <unordered_map>

#include "mapper/core/keyed_list.h"
#include "mapper/core/mapping_records.h"

class RowKeyIndex {
 public:
  // The key-value list `keys` (texts keyed by key attribute id, in list
  // order) as one text: two lists give the same text exactly when their
  // ids, order and values are equal (CDmiStringValue::SameValue, letter
  // case included). The walk takes
  // at most Count() steps, so a list with a repeated id cannot hold it.
  static std::u16string KeyText(CKeyedList* keys);

  // Indexes every regular row of `rows` whose cell has a key-value list.
  void Build(CKeyedList* rows);
  // The first regular row holding `keyText`, or 0.
  [[nodiscard]] uint32_t Find(const std::u16string& keyText) const;
  // A regular row appended at the tail of the list.
  void Appended(uint32_t row, const CellInfo& cell);
  // Whether the index still holds after the row is removed from the list
  // (false: it named that row first, the next holder is unknown).
  [[nodiscard]] bool Removed(uint32_t row, const CellInfo& cell);

 private:
  std::unordered_map<std::u16string, uint32_t> first_;
};

#endif  // MAPPER_DMI_ROW_KEY_INDEX_H_
