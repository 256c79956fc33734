// CDmiCIRegistrar: the seven instrumentation callbacks. The own component
// is answered here without the lock; a mapped value is found in the
// mapping database under the callback lock and, when it lives in WMI, read
// or written by the worker within kCiWorkerWaitMs.
#include <memory>
#include <string>

#include "datatypes/dmi_records.h"
#include "mapper/core/string_list.h"
#include "mapper/core/thread_command.h"
#include "mapper/core/toolbox.h"
#include "mapper/dmi/brenthal.h"
#include "mapper/dmi/ci_registrar.h"
#include "platform/os/text.h"

namespace {

// Ids of message texts resolved through the client's Text; each traced callback passes its own
// enter, exit and timing ids.
enum : uint32_t {
  kTextGetTiming = 6,
  kTextGetNextTiming = 7,
  kTextSetTiming = 8,
  kTextLineFeed = 129,
  kTextBanner = 210,
  kTextEnterGet = 211,
  kTextIds = 212,
  kTextGroupIds = 213,
  kTextAttributeIds = 214,
  kTextDataReturned = 215,
  kTextExitGet = 216,
  kTextEnterGetNext = 217,
  kTextExitGetNext = 218,
  kTextEnterSet = 219,
  kTextSetData = 220,
  kTextExitSet = 221,
};

// Key lists and value names are owned by these handles, so every early return frees them.
struct DeleteStrings {
  void operator()(CStringList* list) const { CStringList::DestroyStringList(list); }
};
using KeyTexts = std::unique_ptr<CStringList, DeleteStrings>;

// The keys of a call as texts: UCS-2 strings in a component whose
// language is unicode, 8-bit ones elsewhere.
KeyTexts TextsOf(CBrenthal* brenthal, uint32_t component, const DmiAttributeValues* keys) {
  // No keys, or an empty key list, give a null list, which the lookups treat as a keyless call.
  if (keys == nullptr || keys->size == 0) return nullptr;
  const ComponentInfo* info = brenthal->GetComponentInfo(component);
  return KeyTexts(CToolBox::KeyValuesToList(keys, info != nullptr && info->unicode != 0));
}

struct DeleteValueName {
  void operator()(ValueInfo* info) const { CToolBox::DeleteValueInfo(info); }
};
using ValueName = std::unique_ptr<ValueInfo, DeleteValueName>;

// Renders an id in decimal for the trace lines.
std::u16string Decimal(uint32_t value) {
  CDmiStringValue s;
  (void)s.FormatUnsigned(value, false);
  return std::u16string(s.View());
}

// A new display string or integer of the own component.
uint32_t OwnValue(uint32_t attribute, const char* text, int32_t integer, DmiAttributeData** data) {
  // A non-null text makes a display string, otherwise the integer is used; on any allocation
  // failure nothing stays allocated, *data is untouched and kDmiAttributeNotFound is returned.
  uint32_t status = 0;
  DmiAttributeData* out = DmiNewAttributeData(nullptr, &status);
  if (out == nullptr) return kDmiAttributeNotFound;
  out->id = attribute;
  if (text != nullptr) {
    out->data.type = kDmiTypeDisplayString;
    out->data.value.str = DmiNewString(text, nullptr, &status);
    if (out->data.value.str == nullptr) {
      (void)DmiFreeAttributeData(out, nullptr);
      return kDmiAttributeNotFound;
    }
  } else {
    out->data.type = kDmiTypeInteger;
    out->data.value.integer = integer;
  }
  *data = out;
  return 0;
}

// The text of a written string value as ISO-8859-1, without a terminator;
// false for a value of another type.
bool WrittenText(const DmiAttributeData* data, std::string* out) {
  if (data == nullptr) return false;
  const uint32_t type = data->data.type;
  if (type != kDmiTypeDisplayString && type != kDmiTypeOctetString) return false;
  // An octet string value is read through the same DmiString fields as a display string.
  const DmiString* s = type == kDmiTypeDisplayString
                           ? data->data.value.str
                           : reinterpret_cast<const DmiString*>(data->data.value.octetstring);
  // A non-zero size with no body is refused; size 0 with no body gives an empty text.
  if (s == nullptr || (s->size != 0 && s->body == nullptr)) return false;
  out->assign(s->body != nullptr ? s->body : "", s->size);
  // One trailing NUL is dropped: a body of size 5 ending in a NUL gives a four-character text.
  if (!out->empty() && out->back() == '\0') out->pop_back();
  return true;
}

// Cuts a string value to the attribute's declared size (0: no limit), as
// the attribute would hold it: a display string keeps its terminator.
void CutToDeclaredSize(DmiAttributeData* data, uint32_t maxSize) {
  // Example with maxSize 8: an octet string of size 12 becomes size 8; a display string of size 12
  // gets a NUL at index 8 and size 9, eight characters plus terminator. A display string of size 9
  // or less is left alone.
  if (data == nullptr || maxSize == 0) return;
  if (data->data.type == kDmiTypeOctetString && data->data.value.octetstring != nullptr) {
    DmiOctetString* octets = data->data.value.octetstring;
    if (octets->size > maxSize) octets->size = maxSize;
  } else if (data->data.type == kDmiTypeDisplayString && data->data.value.str != nullptr) {
    DmiString* str = data->data.value.str;
    if (str->body != nullptr && str->size > maxSize + 1) {
      str->body[maxSize] = '\0';
      str->size = maxSize + 1;
    }
  }
}

// The trace of a callback on mapped data (LoggingLevel 0x100, 0x200).
class CCallTrace {
 public:
  // Zeroing the level without a client turns all output off. The constructor logs the entry and
  // starts the clock, and the destructor logs the timing and exit, so the trace brackets the call
  // on every return path.
  CCallTrace(CDmiMAClient* ma, CToolBox* toolbox, uint32_t level, uint32_t enter, uint32_t exit,
             uint32_t timing)
      : ma_(ma), toolbox_(toolbox), level_(ma != nullptr ? level : 0), exit_(exit), timing_(timing) {
    if (on()) {
      ma_->Log(ma_->Text(kTextBanner) + ma_->Text(enter));
      platform::GetLocalTime(&start_);
    }
  }
  void Ids(uint32_t c, uint32_t g, uint32_t a, const DmiAttributeValues* keys) {
    // Ids and data need the call-data bit; entry and exit banners appear with either bit, the
    // elapsed time only with the timing bit.
    if ((level_ & kTraceCallData) == 0) return;
    ma_->Log(ma_->Text(kTextIds) + Decimal(c) + ma_->Text(kTextGroupIds) + Decimal(g) +
             ma_->Text(kTextAttributeIds) + Decimal(a) + ma_->Text(kTextLineFeed));
    if (toolbox_ != nullptr) toolbox_->DumpKeyList(keys);
  }
  void Data(uint32_t head, const DmiAttributeData* data) {
    if ((level_ & kTraceCallData) == 0) return;
    ma_->Log(ma_->Text(head));
    if (toolbox_ != nullptr) toolbox_->DumpAttributeData(data);
  }
  ~CCallTrace() {
    if (!on()) return;
    if ((level_ & kTraceCallTiming) != 0 && toolbox_ != nullptr) {
      platform::SYSTEMTIME end;
      platform::GetLocalTime(&end);
      platform::BSTR t = toolbox_->ElapsedTimeText(start_, &end);
      ma_->Log(ma_->Text(timing_) + (t != nullptr ? std::u16string(t) : std::u16string()));
      platform::SysFreeString(t);
    }
    ma_->Log(ma_->Text(exit_) + ma_->Text(kTextBanner));
  }
  CCallTrace(const CCallTrace&) = delete;
  CCallTrace& operator=(const CCallTrace&) = delete;

