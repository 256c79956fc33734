// The entry of the WMI stand-in: the locator, the services of a
// namespace, and the process's repository.
//
// The process's repository is made on first use with the fixed
// namespaces and every "*.mof" of the folder MofFolderFromEnvironment()
// names (a file that fails to load is written to the event-log stand-in
// under the source "WmiStandIn" and left out). RegisterWbemLocator makes
// CoCreateInstance(CLSID_WbemLocator, ..., IID_IWbemLocator) give a
// locator over it.
//
// Thread-safety: every function and every object here is safe on any
// thread.
#ifndef PLATFORM_WMI_LOCATOR_H_
#define PLATFORM_WMI_LOCATOR_H_

#include <memory>
#include <string_view>
#include <vector>

#include "platform/wmi/repository.h"
#include "platform/wmi/wbem_interfaces.h"

namespace platform::wmi {

// The process's repository (made and loaded on the first call).
[[nodiscard]] std::shared_ptr<Repository> ProcessRepository();

// Registers the locator's class with platform/com. Idempotent.
void RegisterWbemLocator();

// A locator over `repo` (tests use their own repository).
[[nodiscard]] HRESULT NewLocator(std::shared_ptr<Repository> repo, IWbemLocator** out);

// Services of namespace `ns` of `repo` (WBEM_E_INVALID_NAMESPACE when it
// does not exist). The object also answers IClientSecurity.
[[nodiscard]] HRESULT NewServices(std::shared_ptr<Repository> repo, std::u16string_view ns,
                                  IWbemServices** out);

// An enumerator over a fixed list of objects; every Next hands out a new
// class object over the same snapshot. Rewindable with Reset.
[[nodiscard]] HRESULT NewEnumerator(std::vector<ObjectRef> objects, IEnumWbemClassObject** out);

}  // namespace platform::wmi

#endif  // PLATFORM_WMI_LOCATOR_H_
