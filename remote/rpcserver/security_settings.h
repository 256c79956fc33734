// The remote server's security settings, read once when the library loads
// from "SOFTWARE\Ombrel\Halvard\Current Version\Service Provider\Security":
//
//   RemoteSecurity   on unless a REG_DWORD of value 0 (the one reader of
//                    the value: admission, credentials, recording, trace
//                    and the registration of authentication information
//                    all follow it);
//   MinConnectLevel  the minimum authentication level: a REG_DWORD of 2 to
//                    6, else 6; 0 while remote security is off;
//   SecurityTrace    a nonzero REG_DWORD turns the trace on;
//   AdminGroupName   REG_SZ, the group whose members count as
//                    "Administrators" (default "Administrators").
//
// The settings are constant after LoadRemoteSecuritySettings.
#ifndef REMOTE_RPCSERVER_SECURITY_SETTINGS_H_
#define REMOTE_RPCSERVER_SECURITY_SETTINGS_H_

#include <cstdint>
#include <string>

namespace ruddock {

inline constexpr char kSecurityKey[] =
    "SOFTWARE\\Ombrel\\Halvard\\Current Version\\Service Provider\\Security";
inline constexpr uint32_t kDefaultMinConnectLevel = 6;
inline constexpr size_t kGuestNameBytes = 64;

struct SecuritySettings {
  bool remoteSecurity = true;
  bool isNT = true;  // this system takes the Windows NT branch throughout
  uint32_t minLevel = kDefaultMinConnectLevel;
  bool trace = false;
  std::string adminGroup = "Administrators";
  char guest[kGuestNameBytes] = {};
};

[[nodiscard]] const SecuritySettings& Settings();

// Reads the settings; the guest name is the library's string 1, "guest".
// True (this system has no platform that fails it).
bool LoadRemoteSecuritySettings();
// The minimum level as read now (0 with remote security off).
[[nodiscard]] uint32_t GetMinConnectLevel(bool remoteSecurity);

}  // namespace ruddock

#endif  // REMOTE_RPCSERVER_SECURITY_SETTINGS_H_
