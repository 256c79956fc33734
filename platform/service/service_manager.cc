/*
 * Implements the manager side of the service model. Each service entry lives under a registry key
 * per name holding ImagePath, Type, Start, ErrorControl, DisplayName and DependOnService.
 * StartServiceProcess reads the entry, builds argv and an environment carrying the marker
 * variables, launches the program detached through a double fork, and waits on a pipe for a ready
 * byte or an exec error. Control, query and stop connect to the endpoint the dispatcher holds and
 * exchange one fixed-size request and reply through controlOver. When no endpoint answers,
 * QueryServiceProcess falls back to the status file the dispatcher last wrote. Errors are returned
 * and also stored as the thread's last error.
 */
#include "platform/service/service_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/os/env.h"
#include "platform/os/file.h"
#include "platform/os/registry.h"
#include "platform/os/win32_error.h"
#include "platform/os/local_endpoint.h"
#include "platform/service/service_dispatcher.h"
#include "platform/service/service_status_file.h"

// Needed to copy the current environment in StartServiceProcess.
extern char** environ;

namespace platform {

namespace {

constexpr size_t kMaxServiceNameLength = 256;
// The descriptor the ready pipe has in the started program.
constexpr int kReadyFdInChild = 3;

// Stores the code as the last error and returns it, so callers can write return fail(x).
uint32_t fail(uint32_t rc) {
  SetLastError(rc);
  return rc;
}

// Rejects control characters, DEL and both slashes, since backslash separates levels in keyPath.
// Bytes of 0x80 and above are allowed.
bool validName(std::string_view name) {
  if (name.empty() || name.size() > kMaxServiceNameLength) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '/') return false;
  }
  return true;
}

std::string keyPath(std::string_view name) {
  return std::string(kServicesKey) + "\\" + std::string(name);
}

std::string endpointName(std::string_view name) {
  return std::string(kServiceEndpointPrefix) + std::string(name);
}

// A key without an ImagePath value counts as absent, so CreateServiceEntry may write over it.
bool entryExists(std::string_view name) {
  RegKey key = 0;
  if (RegOpenKey(kRegLocalMachine, keyPath(name), kRegRead, &key) != kErrorSuccess) return false;
  RegCloseKey(key);
  return RegGetString(kRegLocalMachine, keyPath(name), "ImagePath").has_value();
}

// One control request over an open connection.
uint32_t controlOver(int fd, uint32_t control, ServiceStatus* status) {
  // The request layout mirrors the one serveConnection reads: magic, version, zero, control.
  uint8_t req[kControlRequestSize];
  bytes::Put32(req, kControlRequestMagic);
  bytes::Put16(req + 4, kControlVersion);
  bytes::Put16(req + 6, 0);
  bytes::Put32(req + 8, control);
  if (uint32_t rc = SendExact(fd, req, sizeof(req), kServiceControlTimeoutMs);
      rc != kErrorSuccess) {
    // A timeout becomes request-timeout; any other transfer failure means the service went away.
    return fail(rc == kErrorWaitTimeout ? kErrorServiceRequestTimeout : kErrorServiceNotActive);
  }
  uint8_t reply[kControlReplySize];
  if (uint32_t rc = RecvExact(fd, reply, sizeof(reply), kServiceControlTimeoutMs);
      rc != kErrorSuccess) {
    return fail(rc == kErrorWaitTimeout ? kErrorServiceRequestTimeout : kErrorServiceNotActive);
  }
  if (bytes::Get32(reply) != kControlReplyMagic || bytes::Get16(reply + 4) != kControlVersion) {
    return fail(kErrorInvalidData);
  }
  *status = GetStatusRecord(reply + 12);
  // The status is stored even when the control was refused, so callers such as StopServiceProcess
  // can return it.
  uint32_t result = bytes::Get32(reply + 8);
  return result == kErrorSuccess ? kErrorSuccess : fail(result);
}

uint32_t connectService(std::string_view name, UniqueFile* conn, uint32_t* pid) {
  uint32_t rc = ConnectEndpoint(endpointName(name), conn, pid);
  // A missing endpoint means no instance is running.
  if (rc == kErrorFileNotFound) return fail(kErrorServiceNotActive);
  return rc;
}

