/*
 * Turns the command line into one action. JoinArguments joins argv[1..] with single blanks, and
 * ScanSwitches visits each "-" or "/" in order and compares the whole rest of the line to the
 * switch names, without case. "-App -Install" gives kInstall: at 0 the rest "App -Install" matches
 * nothing, at 5 the rest is "Install". A "-" or "/" inside a path is a candidate too, so "x/App"
 * asks for a plain process. No state is kept between calls.
 */
#include "mapper/host/switches.h"

#include "platform/os/text.h"

std::string JoinArguments(int argc, const char* const* argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    // Blanks join the arguments, so an argument holding a blank cannot be told from two.
    if (i > 1) line += ' ';
    line += argv[i];
  }
  return line;
}

// Printed on stdout for help and as the usage text of a usage error.
const char kTessalyUsage[] =
    "usage: Tessaly [-Install | -Manual | -Uninstall | -App]\n"
    "  -Install    install the service \"Tessaly\" with automatic start\n"
    "  -Manual     install it with demand start\n"
    "  -Uninstall  stop and delete the service\n"
    "  -App        run as a plain process (SIGTERM or SIGINT stops it)\n"
    "Without a switch it runs as a service when svcctl started it, else as a process.\n"
    "A switch is the rest of the line after \"-\" or \"/\", in any case.\n";

SwitchScan ScanSwitches(std::string_view commandLine) {
  SwitchScan scan;
  bool known = false;
  for (size_t at = commandLine.find_first_of("-/"); at != std::string_view::npos;
       at = commandLine.find_first_of("-/", at + 1)) {
    const std::string_view rest = commandLine.substr(at + 1);
    if (platform::EqualsNoCase(rest, "Install")) {
      scan.action = HostAction::kInstall;
      return scan;
    }
    if (platform::EqualsNoCase(rest, "Manual")) {
      scan.action = HostAction::kManual;
      return scan;
    }
    if (platform::EqualsNoCase(rest, "Uninstall")) {
      scan.action = HostAction::kUninstall;
      return scan;
    }
    // "help" and "h" ignore case; "?" is compared exactly.
    if (platform::EqualsNoCase(rest, "help") || platform::EqualsNoCase(rest, "h") ||
        rest == "?") {
      scan.action = HostAction::kHelp;
      return scan;
    }
    if (platform::EqualsNoCase(rest, "version")) {
      scan.action = HostAction::kVersion;
      return scan;
    }
    // "App" does not end the scan, so a later "-Install" in the same line still wins.
    if (platform::EqualsNoCase(rest, "App")) {
      scan.runAsService = false;
      known = true;
    }
  }
  // An empty or all-blank line runs with the defaults; any other line without a known switch, such
  // as "foo", is a usage error.
  if (!known && commandLine.find_first_not_of(" \t") != std::string_view::npos) {
    scan.action = HostAction::kUsageError;
  }
  return scan;
}
