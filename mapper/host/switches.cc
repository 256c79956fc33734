#include "mapper/host/switches.h"

#include "platform/os/text.h"

std::string JoinArguments(int argc, const char* const* argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  return line;
}

SwitchScan ScanSwitches(std::string_view commandLine) {
  SwitchScan scan;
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
    if (platform::EqualsNoCase(rest, "App")) scan.runAsService = false;
  }
  return scan;
}
