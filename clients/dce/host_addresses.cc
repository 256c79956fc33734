/*
 * Turns host names and socket addresses into numeric address text. Resolver results are formatted
 * with getnameinfo's NI_NUMERICHOST, stripped of the IPv4-mapped prefix by PlainAddress, and kept
 * in resolver order without repeats. LocalAddressToward finds the source address by connecting a
 * datagram socket toward the peer and reading the socket's own name.
 */
#include "clients/dce/host_addresses.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "platform/rpc/transport.h"

namespace dunholt {
namespace {

std::string numericOf(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST] = "";
  // A failed conversion yields an empty string, which NumericAddressesOf skips.
  if (::getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return {};
  return PlainAddress(host);
}

}  // namespace

std::string PlainAddress(std::string_view address) {
  constexpr std::string_view kMapped = "::ffff:";
  if (address.size() > kMapped.size() && address.substr(0, kMapped.size()) == kMapped &&
      address.find('.') != std::string_view::npos) {
    return std::string(address.substr(kMapped.size()));
  }
  return std::string(address);
}

std::vector<std::string> NumericAddressesOf(const std::string& host) {
  addrinfo hints{};
  // Fixing the socket type avoids one entry per socket type for the same address; the find below
  // drops any repeats that remain.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return {};
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    std::string a = numericOf(ai->ai_addr, ai->ai_addrlen);
    if (!a.empty() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  }
  ::freeaddrinfo(res);
  return out;
}

std::string LocalAddressToward(const std::string& peer) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  // Any port: a datagram socket's connect only picks the route.
  if (::getaddrinfo(peer.c_str(), "9", &hints, &res) != 0) return {};
  std::string out;
  const platform::rpc::Socket fd(::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (fd.fd() >= 0 && ::connect(fd.fd(), res->ai_addr, res->ai_addrlen) == 0 &&
      ::getsockname(fd.fd(), reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    out = numericOf(reinterpret_cast<sockaddr*>(&local), len);
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace dunholt
