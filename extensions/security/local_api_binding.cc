/*
 * Loads the local API library and caches its entry points in a table indexed by ordinal minus 200.
 * It also caches two functions found by symbol name. LocalApiBind fills the table and
 * LocalApiUnbind clears it; between the two, LocalApiEntry only reads it. An ordinal outside the
 * used ranges keeps a null entry, so LocalCall returns 529 for it.
 */
#include "extensions/security/local_api_binding.h"
#include "extensions/security/provider_state.h"

#include <cstdlib>
#include <string>

#include "platform/os/module.h"

namespace varnel {
namespace {

VARNEL_STATE_OBJECT platform::Module g_module;
void* g_entries[kLocalApiLastOrdinal - kLocalApiFirstOrdinal + 1] = {};
DmiGetMgmtHandleFn g_mgmtHandle = nullptr;
DmiGetStoredAttributeFn g_storedGet = nullptr;

std::string LocalApiName() {
#ifdef VARNEL_TEST_HOOKS
  const char* name = std::getenv("VARNEL_TEST_LOCAL_API");
  if (name != nullptr && *name != '\0') return name;
#endif
  return kLocalApiLibrary;
}

}  // namespace

bool LocalApiBind() {
  const std::string name = LocalApiName();
  // A name refused by LibraryNameProblem is never loaded.
  if (platform::LibraryNameProblem(name) != nullptr) return false;
  g_module = platform::Module::LoadSystemLibrary(name);
  // A library without an ordinal table is released, and binding fails.
  if (!g_module.loaded() || g_module.Ordinals() == nullptr) {
    g_module = platform::Module();
    return false;
  }
  for (uint32_t o = kLocalApiFirstOrdinal; o <= kLocalApiLastOrdinal; ++o) {
    const bool used = o <= kOrdinalLastManagement || o == kOrdinalSlExchangeThreadMemDsc ||
                      o >= kOrdinalStartUpIndicationForwarder;
    g_entries[o - kLocalApiFirstOrdinal] = used ? g_module.Ordinal(o) : nullptr;
  }
  g_mgmtHandle = g_module.SymbolAs<DmiGetMgmtHandleFn>(kDmiGetMgmtHandleSymbol);
  g_storedGet = g_module.SymbolAs<DmiGetStoredAttributeFn>(kDmiGetStoredAttributeSymbol);
  return true;
}

// The entries are cleared before the module is released, so no pointer into the unloaded library
// remains.
void LocalApiUnbind() {
  for (void*& e : g_entries) e = nullptr;
  g_mgmtHandle = nullptr;
  g_storedGet = nullptr;
  g_module = platform::Module();
}

void* LocalApiEntry(uint32_t ordinal) {
  if (ordinal < kLocalApiFirstOrdinal || ordinal > kLocalApiLastOrdinal) return nullptr;
  return g_entries[ordinal - kLocalApiFirstOrdinal];
}

DmiGetMgmtHandleFn LocalApiMgmtHandleFn() { return g_mgmtHandle; }

DmiGetStoredAttributeFn LocalApiStoredGetFn() { return g_storedGet; }

}  // namespace varnel
