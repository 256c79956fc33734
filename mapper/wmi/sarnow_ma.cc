// CSarnowMA: construction, the threads' COM and WMI environment, the
// connections, enumeration, system properties, qualifiers and the
// localisation of values.
#include "mapper/wmi/sarnow_ma.h"

#include "mapper/core/event_logger.h"
#include "mapper/core/mapper_timings.h"
#include "mapper/core/thread_command.h"
#include "mapper/core/toolbox.h"
#include "mapper/wmi/wmi_text.h"
#include "platform/com/com_runtime.h"
#include "platform/com/safearray.h"
#include "platform/com/utf16.h"
#include "platform/wmi/wbem_status.h"

using platform::BSTR;
using platform::ComPtr;
using platform::HRESULT;
using platform::IEnumWbemClassObject;
using platform::IWbemClassObject;
using platform::IWbemQualifierSet;
using platform::IWbemServices;
using platform::VARIANT;

namespace {

// Texts of the string table used here.
enum : uint32_t {
  // Ids of texts in the toolbox string table, read through text(); an id the table cannot give
  // reads as an empty string.
  kTextMappingNamespace = 72,
  kTextCimv2Namespace = 74,
  kTextDefaultSourceNamespace = 81,
  kTextMappingString = 98,
  kTextMappedToDmi = 99,
  kTextLocale = 101,
  kTextLexicon = 102,
  kTextLexiconPath = 103,
  kTextSourceLocale = 104,
  kTextTargetLocale = 105,
  kTextQuote = 106,
  kTextKeywords = 107,
  kTextTranslations = 108,
  kTextLineFeed = 129,
  kTextCoInitializeFailed = 133,
  kTextClassName = 137,
  kTextErrorCode = 138,
  kTextNamespaceEnd = 139,
  kTextEnumNoServices = 140,
  kTextEnumFailed = 142,
  kTextConnectFailed = 143,
  kTextConnectErrorCode = 144,
  kTextLocatorFailed = 145,
  kTextRelPathGetFailed = 146,
  kTextRelPathNull = 147,
  kTextNoQualifierSet = 151,
  kTextCimKey = 271,
  kTextKey = 272,
  kTextMappingStrings = 345,
};

// A new string value of a BSTR VARIANT (cleared afterwards), or null.
CDmiStringValue* StringOf(VARIANT* v) {
  CDmiStringValue* out = nullptr;
  // Any type other than a single BSTR gives null. The VARIANT is cleared on every path, so the
  // caller must not use or clear it afterwards.
  if (v->vt == platform::VT_BSTR) {
    out = new CDmiStringValue();
    // A value that will not take the BSTR is deleted, so the caller sees null rather than an empty
    // value.
    if (!out->SetBstr(v->bstrVal)) {
      delete out;
      out = nullptr;
    }
  }
  (void)platform::VariantClear(v);
  return out;
}

// The text after the first "." of `text`, or null when it has none.
CDmiStringValue* AfterFirstDot(std::u16string_view text) {
  // Only the first dot counts: "A.B.C" has its dot at 1 and gives "B.C". "A." gives an empty
  // value, and text without a dot gives null.
  const size_t dot = text.find(u'.');
  if (dot == std::u16string_view::npos) return nullptr;
  auto* out = new CDmiStringValue();
  const std::u16string_view rest = text.substr(dot + 1);
  (void)out->SetText(rest.data(), static_cast<uint32_t>(rest.size()));
  return out;
}

}  // namespace

CSarnowMA::CSarnowMA(WmiAccessLinks links) : links_(links) {}

CSarnowMA::~CSarnowMA() { EmptyObjectCache(); }

// The string-table text is looked up through the core's DLLs and copied into an owned string, so
// the temporary value can go at the end of the call.
std::u16string CSarnowMA::text(uint32_t id) const {
  CDmiStringValue s(links_.core->Dlls(), CToolBox::StringTable(), id);
  return std::u16string(s.View());
}

void CSarnowMA::log(const std::u16string& line) const {
  // Lines are dropped silently while no event logger instance exists.
  if (CEventLogger* logger = CEventLogger::GetInstance()) logger->LogEvent(line.c_str());
}

