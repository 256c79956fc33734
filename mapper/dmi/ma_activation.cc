// CDmiMAClient: activation of the mapped components. Each component in
// state kMapped is matched with a component of the service provider (or
// installed), its groups take the installed ids, it moves to the service
// provider's id and the mapper registers as its instrumentation. The
// mapping database changes only under the callback lock. The worker makes
// no DMI call while it holds it; the event thread, which holds it for its
// handlers, hands it over between two groups and two components, so the
// callbacks of other components the service provider makes meanwhile wait
// for one group's step at most. No callback reaches a component before it
// is whole: the mapper registers as its instrumentation last.
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "datatypes/dmi_records.h"
#include "mapper/dmi/brenthal.h"
#include "mapper/dmi/ci_registrar.h"
#include "mapper/dmi/ma_client.h"
#include "platform/os/sync.h"
#include "platform/os/text.h"

namespace {

enum : uint32_t {
  kTextIdentifierClass = 46,
  kTextOwnClass = 47,
  kTextLineFeed = 129,
  kTextNoActivation = 194,
  kTextRegistrationFailed = 201,
  kTextRemoved = 202,
  kTextIdConflict = 203,
  kTextSpComponent = 204,
  kTextNotFound = 205,
  kTextHotwiring = 206,
  kTextDisabled = 207,
};

std::u16string Decimal(uint32_t value) {
  CDmiStringValue s;
  (void)s.FormatUnsigned(value, false);
  return std::u16string(s.View());
}

// The body of a listed string as text (ANSI).
std::u16string TextOf(const DmiString* s) {
  CDmiStringValue v;
  if (s == nullptr || !v.SetDmiString(s, false)) return {};
  return std::u16string(v.View());
}

// The identifier group's value as the service provider holds it: the
// identifier's bytes in the MIF text it was installed from, UCS-2
// (little-endian, as the wide text was handed over) for a unicode
// component, else ISO-8859-1; no terminator.
std::string StoredIdentifier(const CDmiStringValue& identifier, bool wide) {
  if (!wide) return platform::AnsiFromU16(identifier.View());
  std::string out;
  for (const char16_t unit : identifier.View()) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
  return out;
}

// A listed string's bytes without the terminator (two zero bytes when
// wide, else one).
std::string BodyOf(const DmiString* s, bool wide) {
  if (s == nullptr || s->body == nullptr) return {};
  std::string bytes(s->body, s->size);
  const size_t unit = wide ? 2 : 1;
  while (bytes.size() >= unit && bytes.compare(bytes.size() - unit, unit, std::string(unit, '\0')) == 0) {
    bytes.resize(bytes.size() - unit);
  }
  return bytes;
}

// Whether the UCS-2 bytes `text` hold `part` at a whole character.
bool ContainsUnits(const std::string& text, const std::string& part) {
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    if (at % 2 == 0) return true;
  }
  return false;
}

bool SameBytes(const DmiString* a, const DmiString* b) {
  if (a == nullptr || b == nullptr) return false;
  return a->size == b->size && (a->size == 0 || std::memcmp(a->body, b->body, a->size) == 0);
}

// Holds the callback lock for one change of the mapping database. The
// event thread activates a new or changed component view while it holds
// the lock already: taking it again would wait for ever.
class CDatabaseChange {
 public:
  explicit CDatabaseChange(CDmiCI* registrar)
      : registrar_(registrar != nullptr && !registrar->HoldsCallbackLock() ? registrar : nullptr) {
    if (registrar_ != nullptr) (void)registrar_->TakeCallbackLock(platform::kInfinite);
  }
  ~CDatabaseChange() {
    if (registrar_ != nullptr) registrar_->ReleaseCallbackLock();
  }
  CDatabaseChange(const CDatabaseChange&) = delete;
  CDatabaseChange& operator=(const CDatabaseChange&) = delete;

 private:
  CDmiCI* registrar_;
};

}  // namespace

void CDmiMAClient::handOverCallbackLock() {
  if (registrar_ != nullptr) registrar_->HandOverCallbackLock();
}

void CDmiMAClient::dropComponent(uint32_t component) {
  Log(Text(kTextRemoved));
  CDatabaseChange change(registrar_);
  brenthal_->RemoveComponent(component);
}

