/*
 * Implements the shared command-line conventions. The Asks functions scan argv from index 1, which
 * skips the program name, for an exact match, and the Show and UsageError functions print their
 * text and return the exit status for the caller to return.
 */
#include "platform/os/program_usage.h"

#include <cstdio>
#include <cstring>

namespace platform {

bool IsHelpOption(const char* arg) {
  // Only exact matches count: "--help=x" or "-help" is not a help option, and a null argument is
  // none.
  return arg != nullptr && (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0);
}

bool AsksForHelp(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (IsHelpOption(argv[i])) return true;
  }
  return false;
}

int ShowHelp(const char* usage) {
  // The usage is printed as given; no newline is added.
  std::fputs(usage, stdout);
  std::fflush(stdout);
  return kExitHelp;
}

// DMI_PRODUCT_VERSION comes from the build; this file does not define it.
const char* ProductVersion() { return DMI_PRODUCT_VERSION; }

bool IsVersionOption(const char* arg) { return arg != nullptr && std::strcmp(arg, "--version") == 0; }

bool AsksForVersion(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (IsVersionOption(argv[i])) return true;
  }
  return false;
}

int ShowVersion(const char* program) {
  std::fprintf(stdout, "%s %s\n", program, ProductVersion());
  std::fflush(stdout);
  // Version output ends the program with the same status as help.
  return kExitHelp;
}

std::string UnknownOption(const char* arg) { return std::string("unknown option ") + arg; }

std::string MissingValue(const char* option) {
  return std::string("missing value after ") + option;
}

int UsageError(const char* program, const char* usage, const char* why) {
  std::fprintf(stderr, "%s: %s\n", program,
               why != nullptr && *why != '\0' ? why : "invalid command line");
  std::fputs(usage, stderr);
  return kExitUsage;
}

}  // namespace platform
