// mapper-views [--walk] [FOLDER]: shows what the mapper makes of the
// mapping definitions of a MOF folder (default: the folder the mapper's
// WMI stand-in reads, DMI_WMI_DIR or "/etc/opt/dmi/wmi"). The folder is
// loaded, after the system's event classes, into a repository of the
// tool's own; the string table comes from Wendle beside the tool. For each
// DmiComponentView instance and each group view its MappedGroups names,
// in order, the tool prints what the group view parser made of it, then
// every event view those views named; with --walk, also the associated
// objects discovery would collect for each primary instance.
// docs/mapper-views.md gives the output format.
//
// The parser's log lines go to stderr. Exit status: 0 every view parsed;
// 1 a view failed or a MOF file did not load; 2 bad usage or a folder that
// cannot be read.
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "mapper/core/core_links.h"
#include "mapper/core/dll_mgr.h"
#include "mapper/core/event_list.h"
#include "mapper/core/event_logger.h"
#include "mapper/core/mapper_timings.h"
#include "mapper/core/toolbox.h"
#include "mapper/core/view_info.h"
#include "mapper/wmi/association_path.h"
#include "mapper/wmi/sarnow_ma.h"
#include "mapper/wmi/standalone_wmi.h"
#include "mapper/wmi/wmi_text.h"
#include "platform/com/safearray.h"
#include "platform/com/utf16.h"
#include "platform/os/module.h"
#include "platform/os/program_usage.h"
#include "platform/os/text.h"
#include "platform/wmi/event_classes.h"
#include "platform/wmi/mof_loader.h"
#include "platform/wmi/wbem_status.h"

using platform::ComPtr;
using platform::IWbemClassObject;
using platform::VARIANT;

namespace {

constexpr char kUsage[] = "usage: mapper-views [--walk] [FOLDER]\n";
// Both the class lookups by name and the enumeration of DmiComponentView instances go through this
// namespace.
constexpr char16_t kMappingNamespace[] = u"root\\DmiNodes\\MappedToDmi";

std::string Utf8(std::u16string_view text) { return platform::Utf8FromU16(text); }

// `text` in quotation marks, with `"` and `\` escaped.
std::string Quoted(std::u16string_view text) {
  // EscapeQuoted escapes the text before it is wrapped, so a value that itself holds a quote or
  // backslash still reads as one field.
  return "\"" + Utf8(EscapeQuoted(text)) + "\"";
}
std::string Quoted(const CDmiStringValue& value) { return Quoted(value.View()); }
std::string Quoted(const std::unique_ptr<CDmiStringValue>& value) {
  // A missing value prints as an empty quoted field, so every line keeps the same number of
  // fields.
  return value != nullptr ? Quoted(*value) : "\"\"";
}

// The texts of a string or text-array VARIANT.
std::vector<std::u16string> TextsOf(const VARIANT& v) {
  std::vector<std::u16string> out;
  // A single string gives one element and a string array gives one element per entry. Any other
  // VARIANT type, or a null array, gives an empty vector.
  if (v.vt == platform::VT_BSTR) {
    out.emplace_back(TextOf(v.bstrVal));
  } else if (v.vt == (platform::VT_ARRAY | platform::VT_BSTR) && v.parray != nullptr) {
    // The bounds start as an empty range (0 to -1). If either bound call fails, the loop below
    // runs zero times instead of reading out of range.
    int32_t low = 0;
    int32_t high = -1;
    (void)platform::SafeArrayGetLBound(v.parray, 1, &low);
    (void)platform::SafeArrayGetUBound(v.parray, 1, &high);
    for (int32_t i = low; i <= high; ++i) {
      platform::BSTR element = nullptr;
      // An element that cannot be fetched is skipped, and the rest of the array is still read.
      if (platform::FAILED(platform::SafeArrayGetElement(v.parray, &i, &element))) continue;
      out.emplace_back(TextOf(element));
      // SafeArrayGetElement hands back its own copy of the string, which is freed here once its
      // text is taken.
      platform::SysFreeString(element);
    }
  }
  return out;
}

// Empty when the property cannot be read or is neither a string nor a string array. VariantClear
// frees whatever Get put into the VARIANT.
std::vector<std::u16string> Property(IWbemClassObject* object, const char16_t* name) {
  VARIANT v;
  platform::VariantInit(&v);
  std::vector<std::u16string> out;
  if (platform::SUCCEEDED(object->Get(name, 0, &v, nullptr, nullptr))) out = TextsOf(v);
  (void)platform::VariantClear(&v);
  return out;
}

// Reads a qualifier of the class itself, not of a property. Empty when the qualifier set cannot be
// had or the qualifier is absent.
std::vector<std::u16string> ClassQualifier(IWbemClassObject* cls, const char16_t* name) {
  ComPtr<platform::IWbemQualifierSet> set;
  std::vector<std::u16string> out;
  if (platform::FAILED(cls->GetQualifierSet(set.Put())) || !set) return out;
  VARIANT v;
  platform::VariantInit(&v);
  if (platform::SUCCEEDED(set->Get(name, 0, &v, nullptr))) out = TextsOf(v);
  (void)platform::VariantClear(&v);
  return out;
}

// Each item gets a leading space, so the result goes straight after its label: {"A", "B"} gives "
// A B".
std::string Joined(const std::vector<std::u16string>& items) {
  std::string out;
  for (const auto& item : items) out += " " + Utf8(item);
  return out;
}

// The list's entries are CDmiStringValue objects. A null or empty list prints " none".
std::string PathTexts(CKeyedList* list) {
  std::string out;
  uint32_t key = 0;
  for (void* d = list != nullptr ? list->First(&key) : nullptr; d != nullptr; d = list->Next(&key)) {
    out += " " + Utf8(static_cast<CDmiStringValue*>(d)->View());
  }
  return out.empty() ? " none" : out;
}

std::string Number(uintptr_t n) { return std::to_string(n); }

// A reason on stderr, through the log the parser writes there too (which
// appends: a write of our own to the descriptor would overwrite it).
void Complain(const std::string& line) {
  // Nothing is written when the logger has not been set up; Run initialises it before any view is
  // parsed.
  if (CEventLogger* logger = CEventLogger::GetInstance(); logger != nullptr) {
    logger->LogEvent("mapper-views: " + line + "\n", 0);
  }
}

// Holds the mapper objects Run made, without owning any of them, and prints what the group view
// parser leaves in views_ after each class.
class Printer {
 public:
  Printer(CSarnowMA* wmi, CViewInfo* views, CAssociationPath* paths, bool walk)
      : wmi_(wmi), views_(views), paths_(paths), walk_(walk) {}

