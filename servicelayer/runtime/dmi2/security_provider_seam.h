// REPLACE WITH extension_loading.h WHEN THE SECURITY-PROVIDER LOADING LANDS:
// the one call the remote-module glue makes into it. Until then a weak
// definition in remote_modules.cc answers 0 (no provider).
#ifndef SERVICELAYER_RUNTIME_DMI2_SECURITY_PROVIDER_SEAM_H_
#define SERVICELAYER_RUNTIME_DMI2_SECURITY_PROVIDER_SEAM_H_

#include <cstdint>

// Loads and initialises "Varnel.dll": 1 on success.
uint32_t Dmi2LoadSecurityProvider();

#endif  // SERVICELAYER_RUNTIME_DMI2_SECURITY_PROVIDER_SEAM_H_
