// The data library as this library reaches it: loaded once by name
// ("Tamsel.dll", the one copy of the process) and bound by ordinal through
// its own table, never through the flat symbol namespace. The exports of
// the data library that this library passes on (tamsel_exports.cc) jump
// through the bound entries; this library's own code calls those same
// exports, which the link binds to this library's definitions.
//
// TamselBind runs once at load, TamselUnbind once at unload; in between the
// entries are constant and read without a lock. An entry is null while the
// data library is not bound: the exports then answer CLERR_NOT_INITIALIZED
// (or null, with every status out-parameter set to it).
#ifndef CLIENTS_DMI2_TAMSEL_BINDING_H_
#define CLIENTS_DMI2_TAMSEL_BINDING_H_

#include <cstdint>
#include <string>
#include <type_traits>

#include "dmi/dmi_api.h"

namespace coldra {

inline constexpr const char kTamselLibrary[] = "Tamsel.dll";
inline constexpr uint32_t kTamselFirstOrdinal = 301;
inline constexpr uint32_t kTamselLastOrdinal = 481;

extern void* g_tamselEntries[kTamselLastOrdinal - kTamselFirstOrdinal + 1];

// Loads the data library (found as library_search.h says) and binds every
// ordinal of it. 0, else CLERR_MODULE_NOT_LOADED (no library),
// CLERR_BAD_TRANSPORT (no ordinal table) or the library's own attach
// status, with *problem naming the file and what went wrong; the entries
// stay null on failure. An ordinal the table lacks leaves its entry null.
[[nodiscard]] uint32_t TamselBind(std::string* problem);
void TamselUnbind();

// Calls data-library export `kOrdinal` of type R(A...).
template <uint32_t kOrdinal, typename R, typename... A>
R TamselCall(A... args) {
  static_assert(kOrdinal >= kTamselFirstOrdinal && kOrdinal <= kTamselLastOrdinal);
  auto fn = reinterpret_cast<R (*)(A...)>(g_tamselEntries[kOrdinal - kTamselFirstOrdinal]);
  if (fn != nullptr) return fn(args...);
  if constexpr (std::is_pointer_v<R>) {
    auto setStatus = [](auto arg) {
      if constexpr (std::is_same_v<decltype(arg), uint32_t*>) {
        if (arg != nullptr) *arg = CLERR_NOT_INITIALIZED;
      }
    };
    (setStatus(args), ...);
    return nullptr;
  } else {
    return CLERR_NOT_INITIALIZED;
  }
}

}  // namespace coldra

#endif  // CLIENTS_DMI2_TAMSEL_BINDING_H_
