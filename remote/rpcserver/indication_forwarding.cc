/*
 * Looks up the security provider's four forwarder entry points and brings forwarding up or down in
 * a fixed order. Start runs the forwarder, then registers the shared sender table under the long
 * name and then the short name; a failing step undoes the earlier ones in reverse. Stop ends the
 * short registration, then the long one, then the forwarder, skipping whichever entry point the
 * provider lacks.
 */
#include "remote/rpcserver/indication_forwarding.h"

#include "clients/dmirpc/status_map.h"
#include "dmi/local_api.h"
#include "remote/rpcserver/indication_senders.h"
#include "remote/rpcserver/provider_binding.h"

namespace ruddock {

uint32_t StartIndicationForwarding() {
  auto startUp = ProviderFn<StartUpIndicationForwarderFn>(kOrdinalStartUpIndicationForwarder);
  auto shutDown = ProviderFn<ShutDownIndicationForwarderFn>(kOrdinalShutDownIndicationForwarder);
  auto start = ProviderFn<StartForwardingIndicationFn>(kOrdinalStartForwardingIndication);
  auto stop = ProviderFn<StopForwardingIndicationFn>(kOrdinalStopForwardingIndication);
  // All four are resolved before anything starts, so a start that has begun can always be undone.
  if (startUp == nullptr || shutDown == nullptr || start == nullptr || stop == nullptr) {
    return dmirpc::RPCERR_OTHER;
  }
  // The forwarder copies the table; it is constant all the same.
  auto* senders = const_cast<DmiIndicationCallbacks*>(&IndicationSenders());
  uint32_t status = startUp();
  if (status != 0) return status;
  status = start(senders, kForwardRpcNameLong, kForwardTransportName);
  if (status != 0) {
    shutDown();
    return status;
  }
  status = start(senders, kForwardRpcName, kForwardTransportName);
  if (status != 0) {
    (void)stop(kForwardRpcNameLong);
    shutDown();
    return status;
  }
  return 0;
}

void StopIndicationForwarding() {
  auto shutDown = ProviderFn<ShutDownIndicationForwarderFn>(kOrdinalShutDownIndicationForwarder);
  auto stop = ProviderFn<StopForwardingIndicationFn>(kOrdinalStopForwardingIndication);
  if (stop != nullptr) {
    (void)stop(kForwardRpcName);
    (void)stop(kForwardRpcNameLong);
  }
  if (shutDown != nullptr) shutDown();
}

}  // namespace ruddock
