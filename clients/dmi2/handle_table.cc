#include "clients/dmi2/handle_table.h"

#include <new>

namespace coldra {

uint32_t HandleTable::Add(DmiHandle transportHandle, DmiTransport* transport, DmiHandle* handle) {
  *handle = 0;
  // Ids count up and wrap, skipping 0 and any id still live, so a stale id
  // is answered 515 for as long as the counter takes to come round.
  DmiHandle id = last_;
  do {
    ++id;
  } while (id == 0 || records_.count(id) != 0);
  try {
    records_.emplace(id, DmiClientHandle{transportHandle, transport});
  } catch (const std::bad_alloc&) {
    return DMIERR_OUT_OF_MEMORY;
  }
  last_ = id;
  *handle = id;
  return 0;
}

const DmiClientHandle* HandleTable::Find(DmiHandle handle) const {
  auto it = records_.find(handle);
  return it != records_.end() ? &it->second : nullptr;
}

void HandleTable::Remove(DmiHandle handle) { records_.erase(handle); }

void HandleTable::Clear() { records_.clear(); }

}  // namespace coldra