  // False when a view failed.
  bool Component(IWbemClassObject* component, platform::IWbemServices* mapping) {
    const auto id = Property(component, u"DmiComponentIdentifier");
    const auto language = Property(component, u"DmiLanguage");
    std::printf("component %s language %s\n", id.empty() ? "" : Utf8(id[0]).c_str(),
                Quoted(language.empty() ? u"" : language[0]).c_str());
    bool ok = true;
    for (const std::u16string& name : Property(component, u"MappedGroups")) {
      // Each MappedGroups entry is used as a class path in the mapping namespace.
      CBstr path(name);
      ComPtr<IWbemClassObject> cls;
      const bool found =
          platform::SUCCEEDED(mapping->GetObject(path.get(), 0, nullptr, cls.Put(), nullptr)) && cls;
      if (!found) {
        Complain("group " + Utf8(name) + ": no such class in the mapping namespace");
      }
      // The parser logs why a class it reads fails.
      if (!found || !views_->ProcessGVC(cls.Get())) {
        std::printf("  group %s failed\n", Utf8(name).c_str());
        ok = false;
        continue;
      }
      Group(cls.Get());
      // The extrinsic event view is read right after this group was parsed. A missing event view
      // class is only logged and does not fail the component.
      if (const CDmiStringValue& eventView = views_->ExtrinsicEventView(); !eventView.IsEmpty()) {
        CBstr eventPath(eventView.View());
        ComPtr<IWbemClassObject> eventClass;
        if (platform::FAILED(mapping->GetObject(eventPath.get(), 0, nullptr, eventClass.Put(), nullptr)) ||
            !eventClass) {
          Complain("group " + Utf8(name) + ": no event view class " + Utf8(eventView.View()) +
                   " in the mapping namespace");
        }
      }
    }
    return ok;
  }

