#include "servicelayer/runtime/dispatch/dispatch_env.h"

#include "servicelayer/db/object_lookup.h"
#include "servicelayer/platform/sl_status.h"

namespace {

bool dbComponent(uint32_t c) { return DbFindComponent(c) != nullptr; }
bool dbGroup(uint32_t c, uint32_t g) { return DbFindGroup(c, g) != nullptr; }
bool dbAttribute(uint32_t c, uint32_t g, uint32_t a) { return DbFindAttribute(c, g, a) != nullptr; }

DispObjectHooks gObjects = {&dbComponent, &dbGroup, &dbAttribute};

}  // namespace

void DispSetObjectHooks(const DispObjectHooks* hooks) {
  if (hooks == nullptr || hooks->componentExists == nullptr || hooks->groupExists == nullptr ||
      hooks->attributeExists == nullptr) {
    gObjects = {&dbComponent, &dbGroup, &dbAttribute};
  } else {
    gObjects = *hooks;
  }
}

uint32_t DispCheckObject(uint32_t component, uint32_t group, uint32_t attribute) {
  if (!gObjects.componentExists(component)) return DBERR_COMPONENT_NOT_FOUND;
  if (group == 0) return SLERR_NO_ERROR;
  if (!gObjects.groupExists(component, group)) return DBERR_ATTRIBUTE_NOT_FOUND;
  if (attribute == 0) return SLERR_NO_ERROR;
  return gObjects.attributeExists(component, group, attribute) ? SLERR_NO_ERROR
                                                               : DBERR_ATTRIBUTE_NOT_FOUND;
}