uint32_t CDmiMAClient::ActivateMappedComponents(uint32_t component) {
  if (activating_.exchange(true)) return 0;
  struct Clear {
    ~Clear() { activating_ = false; }
  } clear;
  if (!registered_) {
    Log(Text(kTextNoActivation));
    return 0;
  }
  if (brenthal_ == nullptr || registrar_ == nullptr) return 0;
  uint32_t count = 0;
  for (uint32_t c = component != 0 ? component : brenthal_->NextComponentToActivate(); c != 0;
       c = brenthal_->NextComponentToActivate()) {
    handOverCallbackLock();
    bool inhibited = false;
    bool away = false;
    uint32_t sp = findSpComponent(c, &inhibited, &away);
    // The service provider did not answer: the component waits in kMapped
    // for the retry, and so do the others (their calls would fail alike).
    if (away) {
      deferActivation();
      break;
    }
    if (inhibited) {
      Log(Text(kTextHotwiring) + Decimal(sp) + Text(kTextDisabled) + Text(kTextLineFeed));
      dropComponent(c);
      continue;
    }
    if (sp == 0) {
      sp = InstallComponent(c);
      if (sp == 0 && lastStatus_ == DMIERR_SP_INACTIVE) {
        deferActivation();
        break;
      }
      if (sp == 0) {
        Log(Text(kTextNotFound));
        dropComponent(c);
        continue;
      }
    }
    if (sp == 1) {
      Log(Text(kTextSpComponent));
      dropComponent(c);
      continue;
    }
    // The service provider's component of a view WMI holds in this run,
    // with the name that tells it in a later run.
    {
      uint32_t status = 0;
      std::string name = listedNameBytes(sp, &status);
      platform::CriticalSectionGuard lock(reconcileMu_);
      if (status == 0 || matched_.count(sp) == 0) matched_[sp] = std::move(name);
    }
    // Groups the installed component lacks (added to the view later, or
    // not installed when the mapper stopped) are installed before the
    // groups are aligned.
    DmiClassNameList* installed = nullptr;
    if (links_.calls->ListClassNames(handle_, 0, sp, &installed) == 0 && installed != nullptr) {
      InstallMissingGroups(c, sp, installed);
    }
    (void)DmiFreeClassNameList(installed, nullptr);
    AlignGroups(c, sp);
    if (brenthal_->GetComponentInfo(c) == nullptr) continue;
    bool rekeyed = false;
    {
      CDatabaseChange change(registrar_);
      rekeyed = brenthal_->ReKeyComponent(c, sp);
    }
    if (!rekeyed) {
      Log(Text(kTextIdConflict));
      dropComponent(c);
      continue;
    }
    // The sizes are learnt before the registration: no instrumentation
    // call reaches the component before it is whole.
    learnValueSizes(sp);
    if (!registrar_->RegisterComponent(sp)) {
      if (registrar_->LastStatus() == DMIERR_SP_INACTIVE) {
        deferActivation();
        break;
      }
      Log(Text(kTextRegistrationFailed) + Decimal(sp) + Text(kTextLineFeed));
      if (brenthal_->GetComponentInfo(sp) != nullptr) dropComponent(sp);
      continue;
    }
    if (IsMapperClassComponent(sp)) {
      const uint32_t version[] = {3, 0};
      (void)registrar_->RegisterGroupAttributes(sp, 1, version);
    }
    (void)AddToHotwireList(sp);
    {
      CDatabaseChange change(registrar_);
      brenthal_->SetComponentState(sp, ComponentState::kActivated);
    }
    ++count;
  }
  saveRecord();
  return count;
}

void CDmiMAClient::learnValueSizes(uint32_t component) {
  struct Size {
    uint32_t group;
    uint32_t attribute;
    uint32_t maxSize;
  };
  // By ids: the lock is handed over between two groups.
  std::vector<Size> sizes;
  for (uint32_t g = brenthal_->NextGroup(component, 0); g != 0; g = brenthal_->NextGroup(component, g)) {
    for (uint32_t a = brenthal_->NextAttribute(component, g, 0); a != 0;
         a = brenthal_->NextAttribute(component, g, a)) {
      const AttributeInfo* info = brenthal_->GetAttributeInfo(component, g, a);
      if (info == nullptr ||
          (info->dataType != kDmiTypeOctetString && info->dataType != kDmiTypeDisplayString)) {
        continue;
      }
      DmiAttributeList* list = nullptr;
      if (links_.calls->ListAttributes(handle_, kDmiRequestUnique, 1, 0, 0, component, g, a, &list) == 0 &&
          list != nullptr && list->size != 0) {
        sizes.push_back(Size{g, a, list->list[0].maxSize});
      }
      (void)DmiFreeAttributeList(list, nullptr);
    }
    handOverCallbackLock();
  }
  CDatabaseChange change(registrar_);
  for (const Size& size : sizes) {
    if (AttributeInfo* info = brenthal_->GetAttributeInfo(component, size.group, size.attribute)) {
      info->maxSize = size.maxSize;
    }
  }
  brenthal_->CutKeysToDeclaredSizes(component);
}

