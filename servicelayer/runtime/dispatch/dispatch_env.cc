/*
 * Answers the command entry's existence and type questions through one table of four function
 * pointers, which by default looks each item up in the database. DispSetObjectHooks replaces the
 * whole table, and DispCheckObject and DispAttributeType read it.
 */
#include "servicelayer/runtime/dispatch/dispatch_env.h"

#include "base/bytes.h"
#include "servicelayer/db/db_records.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/platform/sl_status.h"

namespace {

bool dbComponent(uint32_t c) { return DbFindComponent(c) != nullptr; }
bool dbGroup(uint32_t c, uint32_t g) { return DbFindGroup(c, g) != nullptr; }
bool dbAttribute(uint32_t c, uint32_t g, uint32_t a) { return DbFindAttribute(c, g, a) != nullptr; }

uint32_t dbAttributeType(uint32_t c, uint32_t g, uint32_t a) {
  const uint8_t* p = DbFindAttribute(c, g, a);
  // A missing attribute gives type 0, so callers cannot tell an absent attribute from one whose
  // stored type is 0.
  return p != nullptr ? bytes::Get32(p + kDbAttrType) : 0;
}

DispObjectHooks gObjects = {&dbComponent, &dbGroup, &dbAttribute, &dbAttributeType};

}  // namespace

void DispSetObjectHooks(const DispObjectHooks* hooks) {
  // If even one pointer is null, all four defaults come back, so a partial table is never mixed
  // with database lookups.
  if (hooks == nullptr || hooks->componentExists == nullptr || hooks->groupExists == nullptr ||
      hooks->attributeExists == nullptr || hooks->attributeType == nullptr) {
    gObjects = {&dbComponent, &dbGroup, &dbAttribute, &dbAttributeType};
  } else {
    gObjects = *hooks;
  }
}

// Checks run from component to group to attribute and stop at the first zero. For example, (5, 0,
// 9) checks only component 5, and attribute 9 is never looked at.
uint32_t DispCheckObject(uint32_t component, uint32_t group, uint32_t attribute) {
  if (!gObjects.componentExists(component)) return DBERR_COMPONENT_NOT_FOUND;
  if (group == 0) return SLERR_NO_ERROR;
  if (!gObjects.groupExists(component, group)) return DBERR_ATTRIBUTE_NOT_FOUND;
  if (attribute == 0) return SLERR_NO_ERROR;
  return gObjects.attributeExists(component, group, attribute) ? SLERR_NO_ERROR
                                                               : DBERR_ATTRIBUTE_NOT_FOUND;
}

uint32_t DispAttributeType(uint32_t component, uint32_t group, uint32_t attribute) {
  return gObjects.attributeType(component, group, attribute);
}