  // Called after all components, so the list holds the event views collected while every group was
  // parsed.
  void EventViews(CEventList* events) {
    for (EventView* view = events->GetFirst(); view != nullptr; view = events->GetNext()) {
      // An event view whose class could not be read (named on stderr with
      // its group) has nothing to show.
      if (view->viewClass == nullptr) continue;
      auto text = [](const std::unique_ptr<CDmiStringValue>& s) {
        return s != nullptr ? Utf8(s->View()) : std::string();
      };
      std::printf("eventview %s of %s event %s link %s class %s\n", text(view->viewClass).c_str(),
                  text(view->groupViewClass).c_str(), text(view->extrinsicEventClass).c_str(),
                  text(view->eventOriginatorLink).c_str(),
                  Quoted(view->eventGenerationClass).c_str());
      for (uint32_t i = 0; i < view->propertyCount; ++i) {
        const EventViewProperty& p = view->properties[i];
        // Each property line carries its index and aid, then only the parts that are set: a value,
        // a source, and dmi=wmi pairs of a map.
        std::string line = "  property " + Number(i) + " aid " + Number(p.dmiAid);
        if (p.value != nullptr) line += " value " + Quoted(*p.value);
        if (p.source != nullptr) line += " source " + Utf8(p.source->View());
        if (p.pairCount > 0) {
          line += " map";
          for (uint32_t k = 0; k < p.pairCount; ++k) {
            line += " " + Utf8(p.pairs[k].dmi.View()) + "=" + Utf8(p.pairs[k].wmi.View());
          }
        }
        std::printf("%s\n", line.c_str());
      }
    }
  }

 private:
  // Reads views_ as ProcessGVC left it, so it must run before the next group is parsed.
  void Group(IWbemClassObject* cls) {
    std::printf("  group %s class %s primary %s mask %u within %s\n",
                Utf8(views_->GroupViewClass().View()).c_str(), Quoted(views_->GroupClass()).c_str(),
                Utf8(views_->PrimarySourceClass().View()).c_str(), views_->EventMask(),
                Quoted(views_->WithinClause()).c_str());
    std::string sources;
    for (int32_t i = 0; i < views_->SourceClassCount(); ++i) {
      sources += " " + Utf8(views_->SourceClass(i).View());
    }
    std::printf("    sources%s\n", sources.c_str());
    // The list is built here for printing and freed through CToolBox once the loop ends.
    CKeyedList* entries = views_->BuildSourceClassList();
    uint32_t key = 0;
    for (void* d = entries != nullptr ? entries->First(&key) : nullptr; d != nullptr;
         d = entries->Next(&key)) {
      auto* entry = static_cast<SourceClassEntry*>(d);
      std::string aids;
      uint32_t at = 0;
      // The aid numbers are the list's data values themselves, cast back to integers. The walk
      // ends when the key returns 0, not on a null value.
      for (void* a = entry->aids->First(&at); at != 0; a = entry->aids->Next(&at)) {
        aids += " " + Number(reinterpret_cast<uintptr_t>(a));
      }
      std::printf("    source %s aids%s\n", Utf8(entry->name->View()).c_str(), aids.c_str());
    }
    CToolBox::DeleteSourceClassList(entries);
    std::string keys;
    // The id list is allocated for this call and freed with the default memory descriptor. A null
    // list prints as " none".
    if (DmiAttributeIds* ids = views_->GetKeyIds(); ids != nullptr) {
      for (uint32_t i = 0; i < ids->size; ++i) keys += " " + Number(ids->list[i]);
      DmiFreeAttributeIds(ids, DmiGetDefaultMemDsc(nullptr));
    }
    std::printf("    keys%s\n", keys.empty() ? " none" : keys.c_str());
    if (CStringList* associators = views_->Associators(); associators != nullptr) {
      std::printf("    associators%s\n", PathTexts(associators).c_str());
    }
    // Printed only when the association path holds loaded classes.
    if (paths_->Loaded()) {
      std::string path;
      for (const auto& c : paths_->Classes()) path += " " + Utf8(c->View());
      std::printf("    path%s\n", path.c_str());
    }
    // The class qualifier AssociatedViews, printed under the label "after".
    if (auto after = ClassQualifier(cls, u"AssociatedViews"); !after.empty()) {
      std::printf("    after%s\n", Joined(after).c_str());
    }
    for (void* d = views_->Cells().First(&key); d != nullptr; d = views_->Cells().Next(&key)) {
      Attribute(*static_cast<const CInfoCell*>(d));
    }
    // Source class 0 is the primary class, and only the classes after it are walked. With a single
    // source class there is nothing to associate.
    if (walk_ && views_->SourceClassCount() > 1) Walk();
  }

