/*
 * Builds and searches the extrinsic event views kept in a keyed list of raw EventView pointers.
 * AddEventView appends an empty view and makes it current, and LoadEventView then fills that
 * current view from the event view class. It fetches the class through the worker's WMI services
 * for the mapping namespace and reads the class name, three class qualifiers and, for each
 * property carrying the kTextDmiAid qualifier, its Value, Source and value map. GetFirst and
 * GetNext walk the list with cursor_ and make each view current. DropEventView and
 * FindExtrinsicClass match a view only when both its view class and its group view class match.
 * EventView's MapTo methods read through whichever property currentProperty points at.
 */
#include "mapper/core/event_list.h"

#include <new>

#include "mapper/core/toolbox.h"
#include "mapper/wmi/sarnow_ma.h"
#include "mapper/wmi/wmi_text.h"
#include "platform/com/com_ptr.h"
#include "platform/com/safearray.h"
#include "platform/wmi/wbem_status.h"

using platform::ComPtr;
using platform::IWbemClassObject;
using platform::IWbemQualifierSet;
using platform::VARIANT;

namespace {

// Ids of texts that text() looks up in CToolBox's string table.
enum : uint32_t {
  kTextDmiAid = 57,
  kTextMappingNamespace = 72,
  kTextClass = 284,
  kTextExtrinsicEventClass = 349,
  kTextEventOriginatorLink = 351,
  kTextEventGenerationClass = 352,
};

// A new string value of a qualifier's or property's text, or null.
std::unique_ptr<CDmiStringValue> TextValue(VARIANT* v) {
  // Only a VT_BSTR yields a value; any other type, or a failed SetBstr, gives null. The variant is
  // cleared on every path, so the caller owns nothing afterwards.
  std::unique_ptr<CDmiStringValue> out;
  if (v->vt == platform::VT_BSTR) {
    out = std::make_unique<CDmiStringValue>();
    if (!out->SetBstr(v->bstrVal)) out.reset();
  }
  (void)platform::VariantClear(v);
  return out;
}

std::unique_ptr<CDmiStringValue> QualifierText(IWbemQualifierSet* set, const char16_t* name) {
  VARIANT v;
  platform::VariantInit(&v);
  // On a failed Get the variant was not filled, so null is returned without clearing it.
  if (platform::FAILED(set->Get(name, 0, &v, nullptr))) return nullptr;
  return TextValue(&v);
}

// The value map of `entry` from a DmiValueMap value: true when it held an
// even number of texts (pairs {DMI, WMI}); otherwise no pairs.
bool ParseValueMap(const VARIANT& v, EventViewProperty* entry) {
  // The old pairs are dropped first, so an entry whose map is rejected has no pairs at all.
  entry->pairs.reset();
  entry->pairCount = 0;
  if (v.vt != (platform::VT_ARRAY | platform::VT_BSTR) || v.parray == nullptr) return false;
  int32_t low = 0;
  int32_t high = -1;
  if (platform::FAILED(platform::SafeArrayGetLBound(v.parray, 1, &low)) ||
      platform::FAILED(platform::SafeArrayGetUBound(v.parray, 1, &high))) {
    return false;
  }
  // Counted in 64 bits so that high - low cannot overflow. With bounds 0 and 3 there are 4 texts
  // and 2 pairs. With 3 texts the count is odd and the map is rejected. An empty array (high = low
  // - 1) counts 0 and is also rejected.
  const int64_t count = int64_t{high} - low + 1;
  if (count <= 0 || count % 2 != 0) return false;
  const auto pairs = static_cast<uint32_t>(count / 2);
  std::unique_ptr<EventValuePair[]> made(new (std::nothrow) EventValuePair[pairs]);
  if (made == nullptr) return false;
  for (uint32_t i = 0; i < pairs; ++i) {
    for (int side = 0; side < 2; ++side) {
      // Texts alternate DMI, WMI: with low 0, pair 1 reads index 2 as its DMI side and index 3 as
      // its WMI side.
      int32_t at = low + static_cast<int32_t>(2 * i) + side;
      platform::BSTR element = nullptr;
      // A failing element abandons the whole map; `made` is freed and the entry keeps the empty
      // state set above.
      if (platform::FAILED(platform::SafeArrayGetElement(v.parray, &at, &element))) return false;
      CDmiStringValue& into = side == 0 ? made[i].dmi : made[i].wmi;
      // A null element leaves that side empty. SafeArrayGetElement hands back a copy of the BSTR,
      // which is freed right after being copied in.
      if (element != nullptr) (void)into.SetBstr(element);
      platform::SysFreeString(element);
    }
  }
  // The pairs are published only after every element was read.
  entry->pairs = std::move(made);
  entry->pairCount = pairs;
  return true;
}

// A missing (null) string never matches. The comparison is by View(), so it is exact and
// case-sensitive.
bool Equal(const std::unique_ptr<CDmiStringValue>& a, const CDmiStringValue& b) {
  return a != nullptr && a->View() == b.View();
}

}  // namespace

