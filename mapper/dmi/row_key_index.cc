// RowKeyIndex: the first regular row of a row list per key-value list.
#include "mapper/dmi/row_key_index.h"

#include "mapper/core/string_value.h"

// Each entry becomes five header units followed by the value: id 0x00020001 with text "ab" adds
// 0x0001, 0x0002, 't', 2, 0, 'a', 'b'. The walk ends after Count() entries or at the first null
// value, whichever comes first.
std::u16string RowKeyIndex::KeyText(CKeyedList* keys) {
  std::u16string out;
  if (keys == nullptr) return out;
  const uint32_t count = keys->Count();
  uint32_t id = 0;
  auto* text = static_cast<CDmiStringValue*>(keys->First(&id));
  for (uint32_t i = 0; i < count && text != nullptr; ++i) {
    // Id, date flag and length first, so no value can pass for a boundary
    // or a date for a text.
    const std::u16string value = text->ValueText();
    const auto length = static_cast<uint32_t>(value.size());
    out.push_back(static_cast<char16_t>(id & 0xFFFFu));
    out.push_back(static_cast<char16_t>(id >> 16));
    out.push_back(text->IsDate() ? u'd' : u't');
    out.push_back(static_cast<char16_t>(length & 0xFFFFu));
    out.push_back(static_cast<char16_t>(length >> 16));
    out.append(value);
    text = static_cast<CDmiStringValue*>(keys->Next(&id));
  }
  return out;
}

// Clears the map, then feeds the rows through Appended in list order, so each key keeps the
// earliest qualifying row.
void RowKeyIndex::Build(CKeyedList* rows) {
  first_.clear();
  if (rows == nullptr) return;
  uint32_t row = 0;
  for (auto* cell = static_cast<CellInfo*>(rows->First(&row)); cell != nullptr;
       cell = static_cast<CellInfo*>(rows->Next(&row))) {
    Appended(row, *cell);
  }
}

uint32_t RowKeyIndex::Find(const std::u16string& keyText) const {
  auto it = first_.find(keyText);
  return it == first_.end() ? 0 : it->second;
}

void RowKeyIndex::Appended(uint32_t row, const CellInfo& cell) {
  // Row numbers that read as zero or negative as int32_t (0 and 0x80000000 upward) are not regular
  // rows and are never indexed.
  if (static_cast<int32_t>(row) <= 0 || cell.keyValues == nullptr) return;
  // try_emplace leaves an existing entry alone, so a later row with the same key text never
  // replaces the first one.
  first_.try_emplace(KeyText(cell.keyValues.get()), row);
}

bool RowKeyIndex::Removed(uint32_t row, const CellInfo& cell) {
  // A row that could never have been indexed leaves the index valid.
  if (static_cast<int32_t>(row) <= 0 || cell.keyValues == nullptr) return true;
  auto it = first_.find(KeyText(cell.keyValues.get()));
  // False only when the entry names exactly this row; another holder of the same key text stays
  // first.
  return it == first_.end() || it->second != row;
}
