/*
 * Reads the remote security options from the registry into one process-wide SecuritySettings,
 * which Settings exposes read-only; LoadRemoteSecuritySettings fills it and always returns true.
 */
#include "remote/rpcserver/security_settings.h"

#include <cstring>

#include "platform/os/registry.h"

namespace ruddock {
namespace {

constexpr char kGuestName[] = "guest";  // string resource 1

SecuritySettings& MutableSettings() {
  static SecuritySettings settings;
  return settings;
}

}  // namespace

const SecuritySettings& Settings() { return MutableSettings(); }

uint32_t GetMinConnectLevel(bool remoteSecurity) {
  if (!remoteSecurity) return 0;
  const auto value = platform::RegGetDword(platform::kRegLocalMachine, kSecurityKey, "MinConnectLevel");
  if (!value) return kDefaultMinConnectLevel;
  // A value outside 2 to 6, such as 1 or 7, falls back to kDefaultMinConnectLevel, as does a
  // missing value.
  return *value >= 2 && *value <= 6 ? *value : kDefaultMinConnectLevel;
}

bool LoadRemoteSecuritySettings() {
  SecuritySettings& s = MutableSettings();
  const auto remote = platform::RegGetDword(platform::kRegLocalMachine, kSecurityKey, "RemoteSecurity");
  // Remote security is off only when the value exists and is 0; a missing value leaves it on.
  s.remoteSecurity = !(remote && *remote == 0);
  s.isNT = s.remoteSecurity;
  s.minLevel = GetMinConnectLevel(s.remoteSecurity);
  const auto trace = platform::RegGetDword(platform::kRegLocalMachine, kSecurityKey, "SecurityTrace");
  s.trace = trace && *trace != 0;
  const auto admin = platform::RegGetString(platform::kRegLocalMachine, kSecurityKey, "AdminGroupName");
  s.adminGroup = admin && !admin->empty() ? *admin : "Administrators";
  static_assert(sizeof(kGuestName) <= kGuestNameBytes);
  std::memcpy(s.guest, kGuestName, sizeof(kGuestName));
  return true;
}

}  // namespace ruddock
