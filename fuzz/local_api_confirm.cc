// Arbitrary bytes as the confirm data of every DMI 1.x command the local
// DMI 2.0 API reads: each decoder reads only inside the confirm, and what
// it returns lies inside it too.
#include <cstddef>
#include <cstdint>

#include "clients/local/confirm_decoders.h"

namespace {

// Entries read of a list page (the decoders' own bound is the confirm).
constexpr uint32_t kEntries = 4;

void check(bool inside) {
  if (!inside) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lunmark;
  const ConfirmReader rd(data, size);
  for (uint32_t i = 0; i < kEntries; ++i) {
    if (auto c = DecodeComponentEntry(rd, i)) check(c->name.size() <= size);
    if (auto g = DecodeGroupEntry(rd, i)) check(g->keys.size() <= size / 4);
    if (auto a = DecodeAttributeEntry(rd, i)) check(a->items.size() <= size / 8);
    (void)DecodeClassEntry(rd, i);
  }
  if (auto l = DecodeLanguages(rd)) check(l->size() <= size / 4);
  std::string specLevel, description;
  // The two offsets may name the one text.
  if (DecodeVersion(rd, &specLevel, &description)) check(specLevel.size() <= size && description.size() <= size);
  if (auto v = DecodeGetEntry(rd)) check(v->bytes.size() <= size);
  uint32_t type = 0, access = 0;
  (void)DecodeAttributeType(rd, &type, &access);
  RowAnswer row;
  uint32_t values = 0;
  if (DecodeRowPiece(rd, true, &row, &values)) check(row.values.size() <= values);
  for (uint32_t at : {0u, 4u}) check(DecodeInstallMessages(rd, at).size() <= size / 4);
  return 0;
}
