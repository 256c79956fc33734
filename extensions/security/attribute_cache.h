// The attribute-list cache: the ids and access of the attributes of the
// group that DmiGetMultiple read last. One lock, taken alone; a reader
// keeps the list it was given alive on its own (shared ownership).
#ifndef EXTENSIONS_SECURITY_ATTRIBUTE_CACHE_H_
#define EXTENSIONS_SECURITY_ATTRIBUTE_CACHE_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "dmi/dmi_api.h"

namespace varnel {

struct AttributeAccess {
  DmiId id;
  uint32_t access;  // DmiAccessMode
};
using AttributeAccessList = std::shared_ptr<const std::vector<AttributeAccess>>;

// The attributes of (compId, groupId), from the cache or read through the
// own handle and stored: 0, or the local API's status (516 when it cannot
// be stored).
uint32_t GroupAttributes(DmiId compId, DmiId groupId, AttributeAccessList* list);

// Forgets the cached list when it belongs to `compId`.
void ForgetAttributeCache(DmiId compId);
void FreeAttributeCache();

}  // namespace varnel

#endif  // EXTENSIONS_SECURITY_ATTRIBUTE_CACHE_H_