 private:
  [[nodiscard]] bool on() const { return (level_ & (kTraceCallData | kTraceCallTiming)) != 0; }
  CDmiMAClient* ma_;
  CToolBox* toolbox_;
  uint32_t level_;
  uint32_t exit_;
  uint32_t timing_;
  platform::SYSTEMTIME start_{};
};

// The callback lock for one callback.
class CCallbackHold {
 public:
  // The lock is taken with a timeout; the destructor releases it only if it was taken.
  CCallbackHold(CDmiCI* registrar, uint32_t ms) : registrar_(registrar), held_(registrar->TakeCallbackLock(ms)) {}
  ~CCallbackHold() {
    if (held_) registrar_->ReleaseCallbackLock();
  }
  CCallbackHold(const CCallbackHold&) = delete;
  CCallbackHold& operator=(const CCallbackHold&) = delete;
  [[nodiscard]] bool Held() const { return held_; }

 private:
  CDmiCI* registrar_;
  bool held_;
};

}  // namespace

uint32_t CDmiCIRegistrar::ownGet(uint32_t group, uint32_t attribute, DmiAttributeData** data) const {
  // Group 1 serves fixed texts and an integer; group 2 attribute 1 gives the client's working
  // directory as an 8-bit string; any other id is not found.
  if (group == 1) {
    switch (attribute) {
      case 3: return OwnValue(attribute, kOwnVersionText, 0, data);
      case 4: return OwnValue(attribute, kOwnStopCommandText, 0, data);
      case 6: return OwnValue(attribute, nullptr, kOwnIntegerValue, data);
      default: return kDmiAttributeNotFound;
    }
  }
  if (group == 2 && attribute == 1 && ma_ != nullptr) {
    CDmiStringValue directory;
    const std::u16string& dir = ma_->WorkingDirectory();
    (void)directory.SetText(dir.data(), static_cast<uint32_t>(dir.size()));
    return OwnValue(attribute, directory.MakeAnsi(), 0, data);
  }
  return kDmiAttributeNotFound;
}

