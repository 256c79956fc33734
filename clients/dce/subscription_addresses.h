// The addresses a program subscribes with (slot 1) and every address the
// listener answers at (slot 31), as node-address texts "host[endpoint]".
//
// Slot 1: the node address {"host[endpoint]", "DCE", sequence} of the
// listener's endpoint on that sequence, RPCERR_NO_PROTSEQ when it does not
// listen there. The host is, over ncacn_ip_tcp, the local address the
// program reaches its server from when it holds a registration over TCP,
// else this machine's first IPv4 address that is not loopback (loopback
// when it has none); over ncalrpc this machine's name.
// Slot 31: every "host[endpoint]" on the sequence, or with a null sequence
// every one as "SEQUENCE:host[endpoint]".
//
// Results are allocated through the calling thread's slot-0 descriptor,
// else the process default; null out pointers answer RPCERR_BAD_BINDING.
// Thread-safe.
#ifndef CLIENTS_DCE_SUBSCRIPTION_ADDRESSES_H_
#define CLIENTS_DCE_SUBSCRIPTION_ADDRESSES_H_

#include <cstdint>

#include "dmi/dmi_api.h"

namespace dunholt {

// The rpc name of the subscription addresses, as the remote server's
// forwarding is registered for it.
inline constexpr char kSubscriptionRpc[] = "DCE";

[[nodiscard]] uint32_t GetSubscriptionAddress(DmiString* rpcName, DmiString* protseq, DmiNodeAddress** out);
[[nodiscard]] uint32_t ListSubscriptionAddresses(DmiString* rpcName, DmiString* protseq, DmiStringList** out);

}  // namespace dunholt

#endif  // CLIENTS_DCE_SUBSCRIPTION_ADDRESSES_H_