// Waits for either 'R' or 'E' followed by a 4-byte errno. The remaining time is recomputed on
// every pass, so EINTR never extends the deadline. End of file before a full error message (the
// program closed the pipe or exited without writing) gives process-aborted. Example: execve of a
// missing program sends 'E' plus ENOENT, which becomes file-not-found.
uint32_t readReady(int fd, uint32_t ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  uint8_t buf[5];
  size_t have = 0;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    struct pollfd p = {fd, POLLIN, 0};
    int n = ::poll(&p, 1, left < 0 ? 0 : static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(kErrorServiceRequestTimeout);
    ssize_t got = ::read(fd, buf + have, sizeof(buf) - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (have == 5 && buf[0] == 'E') break;
      return fail(kErrorProcessAborted);
    }
    have += static_cast<size_t>(got);
    if (buf[0] == 'R') return kErrorSuccess;
    if (have == 5) break;
  }
  int err;
  std::memcpy(&err, buf + 1, sizeof(err));
  return fail(err == ENOENT || err == ENOTDIR ? kErrorFileNotFound : Win32FromErrno(err));
}

// Whether a started service writes to the starter's standard error (the
// journal under the unit, a terminal, a file): not when it is a pipe or
// missing, as the pipe's reader would wait for the service's end.
bool passStandardError() {
  struct stat st;
  return ::fstat(2, &st) == 0 && !S_ISFIFO(st.st_mode);
}

// Starts `argv` detached; the grandchild reports through `readyWrite`.
// Only async-signal-safe calls after fork.
uint32_t launch(char* const* argv, char* const* envp, int readyWrite) {
  // Decided in the parent, before fork.
  const bool keepStderr = passStandardError();
  // The first child starts a new session, forks the grandchild and exits at once. The parent waits
  // only for that child, so the service is never the starter's child.
  pid_t child = ::fork();
  if (child < 0) return fail(Win32FromErrno(errno));
  if (child == 0) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    // Copied to 10 or above first, so the dup2 calls onto descriptors 0 to 3 cannot overwrite it.
    // The dup2 copy at 3 has no close-on-exec flag, so only it survives execve.
    int ready = ::fcntl(readyWrite, F_DUPFD_CLOEXEC, 10);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (ready < 0 || null < 0) ::_exit(127);
    ::dup2(null, 0);
    ::dup2(null, 1);
    if (!keepStderr) ::dup2(null, 2);
    ::dup2(ready, kReadyFdInChild);
    ::syscall(SYS_close_range, kReadyFdInChild + 1, ~0u, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // On failure, errno from chdir or execve goes to the pipe as 'E' plus the raw int.
    if (::chdir("/") == 0) ::execve(argv[0], argv, envp);
    int err = errno;
    char msg[5] = {'E'};
    std::memcpy(msg + 1, &err, sizeof(err));
    ssize_t ignored = ::write(kReadyFdInChild, msg, sizeof(msg));
    (void)ignored;
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The first child exits with 1 only when the second fork failed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(kErrorNotEnoughMemory);
  return kErrorSuccess;
}

}  // namespace

// Quotes a word that is empty or holds a space, tab or quote, and escapes backslash and quote
// inside the quotes. For example, a b becomes "a b" and x"y becomes "x\"y". ParseImagePath undoes
// exactly these escapes, and unquoted words keep their backslashes.
std::string JoinImagePath(const std::string& program, std::span<const std::string> args) {
  auto quote = [](const std::string& word) {
    if (!word.empty() && word.find_first_of(" \t\"") == std::string::npos) return word;
    std::string q = "\"";
    for (char c : word) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return q + "\"";
  };
  std::string text = quote(program);
  for (const std::string& a : args) text += " " + quote(a);
  return text;
}

// A quote opens a quoted word only at the start of a word: ab"c d" yields ab"c and d". An
// unterminated quote, or text with no words, returns false. "" yields one empty word.
bool ParseImagePath(std::string_view text, std::vector<std::string>* words) {
  words->clear();
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    std::string word;
    if (text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char c = text[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < text.size() && (text[i] == '"' || text[i] == '\\')) c = text[i++];
        word += c;
      }
      if (!closed) return false;
    } else {
      while (i < text.size() && text[i] != ' ' && text[i] != '\t') word += text[i++];
    }
    words->push_back(std::move(word));
  }
  return !words->empty();
}

