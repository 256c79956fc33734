// The local DMI 2.0 API ("Lunmark.dll", dmi/local_api.h) as the monitor
// reaches it: loaded by absolute path from the library directory,
// RTLD_LOCAL, and bound by ordinal. Bound at Init, unbound at Terminate;
// the entries are constant in between.
//
// Test builds (ORMSBY_TEST_HOOKS) take the library's name from
// ORMSBY_TEST_LOCAL_API when it is set; it must still lie in the library
// directory.
#ifndef EXTENSIONS_MONITOR_LOCAL_API_H_
#define EXTENSIONS_MONITOR_LOCAL_API_H_

#include <cstdint>

#include "dmi/local_api.h"

namespace ormsby {

bool LocalApiBind();
void LocalApiUnbind();
// The entry of management ordinal 200 to 222, or null.
void* LocalApiEntry(uint32_t ordinal);

// Calls ordinal `kOrdinal` of type Fn; 529 (DMIERR_SP_INACTIVE) when the
// library or the ordinal is missing.
template <uint32_t kOrdinal, typename Fn, typename... A>
uint32_t LocalCall(A... args) {
  auto fn = reinterpret_cast<Fn>(LocalApiEntry(kOrdinal));
  if (fn == nullptr) return DMIERR_SP_INACTIVE;
  return fn(args...);
}

}  // namespace ormsby

#endif  // EXTENSIONS_MONITOR_LOCAL_API_H_