uint32_t CDmiCIRegistrar::ownSet(uint32_t group, uint32_t attribute, const DmiAttributeData* data) {
  // Attribute 1 of the hotwire control group posts an inhibit, attribute 2 an enable, each
  // carrying the written counter value; the post's result is ignored and 0 returned.
  if (group == kHotwireControlGroup) {
    if (attribute != 1 && attribute != 2) return kDmiAttributeNotFound;
    if (data == nullptr || links_.requests == nullptr) return kDmiIllegalToSet;
    (void)links_.requests->PostEvent(attribute == 1 ? kCmdHwInhibit : kCmdHwEnable,
                                     data->data.value.counter);
    return 0;
  }
  if (group == 1 && attribute == 4) {
    std::string text;
    // The stop attribute requests a stop only when the written text equals stopKey_; the call
    // succeeds either way.
    if (WrittenText(data, &text) && text == stopKey_ && links_.requests != nullptr) {
      links_.requests->RequestStop();
    }
    return 0;
  }
  return kDmiIllegalToSet;
}

uint32_t CDmiCIRegistrar::getValue(uint32_t c, uint32_t g, uint32_t a, const DmiString* language,
                                   DmiAttributeValues* keys, Mode mode, DmiAttributeData** data) {
  // The steps: the keys become texts, the mapping database names the row, and the value is taken
  // from a manufactured key, from a mapping source, or from WMI through the worker, then
  // translated to DMI.
  if (brenthal_ == nullptr) return kDmiAttributeNotSupported;
  KeyTexts texts = TextsOf(brenthal_, c, keys);
  uint32_t row = 0;
  ValueName name(mode == Mode::kGetNext ? brenthal_->GetNextValueInfo(c, g, a, texts.get(), &row)
                                        : brenthal_->GetValueInfoByKeys(c, g, a, texts.get(), &row));
  // No ValueInfo or no attribute record: for get-next this reads as the end of the table, for get
  // as an unmapped attribute.
  if (name == nullptr || name->attribute == nullptr) {
    return mode == Mode::kGetNext ? kDmiRowNotFound : kDmiAttributeNotSupported;
  }
  // No row matched the keys: there is no value to give.
  if (name->relativePath.Length() == 0) return kDmiRowNotFound;
  AttributeInfo* attribute = name->attribute;
  VariantInfo* value = nullptr;
  // Key attributes and attributes with a manufactured DMI key get a value made from the row's
  // relative path and number.
  if (brenthal_->IsKeyAttribute(c, g, a) || attribute->manufactureDmiKey != 0) {
    value = brenthal_->GetManufacturedKey(c, g, a, name->relativePath, row);
  } else if (attribute->hasMappingSource != 0) {
    CBrenthal::MappingSourceHit hit;
    platform::BSTR text = brenthal_->GetMappingSourceValue(c, attribute->mappingSource,
                                                           attribute->mappingSourceNumber,
                                                           name->relativePath, &hit);
    // The property found by the hit is deleted right away; only the text is kept.
    delete hit.property;
    if (text != nullptr) {
      // The text is wrapped in a BSTR VARIANT to take the same translation path as WMI values.
      value = new VariantInfo;
      platform::VARIANT v;
      platform::VariantInit(&v);
      v.vt = platform::VT_BSTR;
      v.bstrVal = text;
      (void)value->Replace(&v, 8);
    }
  } else if (links_.requests != nullptr) {
    // name.release() hands the ValueInfo to the request, so the handle no longer frees it; a
    // timeout means the worker did not answer within workerWaitMs.
    const CDmiCoreRequests::Result r =
        links_.requests->GetValue(name.release(), language, links_.workerWaitMs, &value);
    if (r == CDmiCoreRequests::Result::kTimedOut) return kDmiSpTooBusy;
  }
  if (value == nullptr) return kDmiValueUnknown;
  // Without a translation object the value cannot become DMI data and ends as unknown; the variant
  // is freed either way.
  DmiAttributeData* out =
      links_.translation != nullptr ? links_.translation->TranslateVariant2DMI(value, attribute) : nullptr;
  if (links_.toolbox != nullptr) {
    links_.toolbox->DeleteVariantInfo(value);
  } else {
    delete value;
  }
  if (out == nullptr) return kDmiValueUnknown;
  CutToDeclaredSize(out, attribute->maxSize);
  *data = out;
  return 0;
}

