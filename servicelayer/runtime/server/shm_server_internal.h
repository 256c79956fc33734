// What the server's files share: the marker directory set by ShmInit.
#ifndef SERVICELAYER_RUNTIME_SERVER_SHM_SERVER_INTERNAL_H_
#define SERVICELAYER_RUNTIME_SERVER_SHM_SERVER_INTERNAL_H_

#include <string>

// The DMI path of ShmConfig ("" before ShmInit).
const std::string& ShmMarkerDirectory();

#endif  // SERVICELAYER_RUNTIME_SERVER_SHM_SERVER_INTERNAL_H_
