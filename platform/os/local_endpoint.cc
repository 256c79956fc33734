/*
 * Places each named endpoint as a Unix stream socket in a private per-user runtime folder. A
 * listener owns an endpoint by holding an exclusive flock on a lock file beside the socket, and
 * both the accepting and the connecting side check the peer's kernel credentials. EndpointPath
 * turns a name into a path through the namespace prefix and the folder checks, and both
 * LocalListener::Open and ConnectEndpoint start from it. Send and receive loop over non-blocking
 * calls and poll, so a whole transfer shares one time limit. Failures also set the thread's last
 * error through fail and failErrno.
 */
#include "platform/os/local_endpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/os/env.h"
#include "platform/os/ipc_name.h"
#include "platform/os/win32_error.h"

namespace platform {

namespace {

// Win32's operation-aborted number, which Accept returns when the wake descriptor fires.
constexpr uint32_t kErrorOperationAborted = 995;
// How many connections the kernel may queue for this listener before Accept takes them.
constexpr int kListenBacklog = 16;

// Sets the thread's last error and hands the same number back, so an error path can be written as
// return fail(x).
uint32_t fail(uint32_t rc) {
  SetLastError(rc);
  return rc;
}

// Maps errno to a Win32 number, sets it and returns it. It must run before any other call can
// overwrite errno.
uint32_t failErrno() { return SetLastErrorFromErrno(errno); }

// True when `path` is a folder (not a link) of the effective user that
// nobody else may enter.
bool isPrivateFolder(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  // lstat does not follow links, so a symlink to a private folder is refused. A mode whose 077
  // bits are zero gives group and others no access at all.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Root's is the machine's one whatever a login session's XDG_RUNTIME_DIR
// says: the services started at boot and an administrator's shell meet
// there (as for the single-instance locks beside them).
std::string defaultRuntimeDirectory() {
  // An explicit DMI_RUNTIME_DIR wins for every user, root included; an empty value counts as
  // unset.
  if (auto dir = GetEnv(kRuntimeDirVariable); dir && !dir->empty()) return *dir;
  if (::geteuid() == 0) return "/run/dmi";
  if (auto xdg = GetEnv("XDG_RUNTIME_DIR"); xdg && !xdg->empty()) return JoinPath(*xdg, "dmi");
  // The last resort is a per-uid name, for example uid 1000 gives "/tmp/dmi-1000".
  // PrivateRuntimeDirectory still refuses this folder if another account made it first.
  return "/tmp/dmi-" + std::to_string(::geteuid());
}

// Each byte is xored into the state and the state is then multiplied. The same qualified name
// therefore hashes to the same path in the listener and in the connector.
uint64_t fnv1a64(std::string_view text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Milliseconds left before `deadline`, for poll (never negative).
int msLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now()).count();
  // A deadline already past gives 0, so poll only checks readiness. More than INT_MAX ms left
  // gives -1, which poll takes as no time-out.
  if (left < 0) return 0;
  return left > INT_MAX ? -1 : static_cast<int>(left);
}

// Waits until the descriptor is ready or the deadline passes, and EINTR restarts the wait with the
// time still left. A time-out is returned without setting the last error, so callers pass it
// through fail.
uint32_t waitFd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    struct pollfd p = {fd, events, 0};
    int n = ::poll(&p, 1, msLeft(deadline));
    if (n > 0) return kErrorSuccess;
    if (n == 0) return kErrorWaitTimeout;
    if (errno != EINTR) return failErrno();
  }
}

// Zeroing the whole address first supplies the terminating NUL. That is why a path of exactly
// sizeof(sun_path) bytes is refused.
bool fillAddress(const std::string& path, struct sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

}  // namespace

// Clears *path first, so every failure leaves it empty; the folder is handed out only after it
// passes the checks.
uint32_t PrivateRuntimeDirectory(std::string* path) {
  path->clear();
  std::string dir = defaultRuntimeDirectory();
  // Only an absolute folder is used; an empty or relative one fails with path-not-found.
  if (dir.empty() || dir[0] != '/') return fail(kErrorPathNotFound);
  // mkdir makes only the last component, so the parent must already exist. An existing entry is
  // accepted here and then checked, because it may be a link or another user's folder.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failErrno();
  if (!isPrivateFolder(dir)) return fail(kErrorAccessDenied);
  *path = std::move(dir);
  return kErrorSuccess;
}

