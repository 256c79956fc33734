/*
 * Checks how ScanSwitches maps a command line to a HostAction and a run-as-service flag, and how
 * JoinArguments builds that line from argv. In every case the outcome follows the text after the
 * last '-' or '/', matched without case: "-App -Install" installs, while "-Install extra" is
 * unknown and so a usage error. A line with neither mark is a run as a service when blank, and a
 * usage error otherwise.
 */
#include "mapper/host/switches.h"

#include <gtest/gtest.h>

namespace {

TEST(SwitchesTest, ASwitchIsTheWholeRestOfTheLine) {
  const struct {
    const char* line;
    HostAction action;
    bool runAsService;
  } kCases[] = {
      {"", HostAction::kRun, true},
      {"-Install", HostAction::kInstall, true},
      {"-INSTALL", HostAction::kInstall, true},
      {"/Manual", HostAction::kManual, true},
      {"-uninstall", HostAction::kUninstall, true},
      {"/app", HostAction::kRun, false},
      {"-Install -App", HostAction::kRun, false},   // "Install -App" is no switch
      {"-App -Install", HostAction::kInstall, true},
      {"--Install", HostAction::kInstall, true},
      {"/opt/x/-Manual", HostAction::kManual, true},
      {"--help", HostAction::kHelp, true},
      {"-H", HostAction::kHelp, true},
      {"/?", HostAction::kHelp, true},
      {"-App -help", HostAction::kHelp, true},  // "App -help" is no switch
      // A line with no switch the program knows is a usage error, not a run.
      {"-Install extra", HostAction::kUsageError, true},
      {"Install", HostAction::kUsageError, true},
      {"-Apps", HostAction::kUsageError, true},
      {"--no-such-option", HostAction::kUsageError, true},
      {"  ", HostAction::kRun, true},
  };
  for (const auto& c : kCases) {
    const SwitchScan scan = ScanSwitches(c.line);
    EXPECT_EQ(c.action, scan.action) << c.line;
    EXPECT_EQ(c.runAsService, scan.runAsService) << c.line;
  }
}

TEST(SwitchesTest, TheLineIsTheArgumentsAfterTheProgramJoinedWithBlanks) {
  const char* argv[] = {"/usr/bin/-Install", "-Install", "-App"};
  // argv[0] is dropped even though it ends in a switch. With argc 1 nothing is left, which gives
  // the empty line that ScanSwitches treats as a run as a service.
  EXPECT_EQ("-Install -App", JoinArguments(3, argv));
  EXPECT_EQ("", JoinArguments(1, argv));
}

}  // namespace
