#include "servicelayer/runtime/dispatch/privilege.h"

#include "platform/os/account.h"
#include "servicelayer/platform/sl_status.h"

namespace {

std::string& adminGroup() {
  static std::string name = "Administrators";
  return name;
}

}  // namespace

void SlSetAdminGroupName(const std::string& name) { adminGroup() = name; }
const std::string& SlAdminGroupName() { return adminGroup(); }

bool SlCallerPrivileged(const CallerInfo* caller) {
  if (caller == nullptr || caller->ownProcess) return true;
  return platform::IsAdministrator(caller->uid, adminGroup());
}

uint32_t SlCheckComponentChange(const CallerInfo* caller, uint32_t component) {
  if (component != kSlOwnComponentId || SlCallerPrivileged(caller)) return SLERR_NO_ERROR;
  return SLERR_INSUFFICIENT_PRIVILEGES;
}
