// The state of the client front end that its exports share, set up at
// load (client_library.cc) and torn down at unload.
//
// Locks, in the order they are taken (never the other way round):
//   1. g_listenLock  serialises indication listening and stopping on every
//                    transport, and guards each transport's `listening`;
//   2. the bind lock of transports.cc, taken to bind a transport;
//   3. g_stateLock   guards the default node, the callback table and the
//                    handle table, and the reading of a handle's slot. It is
//                    held only while those are read or changed: never while
//                    a transport's slot or an application callback runs.
#ifndef CLIENTS_DMI2_CLIENT_STATE_H_
#define CLIENTS_DMI2_CLIENT_STATE_H_

#include <cstdint>
#include <string_view>

#include "base/thread_annotations.h"
#include "clients/dmi2/handle_table.h"
#include "clients/dmi2/transports.h"
#include "platform/os/sync.h"

namespace coldra {

extern platform::CriticalSection g_listenLock;
extern platform::CriticalSection g_stateLock;

// Null when the library did not attach (the registrations then answer
// CLERR_NOT_INITIALIZED).
extern HandleTable* g_handles PT_GUARDED_BY(g_stateLock);
extern DmiNodeAddress* g_defaultNode GUARDED_BY(g_stateLock);  // system descriptor
extern DmiIndicationCallbacks g_callbacks GUARDED_BY(g_stateLock);
// The transport named "local", or null; constant between load and unload.
extern DmiTransport* g_localTransport;
// The eight forwarders handed to a transport's listen slot.
extern DmiIndicationCallbacks g_forwarders;

// True for a string with a nonzero size and a non-empty text; *text is
// that text (up to its terminator, within `size`).
[[nodiscard]] bool IsNamedString(const DmiString* s, std::string_view* text);

// Under the state lock: the record of `handle` and its transport's `slot`.
// 515 for a handle that is not live, 0x808 for an empty slot.
[[nodiscard]] uint32_t HandleSlot(DmiHandle handle, uint32_t slot, DmiHandle* transportHandle,
                                  DmiTransport** transport, MipEntry* entry);

}  // namespace coldra

#endif  // CLIENTS_DMI2_CLIENT_STATE_H_
