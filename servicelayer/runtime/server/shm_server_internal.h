// What the server's files share: the marker directory and the users'
// group set by ShmInit.
#ifndef SERVICELAYER_RUNTIME_SERVER_SHM_SERVER_INTERNAL_H_
#define SERVICELAYER_RUNTIME_SERVER_SHM_SERVER_INTERNAL_H_

#include <cstdint>
#include <string>

// The DMI path of ShmConfig ("" before ShmInit).
const std::string& ShmMarkerDirectory();
// The group the service's objects are made with (ShmConfig::usersGid).
uint32_t ShmObjectGroup();

#endif  // SERVICELAYER_RUNTIME_SERVER_SHM_SERVER_INTERNAL_H_