// True when any of `bits` is set in the core's logging level. For example, level 0x5 with bits 0x4
// gives true, and with bits 0x2 gives false.
bool CSarnowMA::tracing(uint32_t bits) const { return (links_.core->LoggingLevel() & bits) != 0; }

std::u16string CSarnowMA::elapsed(const platform::SYSTEMTIME& start) const {
  // Without a toolbox there is no elapsed text. The BSTR the toolbox returns is copied and then
  // freed below.
  if (links_.toolbox == nullptr) return {};
  platform::SYSTEMTIME end;
  platform::GetLocalTime(&end);
  BSTR t = links_.toolbox->ElapsedTimeText(start, &end);
  std::u16string out(TextOf(t));
  platform::SysFreeString(t);
  return out;
}

// ---- Environment ----------------------------------------------------------------

bool CSarnowMA::InitEnvironment(uint32_t thread) {
  // COM is started per calling thread, in the multithreaded apartment. The process-wide security
  // below is set only from the worker, and its result is ignored.
  const HRESULT hr = platform::CoInitializeEx(nullptr, platform::COINIT_MULTITHREADED);
  if (thread == kWorkerThread) {
    (void)platform::CoInitializeSecurity(nullptr, -1, nullptr, nullptr,
                                         platform::RPC_C_AUTHN_LEVEL_NONE,
                                         platform::RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                                         platform::EOAC_NONE, nullptr);
  }
  // Any result other than S_OK stops here, including S_FALSE for a thread that already had COM.
  // The shared flag is returned without this thread getting any connection.
  if (hr != platform::S_OK) {
    log(text(kTextCoInitializeFailed) + DecimalText(static_cast<uint32_t>(hr)) +
        text(kTextLineFeed));
    return connected_.load();
  }
  const std::u16string mappingName = text(kTextMappingNamespace);
  const std::u16string cimv2Name = text(kTextCimv2Namespace);
  // The event thread connects only once the worker holds a mapping connection and the shared
  // locator exists. Otherwise it returns the shared flag with its own set left empty. Each check
  // takes only its own lock, one at a time.
  if (thread == kEventThread) {
    bool workerConnected = false;
    {
      platform::CriticalSectionGuard lock(threads_[kWorkerThread].mu);
      workerConnected = static_cast<bool>(threads_[kWorkerThread].mapping);
    }
    bool haveLocator = false;
    {
      platform::CriticalSectionGuard lock(locatorMu_);
      haveLocator = static_cast<bool>(locator_);
    }
    if (!haveLocator || !workerConnected) return connected_.load();
  }
  // Both connections are made before the set's lock is taken, because each may wait through
  // kConnectTries retries.
  ComPtr<IWbemServices> mapping(GetHmmServices(mappingName.c_str()));
  ComPtr<IWbemServices> cimv2(GetHmmServices(cimv2Name.c_str()));
  // Read before the move, which empties `mapping`. Only the mapping connection decides the flag; a
  // failed cimv2 connection does not.
  const bool had = static_cast<bool>(mapping);
  {
    ThreadServices& set = threads_[thread];
    platform::CriticalSectionGuard lock(set.mu);
    set.mapping = std::move(mapping);
    set.cimv2 = std::move(cimv2);
  }
  // The flag is only ever raised here, never lowered, so one thread's success shows on both.
  if (had) connected_.store(true);
  return connected_.load();
}

void CSarnowMA::TermEnvironment(uint32_t thread) {
  // The association cache is the worker's (discovery and its requests
  // run there): the event thread's end must not clear it under the
  // worker's feet.
  if (thread == kWorkerThread) {
    ClearAssociationEnumerators();
    CancelSubscriptions();
  }
  {
    // All four members are reset under the set's lock. Pointers handed out earlier by
    // GetThisHmmServices keep their own references.
    ThreadServices& set = threads_[thread];
    platform::CriticalSectionGuard lock(set.mu);
    set.mapping.Reset();
    set.cimv2.Reset();
    set.further.Reset();
    set.furtherName.clear();
  }
  // The shared locator is released only at the worker's end, after the worker's own connections.
  if (thread == kWorkerThread) {
    platform::CriticalSectionGuard lock(locatorMu_);
    if (locator_ && tracing(kTraceComObjects)) {
      log(u"TermEnvironment::Releasing pIHmmLocator (" + PointerText(locator_.Get()) + u")\n");
    }
    locator_.Reset();
  }
  // COM is ended on this thread only after every COM pointer of its set has been released.
  platform::CoUninitialize();
}

