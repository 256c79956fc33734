// IWbemServices of one namespace over a repository, with the
// IClientSecurity a caller asks the proxy for.
#include <new>

#include "platform/com/com_runtime.h"
#include "platform/com/utf16.h"
#include "platform/wmi/class_object.h"
#include "platform/wmi/locator.h"

namespace platform::wmi {

namespace {

// Null becomes an empty view rather than a string_view built from a null pointer; a non-null text
// is read up to its NUL. Every caller below rejects a null text before calling, so the empty case
// only guards the constructor.
std::u16string_view TextOf(const OLECHAR* s) { return s == nullptr ? std::u16string_view() : std::u16string_view(s); }

// One object with two interfaces: the count and IUnknown are
// ComObject's, shared by both.
class CServices final : public ComObject<IWbemServices>, public IClientSecurity {
 public:
  // The namespace arrives already in the repository's stored spelling (see NewServices), and every
  // repository call below passes it unchanged.
  CServices(std::shared_ptr<Repository> repo, std::u16string ns) : repo_(std::move(repo)), ns_(std::move(ns)) {}

  // IClientSecurity is answered here before ComObject is asked. The pointer handed out is this
  // object seen through its second base, and the AddRef goes to the one shared count, so a Release
  // through either interface balances it. A null out, or any other IID, is left to
  // ComObject::QueryInterface.
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (out != nullptr && iid == IClientSecurity::kIid) {
      AddRef();
      *out = static_cast<IClientSecurity*>(this);
      return S_OK;
    }
    return ComObject::QueryInterface(iid, out);
  }
  // Both bases declare AddRef and Release; these overrides send calls made through either base to
  // ComObject's single count, so the object lives until the last reference from either interface
  // is released.
  uint32_t AddRef() override { return ComObject::AddRef(); }
  uint32_t Release() override { return ComObject::Release(); }

  HRESULT GetObject(const BSTR path, int32_t flags, IWbemContext* context,
                    IWbemClassObject** object, IWbemCallResult** callResult) override {
    (void)flags;
    (void)context;
    // Outs are cleared before any check, so every early return, including WBEM_E_INVALID_PARAMETER
    // for a null path, leaves them null.
    if (object != nullptr) *object = nullptr;
    if (callResult != nullptr) *callResult = nullptr;
    if (path == nullptr) return WBEM_E_INVALID_PARAMETER;
    ObjectRef found;
    HRESULT hr = repo_->GetObject(ns_, TextOf(path), &found);
    // With a null object pointer only the repository's result is returned: success means the path
    // names an existing object, and nothing is wrapped.
    if (FAILED(hr) || object == nullptr) return hr;
    return NewClassObject(std::move(found), object);
  }

  HRESULT PutInstance(IWbemClassObject* instance, int32_t flags, IWbemContext* context,
                      IWbemCallResult** callResult) override {
    (void)context;
    if (callResult != nullptr) *callResult = nullptr;
    // A null snapshot ends the call with WBEM_E_INVALID_PARAMETER; otherwise flags reach the
    // repository as given, so the choice between create, update or both is made there.
    ObjectRef snap = SnapshotOf(instance);
    if (snap == nullptr) return WBEM_E_INVALID_PARAMETER;
    return repo_->PutInstance(ns_, *snap, flags);
  }

  HRESULT CreateInstanceEnum(const BSTR className, int32_t flags, IWbemContext* context,
                             IEnumWbemClassObject** result) override {
    (void)context;
    if (result == nullptr) return WBEM_E_INVALID_PARAMETER;
    *result = nullptr;
    if (className == nullptr) return WBEM_E_INVALID_PARAMETER;
    std::vector<ObjectRef> list;
    // Only the WBEM_FLAG_SHALLOW bit is read: flags 0 gives a deep listing, 1 a shallow one, and
    // 0x30 (RETURN_IMMEDIATELY | FORWARD_ONLY) still a deep one.
    HRESULT hr = repo_->EnumerateInstances(ns_, TextOf(className), (flags & WBEM_FLAG_SHALLOW) == 0, &list);
    if (FAILED(hr)) return hr;
    return NewEnumerator(std::move(list), result);
  }

