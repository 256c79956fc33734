// Locator and services: not yet filled in.
#include "platform/wmi/locator.h"

namespace platform::wmi {

std::shared_ptr<Repository> ProcessRepository() {
  static std::shared_ptr<Repository> repo = std::make_shared<Repository>();
  return repo;
}
void RegisterWbemLocator() {}
HRESULT NewLocator(std::shared_ptr<Repository>, IWbemLocator** out) {
  if (out != nullptr) *out = nullptr;
  return E_NOTIMPL;
}
HRESULT NewServices(std::shared_ptr<Repository>, std::u16string_view, IWbemServices** out) {
  if (out != nullptr) *out = nullptr;
  return E_NOTIMPL;
}
HRESULT NewEnumerator(std::vector<ObjectRef>, IEnumWbemClassObject** out) {
  if (out != nullptr) *out = nullptr;
  return E_NOTIMPL;
}

}  // namespace platform::wmi
