#include "mapper/wmi/assoc_enum_cache.h"

#include "platform/com/utf16.h"
#include "platform/com/variant.h"
#include "platform/wmi/object_path.h"

namespace {

bool ReferenceText(platform::IWbemClassObject* object, const char16_t* name, std::u16string* out) {
  platform::VARIANT v;
  platform::VariantInit(&v);
  const bool ok = platform::SUCCEEDED(object->Get(name, 0, &v, nullptr, nullptr)) &&
                  v.vt == platform::VT_BSTR && v.bstrVal != nullptr;
  if (ok) *out = v.bstrVal;
  (void)platform::VariantClear(&v);
  return ok;
}

}  // namespace

std::u16string AssociationEndIdentity(std::u16string_view path) {
  platform::wmi::ObjectPath parsed;
  if (platform::FAILED(platform::wmi::ParseObjectPath(path, &parsed))) return {};
  return platform::wmi::PathIdentity(platform::wmi::FormatRelPath(parsed), u"");
}

void CAssociationClass::Fill(platform::IEnumWbemClassObject* enumerator, int32_t nextMs) {
  if (enumerator == nullptr) return;
  (void)enumerator->Reset();
  for (;;) {
    platform::IWbemClassObject* object = nullptr;
    uint32_t returned = 0;
    const platform::HRESULT hr = enumerator->Next(nextMs, 1, &object, &returned);
    if (hr != platform::S_OK || returned == 0) {
      if (object != nullptr) object->Release();
      return;
    }
    CachedAssociation item;
    item.object = platform::ComPtr<platform::IWbemClassObject>(object);
    if (!ReferenceText(object, u"Antecedent", &item.antecedent) ||
        !ReferenceText(object, u"Dependent", &item.dependent)) {
      return;
    }
    item.antecedentId = AssociationEndIdentity(item.antecedent);
    item.dependentId = AssociationEndIdentity(item.dependent);
    const auto at = static_cast<uint32_t>(items_.size());
    if (!item.antecedentId.empty()) byEnd_[item.antecedentId].push_back(at);
    if (!item.dependentId.empty() && item.dependentId != item.antecedentId) {
      byEnd_[item.dependentId].push_back(at);
    }
    items_.push_back(std::move(item));
  }
}

const std::vector<uint32_t>* CAssociationClass::Naming(const std::u16string& startId) const {
  auto it = byEnd_.find(startId);
  return it == byEnd_.end() ? nullptr : &it->second;
}

bool CAssocEnumCache::Add(std::u16string_view name, std::unique_ptr<CAssociationClass> instances) {
  if (name.empty() || instances == nullptr) return false;
  classes_.emplace_back(std::u16string(name), std::move(instances));
  return true;
}

CAssociationClass* CAssocEnumCache::Find(std::u16string_view name) const {
  for (const auto& [cached, instances] : classes_) {
    if (platform::U16EqualsNoCase(cached, name)) return instances.get();
  }
  return nullptr;
}

void CAssocEnumCache::Clear() { classes_.clear(); }
