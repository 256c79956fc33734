// Numeric IP addresses of hosts, as the indication listener compares and
// hands them out: what a server's host name resolves to, the local address
// this machine would reach a peer from, and a peer address in its plain
// form (an IPv4 peer seen through an IPv6 socket as a.b.c.d).
//
// No state; thread-safe. NumericAddressesOf may wait for name resolution;
// the others do not wait.
#ifndef CLIENTS_DCE_HOST_ADDRESSES_H_
#define CLIENTS_DCE_HOST_ADDRESSES_H_

#include <string>
#include <string_view>
#include <vector>

namespace dunholt {

// The numeric addresses of `host` (a name or a numeric address), plain;
// empty when it does not resolve.
[[nodiscard]] std::vector<std::string> NumericAddressesOf(const std::string& host);

// The local address the kernel's routes would send from toward `peer` (a
// numeric address); "" when there is no route. Nothing is sent.
[[nodiscard]] std::string LocalAddressToward(const std::string& peer);

// "::ffff:a.b.c.d" as "a.b.c.d"; any other text unchanged.
[[nodiscard]] std::string PlainAddress(std::string_view address);

}  // namespace dunholt

#endif  // CLIENTS_DCE_HOST_ADDRESSES_H_
