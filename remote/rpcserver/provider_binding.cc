/*
 * Loads the security provider and copies its entries into two fixed tables, one for ordinals 200
 * to 290 and one for the forwarder's 500 to 503, so ProviderEntry is a plain array lookup.
 * ProviderBind fills both; ProviderUnbind clears them before dropping the module.
 */
#include "remote/rpcserver/provider_binding.h"

#include <cstdlib>
#include <string>

#include "platform/os/module.h"

namespace ruddock {
namespace {

constexpr uint32_t kFirstOrdinal = 200;
constexpr uint32_t kLastOrdinal = 290;

platform::Module& Provider() {
  static platform::Module* module = new platform::Module();  // lives for the process
  return *module;
}
void* g_entries[kLastOrdinal - kFirstOrdinal + 1] = {};
// The indication forwarder's ordinals 500 to 503.
void* g_forwarderEntries[kOrdinalStopForwardingIndication - kOrdinalStartUpIndicationForwarder + 1] = {};

// Only ordinals up to kOrdinalGetMAGroups and three single ones get an entry; the rest of 200 to
// 290 stays null.
bool IsBound(uint32_t o) {
  return o <= kOrdinalGetMAGroups || o == kOrdinalInsertMAGroupsIntoTable ||
         o == kOrdinalVerifyCredentials || o == kOrdinalSlExchangeThreadMemDsc;
}

std::string ProviderName() {
#ifdef RUDDOCK_TEST_HOOKS
  const char* name = std::getenv("RUDDOCK_TEST_PROVIDER");
  if (name != nullptr && *name != '\0') return name;
#endif
  return kSecureProviderLibrary;
}

}  // namespace

bool ProviderBind() {
  const std::string name = ProviderName();
  if (platform::LibraryNameProblem(name) != nullptr) return false;
  Provider() = platform::Module::LoadSystemLibrary(name);
  // A library without an ordinal table is dropped again, so no half-bound module remains.
  if (!Provider().loaded() || Provider().Ordinals() == nullptr) {
    Provider() = platform::Module();
    return false;
  }
  for (uint32_t o = kFirstOrdinal; o <= kLastOrdinal; ++o) {
    g_entries[o - kFirstOrdinal] = IsBound(o) ? Provider().Ordinal(o) : nullptr;
  }
  for (uint32_t o = kOrdinalStartUpIndicationForwarder; o <= kOrdinalStopForwardingIndication; ++o) {
    g_forwarderEntries[o - kOrdinalStartUpIndicationForwarder] = Provider().Ordinal(o);
  }
  return true;
}

void ProviderUnbind() {
  for (void*& e : g_entries) e = nullptr;
  for (void*& e : g_forwarderEntries) e = nullptr;
  Provider() = platform::Module();
}

void* ProviderEntry(uint32_t ordinal) {
  if (ordinal >= kOrdinalStartUpIndicationForwarder && ordinal <= kOrdinalStopForwardingIndication) {
    return g_forwarderEntries[ordinal - kOrdinalStartUpIndicationForwarder];
  }
  // Any ordinal outside both ranges, such as 199 or 291, yields null.
  if (ordinal < kFirstOrdinal || ordinal > kLastOrdinal) return nullptr;
  return g_entries[ordinal - kFirstOrdinal];
}

}  // namespace ruddock
