/*
 * Binds the data library once: TamselBind finds and loads its file, checks its attach status and
 * ordinal table, copies each address whose ordinal lies in 301..481 into g_tamselEntries, and
 * keeps the module referenced. TamselCall reads those entries for each forwarded export.
 * TamselUnbind clears the entries and only then releases the module.
 */
#include "clients/dmi2/tamsel_binding.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <utility>

#include "clients/dmi2/library_search.h"
#include "platform/os/module.h"

namespace coldra {

// One slot per ordinal, indexed by ordinal minus 301: ordinal 332 lands in slot 31.
void* g_tamselEntries[kTamselLastOrdinal - kTamselFirstOrdinal + 1] = {};

namespace {

// Holds the library's reference from load to unload. A pointer, as it is
// set by the load-time constructor, which may run before any static
// object of this library is built.
platform::Module* g_tamsel = nullptr;

}  // namespace

uint32_t TamselBind(std::string* problem) {
  const std::string path = FindSystemLibrary(kTamselLibrary);
  if (path.empty()) {
    *problem = "cannot load the data library: no " + platform::LibraryFileName(kTamselLibrary) +
               " in " + DescribeSearchFolders();
    return CLERR_MODULE_NOT_LOADED;
  }
  platform::Module module = platform::Module::Load(path);
  if (!module.loaded()) {
    *problem = "cannot load the data library " + path + ": " + platform::Module::LastLoadError();
    return CLERR_MODULE_NOT_LOADED;
  }
  if (uint32_t attach = module.AttachStatus(); attach != 0) {
    *problem = "the data library " + path + " did not attach";
    return attach;
  }
  const platform::OrdinalTable* table = module.Ordinals();
  if (table == nullptr) {
    *problem = "the data library " + path + " has no ordinal table";
    return CLERR_BAD_TRANSPORT;
  }
  // Staged locally so the shared entries stay null unless every later step succeeds.
  void* entries[std::size(g_tamselEntries)] = {};
  for (uint32_t i = 0; i < table->count; ++i) {
    const platform::OrdinalEntry& e = table->entries[i];
    if (e.ordinal >= kTamselFirstOrdinal && e.ordinal <= kTamselLastOrdinal) {
      entries[e.ordinal - kTamselFirstOrdinal] = e.address;
    }
  }
  g_tamsel = new (std::nothrow) platform::Module(std::move(module));
  if (g_tamsel == nullptr) {
    *problem = "no memory";
    return DMIERR_OUT_OF_MEMORY;
  }
  // Published only once the module reference is held.
  std::copy(std::begin(entries), std::end(entries), std::begin(g_tamselEntries));
  return 0;
}

void TamselUnbind() {
  // Cleared before the module is released, so later forwarded calls find null entries and answer
  // not-initialised.
  std::fill(std::begin(g_tamselEntries), std::end(g_tamselEntries), nullptr);
  delete g_tamsel;
  g_tamsel = nullptr;
}

}  // namespace coldra