uint32_t EndpointPath(std::string_view name, std::string* path) {
  path->clear();
  std::string qualified;
  if (!IpcQualifiedName(name, &qualified)) return fail(kErrorInvalidParameter);
  std::string dir;
  if (uint32_t rc = PrivateRuntimeDirectory(&dir); rc != kErrorSuccess) return rc;
  // Room for the ".lock" of the lock file beside the socket.
  std::string full = JoinPath(dir, qualified);
  // With Linux's 108-byte sun_path, the socket path may be at most 102 characters: 102 plus 5 is
  // 107, which leaves one byte for the NUL.
  if (full.size() + 5 >= sizeof(sockaddr_un::sun_path)) {
    char hashed[32];
    // The hashed name is always 17 characters ("h" and 16 hex digits). A folder too long even for
    // that fails with the filename-range error.
    std::snprintf(hashed, sizeof(hashed), "h%016llx",
                  static_cast<unsigned long long>(fnv1a64(qualified)));
    full = JoinPath(dir, hashed);
    if (full.size() + 5 >= sizeof(sockaddr_un::sun_path)) return fail(kErrorFilenameExcedRange);
  }
  *path = std::move(full);
  return kErrorSuccess;
}

// Closes this listener first, which unlinks its socket file and drops its lock, and then takes
// over the other's lock, socket and path. Self-assignment changes nothing.
LocalListener& LocalListener::operator=(LocalListener&& other) noexcept {
  if (this != &other) {
    Close();
    lock_ = std::move(other.lock_);
    socket_ = std::move(other.socket_);
    path_ = std::move(other.path_);
  }
  return *this;
}

uint32_t LocalListener::Open(std::string_view name, LocalListener* out) {
  // *out is emptied first so that it stays empty on any failure below. Its fields are filled only
  // at the end, after every step has succeeded.
  out->Close();
  std::string path;
  if (uint32_t rc = EndpointPath(name, &path); rc != kErrorSuccess) return rc;
  // O_NOFOLLOW keeps a link planted at the lock path from being opened. Close never removes the
  // lock file; only the flock on it marks the endpoint live.
  UniqueFile lock(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                         0600));
  if (!lock.valid()) return failErrno();
  int res;
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting; only an
  // interruption by a signal is retried.
  do {
    res = ::flock(lock.get(), LOCK_EX | LOCK_NB);
  } while (res != 0 && errno == EINTR);
  if (res != 0) return errno == EWOULDBLOCK ? fail(kErrorAlreadyExists) : failErrno();

  // The lock is ours: a socket file still there was left by a dead owner.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failErrno();
  UniqueFile sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return failErrno();
  struct sockaddr_un addr;
  if (!fillAddress(path, &addr)) return fail(kErrorFilenameExcedRange);
  // chmod after bind narrows the new socket file to its owner whatever the umask. If bind, chmod
  // or listen fails, the error is captured before unlink can change errno, and the half-made
  // socket file is removed.
  if (::bind(sock.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(sock.get(), kListenBacklog) != 0) {
    uint32_t rc = failErrno();
    ::unlink(path.c_str());
    return rc;
  }
  out->lock_ = std::move(lock);
  out->socket_ = std::move(sock);
  out->path_ = std::move(path);
  return kErrorSuccess;
}

