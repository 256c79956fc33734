// The access every named object of the service layer and of the DMI 1.x
// client library is created with: a mode (0660 unless the caller says
// otherwise) and the group named by the REG_SZ value "DmiUsersGroup" of the
// service provider's "Security" key, so that only that group's members can
// open the objects. No group named, or one that does not exist: the
// creator's own group (kObjectAccessNoGroup). Thread-safe; reads the
// registry at each call.
#ifndef COMMON_OBJECT_ACCESS_H_
#define COMMON_OBJECT_ACCESS_H_

#include <cstdint>

inline constexpr const char kObjectAccessSecurityKey[] =
    "SOFTWARE\\Ombrel\\Halvard\\Current Version\\Service Provider\\Security";
inline constexpr const char kObjectAccessGroupValue[] = "DmiUsersGroup";
inline constexpr uint32_t kObjectAccessDefaultMode = 0660;
inline constexpr uint32_t kObjectAccessNoGroup = 0xFFFFFFFF;

struct ObjectAccess {
  uint32_t mode;
  uint32_t gid;  // kObjectAccessNoGroup: the creator's group
};

void InitObjectAccess(ObjectAccess* access, uint32_t mode = kObjectAccessDefaultMode);

#endif  // COMMON_OBJECT_ACCESS_H_
