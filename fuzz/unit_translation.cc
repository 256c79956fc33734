// UnitTranslation qualifier values, as any WMI user who can write the
// mapping namespace may set them: the input's first 8 bytes are the value
// (a signed 64-bit number, handed over as VT_I4 and as text), the next byte
// picks the target code, and the rest is the expression text (ISO-8859-1),
// evaluated over an instance of the WMI stand-in and its associated
// instance. Nothing may crash, hang or overflow; a failed translation
// leaves the value as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "mapper/core/toolbox.h"
#include "platform/com/com_ptr.h"
#include "platform/com/utf16.h"
#include "platform/os/text.h"
#include "platform/wmi/locator.h"
#include "platform/wmi/mof_loader.h"
#include "platform/wmi/repository.h"

using namespace platform;

namespace {

constexpr char kMof[] = R"(
class F_Disk { [key] string Name; uint32 Blocks; sint32 Offset; uint64 Bytes; string Label; uint8 Small; sint16 Short; };
instance of F_Disk { Name = "d0"; Blocks = 4096; Offset = -3; Bytes = 18446744073709551615; Label = "x"; Small = 7; Short = -2; };
class F_Part { [key] string Id; uint16 Sectors; sint64 Start; };
instance of F_Part { Id = "p1"; Sectors = 512; Start = -9223372036854775808; };
)";
constexpr uint32_t kTargets[] = {2, 8, 9, 10, 11, 17, 18, 0, 3};

struct World {
  World() {
    auto repo = std::make_shared<wmi::Repository>();
    if (FAILED(wmi::LoadMofText(*repo, kMof, "f.mof", u"root\\cimv2", nullptr)) ||
        FAILED(wmi::NewServices(repo, u"root\\cimv2", services.Put()))) {
      std::abort();
    }
    disk = object(u"F_Disk.Name=\"d0\"");
    part = object(u"F_Part.Id=\"p1\"");
  }
  ComPtr<IWbemClassObject> object(const char16_t* path) {
    ComPtr<IWbemClassObject> out;
    BSTR p = SysAllocString(path);
    if (FAILED(services->GetObject(p, 0, nullptr, out.Put(), nullptr))) std::abort();
    SysFreeString(p);
    return out;
  }
  ComPtr<IWbemServices> services;
  ComPtr<IWbemClassObject> disk;
  ComPtr<IWbemClassObject> part;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  if (size < 9) return 0;
  int64_t n = 0;
  std::memcpy(&n, data, 8);
  const uint32_t target = kTargets[data[8] % std::size(kTargets)];
  CDmiStringValue text;
  (void)text.SetAnsi(std::string(reinterpret_cast<const char*>(data) + 9, size - 9).c_str());

  ToolBoxLinks links;
  links.firstAssociate = [](IWbemClassObject*, const char16_t* cls,
                            const CDmiStringValue&) -> IWbemClassObject* {
    if (U16ToLower(cls) != u"f_part") return nullptr;
    world.part->AddRef();
    return world.part.Get();
  };
  CToolBox box(std::move(links));
  ValueInfo name;
  (void)name.sourceNamespace.SetAnsi("root\\cimv2");

  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = static_cast<int32_t>(n);
  if (!box.ApplyUnitTranslation(text, world.disk.Get(), target, &name, &v) &&
      (v.vt != VT_I4 || v.lVal != static_cast<int32_t>(n))) {
    std::abort();
  }
  (void)VariantClear(&v);

  const std::u16string number = U16FromAnsi(std::to_string(n));
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(number.c_str());
  (void)box.ApplyUnitTranslation(text, world.disk.Get(), target, &name, &v);
  (void)VariantClear(&v);
  return 0;
}
