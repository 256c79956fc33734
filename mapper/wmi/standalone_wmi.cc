/*
 * Keeps one process-wide repository and, while it is set, registers a factory for the WMI locator
 * class ID that builds a locator over that repository and hands back the interface the caller
 * asked for; setting null unregisters the factory.
 */
#include "mapper/wmi/standalone_wmi.h"

#include "platform/com/com_ptr.h"
#include "platform/com/com_runtime.h"
#include "platform/wmi/locator.h"

namespace {

std::shared_ptr<platform::wmi::Repository>& Used() {
  static std::shared_ptr<platform::wmi::Repository> repo;
  return repo;
}

platform::HRESULT NewLocatorOverUsed(const platform::IID& iid, void** out) {
  platform::ComPtr<platform::IWbemLocator> locator;
  const platform::HRESULT hr = platform::wmi::NewLocator(Used(), locator.Put());
  // A failing NewLocator result goes back unchanged; otherwise the result is that of
  // QueryInterface.
  return platform::FAILED(hr) ? hr : locator->QueryInterface(iid, out);
}

}  // namespace

void UseRepositoryLocator(std::shared_ptr<platform::wmi::Repository> repo) {
  Used() = std::move(repo);
  platform::CoRegisterClass(platform::CLSID_WbemLocator, Used() ? &NewLocatorOverUsed : nullptr);
}
