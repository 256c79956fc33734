// The DMI 2.0 handles this library gives applications: opaque nonzero u32
// ids into a table of this process, each naming a record {the transport's
// own handle, the transport}. An id is never an address and is not reused
// while live; 0 is never issued. The transport's handle never reaches the
// application.
//
// Not thread-safe by itself: the caller holds the state lock
// (client_state.h) around every call.
#ifndef CLIENTS_DMI2_HANDLE_TABLE_H_
#define CLIENTS_DMI2_HANDLE_TABLE_H_

#include <cstdint>
#include <unordered_map>

#include "clients/dmi2/transports.h"

namespace coldra {

struct DmiClientHandle {
  DmiHandle transportHandle;
  DmiTransport* transport;
};

class HandleTable {
 public:
  // *handle = a new id for {transportHandle, transport}; 0 or 516 (then
  // *handle = 0).
  [[nodiscard]] uint32_t Add(DmiHandle transportHandle, DmiTransport* transport, DmiHandle* handle);
  // The live record of `handle`, or null (the caller answers 515). The
  // pointer is valid until the record is removed.
  [[nodiscard]] const DmiClientHandle* Find(DmiHandle handle) const;
  // Removes the record of `handle` when it is live.
  void Remove(DmiHandle handle);
  void Clear();

 private:
  std::unordered_map<DmiHandle, DmiClientHandle> records_;
  DmiHandle last_ = 0;  // the last id issued
};

}  // namespace coldra

#endif  // CLIENTS_DMI2_HANDLE_TABLE_H_