ComPtr<IWbemServices> CSarnowMA::GetThisHmmServices(const char16_t* ns, uint32_t thread) {
  // Any index other than kEventThread selects the worker's set; index 5, for example, uses the
  // worker's connections.
  ThreadServices& set = threads_[thread == kEventThread ? kEventThread : kWorkerThread];
  platform::CriticalSectionGuard lock(set.mu);
  if (ns == nullptr) return set.cimv2;
  // Both names are compared without case. The mapping and cimv2 namespaces never displace the
  // further slot.
  if (platform::U16EqualsNoCase(ns, text(kTextMappingNamespace))) return set.mapping;
  if (platform::U16EqualsNoCase(ns, text(kTextCimv2Namespace))) return set.cimv2;
  // The further slot remembers one other namespace. Asking for a different one releases the old
  // connection and connects anew while holding the set's lock, so alternating two namespaces
  // reconnects each time. Because the name is stored before connecting, a failed connection is
  // remembered: later calls for the same name return null without retrying.
  if (!platform::U16EqualsNoCase(ns, set.furtherName)) {
    if (set.further && tracing(kTraceComObjects)) {
      log(u"GetThisHmmServices::Releasing Services Pointer (" + PointerText(set.further.Get()) +
          u")\n");
    }
    set.further.Reset();
    set.furtherName = ns;
    set.further = ComPtr<IWbemServices>(GetHmmServices(ns));
  }
  return set.further;
}

IWbemServices* CSarnowMA::GetHmmServices(const char16_t* ns) {
  ComPtr<platform::IWbemLocator> locator;
  {
    platform::CriticalSectionGuard lock(locatorMu_);
    // The locator is made lazily, once, and is shared by both threads. A local copy is taken so
    // ConnectServer runs outside locatorMu_.
    if (!locator_) {
      const HRESULT hr =
          platform::CoCreateInstance(platform::CLSID_WbemLocator, nullptr,
                                     platform::CLSCTX_INPROC_SERVER,
                                     platform::IWbemLocator::kIid, locator_.PutVoid());
      // After a failure the member is reset, so the next call tries to create the locator again.
      if (platform::FAILED(hr) || !locator_) {
        locator_.Reset();
        log(text(kTextLocatorFailed) + DecimalText(static_cast<uint32_t>(hr)) +
            text(kTextLineFeed));
        return nullptr;
      }
      if (tracing(kTraceComObjects)) {
        log(u"GetHmmServices::IHmmLocator created (" + PointerText(locator_.Get()) + u")\n");
      }
    }
    locator = locator_;
  }
  CBstr name(TextOf(ns));
  // Without a BSTR for the namespace no connection is tried.
  if (name.get() == nullptr) return nullptr;
  const uint32_t retryMs = GetMapperTimings().connectRetryMs;
  // At most kConnectTries attempts, with a wait before each one but the first. Ten tries give nine
  // waits of retryMs. WaitStop's result is ignored, so a stop shortens the waits but does not end
  // the loop.
  for (uint32_t tried = 0; tried < kConnectTries; ++tried) {
    if (tried > 0) (void)links_.core->WaitStop(retryMs);
    ComPtr<IWbemServices> services;
    const HRESULT hr = locator->ConnectServer(name.get(), nullptr, nullptr, nullptr, 0, nullptr,
                                              nullptr, services.Put());
    if (platform::FAILED(hr)) {
      services.Reset();
      log(text(kTextConnectFailed) + std::u16string(TextOf(ns)) + text(kTextConnectErrorCode) +
          HexText(static_cast<uint32_t>(hr)) + text(kTextLineFeed));
      continue;
    }
    uint32_t level = 0;
    uint32_t impersonation = 0;
    // A connection whose security blanket cannot be read or set is dropped when `services` goes
    // out of scope, and the loop tries again.
    if (platform::FAILED(GetAuthImp(services.Get(), &level, &impersonation))) {
      log(u"GetAuthImp Failed on ConnectServer");
    } else if (platform::FAILED(SetInterfaceSecurity(services.Get(), level,
                                                     platform::RPC_C_IMP_LEVEL_IMPERSONATE))) {
      log(u"SetInterfaceSecurity Failed on CreateInstanceEnum");
    } else {
      // Detach passes the single reference to the caller without an extra AddRef.
      return services.Detach();
    }
  }
  return nullptr;
}