  // Linear scan of the key aid list, ending on a zero key as in Group. An aid of 3 is a key when
  // some entry's value is 3.
  bool IsKey(uint32_t aid) {
    CKeyedList* keys = views_->KeyAids();
    uint32_t key = 0;
    for (void* d = keys != nullptr ? keys->First(&key) : nullptr; key != 0; d = keys->Next(&key)) {
      if (reinterpret_cast<uintptr_t>(d) == aid) return true;
    }
    return false;
  }

  // The fixed fields come first; every flag or qualifier after them appears only when set or
  // non-empty.
  void Attribute(const CInfoCell& c) {
    std::string line = "    attribute " + Number(c.dmiAid) + " " + Utf8(c.viewProperty.View()) + " from " +
                       Utf8(c.sourceNamespace.View()) + ":" + Utf8(c.sourceClass.View()) + "." +
                       Utf8(c.sourceProperty.View()) + " type " + Number(c.dataType) + " access " +
                       Number(c.access);
    if (IsKey(c.dmiAid)) line += " key";
    if (c.keyProperty != 0) line += " keyproperty";
    if (c.manufactureDmiKey != 0) line += " manufactured";
    if (c.enumeration != nullptr) line += " enum " + Number(c.enumeration->Count());
    if (c.enumDefaultPresent != 0) line += " enumdefault " + std::to_string(c.enumDefault);
    if (!c.defaultValue.IsEmpty()) line += " default " + Quoted(c.defaultValue);
    if (!c.unitRead.IsEmpty()) line += " read " + Quoted(c.unitRead);
    if (!c.unitWrite.IsEmpty()) line += " write " + Quoted(c.unitWrite);
    if (!c.countAssociations.IsEmpty()) line += " count " + Quoted(c.countAssociations);
    if (c.hasMappingSource != 0) {
      line += " mapping " + Quoted(c.mappingSource) + " " + Number(c.mappingSourceNumber);
    }
    if (c.valueList.IsValid()) line += " valuemap";
    if (c.bitMask.IsValid()) line += " bitmask";
    if (!c.locale.IsEmpty()) line += " locale " + Quoted(c.locale);
    if (!c.lexicon.IsEmpty()) line += " lexicon " + Quoted(c.lexicon);
    std::printf("%s\n", line.c_str());
  }

  // The associated objects discovery collects for each primary instance.
  void Walk() {
    uint32_t key = 0;
    // The namespace of the primary class's first attribute is used both for the instance
    // enumeration and for every walk. With no attribute info, nothing is walked.
    std::unique_ptr<AttributeInfo> first(views_->GetFirstAttributeInfo(views_->PrimarySourceClass(), &key));
    if (first == nullptr) return;
    const char16_t* ns = first->sourceNamespace.Text();
    platform::IEnumWbemClassObject* instances = nullptr;
    // GetFirstInstance opens the enumerator in instances, GetNextInstance continues it, and it is
    // released after the loop.
    for (IWbemClassObject* instance = wmi_->GetFirstInstance(&instances, platform::WBEM_FLAG_DEEP, ns,
                                                             views_->PrimarySourceClass().Text(), true);
         instance != nullptr; instance = wmi_->GetNextInstance(&instances, true)) {
      ComPtr<IWbemClassObject> held(instance);
      std::unique_ptr<CDmiStringValue> path(wmi_->GetRelativePath(instance));
      std::printf("    instance %s\n", path != nullptr ? Utf8(path->View()).c_str() : "");
      for (int32_t i = 1; i < views_->SourceClassCount(); ++i) {
        const CDmiStringValue& cls = views_->SourceClass(i);
        const std::string name = Utf8(cls.View());
        // Walk gives the first result list and NextResult each further one until null. When Walk
        // gives none, the plain associators query is printed once, as " none" if it too is empty.
        std::unique_ptr<CStringList> list(paths_->Walk(instance, cls.Text(), ns, views_->Associators()));
        if (list != nullptr) {
          for (; list != nullptr; list.reset(paths_->NextResult())) {
            std::printf("      %s:%s\n", name.c_str(), PathTexts(list.get()).c_str());
          }
        } else {
          list.reset(wmi_->EnumerateAssociators(instance, cls.Text(), ns, views_->Associators()));
          std::printf("      %s:%s\n", name.c_str(), PathTexts(list.get()).c_str());
        }
      }
    }
    if (instances != nullptr) instances->Release();
  }

