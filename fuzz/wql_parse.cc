// Arbitrary text read as a WQL query, run over a small repository, and as
// an object path: parsing either gives a result or a refusal, and a path
// that parsed is written canonically and reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/text.h"
#include "platform/wmi/mof_loader.h"
#include "platform/wmi/object_path.h"
#include "platform/wmi/wql.h"

namespace {

constexpr char kBase[] =
    "class F_Base { [key] string Name; uint32 Value; sint64 Big; real64 R; boolean B; char16 C; };\n"
    "class F_Sub : F_Base { string Extra[]; F_Base Inner; };\n"
    "[Association] class F_Link { [key] F_Base ref A; [key] F_Base ref B; };\n"
    "instance of F_Sub as $s { Name = \"s\"; Value = 1; Big = -5; R = 0.5; B = TRUE; C = 'x';\n"
    "  Extra = {\"e\"}; Inner = instance of F_Base { Name = \"i\"; }; };\n"
    "instance of F_Base as $b { Name = \"b\"; };\n"
    "instance of F_Link { A = $s; B = $b; };\n";

platform::wmi::Repository& Repo() {
  static platform::wmi::Repository* repo = [] {
    auto* r = new platform::wmi::Repository;
    if (platform::FAILED(platform::wmi::LoadMofText(*r, kBase, "base.mof", u"", nullptr))) std::abort();
    return r;
  }();
  return *repo;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform;
  using namespace platform::wmi;
  std::u16string text = platform::U16FromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
  WqlQuery q;
  HRESULT hr = ParseWql(text, &q);
  if (FAILED(hr) && hr != WBEM_E_INVALID_QUERY) std::abort();
  std::vector<ObjectRef> out;
  hr = Repo().ExecQuery(u"root\\cimv2", text, &out);
  if (SUCCEEDED(hr) && q.kind == WqlKind::kSelect) {
    for (const ObjectRef& o : out) {
      if (!WqlMatches(q, *o)) std::abort();
    }
  }
  ObjectPath p;
  if (SUCCEEDED(ParseObjectPath(text, &p))) {
    std::u16string canonical = FormatRelPath(p);
    ObjectPath again;
    if (FAILED(ParseObjectPath(canonical, &again)) || FormatRelPath(again) != canonical) std::abort();
  }
  return 0;
}