HRESULT CSarnowMA::GetAuthImp(platform::IUnknown* proxy, uint32_t* level,
                              uint32_t* impersonation) {
  if (proxy == nullptr || level == nullptr || impersonation == nullptr) {
    return platform::WBEM_E_INVALID_PARAMETER;
  }
  ComPtr<platform::IClientSecurity> security;
  // The blanket is read through the proxy's IClientSecurity. A proxy without that interface
  // returns the QueryInterface failure.
  HRESULT hr = proxy->QueryInterface(platform::IClientSecurity::kIid, security.PutVoid());
  if (platform::FAILED(hr)) return hr;
  uint32_t authn = 0;
  uint32_t authz = 0;
  uint32_t capabilities = 0;
  hr = security->QueryBlanket(proxy, &authn, &authz, nullptr, level, impersonation, nullptr,
                              &capabilities);
  // A binding without authentication counts as success, with level none and impersonation
  // identify.
  if (hr == platform::RPC_S_BINDING_HAS_NO_AUTH) {
    *level = platform::RPC_C_AUTHN_LEVEL_NONE;
    *impersonation = platform::RPC_C_IMP_LEVEL_IDENTIFY;
    hr = platform::S_OK;
  }
  return hr;
}

HRESULT CSarnowMA::SetInterfaceSecurity(platform::IUnknown* proxy, uint32_t level,
                                        uint32_t impersonation) {
  if (proxy == nullptr) return platform::E_INVALIDARG;
  // With no authentication, impersonation is forced down to identify. Level none with impersonate,
  // for example, is set as none with identify. The blanket uses NTLM and no authorisation service.
  if (level == platform::RPC_C_AUTHN_LEVEL_NONE) impersonation = platform::RPC_C_IMP_LEVEL_IDENTIFY;
  return platform::CoSetProxyBlanket(proxy, platform::RPC_C_AUTHN_WINNT, platform::RPC_C_AUTHZ_NONE,
                                     nullptr, level, impersonation, nullptr, platform::EOAC_NONE);
}

// ---- Instances ------------------------------------------------------------------

IWbemClassObject* CSarnowMA::GetFirstInstance(IEnumWbemClassObject** enumerator, int32_t flags,
                                              const char16_t* ns, const char16_t* className,
                                              bool releaseAtEnd) {
  HRESULT hr = platform::S_OK;
  bool haveServices = true;
  // A new enumerator is made only when both names are given. Otherwise the caller's *enumerator is
  // used and hr stays S_OK.
  if (ns != nullptr && className != nullptr) {
    *enumerator = nullptr;
    ComPtr<IWbemServices> services = GetThisHmmServices(ns, kWorkerThread);
    if (services) {
      (void)links_.core->WaitStop(GetMapperTimings().enumerateWaitMs);
      CBstr cls(className);
      hr = services->CreateInstanceEnum(cls.get(), flags, nullptr, enumerator);
      if (platform::SUCCEEDED(hr) && tracing(kTraceComObjects)) {
        log(u"GetFirstInstance::Class Object Enum Created (" + PointerText(*enumerator) + u")\n");
      }
    } else {
      haveServices = false;
      hr = platform::WBEM_E_FAILED;
    }
  }
  // A creation result other than S_OK, or a null enumerator, falls through to the log lines and
  // returns null.
  if (*enumerator != nullptr && hr == platform::S_OK) {
    (void)(*enumerator)->Reset();
    IWbemClassObject* object = nullptr;
    uint32_t returned = 0;
    (void)(*enumerator)->Next(GetMapperTimings().enumeratorNextMs, 1, &object, &returned);
    if (returned == 0) {
      if (object != nullptr) object->Release();
      object = nullptr;
      if (releaseAtEnd) {
        (*enumerator)->Release();
        *enumerator = nullptr;
      }
    }
    return object;
  }
  if (!haveServices) {
    log(text(kTextEnumNoServices) + std::u16string(TextOf(ns)) + text(kTextNamespaceEnd));
  } else {
    log(text(kTextEnumFailed) + std::u16string(TextOf(ns)) + text(kTextClassName) +
        std::u16string(TextOf(className)) + text(kTextErrorCode) +
        DecimalText(static_cast<uint32_t>(hr)) + text(kTextLineFeed));
  }
  return nullptr;
}

