// The local DMI 2.0 API ("Lunmark.dll", dmi/local_api.h) as this library
// reaches it: loaded once at attach by absolute path from the library
// directory, RTLD_LOCAL, and bound by ordinal through its own table. The
// entries are constant between LocalApiBind and LocalApiUnbind and read
// without a lock.
//
// Test builds (VARNEL_TEST_HOOKS) take the name of the library to bind
// from VARNEL_TEST_LOCAL_API when it is set; the name must still lie in
// the library directory (platform::LibraryNameProblem).
#ifndef EXTENSIONS_SECURITY_LOCAL_API_BINDING_H_
#define EXTENSIONS_SECURITY_LOCAL_API_BINDING_H_

#include <cstdint>

#include "dmi/local_api.h"

namespace varnel {

inline constexpr uint32_t kLocalApiFirstOrdinal = 200;
inline constexpr uint32_t kLocalApiLastOrdinal = 503;

// Loads and binds the local API. True when it loaded with an ordinal
// table; an ordinal it lacks stays null.
bool LocalApiBind();
void LocalApiUnbind();

// The bound entry of `ordinal` (200 to 222, 290, 500 to 503), or null.
void* LocalApiEntry(uint32_t ordinal);
// The bound "DmiGetMgmtHandle", or null.
DmiGetMgmtHandleFn LocalApiMgmtHandleFn();
// The bound "DmiGetStoredAttribute", or null.
DmiGetStoredAttributeFn LocalApiStoredGetFn();

// Calls local-API management function `kOrdinal` of type Fn; 529 when the
// library or the ordinal is missing.
template <uint32_t kOrdinal, typename Fn, typename... A>
uint32_t LocalCall(A... args) {
  auto fn = reinterpret_cast<Fn>(LocalApiEntry(kOrdinal));
  if (fn == nullptr) return DMIERR_SP_INACTIVE;
  return fn(args...);
}

}  // namespace varnel

#endif  // EXTENSIONS_SECURITY_LOCAL_API_BINDING_H_
