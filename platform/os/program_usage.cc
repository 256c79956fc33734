#include "platform/os/program_usage.h"

#include <cstdio>
#include <cstring>

namespace platform {

bool IsHelpOption(const char* arg) {
  return arg != nullptr && (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0);
}

bool AsksForHelp(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (IsHelpOption(argv[i])) return true;
  }
  return false;
}

int ShowHelp(const char* usage) {
  std::fputs(usage, stdout);
  std::fflush(stdout);
  return kExitHelp;
}

int UsageError(const char* program, const char* usage, const char* why) {
  if (why != nullptr) std::fprintf(stderr, "%s: %s\n", program, why);
  std::fputs(usage, stderr);
  return kExitUsage;
}

}  // namespace platform
