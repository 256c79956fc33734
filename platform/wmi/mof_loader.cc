// MOF loader: not yet filled in.
#include "platform/wmi/mof_loader.h"

#include "platform/os/env.h"

namespace platform::wmi {

std::string MofError::ToString() const {
  return file + ":" + std::to_string(line) + ": " + message;
}

HRESULT LoadMofText(Repository&, std::string_view, std::string_view, std::u16string_view,
                    MofError*) {
  return E_NOTIMPL;
}
HRESULT LoadMofFile(Repository&, const std::string&, std::u16string_view, MofError*) {
  return E_NOTIMPL;
}
HRESULT LoadMofFolder(Repository&, const std::string&, std::vector<MofError>*) {
  return E_NOTIMPL;
}
std::string MofFolderFromEnvironment() {
  std::optional<std::string> dir = GetEnv("DMI_WMI_DIR");
  return dir && !dir->empty() ? *dir : std::string("/etc/opt/dmi/wmi");
}

}  // namespace platform::wmi
