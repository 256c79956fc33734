// CSarnowMA: the associator query of unit translations and the component
// texts of a DmiComponentView instance.
#include "mapper/core/thread_command.h"
#include "mapper/core/toolbox.h"
#include "mapper/wmi/sarnow_ma.h"
#include "mapper/wmi/wmi_text.h"
#include "platform/com/utf16.h"

using platform::ComPtr;
using platform::HRESULT;
using platform::IEnumWbemClassObject;
using platform::IWbemClassObject;
using platform::IWbemServices;
using platform::VARIANT;

namespace {

enum : uint32_t {
  kTextMappingNamespace = 72,
  kTextAssociatorsOf = 78,
  kTextResultClass = 79,
  kTextWql = 100,
  kTextAssociatorTiming = 154,
  kTextOk = 155,
};

}  // namespace

IEnumWbemClassObject* CSarnowMA::AssociatorQuery(IWbemClassObject* instance,
                                                 const char16_t* resultClass, const char16_t* ns) {
  // A placeholder result class or a requested stop gives null without querying; so do missing
  // services, instance or path.
  if (resultClass == nullptr || platform::U16EqualsNoCase(resultClass, kPlaceholderClass) ||
      links_.core->StopRequested()) {
    return nullptr;
  }
  ComPtr<IWbemServices> services = GetThisHmmServices(ns, kWorkerThread);
  if (!services || instance == nullptr) return nullptr;
  std::unique_ptr<CDmiStringValue> path(GetRelativePath(instance));
  if (path == nullptr) return nullptr;
  platform::SYSTEMTIME start;
  platform::GetLocalTime(&start);
  // The query text joins the associators prefix, the instance's relative path, the result-class
  // clause and the class, with no separator added here.
  const std::u16string query =
      text(kTextAssociatorsOf) + std::u16string(path->View()) + text(kTextResultClass) + resultClass;
  CBstr language(text(kTextWql));
  CBstr queryText(query);
  IEnumWbemClassObject* results = nullptr;
  const HRESULT hr = services->ExecQuery(language.get(), queryText.get(), 0, nullptr, &results);
  if (tracing(kTraceAssociations)) log(text(kTextAssociatorTiming) + query + elapsed(start));
  if (tracing(kTraceWqlText)) {
    log(platform::SUCCEEDED(hr) ? text(kTextOk)
                                : u"FAILED (" + HexText(static_cast<uint32_t>(hr)) + u")\n");
  }
  // On failure any enumerator the call still returned is released; on success the caller owns the
  // enumerator.
  if (platform::FAILED(hr)) {
    if (results != nullptr) results->Release();
    return nullptr;
  }
  return results;
}

bool CSarnowMA::ComponentViewGone(const CDmiStringValue& relativePath, uint32_t thread) {
  ComPtr<IWbemServices> services = GetThisHmmServices(text(kTextMappingNamespace).c_str(), thread);
  if (!services || relativePath.IsEmpty()) return false;
  ComPtr<IWbemClassObject> object;
  // True only when the lookup reports the object not found; any other failure, or missing services
  // or path, answers false.
  return services->GetObject(relativePath.Text(), 0, nullptr, object.Put(), nullptr) ==
         platform::WBEM_E_NOT_FOUND;
}

CompDefinition* CSarnowMA::FillInCompDefinition(const CDmiStringValue& relativePath) {
  const std::u16string mapping = text(kTextMappingNamespace);
  ComPtr<IWbemServices> services = GetThisHmmServices(mapping.c_str(), kWorkerThread);
  // The view is read from the mapping namespace; missing services, an empty path or a failed fetch
  // give null.
  if (!services || relativePath.IsEmpty()) return nullptr;
  ComPtr<IWbemClassObject> object;
  if (platform::FAILED(services->GetObject(relativePath.Text(), 0, nullptr, object.Put(), nullptr)) ||
      !object) {
    return nullptr;
  }
  // The caller owns the definition; only the listed string properties are copied into it.
  CompDefinition* def = links_.toolbox->NewCompDefinition();
  if (def == nullptr) return nullptr;
  // Each entry ties a property of the view instance to a CompDefinition field through a member
  // pointer. A property that is missing or not a string leaves its field as NewCompDefinition made
  // it, and SetBstr's result is not checked.
  const struct {
    const char16_t* property;
    CDmiStringValue CompDefinition::*field;
  } kFields[] = {
      {u"DmiLanguage", &CompDefinition::language},
      {u"Name", &CompDefinition::name},
      {u"Description", &CompDefinition::description},
      {u"ComponentPragma", &CompDefinition::componentPragma},
      {u"ComponentIDclassString", &CompDefinition::componentIdClassString},
      {u"ManufacturerName", &CompDefinition::manufacturerName},
      {u"ProductName", &CompDefinition::productName},
      {u"Version", &CompDefinition::version},
      {u"SerialNumber", &CompDefinition::serialNumber},
  };
  for (const auto& f : kFields) {
    VARIANT v;
    platform::VariantInit(&v);
    if (platform::SUCCEEDED(object->Get(f.property, 0, &v, nullptr, nullptr)) &&
        v.vt == platform::VT_BSTR) {
      (void)(def->*f.field).SetBstr(v.bstrVal);
    }
    (void)platform::VariantClear(&v);
  }
  return def;
}