IWbemClassObject* CSarnowMA::GetNextInstance(IEnumWbemClassObject** enumerator,
                                             bool releaseAtEnd) {
  // Also covers an enumerator released at its end by an earlier call.
  if (*enumerator == nullptr) return nullptr;
  IWbemClassObject* object = nullptr;
  uint32_t returned = 0;
  const HRESULT hr =
      (*enumerator)->Next(GetMapperTimings().enumeratorNextMs, 1, &object, &returned);
  // Only WBEM_S_FALSE, meaning fewer objects than asked for, ends the enumerator. A timeout
  // returns null but keeps the enumerator, so the caller may call again.
  if (hr == platform::WBEM_S_FALSE && releaseAtEnd) {
    (*enumerator)->Release();
    *enumerator = nullptr;
  }
  if (returned == 0 && object != nullptr) {
    object->Release();
    object = nullptr;
  }
  return object;
}

CDmiStringValue* CSarnowMA::GetObjectClassName(IWbemClassObject* object) {
  if (object == nullptr) return nullptr;
  VARIANT v;
  platform::VariantInit(&v);
  // Reads the __CLASS system property. StringOf clears the VARIANT on success; the failure path
  // clears it here.
  if (platform::FAILED(object->Get(u"__CLASS", 0, &v, nullptr, nullptr))) {
    (void)platform::VariantClear(&v);
    return nullptr;
  }
  return StringOf(&v);
}

CDmiStringValue* CSarnowMA::GetRelativePath(IWbemClassObject* instance) {
  if (instance == nullptr) {
    log(text(kTextRelPathNull));
    return nullptr;
  }
  VARIANT v;
  platform::VariantInit(&v);
  // Reads the __RELPATH system property; a failure is logged with the property name and code.
  const HRESULT hr = instance->Get(u"__RELPATH", 0, &v, nullptr, nullptr);
  if (platform::FAILED(hr)) {
    log(text(kTextRelPathGetFailed) + u"__RELPATH" + text(kTextErrorCode) +
        DecimalText(static_cast<uint32_t>(hr)) + text(kTextLineFeed));
    (void)platform::VariantClear(&v);
    return nullptr;
  }
  return StringOf(&v);
}

bool CSarnowMA::GetDerivation(IWbemClassObject* object, VARIANT* out) {
  // Succeeds only on a result of exactly 0 (S_OK). The caller owns and clears `out`, which holds
  // the class's derivation as filled in by Get.
  return object != nullptr && object->Get(u"__DERIVATION", 0, out, nullptr, nullptr) == 0;
}

// ---- Qualifiers and localisation -------------------------------------------------

CDmiStringValue* CSarnowMA::GetNameSpace(IWbemQualifierSet* qualifiers) {
  if (qualifiers == nullptr) {
    log(text(kTextNoQualifierSet));
    return nullptr;
  }
  VARIANT v;
  platform::VariantInit(&v);
  const std::u16string name = text(kTextDefaultSourceNamespace);
  // The qualifier named by the table's default-source-namespace text. A value that is not a single
  // string gives null.
  if (platform::FAILED(qualifiers->Get(name.c_str(), 0, &v, nullptr))) return nullptr;
  return StringOf(&v);
}

