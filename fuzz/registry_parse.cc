// Arbitrary bytes read as the registry's text: parsing ends in a tree and,
// at most, the first line it could not read; the text written from that
// tree parses whole and is written again byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/os/registry_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using platform::regfile::FormatRegText;
  using platform::regfile::ParseError;
  using platform::regfile::ParseRegText;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ParseError error;
  std::string written = FormatRegText(ParseRegText(text, &error));
  ParseError again;
  std::string rewritten = FormatRegText(ParseRegText(written, &again));
  if (again.line != 0 || rewritten != written) std::abort();
  return 0;
}
