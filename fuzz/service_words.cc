// Arbitrary text as a service's ImagePath and as Kestrin's command line:
// ImagePath parsing must round-trip through JoinImagePath, and the command
// line scan must stay inside its word buffers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/service/service_manager.h"
#include "servicelayer/host/sl_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> words;
  if (platform::ParseImagePath(text, &words)) {
    std::vector<std::string> args(words.begin() + 1, words.end());
    std::vector<std::string> again;
    if (!platform::ParseImagePath(platform::JoinImagePath(words[0], args), &again) ||
        again != words) {
      std::abort();
    }
  }

  const std::string line = text.substr(0, text.find('\0'));
  SlResetOptionsForTest();
  SlWords split;
  SlSplitCommandLine(line.c_str(), &split);
  if (split.count == 0 || split.count > kSlMaxWords) std::abort();
  char* pointers[kSlMaxWords];
  for (uint32_t i = 0; i < split.count; ++i) pointers[i] = split.words[i];
  SlParseOptions(split.count, pointers);
  if (std::string(gSlOptions.traceFile).size() > kSlMaxPath) std::abort();
  return 0;
}