uint32_t CDmiCIRegistrar::setValue(uint32_t c, uint32_t g, uint32_t a, DmiAttributeValues* keys,
                                   const DmiAttributeData* data) {
  if (brenthal_ == nullptr) return kDmiAttributeNotSupported;
  KeyTexts texts = TextsOf(brenthal_, c, keys);
  AttributeInfo* attribute = brenthal_->GetAttributeInfo(c, g, a);
  if (attribute == nullptr) return kDmiAttributeNotSupported;
  // Manufactured keys, mapping-source values and key properties are refused before any row lookup.
  if (attribute->manufactureDmiKey != 0 || attribute->hasMappingSource != 0 ||
      attribute->keyProperty != 0) {
    return kDmiIllegalToSet;
  }
  uint32_t row = 0;
  ValueName name(brenthal_->GetValueInfoByKeys(c, g, a, texts.get(), &row));
  if (name == nullptr || name->attribute == nullptr) return kDmiAttributeNotSupported;
  if (name->relativePath.Length() == 0) return kDmiRowNotFound;
  if (links_.requests == nullptr) return kDmiSpTooBusy;
  int32_t status = 0;
  const CDmiCoreRequests::Result r =
      links_.requests->SetValue(name.release(), data, links_.workerWaitMs, &status);
  // Anything but a finished request is reported as busy; otherwise the worker's status becomes the
  // DMI status unchanged.
  if (r != CDmiCoreRequests::Result::kDone) return kDmiSpTooBusy;
  return static_cast<uint32_t>(status);
}

uint32_t CDmiCIRegistrar::deleteRow(const DmiRowData* row) {
  if (row == nullptr || row->keyList == nullptr || brenthal_ == nullptr) return kDmiRowNotFound;
  KeyTexts texts = TextsOf(brenthal_, row->compId, row->keyList);
  brenthal_->RemoveRowByKeys(row->compId, row->groupId, texts.get());
  // Success is reported whether or not a row matched the keys.
  return 0;
}