void CDmiMAClient::deferActivation() {
  if (retry_ != nullptr) (void)retry_->Request();
}

uint32_t CDmiMAClient::FindSpComponent(uint32_t component, bool* inhibited) {
  bool away = false;
  return findSpComponent(component, inhibited, &away);
}

uint32_t CDmiMAClient::findSpComponent(uint32_t component, bool* inhibited, bool* away) {
  *inhibited = false;
  *away = false;
  ComponentInfo* info = brenthal_ != nullptr ? brenthal_->GetComponentInfo(component) : nullptr;
  // An empty identifier is none: it would match every pragma and class.
  if (info == nullptr || info->componentId.Length() == 0) {
    *inhibited = true;
    return 0;
  }
  const bool wide = info->unicode != 0;
  CDmiStringValue identifier;
  (void)identifier.Assign(&info->componentId);
  const std::u16string idText(identifier.View());
  bool taken = false;
  uint32_t found = 0;
  const auto consider = [&](uint32_t id) {
    if (taken) return;
    if (IsHotwireInhibited(id)) {
      *inhibited = true;
      taken = true;
      found = id;
    } else if (id == component || !IsHotwired(id)) {
      // A hot-wire row of the component's own id is its own from an
      // earlier activation (a view change while the service provider was
      // away could not delete it): only another component's row excludes.
      taken = true;
      found = id;
    }
  };

  DmiComponentList* list = nullptr;
  uint32_t status = links_.calls->ListComponentsByClass(
      handle_, kDmiRequestFirst, 0, 0, 0, 0, const_cast<DmiString*>(identifier.MakeDmiString(wide)),
      nullptr, &list);
  if (status == DMIERR_SP_INACTIVE) {
    (void)DmiFreeComponentList(list, nullptr);
    *away = true;
    return 0;
  }
  if (status == 0 && list != nullptr && list->size != 0) {
    for (uint32_t i = 0; i < list->size; ++i) consider(list->list[i].id);
    (void)DmiFreeComponentList(list, nullptr);
    if (!taken) *inhibited = true;
    return found;
  }
  (void)DmiFreeComponentList(list, nullptr);

  list = nullptr;
  status = links_.calls->ListComponents(handle_, kDmiRequestFirst, 0, 1, 0, 0, &list);
  if (status != 0) {
    (void)DmiFreeComponentList(list, nullptr);
    // Only a refusal of a running service provider is an inhibition.
    if (status == DMIERR_SP_INACTIVE) {
      *away = true;
    } else {
      *inhibited = true;
    }
    return 0;
  }
  // A unicode component's name and pragma are held in the UCS-2 of its
  // installed text: its identifier is looked for in that form.
  const std::string stored = StoredIdentifier(info->componentId, wide);
  for (uint32_t i = 0; list != nullptr && i < list->size; ++i) {
    const DmiString* pragma = list->list[i].pragma;
    if (pragma == nullptr) continue;
    if (wide ? ContainsUnits(BodyOf(pragma, true), stored) : TextOf(pragma).find(idText) != std::u16string::npos) {
      consider(list->list[i].id);
    }
  }
  const DmiString* idAnsi = identifier.MakeDmiString(false);
  for (uint32_t i = 0; list != nullptr && i < list->size; ++i) {
    const DmiString* name = list->list[i].name;
    if (wide ? BodyOf(name, true) == stored || SameBytes(name, idAnsi) : SameBytes(name, idAnsi)) {
      consider(list->list[i].id);
    }
  }
  (void)DmiFreeComponentList(list, nullptr);
  if (taken) return found;

  CDmiStringValue idClass;
  const std::u16string idClassText = Text(kTextIdentifierClass);
  (void)idClass.SetText(idClassText.data(), static_cast<uint32_t>(idClassText.size()));
  list = nullptr;
  status = links_.calls->ListComponentsByClass(handle_, kDmiRequestFirst, 0, 0, 0, 0,
                                               const_cast<DmiString*>(idClass.MakeDmiString(false)),
                                               nullptr, &list);
  if (status != 0) {
    (void)DmiFreeComponentList(list, nullptr);
    *away = status == DMIERR_SP_INACTIVE;
    return 0;
  }
  for (uint32_t i = 0; list != nullptr && i < list->size && !taken; ++i) {
    const uint32_t id = list->list[i].id;
    DmiClassNameList* classes = nullptr;
    uint32_t group = 0;
    if (links_.calls->ListClassNames(handle_, 0, id, &classes) == 0 && classes != nullptr) {
      for (uint32_t k = 0; k < classes->size && group == 0; ++k) {
        if (TextOf(classes->list[k].className).find(idClassText) != std::u16string::npos) {
          group = classes->list[k].id;
        }
      }
    }
    (void)DmiFreeClassNameList(classes, nullptr);
    if (group == 0) continue;
    DmiDataUnion* value = nullptr;
    if (links_.calls->GetAttribute(handle_, id, group, 1, nullptr, &value) == 0 && value != nullptr &&
        value->type == kDmiTypeOctetString && value->value.octetstring != nullptr &&
        value->value.octetstring->size == stored.size() &&
        (stored.empty() || std::memcmp(value->value.octetstring->body, stored.data(), stored.size()) == 0)) {
      consider(id);
    }
    (void)DmiFreeDataUnion(value, nullptr);
  }
  (void)DmiFreeComponentList(list, nullptr);
  return found;
}

