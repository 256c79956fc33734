// What the command entry asks of the database when it registers
// instrumentation: whether a component, group or attribute exists. The
// defaults look in the open database (under the global lock); tests and the
// fuzz target put a small table of their own in place.
#ifndef SERVICELAYER_RUNTIME_DISPATCH_DISPATCH_ENV_H_
#define SERVICELAYER_RUNTIME_DISPATCH_DISPATCH_ENV_H_

#include <cstdint>

struct DispObjectHooks {
  bool (*componentExists)(uint32_t component) = nullptr;
  bool (*groupExists)(uint32_t component, uint32_t group) = nullptr;
  bool (*attributeExists)(uint32_t component, uint32_t group, uint32_t attribute) = nullptr;
  // The DmiDataType of an attribute, 0 when it does not exist.
  uint32_t (*attributeType)(uint32_t component, uint32_t group, uint32_t attribute) = nullptr;
};
// Null: the database.
void DispSetObjectHooks(const DispObjectHooks* hooks);

// An instrumentation's served item: group 0 needs the component, attribute
// 0 the group, else the attribute. 0, 258 (DBERR_COMPONENT_NOT_FOUND) or
// 256 (DBERR_ATTRIBUTE_NOT_FOUND, also for a missing group).
[[nodiscard]] uint32_t DispCheckObject(uint32_t component, uint32_t group, uint32_t attribute);
// The DmiDataType of an attribute, 0 when it does not exist.
[[nodiscard]] uint32_t DispAttributeType(uint32_t component, uint32_t group, uint32_t attribute);

#endif  // SERVICELAYER_RUNTIME_DISPATCH_DISPATCH_ENV_H_