  CSarnowMA* wmi_;
  CViewInfo* views_;
  CAssociationPath* paths_;
  bool walk_;
};

// Returns 2 before anything is loaded when the argument is not a folder. MOF errors only turn the
// final status to 1.
int Run(const std::string& dir, bool walk) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "mapper-views: cannot read the folder %s\n", dir.c_str());
    return 2;
  }
  auto repo = std::make_shared<platform::wmi::Repository>();
  if (platform::FAILED(platform::wmi::AddEventClasses(*repo))) {
    std::fprintf(stderr, "mapper-views: cannot add the event classes\n");
    return 2;
  }
  std::vector<platform::wmi::MofError> errors;
  (void)platform::wmi::LoadMofFolder(*repo, dir, &errors);
  for (const auto& e : errors) std::fprintf(stderr, "mapper-views: %s\n", e.ToString().c_str());
  // Makes this repository the one lookups use; it is unset again before Run returns.
  UseRepositoryLocator(repo);
  // The parser's log and Complain both write to stderr through this logger.
  CEventLogger::Init(u"mapper-views", "/dev/stderr", 0);

  CStandaloneCore core;
  ToolBoxLinks links;
  links.dlls = ProcessDllMgr();
  links.dllDirectory = platform::ProgramDirectory();
  CToolBox toolbox(links);
  // Without the string table nothing can be parsed, so this is a usage-level failure with status
  // 2.
  if (!toolbox.AcquireStringDll() || CToolBox::StringTable() == nullptr) {
    std::fprintf(stderr, "mapper-views: no string table (Wendle) in %s\n", links.dllDirectory.c_str());
    return 2;
  }
  CoreObjects objects;
  objects.core = &core;
  objects.dlls = links.dlls;
  std::unique_ptr<CToolBoxTranslation> translation = ProcessCoreFactories().translation(objects);
  int status = errors.empty() ? 0 : 1;
  {
    CSarnowMA wmi(WmiAccessLinks{&core, &toolbox, translation.get(), nullptr, nullptr, nullptr});
    // A failed InitEnvironment still reaches TermEnvironment below.
    if (!wmi.InitEnvironment(kWorkerThread)) {
      std::fprintf(stderr, "mapper-views: no mapping namespace in %s\n", dir.c_str());
      status = 1;
    } else {
      CAssociationPath paths(&wmi);
      CEventList events(&core, &wmi);
      CViewInfo views(ViewInfoLinks{&core, &toolbox, &wmi, nullptr, &paths, &events});
      Printer printer(&wmi, &views, &paths, walk);
      ComPtr<platform::IWbemServices> mapping = wmi.GetThisHmmServices(kMappingNamespace, kWorkerThread);
      platform::IEnumWbemClassObject* components = nullptr;
      // A shallow enumeration returns DmiComponentView instances but not those of its subclasses.
      for (IWbemClassObject* c = wmi.GetFirstInstance(&components, platform::WBEM_FLAG_SHALLOW,
                                                      kMappingNamespace, u"DmiComponentView", true);
           c != nullptr; c = wmi.GetNextInstance(&components, true)) {
        ComPtr<IWbemClassObject> held(c);
        if (!printer.Component(c, mapping.Get())) status = 1;
      }
      if (components != nullptr) components->Release();
      // Runs once after every component, so each event view is printed a single time.
      printer.EventViews(&events);
    }
    wmi.TermEnvironment(kWorkerThread);
  }
  toolbox.ReleaseStringDll();
  UseRepositoryLocator(nullptr);
  CEventLogger::DestroyInstance();
  CDllMgr::DestroyInstance();
  // The report goes to stdout and the diagnostics to stderr; stdout is flushed before the status
  // is returned.
  std::fflush(stdout);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  bool walk = false;
  std::string dir;
  bool haveDir = false;
  if (platform::AsksForHelp(argc, argv)) return platform::ShowHelp(kUsage);
  if (platform::AsksForVersion(argc, argv)) return platform::ShowVersion("mapper-views");
  // --walk may appear anywhere. Any other argument starting with a dash, "-" alone included, is a
  // usage error, and a second folder is refused.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--walk") {
      walk = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return platform::UsageError("mapper-views", kUsage, platform::UnknownOption(argv[i]).c_str());
    } else if (haveDir) {
      return platform::UsageError("mapper-views", kUsage, "one folder only");
    } else {
      dir = arg;
      haveDir = true;
    }
  }
  // With no FOLDER, the folder comes from the environment, as the header describes.
  if (!haveDir) dir = platform::wmi::MofFolderFromEnvironment();
  return Run(dir, walk);
}