  HRESULT ExecQuery(const BSTR language, const BSTR query, int32_t flags, IWbemContext* context,
                    IEnumWbemClassObject** result) override {
    (void)flags;
    (void)context;
    if (result == nullptr) return WBEM_E_INVALID_PARAMETER;
    *result = nullptr;
    // The language is checked before the query text, so a null or non-WQL language reports
    // WBEM_E_INVALID_QUERY_TYPE even when the query is null too.
    if (language == nullptr || !U16EqualsNoCase(TextOf(language), u"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
    if (query == nullptr) return WBEM_E_INVALID_PARAMETER;
    std::vector<ObjectRef> list;
    HRESULT hr = repo_->ExecQuery(ns_, TextOf(query), &list);
    if (FAILED(hr)) return hr;
    return NewEnumerator(std::move(list), result);
  }

  HRESULT ExecNotificationQueryAsync(const BSTR language, const BSTR query, int32_t flags,
                                     IWbemContext* context, IWbemObjectSink* sink) override {
    (void)context;
    // The order is the reverse of ExecQuery: a null sink or query gives WBEM_E_INVALID_PARAMETER
    // before the language is looked at.
    if (sink == nullptr || query == nullptr) return WBEM_E_INVALID_PARAMETER;
    if (language == nullptr || !U16EqualsNoCase(TextOf(language), u"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
    // The provider is fetched on each call, not at construction, so one attached to the repository
    // later is still used; CancelAsyncCall fetches it the same way and names the subscription by
    // namespace and sink.
    std::shared_ptr<NotificationProvider> provider = repo_->GetNotificationProvider();
    if (provider == nullptr) return WBEM_E_NOT_SUPPORTED;
    return provider->Subscribe(ns_, TextOf(language), TextOf(query), flags, sink);
  }

  HRESULT CancelAsyncCall(IWbemObjectSink* sink) override {
    if (sink == nullptr) return WBEM_E_INVALID_PARAMETER;
    std::shared_ptr<NotificationProvider> provider = repo_->GetNotificationProvider();
    if (provider == nullptr) return WBEM_E_NOT_SUPPORTED;
    return provider->Cancel(ns_, sink);
  }

  HRESULT QueryBlanket(IUnknown* proxy, uint32_t* authnService, uint32_t* authzService,
                       OLECHAR** serverPrincipalName, uint32_t* authnLevel, uint32_t* impLevel,
                       void** authInfo, uint32_t* capabilities) override {
    // Only a null proxy fails early, leaving every out untouched. Otherwise each non-null out gets
    // its no-authentication value and the call returns RPC_S_BINDING_HAS_NO_AUTH, which FAILED
    // flags even though the outs are filled.
    if (proxy == nullptr) return E_INVALIDARG;
    if (authnService != nullptr) *authnService = RPC_C_AUTHN_NONE;
    if (authzService != nullptr) *authzService = RPC_C_AUTHZ_NONE;
    if (serverPrincipalName != nullptr) *serverPrincipalName = nullptr;
    if (authnLevel != nullptr) *authnLevel = RPC_C_AUTHN_LEVEL_NONE;
    if (impLevel != nullptr) *impLevel = RPC_C_IMP_LEVEL_IDENTIFY;
    if (authInfo != nullptr) *authInfo = nullptr;
    if (capabilities != nullptr) *capabilities = EOAC_NONE;
    return RPC_S_BINDING_HAS_NO_AUTH;
  }

 private:
  const std::shared_ptr<Repository> repo_;  // constant after construction
  const std::u16string ns_;                  // the namespace's stored spelling
};

}  // namespace

// The caller's namespace text is replaced by the repository's stored spelling before the object is
// built. A null repository and an unknown namespace both give WBEM_E_INVALID_NAMESPACE, and a
// failed nothrow allocation gives E_OUTOFMEMORY with *out still null.
HRESULT NewServices(std::shared_ptr<Repository> repo, std::u16string_view ns, IWbemServices** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  std::u16string spelling;
  if (repo == nullptr || !repo->NamespaceSpelling(ns, &spelling)) return WBEM_E_INVALID_NAMESPACE;
  *out = new (std::nothrow) CServices(std::move(repo), std::move(spelling));
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

}  // namespace platform::wmi
