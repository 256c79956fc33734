// The command-line switches of Tessaly. The command line is argv[1..]
// joined with blanks; a switch is the whole rest of that line after a "-"
// or "/", compared without case, so a switch must come last. The line is
// searched from its start: "Install", "Manual" and "Uninstall" end the scan
// with their action, as do "help", "h" and "?" (the usage) and "version";
// "App" asks for a plain process and the scan goes on; anything else is
// skipped. A line that is not empty but holds none of these switches is a
// usage error. No state; thread-safe.
#ifndef MAPPER_HOST_SWITCHES_H_
#define MAPPER_HOST_SWITCHES_H_

#include <string>
#include <string_view>

enum class HostAction {
  kRun,        // run the mapper
  kInstall,    // install the service with automatic start
  kManual,     // install it with demand start
  kUninstall,  // stop and delete it
  kHelp,       // print the usage on stdout, exit 0
  kVersion,    // print the version on stdout, exit 0
  kUsageError,  // print the usage on stderr, exit 2
};

// What "Tessaly --help" prints.
extern const char kTessalyUsage[];

struct SwitchScan {
  HostAction action = HostAction::kRun;
  bool runAsService = true;  // false after "App"
};

[[nodiscard]] std::string JoinArguments(int argc, const char* const* argv);
[[nodiscard]] SwitchScan ScanSwitches(std::string_view commandLine);

#endif  // MAPPER_HOST_SWITCHES_H_
