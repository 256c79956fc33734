// Whom the indication listener answers: only the servers this program
// deals with. Over ncalrpc a caller whose kernel credentials are root or
// the owner of the local RPC folder; over ncacn_ip_tcp a caller whose
// address is one of the servers the program holds a registration with (a
// registration over ncalrpc stands for every address of this machine).
// Anyone else is answered 523 and reaches no callback: otherwise whoever
// reaches the port could tell the program that its components were
// deleted.
//
// The rules are taken when listening starts; the registrations are read at
// each call. Thread-safe; Admitted does not wait (it runs on the server's
// I/O thread).
#ifndef CLIENTS_DCE_LISTENER_ADMISSION_H_
#define CLIENTS_DCE_LISTENER_ADMISSION_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/rpc/transport.h"

namespace dunholt {

// What a caller refused by the listener is answered.
inline constexpr uint32_t kCallerRefused = 523;

struct AdmissionRules {
  uint32_t folderOwner = 0;                 // besides root, over ncalrpc
  std::vector<std::string> localAddresses;  // this machine's, loopback included
};

// The rules of this machine now: the local RPC folder's owner (root when
// it cannot be read) and its addresses.
[[nodiscard]] AdmissionRules CurrentAdmissionRules();

// `peer` is the kernel's word (ncalrpc; null over TCP), `address` the
// caller's numeric address (TCP).
[[nodiscard]] bool Admitted(const AdmissionRules& rules, const std::string& protseq,
                            const platform::rpc::PeerCredentials* peer, const std::string& address);

}  // namespace dunholt

#endif  // CLIENTS_DCE_LISTENER_ADMISSION_H_