// ---- EventView ------------------------------------------------------------------

uint32_t EventView::MapToDmiNumber(uint32_t value) const {
  // With no current property (the initial -1, or out of range) the value passes through unchanged.
  if (currentProperty < 0 || currentProperty >= static_cast<int32_t>(kEventViewProperties)) {
    return value;
  }
  const EventViewProperty& p = properties[currentProperty];
  for (uint32_t i = 0; i < p.pairCount; ++i) {
    bool ok = false;
    // Pairs whose WMI text does not parse, or parses to another number, are skipped. With value 16
    // and a pair {"3", "0x10"}, 3 is returned.
    if (p.pairs[i].wmi.ToULong(&ok) != value || !ok) continue;
    const uint32_t dmi = p.pairs[i].dmi.ToULong(&ok);
    // A matching pair whose DMI text does not parse is passed over, and the search goes on with
    // later pairs.
    if (ok) return dmi;
  }
  return value;
}

const CDmiStringValue* EventView::MapToDmiString(const CDmiStringValue* text) const {
  if (text == nullptr || currentProperty < 0 ||
      currentProperty >= static_cast<int32_t>(kEventViewProperties)) {
    return text;
  }
  const EventViewProperty& p = properties[currentProperty];
  for (uint32_t i = 0; i < p.pairCount; ++i) {
    // The returned pointer is into the view's own pair, so it stays valid only while the view
    // lives.
    if (p.pairs[i].wmi.View() == text->View()) return &p.pairs[i].dmi;
  }
  return text;
}

// ---- CEventList -----------------------------------------------------------------

CEventList::~CEventList() {
  // The keyed list holds untyped pointers, so the views must be deleted as EventView here;
  // destroying views_ frees only the list.
  if (views_ != nullptr) views_->DeleteAllData<EventView>();
}

std::u16string CEventList::text(uint32_t id) const {
  // Each call builds the text afresh from the id and returns a copy.
  CDmiStringValue s(core_->Dlls(), CToolBox::StringTable(), id);
  return std::u16string(s.View());
}

bool CEventList::AddEventView() {
  // Cleared first so that every failure leaves no current view.
  current_ = nullptr;
  if (views_ == nullptr) {
    // The list is created on first use.
    views_.reset(new (std::nothrow) CKeyedList(kEventViewListType));
    if (views_ == nullptr) return false;
  }
  auto* view = new (std::nothrow) EventView;
  if (view == nullptr) return false;
  // When Append returns 0 the list does not own the view, so it is deleted here.
  if (views_->Append(views_->NextFreeKey(), view) == 0) {
    delete view;
    return false;
  }
  current_ = view;
  return true;
}

