// Arbitrary bytes loaded as MOF text into the mapping namespace of a
// repository that holds the event classes and a few source classes; every
// class that loaded is then parsed as a group view (with its event view
// and association path) and as an event view, and walked from a source
// instance. Nothing may crash, leak or hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "fuzz/fuzz_scratch.h"
#include "mapper/core/core_links.h"
#include "mapper/core/dll_mgr.h"
#include "mapper/core/event_list.h"
#include "mapper/core/event_logger.h"
#include "mapper/core/mapper_timings.h"
#include "mapper/core/toolbox.h"
#include "mapper/core/view_info.h"
#include "mapper/mapping_plugin.h"
#include "mapper/wmi/association_path.h"
#include "mapper/wmi/sarnow_ma.h"
#include "mapper/wmi/standalone_wmi.h"
#include "mapper/wmi/wmi_text.h"
#include "platform/wmi/event_classes.h"
#include "platform/wmi/mof_loader.h"

namespace {

using platform::ComPtr;
using platform::IWbemClassObject;

// The namespace the fuzz text is loaded into, and the one the views read their classes from.
constexpr char16_t kMapping[] = u"root\\DmiNodes\\MappedToDmi";
constexpr char kBase[] =
    "class Fz_Device { [key] string Id; uint16 Codes[]; };\n"
    "class Fz_Part { [key] uint32 Num; };\n"
    "[Association] class Fz_Link { [key] Fz_Device ref Antecedent; [key] Fz_Part ref Dependent; };\n"
    "instance of Fz_Device { Id = \"d\"; Codes = {1, 2}; };\n"
    "instance of Fz_Part { Num = 1; };\n"
    "instance of Fz_Link { Antecedent = \"Fz_Device.Id=\\\"d\\\"\"; Dependent = \"Fz_Part.Num=1\"; };\n"
    "#pragma namespace(\"\\\\\\\\.\\\\root\\\\DmiNodes\\\\MappedToDmi\")\n"
    "class DmiComponentView { [key] string DmiComponentIdentifier; };\n";

// The string table and the log in a scratch folder, for the process.
struct Setup {
  Setup() : scratch("mapper_views", {}) {
    std::filesystem::copy_file(WENDLE_PLUGIN, scratch.path("libWendle") + kMappingPluginSuffix);
    CEventLogger::Init(u"MapperFuzz", scratch.path("Tessaly.log").c_str(), 1);
    ToolBoxLinks links;
    links.dlls = ProcessDllMgr();
    links.dllDirectory = scratch.dir().string();
    toolbox = std::make_unique<CToolBox>(links);
    if (!toolbox->AcquireStringDll()) std::abort();
    // Zero waits, so the connect and enumerate retries add no delay to each input.
    MapperTimings fast;
    fast.connectRetryMs = 0;
    fast.enumerateWaitMs = 0;
    fast.enumeratorNextMs = 0;
    SetMapperTimingsForTest(fast);
  }
  fuzz::ScratchDir scratch;
  std::unique_ptr<CToolBox> toolbox;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  // A new repository per input, so a class from an earlier input never reaches the loop.
  auto repo = std::make_shared<platform::wmi::Repository>();
  // Fixture failures abort; only the fuzz load may fail quietly.
  if (platform::FAILED(platform::wmi::AddEventClasses(*repo)) ||
      platform::FAILED(platform::wmi::LoadMofText(*repo, kBase, "base.mof", u"root\\cimv2", nullptr))) {
    std::abort();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (platform::FAILED(platform::wmi::LoadMofText(*repo, text, "fuzz.mof", kMapping, nullptr))) return 0;
  std::vector<platform::wmi::ClassRef> classes;
  // This lists every class in the namespace, including the base text's `DmiComponentView` as well
  // as whatever the input added.
  if (platform::FAILED(repo->Classes(kMapping, &classes))) return 0;
  UseRepositoryLocator(repo);

  CStandaloneCore core;
  // No translation and no DMI side are linked, so the views are parsed and walked on the WMI side
  // alone.
  CSarnowMA wmi(WmiAccessLinks{&core, setup.toolbox.get(), nullptr, nullptr, nullptr, nullptr});
  if (wmi.InitEnvironment(kWorkerThread)) {
    CAssociationPath paths(&wmi);
    CEventList events(&core, &wmi);
    CViewInfo views(ViewInfoLinks{&core, setup.toolbox.get(), &wmi, nullptr, &paths, &events});
    ComPtr<platform::IWbemServices> mapping = wmi.GetThisHmmServices(kMapping, kWorkerThread);
    ComPtr<platform::IWbemServices> cimv2 = wmi.GetThisHmmServices(nullptr, kWorkerThread);
    ComPtr<IWbemClassObject> device;
    CBstr devicePath(u"Fz_Device.Id=\"d\"");
    // If the device cannot be fetched, `device` stays empty and every walk below is skipped.
    if (cimv2) (void)cimv2->GetObject(devicePath.get(), 0, nullptr, device.Put(), nullptr);
    for (const platform::wmi::ClassRef& cls : classes) {
      CBstr name(cls->name);
      ComPtr<IWbemClassObject> object;
      if (!mapping || platform::FAILED(mapping->GetObject(name.get(), 0, nullptr, object.Put(), nullptr))) {
        continue;
      }
      // For a parsed group view, the source class list and the key ids are built and freed at
      // once, so their allocation and release are exercised too.
      if (views.ProcessGVC(object.Get())) {
        CToolBox::DeleteSourceClassList(views.BuildSourceClassList());
        DmiAttributeIds* ids = views.GetKeyIds();
        if (ids != nullptr) DmiFreeAttributeIds(ids, DmiGetDefaultMemDsc(nullptr));
        // The walk starts from the fixture device. When `Walk` gives null, an associator
        // enumeration is tried instead, and each list is replaced by the next result until none is
        // left.
        for (int32_t i = 1; i < views.SourceClassCount() && device; ++i) {
          std::unique_ptr<CStringList> list(
              paths.Walk(device.Get(), views.SourceClass(i).Text(), nullptr, views.Associators()));
          if (list == nullptr) {
            list.reset(wmi.EnumerateAssociators(device.Get(), views.SourceClass(i).Text(), nullptr,
                                                views.Associators()));
          }
          while (list != nullptr) list.reset(paths.NextResult());
        }
      }
      // Each class is also tried as an event view, with the class name and the group "G".
      if (events.AddEventView()) (void)events.LoadEventView(CDmiStringValue(name.get()), CDmiStringValue(u"G"));
      (void)wmi.DependingOnMissingGroups(object.Get(), views.Associators());
    }
    // Association enumerators are cleared before the environment ends.
    wmi.ClearAssociationEnumerators();
  }
  // Termination runs whether or not initialisation succeeded.
  wmi.TermEnvironment(kWorkerThread);
  return 0;
}
