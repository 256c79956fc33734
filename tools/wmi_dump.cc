// wmi-dump [FOLDER]: loads every "*.mof" of FOLDER (default: the folder the
// mapper's WMI stand-in reads, DMI_WMI_DIR or "/etc/opt/dmi/wmi") into a
// fresh repository, prints what it holds in the form of docs/wmi.md, and
// reports each file that fails with its line on stderr. The system's event
// classes are there first, as in the mapper's process.
// Exit status: 0 every file loaded; 1 a file failed (the others are still
// printed); 2 bad usage.
#include <cstdio>
#include <string>

#include "platform/os/path_trust.h"
#include "platform/os/program_usage.h"
#include "platform/os/text.h"
#include "platform/wmi/event_classes.h"
#include "platform/wmi/mof_loader.h"
#include "platform/wmi/mof_text.h"

namespace {
constexpr char kUsage[] = "usage: wmi-dump [FOLDER]\n";
}  // namespace

int main(int argc, char** argv) {
  if (platform::AsksForHelp(argc, argv)) return platform::ShowHelp(kUsage);
  if (platform::AsksForVersion(argc, argv)) return platform::ShowVersion("wmi-dump");
  if (argc > 2) return platform::UsageError("wmi-dump", kUsage, "one FOLDER only");
  if (argc == 2 && argv[1][0] == '-') {
    return platform::UsageError("wmi-dump", kUsage, platform::UnknownOption(argv[1]).c_str());
  }
  std::string dir = argc == 2 ? argv[1] : platform::wmi::MofFolderFromEnvironment();
  if (!platform::IsSafeFromOtherAccounts(dir)) {
    std::fprintf(stderr,
                 "wmi-dump: warning: %s is missing or may be changed by other accounts; "
                 "the mapper does not read such a folder\n",
                 dir.c_str());
  }
  platform::wmi::Repository repo;
  std::vector<platform::wmi::MofError> errors;
  if (platform::FAILED(platform::wmi::AddEventClasses(repo))) {
    std::fprintf(stderr, "wmi-dump: cannot add the event classes\n");
    return 1;
  }
  (void)platform::wmi::LoadMofFolder(repo, dir, &errors);
  std::string text = platform::wmi::DumpRepository(repo);
  std::fwrite(text.data(), 1, text.size(), stdout);
  for (const platform::wmi::MofError& e : errors) {
    // A file name may hold control characters too.
    std::fprintf(stderr, "wmi-dump: %s\n", platform::wmi::PrintableText(platform::U16FromUtf8(e.ToString())).c_str());
  }
  return errors.empty() ? 0 : 1;
}
