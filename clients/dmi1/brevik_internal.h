// What the files of the library share: the token table that stands for the
// addresses the original carried in blocks and messages.
#ifndef CLIENTS_DMI1_BREVIK_INTERNAL_H_
#define CLIENTS_DMI1_BREVIK_INTERNAL_H_

#include <cstdint>

#include "dmi/brevik.h"

namespace brevik {

// The token table. Tokens are nonzero counters, never addresses; a token
// is looked up and checked for its kind on every use. Thread-safe.
[[nodiscard]] uint32_t TokenCreate(uint32_t kind, void* pointer, uint32_t size);
void TokenRelease(uint32_t token);
// The buffer of a confirm-buffer token and its size; null for anything else.
[[nodiscard]] void* TokenBuffer(uint32_t token, uint32_t* size);
// Calls a function token; 0x6000 when `token` is none.
[[nodiscard]] uint32_t TokenCall(uint32_t token, void* argument);

}  // namespace brevik

#endif  // CLIENTS_DMI1_BREVIK_INTERNAL_H_
