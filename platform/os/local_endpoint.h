// Local endpoints of the service-manager and window stand-ins and of the WMI
// control channel: Unix stream sockets in the caller's private runtime
// folder, reached only by the same account (or root).
//
// The runtime folder is $DMI_RUNTIME_DIR when set, else "/run/dmi" for root
// (the machine's, whatever XDG_RUNTIME_DIR says), else
// "$XDG_RUNTIME_DIR/dmi" when XDG_RUNTIME_DIR is set, else "/tmp/dmi-<uid>". It is created with mode 0700 and used
// only when it is a real folder (no link) owned by the effective user with
// no access for group or others; anything else there is refused with 5, so
// another account can neither squat an endpoint nor redirect one.
//
// An endpoint "<folder>/<prefix><name>" (prefix from DMI_IPC_NAMESPACE) is
// live while its owner holds an exclusive flock on "<...>.lock" beside it;
// the lock dies with the process, so a socket file left by a crash is known
// stale and replaced. Both sides check the peer's kernel credentials: a
// peer of another account (other than root) is dropped.
//
// Every call returns a Win32 error number (0 success). Thread-safe: no
// shared state besides the file system.
#ifndef PLATFORM_OS_LOCAL_ENDPOINT_H_
#define PLATFORM_OS_LOCAL_ENDPOINT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os/file.h"

namespace platform {

inline constexpr const char kRuntimeDirVariable[] = "DMI_RUNTIME_DIR";

// The private runtime folder, created when missing. *path is empty on
// failure.
[[nodiscard]] uint32_t PrivateRuntimeDirectory(std::string* path);

// The socket path of endpoint `name` (a single file name component; long
// names are replaced by a hash so the path fits a socket address). 87 for a
// name the namespace rules refuse.
[[nodiscard]] uint32_t EndpointPath(std::string_view name, std::string* path);

// A listening endpoint. Move-only; closing unlinks its socket file.
class LocalListener {
 public:
  LocalListener() = default;
  ~LocalListener() { Close(); }
  LocalListener(LocalListener&& other) noexcept = default;
  LocalListener& operator=(LocalListener&& other) noexcept;
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;

  // Takes endpoint `name`: 183 when a live owner holds it, else the error of
  // the folder, lock or socket calls. *out is empty on failure.
  [[nodiscard]] static uint32_t Open(std::string_view name, LocalListener* out);

  // Waits up to `ms` for a connection from the same account (others are
  // dropped) and returns it in *conn: 258 on time-out. When `wakeFd` is not
  // -1, it becoming readable ends the wait with 995 (operation aborted).
  [[nodiscard]] uint32_t Accept(int wakeFd, uint32_t ms, UniqueFile* conn);

  [[nodiscard]] bool valid() const { return socket_.valid(); }
  [[nodiscard]] int fd() const { return socket_.get(); }
  [[nodiscard]] const std::string& path() const { return path_; }
  void Close();

 private:
  UniqueFile lock_;
  UniqueFile socket_;
  std::string path_;
};

// Connects to endpoint `name`: 2 when nobody serves it, 5 when the peer is
// of another account. *conn is empty on failure. *peerPid (when given) gets
// the server's process id.
[[nodiscard]] uint32_t ConnectEndpoint(std::string_view name, UniqueFile* conn,
                                       uint32_t* peerPid = nullptr);

// True when the peer of connected socket `fd` is, by the kernel's
// credentials, the effective user of this process or root. *peerPid (when
// given) gets the peer's process id. False when the credentials cannot be had.
[[nodiscard]] bool PeerIsSameAccount(int fd, uint32_t* peerPid = nullptr);

// Sends or receives exactly `cb` bytes within `ms` milliseconds: 258 on
// time-out, 109 when the peer closed, else the error of the call.
[[nodiscard]] uint32_t SendExact(int fd, const void* buf, size_t cb, uint32_t ms);
[[nodiscard]] uint32_t RecvExact(int fd, void* buf, size_t cb, uint32_t ms);

}  // namespace platform

#endif  // PLATFORM_OS_LOCAL_ENDPOINT_H_
