// Arbitrary bytes loaded as a MOF file into a repository that holds a few
// classes already: the load succeeds, or fails with a line and leaves the
// repository exactly as it was, with a message that holds no control
// character. Whatever loaded can be listed, one line per item.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/wmi/mof_loader.h"
#include "platform/wmi/mof_text.h"

namespace {

constexpr char kBase[] =
    "class F_Base { [key] string Name; uint32 Value; };\n"
    "class F_Sub : F_Base { string Extra[]; };\n"
    "[Association] class F_Link { [key] F_Base ref A; [key] F_Base ref B; };\n"
    "instance of F_Sub as $s { Name = \"s\"; Value = 1; };\n"
    "instance of F_Base as $b { Name = \"b\"; };\n"
    "instance of F_Link { A = $s; B = $b; };\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform;
  using namespace platform::wmi;
  Repository repo;
  if (FAILED(LoadMofText(repo, kBase, "base.mof", u"", nullptr))) std::abort();
  std::string before = DumpRepository(repo);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  MofError error;
  HRESULT hr = LoadMofText(repo, text, "fuzz.mof", u"", &error);
  std::string after = DumpRepository(repo);
  if (FAILED(hr)) {
    if (after != before || error.message.empty()) std::abort();
    for (char c : error.message) {
      if (static_cast<unsigned char>(c) < 0x20) std::abort();
    }
  }
  for (char c : after) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\n') std::abort();
  }
  return 0;
}
