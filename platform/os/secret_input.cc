/*
 * Reads one secret line from standard input, hiding echo when it is a terminal, or from a file
 * that first passes ownership and permission checks. Both paths end in ReadLine, which wipes what
 * it read before any refusal and so leaves *out empty.
 */
#include "platform/os/secret_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

// Puts the terminal's echo back when it goes.
class EchoOff {
 public:
  // If the settings cannot be read, active_ stays false and the destructor leaves the terminal
  // alone. ECHONL keeps the newline echoed, so the prompt's line still ends.
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

void WipeString(std::string* s) {
  // Stores through a volatile pointer cannot be dropped as dead before clear().
  volatile char* p = s->data();
  for (size_t i = 0; i < s->size(); ++i) p[i] = 0;
  s->clear();
}

// One line from `fd`, byte by byte (nothing is read past it, so a second
// line is there for the next call).
bool ReadLine(int fd, std::string* out) {
  out->clear();
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      WipeString(out);
      return false;
    }
    if (n == 0) {
      if (out->empty()) return false;
      break;
    }
    if (c == '\n') break;
    // Checked before the push, so the buffer may reach kMaxSecretLength + 1. For example, 512
    // bytes plus '\r' reach 513 and the '\r' is dropped below, while 513 real bytes fail the check
    // after the loop.
    if (out->size() > kMaxSecretLength) {
      WipeString(out);
      return false;
    }
    out->push_back(c);
  }
  if (!out->empty() && out->back() == '\r') out->pop_back();
  if (out->size() > kMaxSecretLength) {
    WipeString(out);
    return false;
  }
  return true;
}

}  // namespace

bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

bool ReadSecretLine(const char* prompt, std::string* out) {
  if (!StdinIsTerminal()) return ReadLine(STDIN_FILENO, out);
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  EchoOff quiet;
  return ReadLine(STDIN_FILENO, out);
}

bool ReadSecretFile(const std::string& path, std::string* out, std::string* why) {
  // O_NOFOLLOW turns a final symlink into ELOOP. O_NONBLOCK stops a FIFO from stalling the open
  // until fstat refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *why = path + (errno == ELOOP ? ": a link" : ": cannot be opened");
    return false;
  }
  struct stat st {};
  bool ok = false;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = path + ": not a regular file";
  } else if (st.st_uid != ::getuid()) {
    *why = path + ": not the caller's own file";
  } else if ((st.st_mode & 077) != 0) {
    *why = path + ": open to its group or others (mode must be 0600)";
  } else if (!ReadLine(fd, out)) {
    *why = path + ": no line could be read";
  } else {
    ok = true;
  }
  ::close(fd);
  return ok;
}

}  // namespace platform
