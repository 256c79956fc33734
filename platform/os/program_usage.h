// The command-line conventions every program of the system follows:
// "--help" or "-h" prints the program's usage on standard output and ends
// with exit status 0; "--version" prints "PROGRAM VERSION" on standard
// output and ends with 0; a usage error prints one line saying what was
// wrong, then the usage, on standard error and ends with exit status 2.
// No state; safe on any thread.
#ifndef PLATFORM_OS_PROGRAM_USAGE_H_
#define PLATFORM_OS_PROGRAM_USAGE_H_

#include <string>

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

// The version of the product every program reports ("2.0.0").
[[nodiscard]] const char* ProductVersion();

// True for "--version".
[[nodiscard]] bool IsVersionOption(const char* arg);

// True when any of argv[1..argc-1] is "--version".
[[nodiscard]] bool AsksForVersion(int argc, const char* const* argv);

// Prints "PROGRAM VERSION" on standard output; returns kExitHelp.
int ShowVersion(const char* program);

// Prints "PROGRAM: WHY", then `usage`, on standard error; returns
// kExitUsage. A null or empty `why` reads "invalid command line".
int UsageError(const char* program, const char* usage, const char* why);

// "unknown option ARG", "missing value after ARG", ...: the reason lines the
// programs share.
[[nodiscard]] std::string UnknownOption(const char* arg);
[[nodiscard]] std::string MissingValue(const char* option);

}  // namespace platform

#endif  // PLATFORM_OS_PROGRAM_USAGE_H_