bool CEventList::LoadEventView(const CDmiStringValue& viewClass,
                               const CDmiStringValue& groupViewClass) {
  EventView* view = current_;
  // AddEventView must have run first, since this fills only the current view.
  if (view == nullptr || wmi_ == nullptr) return false;
  const std::u16string mapping = text(kTextMappingNamespace);
  ComPtr<platform::IWbemServices> services =
      wmi_->GetThisHmmServices(mapping.c_str(), kWorkerThread);
  ComPtr<IWbemClassObject> cls;
  // An empty class name, missing services or a failed GetObject end the call before the view is
  // touched.
  if (!services || viewClass.IsEmpty() ||
      platform::FAILED(services->GetObject(viewClass.Text(), 0, nullptr, cls.Put(), nullptr)) ||
      !cls) {
    return false;
  }
  // Missing parts turn result false, but reading goes on so that what was found stays in the view.
  bool result = true;
  {
    VARIANT name;
    platform::VariantInit(&name);
    view->viewClass = platform::SUCCEEDED(cls->Get(text(kTextClass).c_str(), 0, &name, nullptr, nullptr))
                          ? TextValue(&name)
                          : nullptr;
    (void)platform::VariantClear(&name);
    if (view->viewClass == nullptr) result = false;
  }
  // The group view class is copied into a new string, replacing any earlier one.
  view->groupViewClass = std::make_unique<CDmiStringValue>();
  (void)view->groupViewClass->Assign(&groupViewClass);

  ComPtr<IWbemQualifierSet> set;
  if (platform::FAILED(cls->GetQualifierSet(set.Put())) || !set) {
    result = false;
  } else {
    // Each qualifier that is missing or not text stays null and makes result false.
    view->extrinsicEventClass = QualifierText(set.Get(), text(kTextExtrinsicEventClass).c_str());
    view->eventOriginatorLink = QualifierText(set.Get(), text(kTextEventOriginatorLink).c_str());
    view->eventGenerationClass = QualifierText(set.Get(), text(kTextEventGenerationClass).c_str());
    if (view->extrinsicEventClass == nullptr || view->eventOriginatorLink == nullptr ||
        view->eventGenerationClass == nullptr) {
      result = false;
    }
  }

  const std::u16string dmiAid = text(kTextDmiAid);
  platform::SAFEARRAY* names = nullptr;
  // WBEM_FLAG_ONLY_IF_TRUE lists only the properties that carry the qualifier named by dmiAid.
  // When no names come back, the call fails even though the class-level fields were already
  // filled.
  if (dmiAid.empty() ||
      platform::FAILED(cls->GetNames(dmiAid.c_str(), platform::WBEM_FLAG_ONLY_IF_TRUE, nullptr, &names)) ||
      names == nullptr) {
    return false;
  }
  int32_t low = 0;
  int32_t high = -1;
  (void)platform::SafeArrayGetLBound(names, 1, &low);
  (void)platform::SafeArrayGetUBound(names, 1, &high);
  // The loop stops as soon as result is false. For example, a bad value map on the third property
  // leaves later properties unread.
  for (int32_t i = low; result && i <= high; ++i) {
    platform::BSTR property = nullptr;
    if (platform::FAILED(platform::SafeArrayGetElement(names, &i, &property))) break;
    ComPtr<IWbemQualifierSet> qualifiers;
    const bool had = platform::SUCCEEDED(cls->GetPropertyQualifierSet(property, qualifiers.Put())) &&
                     qualifiers;
    platform::SysFreeString(property);
    if (!had) {
      result = false;
      break;
    }
    VARIANT v;
    platform::VariantInit(&v);
    // A property whose aid qualifier cannot be read is skipped without using a slot.
    if (platform::FAILED(qualifiers->Get(dmiAid.c_str(), 0, &v, nullptr))) continue;
    const uint32_t aid = NumberOfVariant(v);
    (void)platform::VariantClear(&v);
    // Only eleven slots exist; later properties are neither counted nor stored, and the loop goes
    // on only to release their names.
    if (view->propertyCount >= kEventViewProperties) continue;  // a twelfth and later
    ++view->propertyCount;
    // currentProperty doubles as the fill index. Starting from -1, the first stored property lands
    // at index 0, and after loading it points at the last one stored.
    ++view->currentProperty;
    EventViewProperty& entry = view->properties[view->currentProperty];
    // An aid outside 1 to 11, for example 12, leaves dmiAid at 0.
    if (aid >= 1 && aid <= kEventViewProperties) entry.dmiAid = aid;
    entry.value = QualifierText(qualifiers.Get(), u"Value");
    entry.source = QualifierText(qualifiers.Get(), u"Source");
    // v was cleared above and is reused here. A map that fails to parse leaves the entry without
    // pairs and ends the loop through result.
    if (platform::SUCCEEDED(qualifiers->Get(u"DmiValueMap", 0, &v, nullptr))) {
      if (!ParseValueMap(v, &entry)) result = false;
      (void)platform::VariantClear(&v);
    }
  }
  (void)platform::SafeArrayDestroy(names);
  return result;
}

void CEventList::DropEventView(const CDmiStringValue& viewClass,
                               const CDmiStringValue& groupViewClass) {
  if (views_ == nullptr) return;
  uint32_t key = 0;
  // Every matching view is removed, not only the first.
  void* d = views_->First(&key);
  while (d != nullptr) {
    auto* view = static_cast<EventView*>(d);
    const uint32_t at = key;
    // The next key is fetched before the current node is removed, so the walk goes on past the
    // deleted view.
    d = views_->Next(&key);
    if (Equal(view->viewClass, viewClass) && Equal(view->groupViewClass, groupViewClass)) {
      (void)views_->Remove(at);
      // current_ is cleared here so that it never points at the deleted view.
      if (current_ == view) current_ = nullptr;
      delete view;
    }
  }
}

EventView* CEventList::GetFirst() {
  cursor_ = 0;
  // First stores the first view's key in cursor_, which GetNext continues from.
  current_ = views_ != nullptr ? static_cast<EventView*>(views_->First(&cursor_)) : nullptr;
  return current_;
}

EventView* CEventList::GetNext() {
  // While cursor_ is 0 (for example, before GetFirst), null is returned without touching the list.
  current_ = views_ != nullptr && cursor_ != 0 ? static_cast<EventView*>(views_->Next(&cursor_))
                                               : nullptr;
  return current_;
}

const CDmiStringValue* CEventList::FindExtrinsicClass(const CDmiStringValue& viewClass,
                                                      const CDmiStringValue& groupViewClass) {
  if (views_ == nullptr) return nullptr;
  uint32_t key = 0;
  // Only the first matching view counts. Its text may be null when LoadEventView did not find the
  // qualifier.
  for (void* d = views_->First(&key); d != nullptr; d = views_->Next(&key)) {
    const auto* view = static_cast<const EventView*>(d);
    if (Equal(view->viewClass, viewClass) && Equal(view->groupViewClass, groupViewClass)) {
      return view->extrinsicEventClass.get();
    }
  }
  return nullptr;
}