uint32_t LocalListener::Accept(int wakeFd, uint32_t ms, UniqueFile* conn) {
  conn->reset();
  if (!socket_.valid()) return fail(kErrorInvalidHandle);
  // 0xFFFFFFFF means wait forever. Any other value, 0 included, fixes one deadline, so a restart
  // after EINTR, a dropped peer or an aborted connection does not extend the wait.
  const bool forever = ms == 0xFFFFFFFF;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    struct pollfd p[2] = {{socket_.get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // When wakeFd is negative, only the listener entry is polled.
    int n = ::poll(p, wakeFd >= 0 ? 2 : 1, forever ? -1 : msLeft(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno();
    }
    if (n == 0) return fail(kErrorWaitTimeout);
    // The wake descriptor is checked before the listener, so a wake ends the wait even when a
    // connection is also pending. A hang-up or an error on the wake descriptor also counts as a
    // wake.
    if (wakeFd >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      return fail(kErrorOperationAborted);
    }
    if ((p[0].revents & POLLIN) == 0) continue;
    UniqueFile c(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c.valid()) {
      // EINTR, EAGAIN and ECONNABORTED keep the wait going instead of failing it.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return failErrno();
    }
    // A foreign peer's descriptor is closed when c goes out of scope, and the wait goes on toward
    // the same deadline.
    if (!PeerIsSameAccount(c.get(), nullptr)) continue;  // dropped
    *conn = std::move(c);
    return kErrorSuccess;
  }
}

void LocalListener::Close() {
  if (socket_.valid()) {
    // Unlinked while the lock is still held, so no new owner's file goes.
    ::unlink(path_.c_str());
    socket_.reset();
  }
  lock_.reset();
  path_.clear();
}

// Resolves the same path a listener would and connects to it. The server's credentials must pass
// PeerIsSameAccount before the socket is handed out.
uint32_t ConnectEndpoint(std::string_view name, UniqueFile* conn, uint32_t* peerPid) {
  conn->reset();
  std::string path;
  if (uint32_t rc = EndpointPath(name, &path); rc != kErrorSuccess) return rc;
  UniqueFile sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return failErrno();
  struct sockaddr_un addr;
  if (!fillAddress(path, &addr)) return fail(kErrorFilenameExcedRange);
  int res;
  do {
    res = ::connect(sock.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
  } while (res != 0 && errno == EINTR);
  if (res != 0) {
    // A missing socket file (ENOENT) and a socket nobody listens on (ECONNREFUSED, as after a
    // crash) both mean nobody serves the name, so the result is 2.
    return errno == ECONNREFUSED || errno == ENOENT ? fail(kErrorFileNotFound) : failErrno();
  }
  // On refusal *peerPid may already hold the foreign peer's id, while *conn stays empty.
  if (!PeerIsSameAccount(sock.get(), peerPid)) return fail(kErrorAccessDenied);
  *conn = std::move(sock);
  return kErrorSuccess;
}

bool PeerIsSameAccount(int fd, uint32_t* peerPid) {
  struct ucred cred;
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  if (peerPid != nullptr) *peerPid = static_cast<uint32_t>(cred.pid);
  // Root passes, and so does this process's effective uid; any other uid fails.
  return cred.uid == ::geteuid() || cred.uid == 0;
}

// MSG_DONTWAIT keeps each send from blocking past the deadline, and MSG_NOSIGNAL turns a closed
// peer into EPIPE instead of SIGPIPE. A partial send advances the pointer and the loop sends the
// rest.
uint32_t SendExact(int fd, const void* buf, size_t cb, uint32_t ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  const char* p = static_cast<const char*>(buf);
  while (cb > 0) {
    ssize_t n = ::send(fd, p, cb, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      cb -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (uint32_t rc = waitFd(fd, POLLOUT, deadline); rc != kErrorSuccess) return fail(rc);
      continue;
    }
    return errno == EPIPE || errno == ECONNRESET ? fail(kErrorBrokenPipe) : failErrno();
  }
  return kErrorSuccess;
}

// On failure some bytes may already be in buf, and the return value does not say how many.
uint32_t RecvExact(int fd, void* buf, size_t cb, uint32_t ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char* p = static_cast<char*>(buf);
  while (cb > 0) {
    ssize_t n = ::recv(fd, p, cb, MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      cb -= static_cast<size_t>(n);
      continue;
    }
    // recv returning 0 is an orderly close by the peer before cb bytes arrived, reported as 109.
    if (n == 0) return fail(kErrorBrokenPipe);
    if (errno == EINTR) continue;
    // Nothing to read yet: wait for input up to the shared deadline, then try again.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (uint32_t rc = waitFd(fd, POLLIN, deadline); rc != kErrorSuccess) return fail(rc);
      continue;
    }
    return errno == ECONNRESET ? fail(kErrorBrokenPipe) : failErrno();
  }
  return kErrorSuccess;
}

}  // namespace platform