uint32_t CreateServiceEntry(std::string_view name, const ServiceConfig& config) {
  // The program must be an absolute path.
  if (!validName(name) || config.program.empty() || config.program[0] != '/') {
    return fail(kErrorInvalidParameter);
  }
  if (entryExists(name)) return fail(kErrorServiceExists);
  const std::string key = keyPath(name);
  uint32_t rc = RegSetString(kRegLocalMachine, key, "ImagePath",
                             JoinImagePath(config.program, config.args), kRegExpandSz);
  // Values are written in order, and the first failure skips the rest.
  if (rc == kErrorSuccess) rc = RegSetDword(kRegLocalMachine, key, "Type", kServiceWin32OwnProcess);
  if (rc == kErrorSuccess) rc = RegSetDword(kRegLocalMachine, key, "Start", config.startType);
  if (rc == kErrorSuccess) rc = RegSetDword(kRegLocalMachine, key, "ErrorControl", 1);
  if (rc == kErrorSuccess) {
    rc = RegSetString(kRegLocalMachine, key, "DisplayName",
                      config.displayName.empty() ? name : config.displayName);
  }
  if (rc == kErrorSuccess && !config.dependencies.empty()) {
    rc = RegSetMultiString(kRegLocalMachine, key, "DependOnService", config.dependencies);
  }
  return rc == kErrorSuccess ? rc : fail(rc);
}

uint32_t DeleteServiceEntry(std::string_view name) {
  if (!validName(name)) return fail(kErrorInvalidParameter);
  if (!entryExists(name)) return fail(kErrorServiceDoesNotExist);
  uint32_t rc = RegDeleteKey(kRegLocalMachine, keyPath(name));
  return rc == kErrorSuccess ? rc : fail(rc);
}

// words[0] exists because ParseImagePath fails on empty text. Missing Start, DependOnService or
// DisplayName values default to demand start, no dependencies and the service name.
uint32_t ReadServiceEntry(std::string_view name, ServiceConfig* config) {
  if (!validName(name)) return fail(kErrorInvalidParameter);
  const std::string key = keyPath(name);
  auto image = RegGetString(kRegLocalMachine, key, "ImagePath");
  if (!image) return fail(kErrorServiceDoesNotExist);
  std::vector<std::string> words;
  // ImagePath is stored expandable, so variables are expanded before splitting.
  if (!ParseImagePath(ExpandEnvironmentStrings(*image), &words)) {
    return fail(kErrorInvalidData);
  }
  ServiceConfig c;
  c.program = words[0];
  c.args.assign(words.begin() + 1, words.end());
  c.startType = RegGetDword(kRegLocalMachine, key, "Start").value_or(kServiceDemandStart);
  c.dependencies =
      RegGetMultiString(kRegLocalMachine, key, "DependOnService").value_or(
          std::vector<std::string>());
  c.displayName = RegGetString(kRegLocalMachine, key, "DisplayName").value_or(std::string(name));
  *config = std::move(c);
  return kErrorSuccess;
}

