// The transports of the client front end: one record per transport module,
// read from the client key's Remoting subkeys once at load (else the three
// built-in ones), each bound on first use by loading its module and filling
// its entry table through MipGetInfo with the version negotiation below.
//
// Binding: ask for 2.2; when MipGetInfo fails having written a version
// below 2.2, ask once more for that version (the table is not zeroed
// again); accept 2.0, 2.1, 2.2 and any major version below 2. Every failure
// unbinds, so the next use loads the module again.
//
// Modules are named by configuration, so a module name is a bare file
// name: any folder in front of it is dropped and the name is looked for in
// the folders of library_search.h (TransportModulePath); a name that is
// empty, "." or ".." after that, or that no folder holds, cannot be loaded
// (CLERR_MODULE_NOT_LOADED).
//
// Thread-safety. The list and each record's name and module are constant
// from TransportListLoad to TransportListFree. Binding is serialised by the
// bind lock, and `bound` is set inside it, so a module is loaded and its
// table filled once even when several threads use it first together; a
// bound transport stays bound until unload, so its table is read without a
// lock once EnsureTransportBound returned 0. `listening` is guarded by the
// caller's listen lock. No lock is held while a slot runs.
#ifndef CLIENTS_DMI2_TRANSPORTS_H_
#define CLIENTS_DMI2_TRANSPORTS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "dmi/mip_entry_table.h"
#include "platform/os/module.h"

namespace coldra {

struct DmiTransport {
  platform::Module module;                 // loaded module; empty while unbound
  std::string name;                        // registry "Type" or built-in name
  std::string moduleFile;                  // registry "Module" or built-in file
  std::unique_ptr<MipEntryTable> entries;  // null while unbound
  uint16_t major = 0;                      // version the module reported
  uint16_t minor = 0;
  bool bound = false;      // guarded by the bind lock
  bool listening = false;  // guarded by the listen lock (client_state.h)

  // The slot's function, or null. REQUIRES: bound.
  template <typename Fn>
  [[nodiscard]] Fn Slot(uint32_t slot) const {
    return reinterpret_cast<Fn>(entries->slot[slot]);
  }
};

// The built-in transports, in list order.
struct BuiltinTransport {
  const char* name;
  const char* moduleFile;
};
inline constexpr BuiltinTransport kBuiltinTransports[] = {
    {"rap", "Marrisk.DLL"},
    {"dce", "Dunholt.DLL"},
    {"local", "Lunmark.DLL"},
};

// The absolute path of transport module `moduleFile` in the first search
// folder holding it, or "" when the name cannot name a module or none does.
[[nodiscard]] std::string TransportModulePath(std::string_view moduleFile);

// Reads the transport list (client key, else the built-ins). 0, or
// CLERR_NO_TRANSPORT when the list is empty. A transport that cannot be
// added is left out.
[[nodiscard]] uint32_t TransportListLoad();
// Unbinds and frees every transport.
void TransportListFree();

// Transports in list order; null past the last.
[[nodiscard]] uint32_t TransportCount();
[[nodiscard]] DmiTransport* TransportAt(uint32_t index);

// The first transport whose name equals `name` without case; null and
// CLERR_BAD_NODE when there is none.
[[nodiscard]] DmiTransport* FindTransport(std::string_view name, uint32_t* status);
// FindTransport, then EnsureTransportBound; null and the status on failure.
[[nodiscard]] DmiTransport* FindAndBindTransport(std::string_view name, uint32_t* status);
// Binds `transport` unless it is bound. 0, CLERR_BAD_NODE for null, or the
// binding's status (516, 0x801, 0x802, or MipGetInfo's own).
[[nodiscard]] uint32_t EnsureTransportBound(DmiTransport* transport);

}  // namespace coldra

#endif  // CLIENTS_DMI2_TRANSPORTS_H_
