// The "dce" transport's indication listener: this process serves the
// indication interface, and the remote servers' senders call it.
//
// Slot 3 (IndicationListen) takes protocol sequences ("ncalrpc",
// "ncacn_ip_tcp"; none: ncalrpc only, so a TCP port opens to the network
// only when asked), opens a dynamic endpoint on each, registers the
// interface with the runtime and with the local endpoint mapper (the
// senders' probe looks there) and listens for at most kListenerMaxCalls
// calls at once. A process has one RPC server, so one name listens at a
// time: a second slot 3 answers CLERR_ALREADY_LISTENING.
//
// A call is answered only for admitted callers (listener_admission.h, 523
// otherwise, before its stub is decoded); its records go to the front
// end's forwarder of its kind (indication_calls.h) and the forwarder's
// status is the answer; a stub that does not decode is a fault.
//
// Slot 4 (StopIndicationListening) takes the entries out of the mapper,
// stops listening (when slot 3 started it), waits for the calls in progress
// at most kListenerStopWaitMs and unregisters the interface; the endpoints
// stay open in the runtime, refusing every call until a new slot 3.
//
// Thread-safety: slots 3 and 4 are serialised; calls run on the runtime's
// threads.
#ifndef CLIENTS_DCE_INDICATION_LISTENER_H_
#define CLIENTS_DCE_INDICATION_LISTENER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "dmi/dmi_api.h"

namespace dunholt {

inline constexpr uint32_t kListenerMaxCalls = 4;
inline constexpr uint32_t kListenerStopWaitMs = 5000;
// The annotation of the listener's entries in the endpoint mapper.
inline constexpr char kListenerAnnotation[] = "DMI indications";

[[nodiscard]] uint32_t IndicationListen(DmiString* name, DmiStringList* protseqs,
                                        DmiIndicationCallbacks* forwarders);
[[nodiscard]] uint32_t StopIndicationListening(DmiString* name);

// Where the listener answers now, one entry per protocol sequence, host
// and endpoint (TCP: one per local address); empty when not listening.
struct ListenerEndpoint {
  std::string protseq;
  std::string host;
  std::string endpoint;
};
[[nodiscard]] std::vector<ListenerEndpoint> ListenerEndpoints();

}  // namespace dunholt

#endif  // CLIENTS_DCE_INDICATION_LISTENER_H_