uint32_t StartServiceProcess(std::string_view name, std::span<const std::string> params,
                             ServiceStatus* status) {
  ServiceConfig config;
  if (uint32_t rc = ReadServiceEntry(name, &config); rc != kErrorSuccess) return rc;
  if (config.startType == kServiceDisabled) return fail(kErrorServiceDisabled);
  if (config.program.empty() || config.program[0] != '/') return fail(kErrorFileNotFound);
  std::string joined;
  // Parameters travel joined by the separator, so neither it nor NUL may occur in one. For
  // example, "a" and "b" become a, separator, b.
  for (size_t i = 0; i < params.size(); ++i) {
    if (params[i].find(kServiceArgsSeparator) != std::string::npos ||
        params[i].find('\0') != std::string::npos) {
      return fail(kErrorInvalidParameter);
    }
    if (i > 0) joined += kServiceArgsSeparator;
    joined += params[i];
  }
  {
    UniqueFile probe;
    // A successful connection means a live instance holds the endpoint.
    if (ConnectEndpoint(endpointName(name), &probe) == kErrorSuccess) {
      return fail(kErrorServiceAlreadyRunning);
    }
  }

  // Everything the child needs is built before fork.
  std::vector<std::string> words;
  words.push_back(config.program);
  for (std::string& a : config.args) words.push_back(std::move(a));
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  // Drops inherited marker variables so the child sees only the ones set here. A name must be
  // followed by '=' to match, so a longer variable name that merely starts with one is kept.
  auto isOurs = [](std::string_view entry) {
    for (const char* v : {kServiceMarkerVariable, kServiceReadyFdVariable, kServiceArgsVariable}) {
      size_t n = std::strlen(v);
      if (entry.size() > n && entry.compare(0, n, v) == 0 && entry[n] == '=') return true;
    }
    return false;
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!isOurs(*e)) env.emplace_back(*e);
  }
  env.push_back(std::string(kServiceMarkerVariable) + "=" + std::string(name));
  // Matches the descriptor launch gives the ready pipe in the child.
  env.push_back(std::string(kServiceReadyFdVariable) + "=" + std::to_string(kReadyFdInChild));
  // With a single empty parameter the variable is set but empty, so the dispatcher passes no
  // parameters.
  if (!params.empty()) env.push_back(std::string(kServiceArgsVariable) + "=" + joined);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipeFds[2];
  // Close-on-exec keeps the pipe out of other programs; launch gives the child its own copy at
  // descriptor 3.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(Win32FromErrno(errno));
  UniqueFile readEnd(pipeFds[0]);
  UniqueFile writeEnd(pipeFds[1]);
  if (uint32_t rc = launch(argv.data(), envp.data(), writeEnd.get()); rc != kErrorSuccess) {
    return rc;
  }
  // Closing the parent's write end lets readReady see end of file once the child's copy closes.
  writeEnd.reset();
  if (uint32_t rc = readReady(readEnd.get(), kServiceStartTimeoutMs); rc != kErrorSuccess) {
    return rc;
  }
  ServiceStatus now;
  // The start still succeeds even if this query fails; *status then stays unchanged.
  if (QueryServiceProcess(name, &now) == kErrorSuccess) *status = now;
  return kErrorSuccess;
}

uint32_t ControlServiceProcess(std::string_view name, uint32_t control, ServiceStatus* status) {
  if (!validName(name)) return fail(kErrorInvalidParameter);
  if (!entryExists(name)) return fail(kErrorServiceDoesNotExist);
  UniqueFile conn;
  if (uint32_t rc = connectService(name, &conn, nullptr); rc != kErrorSuccess) return rc;
  return controlOver(conn.get(), control, status);
}

uint32_t QueryServiceProcess(std::string_view name, ServiceStatus* status) {
  uint32_t rc = ControlServiceProcess(name, kServiceControlInterrogate, status);
  // Only a missing instance falls back to the status file; other errors are returned as they are.
  if (rc != kErrorServiceNotActive) return rc;
  ServiceStatus last;
  if (ReadServiceStatusFile(name, &last) == kErrorSuccess) {
    // Example: a file saying RUNNING with exit code 0 is reported as STOPPED with process-aborted.
    // With no file at all, a default status is reported, and the call succeeds in both cases.
    if (last.currentState != kServiceStopped) {
      // It ended without saying so.
      last.currentState = kServiceStopped;
      last.controlsAccepted = 0;
      if (last.win32ExitCode == kErrorSuccess) last.win32ExitCode = kErrorProcessAborted;
    }
    *status = last;
  } else {
    *status = ServiceStatus();
  }
  return kErrorSuccess;
}

uint32_t StopServiceProcess(std::string_view name, uint32_t ms, ServiceStatus* status) {
  if (!validName(name)) return fail(kErrorInvalidParameter);
  if (!entryExists(name)) return fail(kErrorServiceDoesNotExist);
  UniqueFile conn;
  uint32_t pid = 0;
  if (uint32_t rc = connectService(name, &conn, &pid); rc != kErrorSuccess) return rc;
  // Taken while the service holds the connection, so it is that process.
  UniqueFile pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  ServiceStatus replied;
  // A refused STOP returns the status the service replied with.
  if (uint32_t rc = controlOver(conn.get(), kServiceControlStop, &replied); rc != kErrorSuccess) {
    *status = replied;
    return rc;
  }
  conn.reset();
  // Without a pidfd there is nothing to wait on, so the service is queried at once. The pidfd
  // becomes readable when the process exits; a poll error other than EINTR also ends the wait.
  if (pidfd.valid()) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()).count();
      struct pollfd p = {pidfd.get(), POLLIN, 0};
      int n = ::poll(&p, 1, left < 0 ? 0 : static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        (void)QueryServiceProcess(name, status);
        // The query may set its own last error first; fail then overwrites it with the timeout.
        return fail(kErrorServiceRequestTimeout);
      }
      break;
    }
  }
  return QueryServiceProcess(name, status);
}

}  // namespace platform
