// CExtrinsicHandler: WMI extrinsic events as DMI event indications.
#include "mapper/dmi/extrinsic.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "mapper/core/event_logger.h"
#include "mapper/wmi/sarnow_ma.h"
#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "platform/com/variant.h"
#include "platform/os/text.h"
#include "platform/wmi/object_path.h"
#include "platform/wmi/wbem_interfaces.h"

namespace {

// The namespace asked of the WMI layer, on the event thread, for the component view whose
// DmiLanguage gives an indication's language.
constexpr char16_t kMappingNamespace[] = u"root\\DmiNodes\\MappedToDmi";
constexpr char16_t kLanguageProperty[] = u"DmiLanguage";
// Row 0's attributes and the value an integer takes when it cannot be had.
constexpr uint32_t kEventClassAttribute = 5;
constexpr uint32_t kSeverityAttribute = 8;
constexpr uint32_t kMessageAttribute = 10;
// EventNumber returns this whenever the view lacks the attribute, the property has neither a fixed
// value nor a source, or the event's source property cannot be read as scalar text.
constexpr uint32_t kUnreadableNumber = 2;

// A VARIANT cleared when it goes.
struct Variant {
  Variant() { platform::VariantInit(&v); }
  // Clearing on destruction frees whatever the Get calls below put into v, on every return path.
  ~Variant() { (void)platform::VariantClear(&v); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  platform::VARIANT v;
};

// A scalar property as text: strings as they are, numbers in decimal,
// booleans TRUE / FALSE. False for null, arrays and objects.
bool VariantText(const platform::VARIANT& v, std::u16string* out) {
  using namespace platform;
  switch (v.vt) {
    case VT_BSTR:
      if (v.bstrVal == nullptr) return false;
      *out = v.bstrVal;
      return true;
    case VT_BOOL:
      *out = v.boolVal != 0 ? u"TRUE" : u"FALSE";
      return true;
    // std::to_string promotes the char of VT_I1 to int, so a value of -5 gives "-5", not a
    // character.
    case VT_I1: *out = U16FromUtf8(std::to_string(v.cVal)); return true;
    case VT_UI1: *out = U16FromUtf8(std::to_string(v.bVal)); return true;
    case VT_I2: *out = U16FromUtf8(std::to_string(v.iVal)); return true;
    case VT_UI2: *out = U16FromUtf8(std::to_string(v.uiVal)); return true;
    case VT_I4: *out = U16FromUtf8(std::to_string(v.lVal)); return true;
    case VT_UI4: *out = U16FromUtf8(std::to_string(v.ulVal)); return true;
    case VT_I8: *out = U16FromUtf8(std::to_string(v.llVal)); return true;
    case VT_UI8: *out = U16FromUtf8(std::to_string(v.ullVal)); return true;
    default:
      return false;
  }
}

// A null object or an empty name gives false without calling Get; a negative HRESULT from Get
// fails, and so does a non-scalar value.
bool ReadText(platform::IWbemClassObject* object, const CDmiStringValue& name, std::u16string* out) {
  if (object == nullptr || name.IsEmpty()) return false;
  Variant value;
  if (object->Get(name.Text(), 0, &value.v, nullptr, nullptr) < 0) return false;
  return VariantText(value.v, out);
}

// The index of the view's property with this DmiAid, or -1.
int FindProperty(const EventView& view, uint32_t aid) {
  // A linear scan, so when two properties share a DmiAid the first one wins.
  for (size_t i = 0; i < view.properties.size(); ++i) {
    if (view.properties[i].dmiAid == aid) return static_cast<int>(i);
  }
  return -1;
}

// Row 0's integer from the view property with DmiAid `aid`.
int32_t EventNumber(EventView& view, uint32_t aid, platform::IWbemClassObject* event) {
  const int index = FindProperty(view, aid);
  if (index < 0) return kUnreadableNumber;
  const EventViewProperty& p = view.properties[index];
  bool ok = false;
  // A fixed value in the view wins over the event: its text is parsed and returned without any
  // mapping.
  if (p.value != nullptr) return static_cast<int32_t>(p.value->ToULong(&ok));
  if (p.source == nullptr) return kUnreadableNumber;
  std::u16string text;
  if (!ReadText(event, *p.source, &text)) return kUnreadableNumber;
  CDmiStringValue number(text.c_str());
  const uint32_t read = number.ToULong(&ok);
  // currentProperty is set just before MapToDmiNumber, so the mapping call sees the property the
  // number was read from; each later call overwrites it.
  view.currentProperty = index;
  return static_cast<int32_t>(view.MapToDmiNumber(read));
}

// Row 0's message text (attribute 10); false when none can be had.
bool EventMessage(EventView& view, platform::IWbemClassObject* event, std::u16string* out) {
  const int index = FindProperty(view, kMessageAttribute);
  if (index < 0) return false;
  const EventViewProperty& p = view.properties[index];
  // As in EventNumber, a fixed value is taken as it is. Only text read from the event goes through
  // MapToDmiString, and when that returns null the raw text is kept.
  if (p.value != nullptr) {
    *out = p.value->View();
    return true;
  }
  if (p.source == nullptr) return false;
  std::u16string text;
  if (!ReadText(event, *p.source, &text)) return false;
  CDmiStringValue read(text.c_str());
  view.currentProperty = index;
  const CDmiStringValue* mapped = view.MapToDmiString(&read);
  *out = mapped != nullptr ? mapped->View() : read.View();
  return true;
}

// Texts go out in ISO-8859-1, as a get of the same value gives them.
DmiString* NewAnsi(std::u16string_view text) {
  uint32_t status = 0;
  // The status is discarded, so a failed allocation shows only as a null result.
  return DmiNewString(platform::AnsiFromU16(text).c_str(), nullptr, &status);
}

// The bytes of a key text: octets and dates as held, a text in ISO-8859-1.
std::string KeyBytes(const CDmiStringValue& text) {
  return platform::AnsiFromU16(text.ValueText());
}

// The same object, whatever the spelling; the path's own server and
// namespace are left out, the cell's namespace is the current one.
bool SameObject(std::u16string_view generator, const CellInfo& cell) {
  platform::wmi::ObjectPath parsed;
  // A generator path that does not parse matches no cell.
  if (platform::wmi::ParseObjectPath(generator, &parsed) < 0) return false;
  parsed.server.clear();
  parsed.ns.clear();
  const std::u16string ns(cell.sourceNamespace.View());
  const std::u16string mine =
      platform::wmi::PathIdentity(platform::wmi::FormatRelPath(parsed), ns);
  // Both sides are reduced to an identity under the cell's namespace. An empty identity matches
  // nothing, even when both sides yield one.
  return !mine.empty() && mine == platform::wmi::PathIdentity(cell.relativePath.View(), ns);
}

// The component view's DmiLanguage, or the default.
std::u16string EventLanguage(CSarnowMA* wmi, const ComponentInfo* info) {
  // The default is used when there is no WMI layer, no component info or an empty view path. It is
  // also used when services are missing, GetObject fails, or DmiLanguage is not a non-null BSTR.
  if (wmi != nullptr && info != nullptr && !info->relativePath.IsEmpty()) {
    platform::ComPtr<platform::IWbemServices> services =
        wmi->GetThisHmmServices(kMappingNamespace, kEventThread);
    platform::IWbemClassObject* view = nullptr;
    if (services.Get() != nullptr &&
        services->GetObject(info->relativePath.Text(), 0, nullptr, &view, nullptr) >= 0 &&
        view != nullptr) {
      Variant value;
      const bool ok = view->Get(kLanguageProperty, 0, &value.v, nullptr, nullptr) >= 0 &&
                      value.v.vt == platform::VT_BSTR && value.v.bstrVal != nullptr;
      std::u16string text = ok ? std::u16string(value.v.bstrVal) : std::u16string();
      // The object GetObject handed back is released before returning, whether or not the language
      // was read.
      view->Release();
      if (ok) return text;
    }
  }
  return platform::U16FromUtf8(kDefaultEventLanguage);
}

void SetNumber(DmiAttributeData* entry, uint32_t id, int32_t value) {
  entry->id = id;
  entry->data.type = kDmiTypeInteger;
  entry->data.value.integer = value;
}

void SetText(DmiAttributeData* entry, uint32_t id, std::u16string_view text) {
  entry->id = id;
  entry->data.type = kDmiTypeDisplayString;
  entry->data.value.str = NewAnsi(text);
}

}  // namespace

// Worked example: 1 ms past a local second at UTC+1 gives the strftime part, then "001000", then
// "+060", which is 25 characters.
DmiTimestamp LocalEventTimestamp(const timespec& when) {
  DmiTimestamp stamp;
  std::memset(&stamp, 0, sizeof stamp);
  tm local{};
  const time_t seconds = when.tv_sec;
  // If the local time cannot be had, the all-zero stamp is returned.
  if (localtime_r(&seconds, &local) == nullptr) return stamp;
  char text[32] = {};
  const size_t n = strftime(text, sizeof text, "%Y%m%d%H%M%S.", &local);
  // tm_gmtoff is seconds east of UTC; dividing by 60 gives minutes, e.g. 3600 gives "+060" and
  // -18000 gives "-300".
  const long offset = local.tm_gmtoff / 60;
  const long magnitude = offset < 0 ? -offset : offset;
  // Nanoseconds are cut to whole milliseconds and scaled, e.g. 123456789 ns gives 123 ms and then
  // "123000", so the last three digits are always zero.
  const long micros = (when.tv_nsec / 1000000) * 1000;
  std::snprintf(text + n, sizeof text - n, "%06ld%c%03ld", micros, offset < 0 ? '-' : '+',
                magnitude % 1000);
  // The 15 strftime characters plus 6 digits, a sign and 3 digits make 25 bytes; the memset left
  // the stamp's remaining bytes zero.
  std::memcpy(&stamp, text, 25);
  return stamp;
}

void CExtrinsicHandler::trace(const std::u16string& line) const {
  // Lines are logged only when core state is linked and its logging level is nonzero.
  if (links_.core == nullptr || links_.core->LoggingLevel() == 0) return;
  if (CEventLogger* logger = CEventLogger::GetInstance()) logger->LogEvent(line.c_str());
}

DmiAttributeValues* CExtrinsicHandler::BuildKeyValueList(uint32_t component, uint32_t group,
                                                         const CellInfo& cell) {
  GroupInfo* info = links_.brenthal->GetGroupInfo(component, group);
  // Null is returned for an unknown group, a group without key ids, or a failed allocation.
  if (info == nullptr || info->keyIds == nullptr || info->keyIds->size == 0) return nullptr;
  uint32_t status = 0;
  DmiAttributeValues* keys = DmiNewAttributeValues(info->keyIds->size, nullptr, &status);
  if (keys == nullptr) return nullptr;
  for (uint32_t i = 0; i < info->keyIds->size; ++i) {
    const uint32_t id = info->keyIds->list[i];
    DmiAttributeData& entry = keys->list[i];
    entry.id = id;
    AttributeInfo* attribute = links_.brenthal->GetAttributeInfo(component, group, id);
    // An unknown attribute gives type 0, which falls to the default case, so only the id is set.
    entry.data.type = attribute != nullptr ? attribute->dataType : 0;
    const CDmiStringValue* text =
        cell.keyValues != nullptr ? cell.keyValues->FindString(id) : nullptr;
    const bool present = text != nullptr && !text->IsEmpty();
    bool ok = false;
    switch (entry.data.type) {
      case kDmiTypeCounter:
      case kDmiTypeGauge:
      case kDmiTypeInteger: {
        // A missing or empty key text leaves ok false, so the entry gets the bad-key constant,
        // just as unparsable text does.
        const uint32_t v = present ? text->ToULong(&ok) : 0;
        entry.data.value.counter = ok ? v : kBadKey32;
        break;
      }
      case kDmiTypeCounter64: {
        const int64_t v = present ? text->ToInt64(&ok) : 0;
        entry.data.value.counter64 = ok ? static_cast<uint64_t>(v) : kBadKeyCounter64;
        break;
      }
      case kDmiTypeInteger64: {
        const int64_t v = present ? text->ToInt64(&ok) : 0;
        entry.data.value.integer64 = ok ? v : kBadKeyInteger64;
        break;
      }
      // For octet strings, display strings and dates, a missing key leaves the value as
      // DmiNewAttributeValues made it.
      case kDmiTypeOctetString:
        if (present) {
          const std::string bytes = KeyBytes(*text);
          entry.data.value.octetstring =
              DmiNewOctetString(static_cast<uint32_t>(bytes.size()), bytes.data(), nullptr, &status);
        }
        break;
      case kDmiTypeDisplayString:
        if (present) entry.data.value.str = NewAnsi(text->View());
        break;
      case kDmiTypeDate:
        if (present) {
          const std::string t = KeyBytes(*text);
          uint32_t s = 0;
          auto* date = static_cast<DmiTimestamp*>(DmiAlloc(sizeof(DmiTimestamp), nullptr, &s));
          if (date != nullptr) {
            std::memset(date, 0, sizeof *date);
            // At most sizeof(DmiTimestamp) bytes are copied, and a shorter text stays zero-padded
            // by the memset.
            std::memcpy(date, t.data(), t.size() < sizeof *date ? t.size() : sizeof *date);
            entry.data.value.date = date;
          }
        }
        break;
      default:
        break;
    }
  }
  return keys;
}

void CExtrinsicHandler::ProcessEvent(platform::IWbemClassObject* event) {
  // The WMI object cache is emptied for every event, before the checks below, including events
  // that are then dropped.
  if (links_.wmi != nullptr) links_.wmi->EmptyObjectCache();
  trace(u"CIM Event Received\n");
  if (event == nullptr || links_.brenthal == nullptr || links_.events == nullptr) return;
  std::u16string eventClass;
  // __CLASS is the WMI system property naming the event's class, and an event without it is
  // dropped.
  if (!ReadText(event, CDmiStringValue(u"__CLASS"), &eventClass)) return;

  EventView* view = links_.events->GetFirst();
  // The first view in list order whose extrinsic event class equals the event's class exactly is
  // used.
  while (view != nullptr &&
         (view->extrinsicEventClass == nullptr || view->extrinsicEventClass->View() != eventClass)) {
    view = links_.events->GetNext();
  }
  if (view == nullptr) {
    trace(u"No EVC found for event " + eventClass + u"\n");
    return;
  }
  if (view->eventOriginatorLink == nullptr || view->eventOriginatorLink->IsEmpty()) {
    trace(u"Unable to get Event Originator Link name\n");
    return;
  }
  std::u16string generator;
  // The originator link names a property of the event, and that property's value is the
  // generator's object path.
  if (!ReadText(event, *view->eventOriginatorLink, &generator)) {
    trace(u"Unable to get Event Originator Link value\n");
    return;
  }
  trace(u"Event generator instance path: " + generator);

  // The first activated cell, in database order, naming the same object.
  CBrenthal& db = *links_.brenthal;
  trace(u"\n\nScanning for Event generator instance in mapping database:\n");
  const uint32_t count = db.CountCells();
  if (count == 0) trace(u"pTmp is NULL\n");
  trace(u"Number of rows found in database: " + platform::U16FromUtf8(std::to_string(count)));
  uint32_t component = 0, group = 0;
  CellInfo* cell = nullptr;
  bool found = false;
  // Each path is owned by the unique_ptr and freed on reset. The loop stops after the first match,
  // leaving component, group and cell set from it. Rows that ScanPosition cannot place are
  // skipped.
  for (std::unique_ptr<CDmiStringValue> path(db.FirstCellPath()); path != nullptr && !found;
       path.reset(db.NextCellPath())) {
    trace(std::u16string(path->View()) + u"\n");
    if (!db.ScanPosition(&component, &group, &cell)) continue;
    const ComponentInfo* info = db.GetComponentInfo(component);
    // Only activated components count: a cell of a component in any other state is passed over.
    found = info != nullptr && info->state == ComponentState::kActivated && SameObject(generator, *cell);
  }
  if (!found) {
    trace(u"Event generator instance not found in mapping database\n");
    return;
  }
  // The event row's key and attribute 5 take the class of component 0, group 0, not the class of
  // the matched group.
  GroupInfo* groupInfo = db.GetGroupInfo(0, 0);
  if (groupInfo == nullptr) return;
  const std::u16string groupClass(groupInfo->groupClass.View());

  uint32_t status = 0;
  // Row 0 is the event and row 1 the generator's row; both carry the matched component and group
  // ids.
  DmiMultiRowData* rows = DmiNewMultiRowData(2, nullptr, &status);
  if (rows == nullptr) return;
  for (uint32_t r = 0; r < 2; ++r) {
    rows->list[r].compId = component;
    rows->list[r].groupId = group;
  }
  DmiRowData& eventRow = rows->list[0];
  eventRow.className =
      view->eventGenerationClass != nullptr && !view->eventGenerationClass->IsEmpty()
          ? NewAnsi(view->eventGenerationClass->View())
          : NewAnsi(u"||");
  eventRow.keyList = DmiNewAttributeValues(1, nullptr, &status);
  if (eventRow.keyList != nullptr) SetText(&eventRow.keyList->list[0], kEventClassAttribute, groupClass);

  // Exactly the entries written: 1, 2, 3, 4, 5, 6, 7, then 8 and 10 when
  // the view defines them.
  const bool severity = FindProperty(*view, kSeverityAttribute) >= 0;
  std::u16string message;
  const bool hasMessage = EventMessage(*view, event, &message);
  const bool messageSlot = FindProperty(*view, kMessageAttribute) >= 0;
  // A view defining 8 but not 10 gives 8 entries, and one defining both gives 9.
  const uint32_t entries = 7 + (severity ? 1 : 0) + (messageSlot ? 1 : 0);
  eventRow.values = DmiNewAttributeValues(entries, nullptr, &status);
  if (eventRow.values != nullptr) {
    DmiAttributeData* v = eventRow.values->list;
    uint32_t i = 0;
    SetNumber(&v[i++], 1, EventNumber(*view, 1, event));
    SetNumber(&v[i++], 2, EventNumber(*view, 2, event));
    // Attributes 3 and 4 are always sent as zero.
    SetNumber(&v[i++], 3, 0);
    SetNumber(&v[i++], 4, 0);
    SetText(&v[i++], kEventClassAttribute, groupClass);
    SetNumber(&v[i++], 6, EventNumber(*view, 6, event));
    SetNumber(&v[i++], 7, EventNumber(*view, 7, event));
    if (severity) SetNumber(&v[i++], kSeverityAttribute, EventNumber(*view, kSeverityAttribute, event));
    if (messageSlot) {
      v[i].id = kMessageAttribute;
      v[i].data.type = kDmiTypeDisplayString;
      // Without a message, the entry keeps its id and type but gets no string.
      if (hasMessage) {
        v[i].data.value.str = NewAnsi(message);
      }
      ++i;
    }
  }

  DmiRowData& generatorRow = rows->list[1];
  generatorRow.className = NewAnsi(groupClass);
  // The generator row is keyed by the matched cell's keys, and this is null when the group has no
  // key ids.
  generatorRow.keyList = BuildKeyValueList(component, group, *cell);

  DmiString* language = NewAnsi(EventLanguage(links_.wmi, db.GetComponentInfo(component)));
  timespec now{};
  if (links_.now) {
    // An injected clock replaces CLOCK_REALTIME.
    now = links_.now();
  } else {
    clock_gettime(CLOCK_REALTIME, &now);
  }
  DmiTimestamp stamp = LocalEventTimestamp(now);
  // Nothing is sent without an originate callback. Its status is ignored, and the language and
  // rows are freed either way, so the callee must not keep them.
  if (links_.originate) (void)links_.originate(component, language, &stamp, rows);
  (void)DmiFreeString(language, nullptr);
  (void)DmiFreeMultiRowData(rows, nullptr);
}

std::unique_ptr<CExtrinsic> MakeProcessExtrinsic(const CoreObjects& objects, CEventList* events,
                                                 OriginateEventFn originate) {
  ExtrinsicLinks links;
  // The core's database pointer is cast to CBrenthal, and the clock is left empty, so the wall
  // clock is used.
  links.brenthal = static_cast<CBrenthal*>(objects.brenthal);
  links.events = events;
  links.wmi = objects.wmi;
  links.core = objects.core;
  links.originate = std::move(originate);
  return std::make_unique<CExtrinsicHandler>(std::move(links));
}