bool CDmiMAClient::IsMapperClassComponent(uint32_t component) {
  if (!registered_) return false;
  DmiClassNameList* list = nullptr;
  bool found = false;
  if (links_.calls->ListClassNames(handle_, 0, component, &list) == 0 && list != nullptr) {
    const std::u16string own = Text(kTextOwnClass);
    for (uint32_t i = 0; i < list->size && !found; ++i) {
      const std::u16string cls = TextOf(list->list[i].className);
      found = cls == own;
      for (const char16_t* other : kMapperClassComponentIds) found = found || cls == other;
    }
  }
  (void)DmiFreeClassNameList(list, nullptr);
  return found;
}

void CDmiMAClient::AlignGroups(uint32_t component, uint32_t sp) {
  DmiClassNameList* list = nullptr;
  if (links_.calls->ListClassNames(handle_, 0, sp, &list) == 0 && list != nullptr) {
    for (uint32_t g = brenthal_->NextUnmatchedGroup(component); g != 0;
         g = brenthal_->NextUnmatchedGroup(component)) {
      GroupInfo* info = brenthal_->GetGroupInfo(component, g);
      CDmiStringValue cls;
      if (info != nullptr) (void)cls.Assign(&info->groupClass);
      const DmiString* mine = cls.MakeDmiString(false);
      uint32_t held = 0;
      bool aligned = false;
      for (uint32_t i = 0; info != nullptr && i < list->size && !aligned; ++i) {
        if (!SameBytes(list->list[i].className, mine)) continue;
        CDatabaseChange change(registrar_);
        if (brenthal_->ReKeyGroup(component, g, list->list[i].id)) {
          if (GroupInfo* moved = brenthal_->GetGroupInfo(component, list->list[i].id)) moved->aligned = 1;
          aligned = true;
        } else if (GroupInfo* holder = brenthal_->GetGroupInfo(component, list->list[i].id);
                   holder != nullptr && holder->groupClass.View() == info->groupClass.View()) {
          // An aligned group of the same class: the two merge.
          held = list->list[i].id;
        }
      }
      if (!aligned) {
        CDatabaseChange change(registrar_);
        if (held != 0) {
          brenthal_->CopyGroupCells(component, g, held);
          brenthal_->MakeManufacturedKeysUnique(component, held);
        }
        brenthal_->RemoveGroup(component, g);
      }
      handOverCallbackLock();
    }
  }
  (void)DmiFreeClassNameList(list, nullptr);
  if (brenthal_->GetComponentInfo(component) != nullptr && brenthal_->GetGroupCount(component) == 0) {
    CDatabaseChange change(registrar_);
    brenthal_->RemoveComponent(component);
  }
}
