// Slots 3 and 4 of the "local" transport: indication listening and the
// delivery of indications to the forwarder tables.
//
// Listening is per process, not per handle: the service layer sends each
// indication to every registration that has an indication callback, so
// the library makes one management registration of its own for it (0x100
// with an indication-callback token) when the first forwarder table
// arrives or the indication forwarder holds it (HoldListener), and
// unregisters it (0x101) when neither is left. Every kLunmarkReconnectMs,
// indications coming or not, the listener looks whether the registration
// still stands: made again with a new service layer, and made again at once
// when the service layer dropped it (one whose messages it could not
// deliver in time, as after a burst); what was sent while none stood is
// lost, each such loss counted, and nothing is delivered twice. A look's
// probe and registration wait kLunmarkLookWaitMs for their confirm (the
// service layer may have dropped it with the registration) and are tried
// again at the next look; a registration made all the same is taken back.
// The probe and the registration are sent holding no lock: one thread at
// a time sends, and a listen or stop of another thread meanwhile returns
// at once (0), the sending thread making the registration match it.
//
// Delivery. The receiver only copies each SHMMSG_EVENT block into a
// bounded queue (kLunmarkIndicationQueue); blocks past the bound are
// dropped and counted, with one event-log record (source "Lunmark") a
// minute while that happens. One indication thread, so the order is the
// service layer's, reads each block (clients/local/indication_reader.h;
// a block that fails the reader is dropped) and calls the forwarder of its
// kind in every table, with handle 0 and sender ("", "local", ""), then
// frees the records. DmiDeliverEvent's compId is that of row 0. A
// forwarder may call any DMI function, stop listening included.
//
// Thread-safety: every function may be called from any thread, a
// forwarder's included.
#ifndef CLIENTS_LOCAL_LISTENER_H_
#define CLIENTS_LOCAL_LISTENER_H_

#include <cstdint>
#include <memory>

#include "clients/local/indication_reader.h"
#include "dmi/dmi_api.h"

namespace lunmark {

// The queue between the receiver and the indication thread.
struct IndicationQueueBound {
  uint32_t blocks;
  uint64_t bytes;
};
inline constexpr IndicationQueueBound kLunmarkIndicationQueue{1024, uint64_t{64} << 20};
// How long stop-listening waits for a running forwarder of its table.
inline constexpr uint32_t kLunmarkStopWaitMs = 5000;
// How often the listener looks for a new service layer to register with.
inline constexpr uint32_t kLunmarkReconnectMs = 1000;
// At most one event-log record of dropped indications in this time.
inline constexpr uint32_t kLunmarkDropReportMs = 60000;
// The event source and id of that record.
inline constexpr const char kLunmarkEventSource[] = "Lunmark";
inline constexpr uint32_t kLunmarkEventDropped = 1;

// Slot 3 (the 2.2 form): keeps a copy of `forwarders` under the name
// `transportName` and starts listening; the addresses are ignored (this
// transport has none). 513 for a null name or table, 0x809 when that name
// listens already, else the registration's status (529 when no service
// layer runs), in which case nothing is kept. While another thread sends
// the registration, 0 at once: that one serves this table too, and one
// that fails is made again at the next look.
uint32_t IndicationListen(DmiString* transportName, DmiStringList* addresses,
                          DmiIndicationCallbacks* forwarders);

// Slot 4: removes the table of `transportName` (0 when there is none) and
// returns once a forwarder of that table that is running has returned, up
// to kLunmarkStopWaitMs (on time-out the table stays allocated); after
// that none of its forwarders runs. Called from one of that table's own
// forwarders, it does not wait for that one.
uint32_t StopIndicationListening(DmiString* transportName);

// The indication forwarder's hold on the listener (clients/local/
// forwarder.h). While a sink is set the registration stays, and every
// indication read is handed to the sink on the indication thread, after
// the tables' forwarders, as a shared reference: its records live until
// the last holder lets it go. The sink must return at once.
using IndicationSink = void (*)(std::shared_ptr<const Indication> ind);
// Sets `sink` and makes the registration: 0, or the registration's status
// (529 when no service layer runs), the sink then cleared.
[[nodiscard]] uint32_t HoldListener(IndicationSink sink);
// Clears the sink; the registration goes when no table is left either.
void ReleaseListener();

// Indications dropped since the process started: past the queue bound, or
// failing the reader.
[[nodiscard]] uint64_t DroppedIndications();

// Listener registrations found gone (their service layer ended, or it
// dropped them) and made again since the process started.
[[nodiscard]] uint64_t LostListenerRegistrations();

// Test hook: the queue bound (kLunmarkIndicationQueue by default).
void SetIndicationQueueBoundForTest(IndicationQueueBound bound);
// Test hook: how long a look's probe or registration waits for its
// confirm (kLunmarkLookWaitMs by default).
void SetListenerLookWaitForTest(uint32_t ms);
// Test hook: true while the listener's registration is one made with the
// service layer whose objects are open.
[[nodiscard]] bool ListenerRegisteredForTest();
// Test hook: true while a thread sends the listener's registration (or
// its unregistration) and waits for the answer.
[[nodiscard]] bool ListenerSendingForTest();

}  // namespace lunmark

#endif  // CLIENTS_LOCAL_LISTENER_H_
