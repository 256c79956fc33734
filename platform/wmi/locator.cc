// IWbemLocator, the process's repository and the class registration.
#include "platform/wmi/locator.h"

#include <mutex>
#include <new>
#include <string>

#include "platform/com/com_runtime.h"
#include "platform/com/utf16.h"
#include "platform/os/account.h"
#include "platform/os/eventlog.h"
#include "platform/os/path_trust.h"
#include "platform/os/win32_error.h"
#include "platform/os/text.h"
#include "platform/wmi/control_channel.h"
#include "platform/wmi/event_service.h"
#include "platform/wmi/mof_loader.h"
#include "platform/wmi/object_path.h"

namespace platform::wmi {

namespace {

// Both backslash and slash count as separators.
bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

// The name "." is matched exactly; "localhost" and the repository's server name are matched
// without regard to case.
bool IsLocalServer(std::u16string_view server, const std::u16string& self) {
  return server == u"." || U16EqualsNoCase(server, u"localhost") || U16EqualsNoCase(server, self);
}

// Connects only to its one repository on this machine; credentials, locale, flags, authority and
// context are ignored.
class CLocator final : public ComObject<IWbemLocator> {
 public:
  explicit CLocator(std::shared_ptr<Repository> repo) : repo_(std::move(repo)) {}

  HRESULT ConnectServer(const BSTR networkResource, const BSTR user, const BSTR password,
                        const BSTR locale, int32_t securityFlags, const BSTR authority,
                        IWbemContext* context, IWbemServices** services) override {
    (void)user;
    (void)password;
    (void)locale;
    (void)securityFlags;
    (void)authority;
    (void)context;
    if (services == nullptr) return WBEM_E_INVALID_PARAMETER;
    *services = nullptr;
    if (networkResource == nullptr) return WBEM_E_INVALID_PARAMETER;
    std::u16string_view resource(networkResource);
    // For \\.\root\cimv2 the server "." is accepted and \root\cimv2 is left to normalise;
    // //otherhost/root fails as unavailable. A resource with no leading pair of separators is
    // taken as a namespace directly.
    if (resource.size() >= 2 && IsSep(resource[0]) && IsSep(resource[1])) {
      size_t end = 2;
      while (end < resource.size() && !IsSep(resource[end])) ++end;
      if (!IsLocalServer(resource.substr(2, end - 2), repo_->ServerName())) return RPC_S_SERVER_UNAVAILABLE;
      resource.remove_prefix(end);
    }
    std::u16string ns = NormaliseNamespace(resource);
    // A resource that normalises to nothing names no namespace.
    if (ns.empty()) return WBEM_E_INVALID_NAMESPACE;
    return NewServices(repo_, ns, services);
  }

 private:
  const std::shared_ptr<Repository> repo_;  // constant after construction
};

// Each message goes to the event log as one error string under kWmiEventSource.
void ReportLoadFailure(const std::string& text) {
  std::string strings[] = {text};
  (void)EventLogReport(kWmiEventSource, kEventError, 0, 1, "", strings);
}

// Builds the process's repository; every failure is reported to the event log, and the repository
// is returned even when empty.
std::shared_ptr<Repository> LoadProcessRepository() {
  auto repo = std::make_shared<Repository>();
  // Events and the control channel come first: the event classes must be
  // there before MOF files that derive from them load.
  uint32_t channelError = 0;
  // The event service comes before the MOF folder, so classes derived from __ExtrinsicEvent can
  // load.
  if (FAILED(InstallProcessEventService(repo, &channelError))) {
    ReportLoadFailure("WMI events are not available in this process");
  } else if (channelError != 0) {
    ReportLoadFailure("the WMI control channel is not open (error " +
                      std::to_string(channelError) + ")");
  }
  std::string dir = MofFolderFromEnvironment();
  // The folder decides what the mapper publishes; one that another
  // account may write to is not read.
  if (!IsSafeFromOtherAccounts(dir)) {
    // A missing file or folder is passed over silently; any other refusal is reported.
    if (LastError() != kErrorFileNotFound && LastError() != kErrorPathNotFound) {
      ReportLoadFailure(dir + ": not loaded, the folder may be changed by other accounts");
    }
    return repo;
  }
  std::vector<MofError> errors;
  (void)LoadMofFolder(*repo, dir, &errors);
  for (const MofError& e : errors) ReportLoadFailure(e.ToString());
  return repo;
}

// Wraps the process repository, loaded on the first call, in a locator and hands out the requested
// interface; the local reference is then released, leaving only the caller's.
HRESULT LocatorFactory(const IID& iid, void** out) {
  IWbemLocator* locator = nullptr;
  HRESULT hr = NewLocator(ProcessRepository(), &locator);
  if (FAILED(hr)) return hr;
  hr = locator->QueryInterface(iid, out);
  locator->Release();
  return hr;
}

}  // namespace

std::shared_ptr<Repository> ProcessRepository() {
  static std::once_flag once;
  // Allocated once and never deleted, so the repository outlives static destruction; call_once
  // makes racing first calls load it only once.
  static std::shared_ptr<Repository>* repo = nullptr;
  std::call_once(once, [] { repo = new std::shared_ptr<Repository>(LoadProcessRepository()); });
  return *repo;
}

void RegisterWbemLocator() { CoRegisterClass(CLSID_WbemLocator, &LocatorFactory); }

HRESULT NewLocator(std::shared_ptr<Repository> repo, IWbemLocator** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // A null repository gives E_INVALIDARG with *out left null.
  if (repo == nullptr) return E_INVALIDARG;
  *out = new (std::nothrow) CLocator(std::move(repo));
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

}  // namespace platform::wmi
