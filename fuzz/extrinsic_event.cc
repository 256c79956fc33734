// Fuzz target: an extrinsic event whose originator path and property
// values come from the input (fields separated by NUL bytes: originator,
// Code, Text, Level) against a small mapping database of two activated
// rows and one row of a component not yet activated. Every event ends
// with at most one origination, and its records are well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "datatypes/dmi_records.h"
#include "mapper/core/event_list.h"
#include "mapper/core/toolbox.h"
#include "mapper/dmi/brenthal.h"
#include "mapper/dmi/extrinsic.h"
#include "mapper/wmi/standalone_wmi.h"
#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "platform/com/variant.h"
#include "platform/os/text.h"
#include "platform/wmi/event_classes.h"
#include "platform/wmi/locator.h"
#include "platform/wmi/mof_loader.h"
#include "platform/wmi/repository.h"

namespace {

// The event class the handler is told to watch for; its four string properties match the four
// input fields, and loading it into root\cimv2 lets each input fetch it by name.
constexpr char kEventMof[] = R"(
class Lab_Fault : __ExtrinsicEvent { string Originator; string Code; string Text; string Level; };
)";


// Built once per process and shared by every input: the WMI repository and services, the mapping
// database, one event view and the handler that reads them.
struct World {
  World() {
    repo = std::make_shared<platform::wmi::Repository>();
    // Each setup step aborts on failure, since no input can run against a half-built world.
    if (platform::wmi::AddEventClasses(*repo) != platform::S_OK) std::abort();
    platform::wmi::MofError error;
    if (platform::wmi::LoadMofText(*repo, kEventMof, "f.mof", u"root\\cimv2", &error) !=
        platform::S_OK) {
      std::abort();
    }
    if (platform::wmi::NewServices(repo, u"root\\cimv2", services.Put()) != platform::S_OK) {
      std::abort();
    }
    BrenthalLinks links;
    links.toolbox = &box;
    links.core = &core;
    db = std::make_unique<CBrenthal>(links);
    // Component 1 is activated with two rows (the second path holds an escaped backslash and
    // quotes); component 0x10000000 is only mapped and has one row.
    addComponent(1, ComponentState::kActivated, {"Foo.Id=1", "Foo.Name=\"a\\\\b\""});
    addComponent(0x10000000u, ComponentState::kMapped, {"Foo.Id=2"});
    events = std::make_unique<CEventList>(&core, nullptr);
    if (!events->AddEventView()) std::abort();
    EventView* v = events->Current();
    v->extrinsicEventClass = std::make_unique<CDmiStringValue>(u"Lab_Fault");
    v->eventOriginatorLink = std::make_unique<CDmiStringValue>(u"Originator");
    // Attribute ids 1, 8 and 10 feed the Code, Level and Text properties; each property gets a
    // single value pair from "5" to "x".
    const std::vector<std::pair<uint32_t, const char16_t*>> sources = {
        {1, u"Code"}, {8, u"Level"}, {10, u"Text"}};
    for (size_t i = 0; i < sources.size(); ++i) {
      EventViewProperty& p = v->properties[i];
      p.dmiAid = sources[i].first;
      p.source = std::make_unique<CDmiStringValue>(sources[i].second);
      p.pairCount = 1;
      p.pairs = std::make_unique<EventValuePair[]>(1);
      (void)p.pairs[0].dmi.SetAnsi("5");
      (void)p.pairs[0].wmi.SetAnsi("x");
    }
    // The count is set after the loop so it covers exactly the three filled entries.
    v->propertyCount = static_cast<uint32_t>(sources.size());
    ExtrinsicLinks x;
    x.brenthal = db.get();
    x.events = events.get();
    x.core = &core;
    // Counts each origination and aborts unless language and rows are present, rows holds exactly
    // two entries, and each row's values, when present, hold 7 to 9 items.
    x.originate = [this](uint32_t, DmiString* language, DmiTimestamp*, DmiMultiRowData* rows) {
      ++originations;
      if (language == nullptr || rows == nullptr || rows->size != 2) std::abort();
      for (uint32_t r = 0; r < rows->size; ++r) {
        const DmiAttributeValues* values = rows->list[r].values;
        if (values != nullptr && (values->size < 7 || values->size > 9)) std::abort();
      }
      return 0u;
    };
    handler = std::make_unique<CExtrinsicHandler>(std::move(x));
  }

