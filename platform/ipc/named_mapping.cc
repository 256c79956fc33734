/*
 * Opens a mapping through NamedObject::OpenObject and records its payload size for data() and
 * size().
 */
#include "platform/ipc/named_mapping.h"

#include <utility>

namespace platform {

bool NamedMapping::Open(std::string_view name, size_t size, IpcDisposition disposition,
                        const IpcOpenOptions& options, NamedMapping* out) {
  // Built locally and moved into *out only on success.
  NamedMapping m;
  if (!m.OpenObject(name, IpcKind::kMapping, size, disposition, options, nullptr, nullptr)) {
    return false;
  }
  m.size_ = size;
  *out = std::move(m);
  return true;
}

}  // namespace platform
