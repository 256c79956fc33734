/*
 * Decides whether an indication caller is answered. CurrentAdmissionRules snapshots the local RPC
 * folder's owner and this machine's plain addresses. Admitted checks an ncalrpc caller's uid
 * against those rules. For TCP, it matches the caller's plain address against the registrations
 * current at each call.
 */
#include "clients/dce/listener_admission.h"

#include <sys/stat.h>

#include <algorithm>

#include "clients/dce/host_addresses.h"
#include "clients/dce/registrations.h"

namespace dunholt {

using platform::rpc::kProtseqLocal;
using platform::rpc::kProtseqTcp;

AdmissionRules CurrentAdmissionRules() {
  AdmissionRules rules;
  struct stat st{};
  // If stat fails, folderOwner stays 0, so only root passes over ncalrpc.
  if (::stat(platform::rpc::LocalRpcFolder().c_str(), &st) == 0) rules.folderOwner = st.st_uid;
  for (const std::string& a : platform::rpc::LocalAddresses()) rules.localAddresses.push_back(PlainAddress(a));
  return rules;
}

bool Admitted(const AdmissionRules& rules, const std::string& protseq, const platform::rpc::PeerCredentials* peer,
              const std::string& address) {
  if (protseq == kProtseqLocal) return peer != nullptr && (peer->uid == 0 || peer->uid == rules.folderOwner);
  if (protseq != kProtseqTcp || address.empty()) return false;
  const std::string caller = PlainAddress(address);
  auto among = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), caller) != list.end();
  };
  for (const std::shared_ptr<Registration>& r : AllRegistrations()) {
    const std::string& seq = r->target().protseq;
    if (seq == kProtseqLocal && among(rules.localAddresses)) return true;
    if (seq == kProtseqTcp && among(r->serverAddresses())) return true;
  }
  return false;
}

}  // namespace dunholt
