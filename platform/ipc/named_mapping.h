// A named mapping: `size` bytes of shared memory, zero when created, that
// every process opening the name sees. The rules of named_object.h hold
// (placement, first-opener initialisation, owner checks, lifetime).
//
// A mapping's bytes are written by other processes at any time: read each
// field once into a private copy before checking and using it.
#ifndef PLATFORM_IPC_NAMED_MAPPING_H_
#define PLATFORM_IPC_NAMED_MAPPING_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/ipc/named_object.h"

namespace platform {

class NamedMapping : public NamedObject {
 public:
  // Opens or creates the mapping `name` of `size` bytes. An existing one of
  // another size is refused with kErrorInvalidData. On failure *out is
  // untouched.
  [[nodiscard]] static bool Open(std::string_view name, size_t size, IpcDisposition disposition,
                                 const IpcOpenOptions& options, NamedMapping* out);

  [[nodiscard]] uint8_t* data() const { return valid() ? header() + kIpcHeaderSize : nullptr; }
  [[nodiscard]] size_t size() const { return valid() ? size_ : 0; }

 private:
  size_t size_ = 0;
};

}  // namespace platform

#endif  // PLATFORM_IPC_NAMED_MAPPING_H_
