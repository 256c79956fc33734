// Reading a secret (a password) from the terminal or from standard input,
// for the tools that set or use one. The text is never echoed; what was
// read is the caller's to wipe. Not thread-safe (the terminal is one).
#ifndef PLATFORM_OS_TERMINAL_H_
#define PLATFORM_OS_TERMINAL_H_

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

}  // namespace platform

#endif  // PLATFORM_OS_TERMINAL_H_
