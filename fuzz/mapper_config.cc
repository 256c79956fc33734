// Arbitrary bytes read as "Tessaly.cfg" and as Tessaly's command line: every
// input must give values or a switch, never a crash or a read beyond it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mapper/core/config_file.h"
#include "mapper/host/switches.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ConfigValues values = ParseConfigText(text);
  (void)values;
  const SwitchScan scan = ScanSwitches(text);
  if (scan.action != HostAction::kRun && !scan.runAsService) __builtin_trap();
  return 0;
}
