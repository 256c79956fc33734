#include "clients/dmi2/tamsel_binding.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "platform/os/module.h"

namespace coldra {

void* g_tamselEntries[kTamselLastOrdinal - kTamselFirstOrdinal + 1] = {};

namespace {

// Holds the library's reference from load to unload.
platform::Module g_tamsel;

}  // namespace

uint32_t TamselBind() {
  uint32_t error = 0;
  platform::Module module = platform::Module::LoadSystemLibrary(kTamselLibrary, &error);
  if (!module.loaded()) return CLERR_MODULE_NOT_LOADED;
  if (uint32_t attach = module.AttachStatus(); attach != 0) return attach;
  const platform::OrdinalTable* table = module.Ordinals();
  if (table == nullptr) return CLERR_BAD_TRANSPORT;
  void* entries[std::size(g_tamselEntries)] = {};
  for (uint32_t i = 0; i < table->count; ++i) {
    const platform::OrdinalEntry& e = table->entries[i];
    if (e.ordinal >= kTamselFirstOrdinal && e.ordinal <= kTamselLastOrdinal) {
      entries[e.ordinal - kTamselFirstOrdinal] = e.address;
    }
  }
  std::copy(std::begin(entries), std::end(entries), std::begin(g_tamselEntries));
  g_tamsel = std::move(module);
  return 0;
}

void TamselUnbind() {
  std::fill(std::begin(g_tamselEntries), std::end(g_tamselEntries), nullptr);
  g_tamsel.Close();
}

}  // namespace coldra
