// The security provider "Varnel.dll" (dmi/secure_provider.h) as the remote
// server reaches it: loaded at attach by absolute path from the library
// directory, RTLD_LOCAL, and bound by ordinal through its own table. Bound
// ordinals: 200 to 225, 228, 232, 290 and 500 to 503. The entries are constant between
// ProviderBind and ProviderUnbind and read without a lock.
//
// Test builds (RUDDOCK_TEST_HOOKS) take the library's name from
// RUDDOCK_TEST_PROVIDER when it is set; it must lie in the library
// directory all the same.
#ifndef REMOTE_RPCSERVER_PROVIDER_BINDING_H_
#define REMOTE_RPCSERVER_PROVIDER_BINDING_H_

#include <cstdint>

#include "dmi/local_api.h"
#include "dmi/secure_provider.h"

namespace ruddock {

// True when the provider loaded with an ordinal table.
bool ProviderBind();
void ProviderUnbind();

// The bound entry of `ordinal`, or null.
[[nodiscard]] void* ProviderEntry(uint32_t ordinal);

template <typename Fn>
[[nodiscard]] Fn ProviderFn(uint32_t ordinal) {
  return reinterpret_cast<Fn>(ProviderEntry(ordinal));
}

}  // namespace ruddock

#endif  // REMOTE_RPCSERVER_PROVIDER_BINDING_H_
