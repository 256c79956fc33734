/*
 * Loads the local API library by name, copies the address of each management ordinal from kFirst
 * through kLast into a fixed array, and answers lookups from that array until unbinding clears it
 * and drops the module. Binding must come before any lookup that is expected to find an entry.
 */
#include "extensions/monitor/local_api.h"

#include <cstdlib>
#include <string>

#include "platform/os/module.h"

namespace ormsby {
namespace {

constexpr uint32_t kFirst = kOrdinalDmiRegister;
constexpr uint32_t kLast = kOrdinalLastManagement;

platform::Module& module() {
  static platform::Module m;
  return m;
}
// One slot per ordinal, indexed by ordinal minus kFirst; zero-initialised, so lookups before a
// successful bind yield null.
void* g_entries[kLast - kFirst + 1] = {};

std::string localApiName() {
#ifdef ORMSBY_TEST_HOOKS
  const char* name = std::getenv("ORMSBY_TEST_LOCAL_API");
  if (name != nullptr && *name != '\0') return name;
#endif
  return kLocalApiLibrary;
}

}  // namespace

bool LocalApiBind() {
  const std::string name = localApiName();
  if (platform::LibraryNameProblem(name) != nullptr) return false;
  module() = platform::Module::LoadSystemLibrary(name);
  // A library without an ordinal table counts as not loaded; assigning an empty module drops the
  // loaded one so nothing stays held.
  if (!module().loaded() || module().Ordinals() == nullptr) {
    module() = platform::Module();
    return false;
  }
  for (uint32_t o = kFirst; o <= kLast; ++o) g_entries[o - kFirst] = module().Ordinal(o);
  return true;
}

void LocalApiUnbind() {
  for (void*& e : g_entries) e = nullptr;
  module() = platform::Module();
}

void* LocalApiEntry(uint32_t ordinal) {
  // Ordinals outside the range, such as kFirst - 1 or kLast + 1, return null instead of indexing
  // past the array.
  if (ordinal < kFirst || ordinal > kLast) return nullptr;
  return g_entries[ordinal - kFirst];
}

}  // namespace ormsby