uint32_t CDmiCIRegistrar::CiGetAttribute(DmiId c, DmiId g, DmiId a, DmiString* language,
                                         DmiAttributeValues* keys, DmiAttributeData** data) {
  // instance_ is read atomically, so a callback arriving while no registrar is set sees null and
  // fails.
  CDmiCIRegistrar* self = instance_.load();
  if (self == nullptr || data == nullptr) return kDmiAttributeNotFound;
  *data = nullptr;
  // Group 1 attribute 3 of any component, and every attribute of the own component, is answered
  // without the lock.
  if ((g == 1 && a == 3) || c == self->ownComponentId()) return self->ownGet(g, a, data);
  // The hold is declared before the trace, so the trace's exit lines are written while the lock is
  // still held.
  CCallbackHold hold(self, self->links_.lockWaitMs);
  if (!hold.Held()) return kDmiSpTooBusy;
  CCallTrace trace(self->ma_, self->links_.toolbox, self->links_.core != nullptr ? self->links_.core->LoggingLevel() : 0,
                   kTextEnterGet, kTextExitGet, kTextGetTiming);
  trace.Ids(c, g, a, keys);
  const uint32_t status = self->getValue(c, g, a, language, keys, Mode::kGet, data);
  // *data is logged as it ends up, null on a failed get.
  trace.Data(kTextDataReturned, *data);
  return status;
}

uint32_t CDmiCIRegistrar::CiGetNextAttribute(DmiId c, DmiId g, DmiId a, DmiString* language,
                                             DmiAttributeValues* keys, DmiAttributeData** data) {
  CDmiCIRegistrar* self = instance_.load();
  if (self == nullptr || data == nullptr) return kDmiAttributeNotFound;
  *data = nullptr;
  // Unlike CiGetAttribute, get-next has no own-component shortcut: every call goes through the
  // mapping database.
  CCallbackHold hold(self, self->links_.lockWaitMs);
  if (!hold.Held()) return kDmiSpTooBusy;
  CCallTrace trace(self->ma_, self->links_.toolbox, self->links_.core != nullptr ? self->links_.core->LoggingLevel() : 0,
                   kTextEnterGetNext, kTextExitGetNext, kTextGetNextTiming);
  trace.Ids(c, g, a, keys);
  const uint32_t status = self->getValue(c, g, a, language, keys, Mode::kGetNext, data);
  trace.Data(kTextDataReturned, *data);
  return status;
}

// Reserving and releasing always succeed and do nothing.
uint32_t CDmiCIRegistrar::CiReserveAttribute(DmiId, DmiId, DmiId, DmiString*, DmiAttributeValues*) {
  return 0;
}

uint32_t CDmiCIRegistrar::CiReleaseAttribute(DmiId, DmiId, DmiId, DmiString*, DmiAttributeValues*) {
  return 0;
}

uint32_t CDmiCIRegistrar::CiSetAttribute(DmiId c, DmiId g, DmiId a, DmiString*,
                                         DmiAttributeValues* keys, DmiAttributeData* data) {
  CDmiCIRegistrar* self = instance_.load();
  if (self == nullptr) return kDmiIllegalToSet;
  // Writes to the own component bypass the lock and the trace; the language argument is not used.
  if (c == self->ownComponentId()) return self->ownSet(g, a, data);
  CCallbackHold hold(self, self->links_.lockWaitMs);
  if (!hold.Held()) return kDmiSpTooBusy;
  CCallTrace trace(self->ma_, self->links_.toolbox, self->links_.core != nullptr ? self->links_.core->LoggingLevel() : 0,
                   kTextEnterSet, kTextExitSet, kTextSetTiming);
  trace.Ids(c, g, a, keys);
  trace.Data(kTextSetData, data);
  return self->setValue(c, g, a, keys, data);
}

// Adding rows is always refused.
uint32_t CDmiCIRegistrar::CiAddRow(DmiRowData*) { return kDmiUnableToAddRow; }

uint32_t CDmiCIRegistrar::CiDeleteRow(DmiRowData* row) {
  CDmiCIRegistrar* self = instance_.load();
  if (self == nullptr) return kDmiRowNotFound;
  // Deleting a row waits for the same callback lock as gets and sets.
  CCallbackHold hold(self, self->links_.lockWaitMs);
  if (!hold.Held()) return kDmiSpTooBusy;
  return self->deleteRow(row);
}