CDmiStringValue* CSarnowMA::GetMappingString(IWbemQualifierSet* qualifiers) {
  if (qualifiers == nullptr) return nullptr;
  VARIANT v;
  platform::VariantInit(&v);
  // The singular qualifier name is tried first. The plural one is asked for only when the singular
  // is missing.
  if (platform::FAILED(qualifiers->Get(text(kTextMappingString).c_str(), 0, &v, nullptr)) &&
      platform::FAILED(qualifiers->Get(text(kTextMappingStrings).c_str(), 0, &v, nullptr))) {
    return nullptr;
  }
  CDmiStringValue* out = nullptr;
  if (v.vt == platform::VT_BSTR) {
    out = AfterFirstDot(TextOf(v.bstrVal));
  } else if (v.vt == (platform::VT_ARRAY | platform::VT_BSTR) && v.parray != nullptr) {
    const std::u16string marker = text(kTextMappedToDmi);
    int32_t low = 0;
    // Starting at -1 makes the loop run zero times when the bounds cannot be read.
    int32_t high = -1;
    (void)platform::SafeArrayGetLBound(v.parray, 1, &low);
    (void)platform::SafeArrayGetUBound(v.parray, 1, &high);
    for (int32_t i = low; i <= high && out == nullptr; ++i) {
      BSTR element = nullptr;
      if (platform::FAILED(platform::SafeArrayGetElement(v.parray, &i, &element))) continue;
      const std::u16string_view t = TextOf(element);
      // A marked element without a dot gives null, so the search goes on. An empty marker matches
      // no element.
      if (!marker.empty() && t.find(marker) != std::u16string_view::npos) out = AfterFirstDot(t);
      platform::SysFreeString(element);
    }
  }
  (void)platform::VariantClear(&v);
  return out;
}

CDmiStringValue* CSarnowMA::GetLocale(const char16_t* ns, const char16_t* className) {
  // The placeholder name is matched as a substring, without case. "MyTessalyView", for example,
  // gives null without any WMI call.
  if (className == nullptr ||
      platform::U16ToLower(className).find(platform::U16ToLower(kPlaceholderClass)) !=
          std::u16string::npos) {
    return nullptr;
  }
  ComPtr<IWbemServices> services = GetThisHmmServices(ns, kWorkerThread);
  if (!services) return nullptr;
  CBstr cls(className);
  ComPtr<IWbemClassObject> object;
  if (platform::FAILED(services->GetObject(cls.get(), 0, nullptr, object.Put(), nullptr))) {
    return nullptr;
  }
  ComPtr<IWbemQualifierSet> qualifiers;
  if (platform::FAILED(object->GetQualifierSet(qualifiers.Put()))) return nullptr;
  VARIANT v;
  platform::VariantInit(&v);
  CDmiStringValue* out = nullptr;
  // The class's locale qualifier becomes a new language value through the translation link.
  // Without that link the result is null.
  if (platform::SUCCEEDED(qualifiers->Get(text(kTextLocale).c_str(), 0, &v, nullptr)) &&
      links_.translation != nullptr) {
    out = links_.translation->GetLanguage(&v);
  }
  (void)platform::VariantClear(&v);
  return out;
}

bool CSarnowMA::IsKeyProperty(const char16_t* ns, const char16_t* className,
                              const char16_t* property) {
  if (className == nullptr || property == nullptr) return false;
  ComPtr<IWbemServices> services = GetThisHmmServices(ns, kWorkerThread);
  if (!services) return false;
  CBstr cls(className);
  ComPtr<IWbemClassObject> object;
  if (platform::FAILED(services->GetObject(cls.get(), 0, nullptr, object.Put(), nullptr))) {
    return false;
  }
  ComPtr<IWbemQualifierSet> qualifiers;
  if (platform::FAILED(object->GetPropertyQualifierSet(property, qualifiers.Put()))) return false;
  VARIANT v;
  platform::VariantInit(&v);
  // Only whether either qualifier is present counts, not its value. The second name is asked for
  // only when the first is missing.
  const bool key = platform::SUCCEEDED(qualifiers->Get(text(kTextCimKey).c_str(), 0, &v, nullptr)) ||
                   platform::SUCCEEDED(qualifiers->Get(text(kTextKey).c_str(), 0, &v, nullptr));
  (void)platform::VariantClear(&v);
  return key;
}

