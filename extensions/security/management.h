// What the secured management functions share.
#ifndef EXTENSIONS_SECURITY_MANAGEMENT_H_
#define EXTENSIONS_SECURITY_MANAGEMENT_H_

#include <cstdint>

#include "dmi/dmi_api.h"

namespace varnel {

// Whether the functions answer: the provider started, and with security
// on it started well. Otherwise they answer 529.
bool Serving();

// CallLoggingAndIndication, its result ignored.
void Log(DmiHandle handle, uint32_t code, uint32_t status, DmiId compId, DmiId groupId,
         DmiId attrId, DmiString* compName, DmiString* groupName);

}  // namespace varnel

#endif  // EXTENSIONS_SECURITY_MANAGEMENT_H_
