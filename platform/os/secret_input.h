// Reading a secret (a password) from the terminal, from standard input or
// from a file of the caller's own, for the tools that set or use one. The
// text is never echoed; what was read is the caller's to wipe. Not
// thread-safe (the terminal is one).
#ifndef PLATFORM_OS_SECRET_INPUT_H_
#define PLATFORM_OS_SECRET_INPUT_H_

#include <string>

namespace platform {

// The longest secret read; a longer line is refused.
inline constexpr size_t kMaxSecretLength = 512;

// Whether standard input is a terminal.
[[nodiscard]] bool StdinIsTerminal();

// From the terminal: prints `prompt` on standard error, reads one line with
// echo off (restored afterwards, also when interrupted by a signal that
// ends the read), ends the prompt's line. From anything else: reads one
// line, no prompt. The line ending ("\n" or "\r\n") is dropped. False at
// end of input before a line, on a read error or for a line longer than
// kMaxSecretLength (*out then empty).
[[nodiscard]] bool ReadSecretLine(const char* prompt, std::string* out);

// The first line of the file `path`, which must be a regular file (never
// through a link) of the calling process's real user, with no access for
// its group or others (mode 0600 or stricter). False with *why saying which
// check failed (never the contents).
[[nodiscard]] bool ReadSecretFile(const std::string& path, std::string* out, std::string* why);

}  // namespace platform

#endif  // PLATFORM_OS_SECRET_INPUT_H_