CDmiStringValue* CSarnowMA::GetLexicon(const char16_t* ns, const char16_t* className,
                                       const char16_t* property) {
  if (className == nullptr) return nullptr;
  ComPtr<IWbemServices> services = GetThisHmmServices(ns, kWorkerThread);
  if (!services) return nullptr;
  CBstr cls(className);
  ComPtr<IWbemClassObject> object;
  if (platform::FAILED(services->GetObject(cls.get(), 0, nullptr, object.Put(), nullptr))) {
    return nullptr;
  }
  const std::u16string name = text(kTextLexicon);
  VARIANT v;
  platform::VariantInit(&v);
  ComPtr<IWbemQualifierSet> qualifiers;
  // The property's own qualifier wins. The class-level qualifier is used when there is no property
  // name or the property lacks the qualifier.
  if (property != nullptr &&
      platform::SUCCEEDED(object->GetPropertyQualifierSet(property, qualifiers.Put())) &&
      platform::SUCCEEDED(qualifiers->Get(name.c_str(), 0, &v, nullptr))) {
    return StringOf(&v);
  }
  if (platform::SUCCEEDED(object->GetQualifierSet(qualifiers.Put())) &&
      platform::SUCCEEDED(qualifiers->Get(name.c_str(), 0, &v, nullptr))) {
    return StringOf(&v);
  }
  return nullptr;
}

HRESULT CSarnowMA::LocalizeValue(VariantInfo* value, AttributeInfo* attribute,
                                 const CDmiStringValue& groupClass, const DmiString* language) {
  // Only DMI display strings holding CIM string values are translated. Any other value is left
  // untouched and reported as S_OK.
  constexpr uint32_t kDisplayString = 8;
  if (value == nullptr || attribute == nullptr || language == nullptr ||
      attribute->dataType != kDisplayString || value->cimType != platform::CIM_STRING) {
    return platform::S_OK;
  }
  // Key attributes of the group class are never translated, so the text that identifies rows stays
  // stable.
  if (links_.dmi != nullptr && links_.dmi->IsKeyAttributeOfClass(groupClass, attribute->dmiAid)) {
    return platform::S_OK;
  }
  // Nothing to do when the attribute's own locale already matches the requested language.
  if (attribute->locale.MatchDmiString(language)) return platform::S_OK;
  ComPtr<IWbemServices> services =
      GetThisHmmServices(attribute->sourceNamespace.Text(), kWorkerThread);
  if (!services) return platform::WBEM_E_FAILED;
  CDmiStringValue requested;
  (void)requested.SetDmiString(language, false);
  // The three texts are escaped before being placed between the table's quote texts in the Lexicon
  // object path.
  const std::u16string lexicon = EscapeQuoted(attribute->lexicon.View());
  const std::u16string own = EscapeQuoted(attribute->locale.View());
  const std::u16string wanted = EscapeQuoted(requested.View());
  ComPtr<IWbemClassObject> object;
  HRESULT hr = platform::WBEM_E_FAILED;
  // The own→wanted Lexicon is tried first, then wanted→own, and the first one found is used. When
  // neither exists, the result of the second lookup is returned.
  for (const auto& [source, target] : {std::pair{&own, &wanted}, std::pair{&wanted, &own}}) {
    const std::u16string path = text(kTextLexiconPath) + lexicon + text(kTextSourceLocale) +
                                *source + text(kTextTargetLocale) + *target + text(kTextQuote);
    CBstr p(path);
    hr = services->GetObject(p.get(), 0, nullptr, object.Put(), nullptr);
    if (tracing(kTraceLexicon)) {
      log(u"LocalizeValue::Lexicon " + path + (platform::SUCCEEDED(hr) ? u" found\n" : u" missing\n"));
    }
    if (platform::SUCCEEDED(hr) && object) break;
  }
  if (!object) return hr;
  VARIANT keywords;
  VARIANT translations;
  platform::VariantInit(&keywords);
  platform::VariantInit(&translations);
  // Translations are read only when the keywords were read. The value changes in place only when
  // both were read and a translation link exists; the last Get result is returned even without
  // that link.
  hr = object->Get(text(kTextKeywords).c_str(), 0, &keywords, nullptr, nullptr);
  if (platform::SUCCEEDED(hr)) {
    hr = object->Get(text(kTextTranslations).c_str(), 0, &translations, nullptr, nullptr);
  }
  if (platform::SUCCEEDED(hr) && links_.translation != nullptr) {
    links_.translation->TranslateKeyword(&value->value, &keywords, &translations);
  }
  (void)platform::VariantClear(&keywords);
  (void)platform::VariantClear(&translations);
  return hr;
}