  // Registers component c with group 2, keyed on attributes 1 (Counter64) and 2 (OctetString),
  // then one row per path with one cell per attribute. All cells of a path share one key list. For
  // example, two paths give rows 1 and 2 and four cells.
  void addComponent(uint32_t c, ComponentState state, const std::vector<const char*>& paths) {
    ComponentInfo* ci = box.NewComponentInfo();
    ci->state = state;
    db->SetComponentInfo(c, ci);
    GroupInfo* gi = box.NewGroupInfo(2);
    gi->keyIds->list[0] = 1;
    gi->keyIds->list[1] = 2;
    (void)gi->groupClass.SetAnsi("Lab|Disk|001");
    db->SetGroupInfo(c, 2, gi);
    const uint32_t types[] = {kDmiTypeCounter64, kDmiTypeOctetString};
    for (uint32_t aid = 1; aid <= 2; ++aid) {
      db->AddAttribute(c, 2, aid);
      AttributeInfo* ai = box.NewAttributeInfo();
      ai->dmiAid = aid;
      ai->dataType = types[aid - 1];
      db->SetAttributeInfo(c, 2, aid, ai);
    }
    uint32_t row = 1;
    for (const char* path : paths) {
      auto keys = std::make_shared<CStringList>(kKeyValueListType);
      keys->AppendString(1, new CDmiStringValue(u"0x1z"));
      keys->AppendString(2, new CDmiStringValue(u"k"));
      for (uint32_t aid = 1; aid <= 2; ++aid) {
        CellInfo* cell = box.NewCell();
        (void)cell->relativePath.SetAnsi(path);
        (void)cell->sourceNamespace.SetAnsi("root\\cimv2");
        cell->keyValues = keys;
        db->AddCell({c, 2, aid, &cell->relativePath, cell, row});
      }
      ++row;
    }
  }

  CStandaloneCore core;
  CToolBox box{ToolBoxLinks{}};
  std::shared_ptr<platform::wmi::Repository> repo;
  platform::ComPtr<platform::IWbemServices> services;
  std::unique_ptr<CBrenthal> db;
  std::unique_ptr<CEventList> events;
  std::unique_ptr<CExtrinsicHandler> handler;
  int originations = 0;
};

// Sets one string property from UTF-8 text; VariantClear frees the BSTR afterwards. The result of
// Put is ignored, so a refused value leaves the property unset.
void Put(platform::IWbemClassObject* o, const char16_t* name, const std::string& text) {
  platform::VARIANT v;
  platform::VariantInit(&v);
  v.vt = platform::VT_BSTR;
  v.bstrVal = platform::SysAllocString(platform::U16FromUtf8(text).c_str());
  (void)o->Put(name, 0, &v, 0);
  (void)platform::VariantClear(&v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Allocated once and never deleted, so the world and the `this` that the originate callback
  // captures stay valid for the whole process.
  static World* world = new World;
  // Splits the input at NUL bytes into at most four fields; once four exist, later NULs stay in
  // the last field. For example, "a\0b\0\0c\0d" gives "a", "b", "" and "c\0d".
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && fields.size() < 4) {
      fields.emplace_back();
    } else {
      fields.back().push_back(static_cast<char>(data[i]));
    }
  }
  platform::ComPtr<platform::IWbemClassObject> cls;
  platform::BSTR name = platform::SysAllocString(u"Lab_Fault");
  // A fresh instance is spawned for each input, so no property value carries over from an earlier
  // event.
  const platform::HRESULT hr = world->services->GetObject(name, 0, nullptr, cls.Put(), nullptr);
  platform::SysFreeString(name);
  if (hr != platform::S_OK) std::abort();
  platform::ComPtr<platform::IWbemClassObject> event;
  if (cls->SpawnInstance(0, event.Put()) != platform::S_OK) std::abort();
  const char16_t* names[] = {u"Originator", u"Code", u"Text", u"Level"};
  // Only as many properties are set as there are fields; an input without a NUL sets only
  // Originator.
  for (size_t i = 0; i < fields.size(); ++i) Put(event.Get(), names[i], fields[i]);
  // The counter is reset here so the check below covers this single event only.
  world->originations = 0;
  world->handler->ProcessEvent(event.Get());
  if (world->originations > 1) std::abort();
  return 0;
}
