#include "servicelayer/runtime/handlers/cmd_settings.h"

namespace {

struct CmdSettings {
  bool allowReadOnlySet = false;
  std::string adminGroup = "Administrators";
};

CmdSettings &settings() {
  static CmdSettings s;
  return s;
}

}  // namespace

void CmdSetAllowReadOnlySet(bool allow) { settings().allowReadOnlySet = allow; }
bool CmdAllowReadOnlySet() { return settings().allowReadOnlySet; }
void CmdSetAdminGroupName(const std::string &name) { settings().adminGroup = name; }
const std::string &CmdAdminGroupName() { return settings().adminGroup; }
