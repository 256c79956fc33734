// The registrations of this process with remote servers, by Dunholt's own
// transport handle (a nonzero u32 never reused while the process lives):
// each holds the server's handle, where the node leads and its connections.
//
// Connections. A registration's calls go over the connection it registered
// on (the primary), kept open while it lives: the server ends a
// registration with its connection, so once the primary was lost every
// call answers DMIERR_ILLEGAL_HANDLE, as the server would. A call that
// finds the primary busy takes one of at most kMaxExtraConnections more
// (made on demand, kept until the registration ends); beyond that it waits
// for one to come free.
//
// Thread-safety: every function may be called from any thread. The table
// lock guards the map; each registration's lock its connections' states.
// A registration is shared by the calls in progress on it: Remove takes it
// out of the table and it is freed when the last call returns it.
#ifndef CLIENTS_DCE_REGISTRATIONS_H_
#define CLIENTS_DCE_REGISTRATIONS_H_

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clients/dce/node_binding.h"

namespace dunholt {

inline constexpr size_t kMaxExtraConnections = 3;

class Registration {
 public:
  Registration(NodeTarget target, platform::rpc::RpcBinding* primary, uint32_t serverHandle);
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  [[nodiscard]] uint32_t serverHandle() const { return serverHandle_; }
  [[nodiscard]] const NodeTarget& target() const { return target_; }
  // The numeric addresses the server's host name resolved to when the
  // registration was made (TCP only; the indication listener's admission).
  [[nodiscard]] const std::vector<std::string>& serverAddresses() const { return serverAddresses_; }

  // A connection for one call; Release gives it back. 0 and *out, or
  // DMIERR_ILLEGAL_HANDLE once the primary was lost, or the status of
  // making a binding.
  [[nodiscard]] uint32_t Acquire(platform::rpc::RpcBinding** out);
  void Release(platform::rpc::RpcBinding* binding);
  // The primary alone, waiting for it (unregistration goes where the
  // registration was made).
  [[nodiscard]] uint32_t AcquirePrimary(platform::rpc::RpcBinding** out);

 private:
  struct Slot {
    platform::rpc::RpcBinding* binding = nullptr;
    bool busy = false;
  };
  // REQUIRES: mu_ held, the primary idle.
  bool primaryLost();

  const NodeTarget target_;
  const uint32_t serverHandle_;
  const std::vector<std::string> serverAddresses_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::vector<Slot> slots_;  // guarded by mu_; [0] the primary
  bool lost_ = false;  // guarded by mu_
};

// Adds a registration; its transport handle (nonzero), or 0 when the table
// cannot take it.
[[nodiscard]] uint32_t AddRegistration(std::shared_ptr<Registration> r);
// The registration of `handle`, or null.
[[nodiscard]] std::shared_ptr<Registration> FindRegistration(uint32_t handle);
void RemoveRegistration(uint32_t handle);
// Every registration held now, in no particular order.
[[nodiscard]] std::vector<std::shared_ptr<Registration>> AllRegistrations();

}  // namespace dunholt

#endif  // CLIENTS_DCE_REGISTRATIONS_H_
