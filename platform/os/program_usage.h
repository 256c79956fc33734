// The command-line conventions every program of the system follows:
// "--help" or "-h" prints the program's usage on standard output and ends
// with exit status 0; a usage error prints the usage on standard error
// (after a line saying what was wrong, when there is one) and ends with
// exit status 2. No state; safe on any thread.
#ifndef PLATFORM_OS_PROGRAM_USAGE_H_
#define PLATFORM_OS_PROGRAM_USAGE_H_

namespace platform {

inline constexpr int kExitHelp = 0;
inline constexpr int kExitUsage = 2;

// True for "--help" and "-h".
[[nodiscard]] bool IsHelpOption(const char* arg);

// True when any of argv[1..argc-1] is a help option.
[[nodiscard]] bool AsksForHelp(int argc, const char* const* argv);

// Prints `usage` (which ends in a newline) on standard output; returns
// kExitHelp.
int ShowHelp(const char* usage);

// Prints "PROGRAM: WHY" when `why` is given, then `usage`, on standard
// error; returns kExitUsage.
int UsageError(const char* program, const char* usage, const char* why = nullptr);

}  // namespace platform

#endif  // PLATFORM_OS_PROGRAM_USAGE_H_
