/*
 * Fills an ObjectAccess with the given mode. Its group id comes from the registry's group name
 * only when that name is present, non-empty and resolves to an id.
 */
#include "common/object_access.h"

#include <string>

#include "platform/os/account.h"
#include "platform/os/registry.h"

void InitObjectAccess(ObjectAccess* access, uint32_t mode) {
  access->mode = mode;
  access->gid = kObjectAccessNoGroup;
  auto group = platform::RegGetString(platform::kRegLocalMachine, kObjectAccessSecurityKey,
                                      kObjectAccessGroupValue);
  uint32_t gid = 0;
  // A missing, empty or unresolvable name keeps kObjectAccessNoGroup.
  if (group && !group->empty() && platform::GroupIdOfName(*group, &gid)) access->gid = gid;
}
