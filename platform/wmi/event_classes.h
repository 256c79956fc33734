// The system's event classes, which every namespace of the stand-in holds:
//
//   __Event                         TIME_CREATED (uint64: 100 ns units since
//                                   1601-01-01 UTC), SECURITY_DESCRIPTOR (uint8[])
//   __InstanceOperationEvent        : __Event; TargetInstance (object)
//   __InstanceCreationEvent         : __InstanceOperationEvent
//   __InstanceModificationEvent     : __InstanceOperationEvent; PreviousInstance (object)
//   __InstanceDeletionEvent         : __InstanceOperationEvent
//   __ExtrinsicEvent                : __Event; the root of the extrinsic
//                                   event classes MOF files declare
//
// Thread-safety: as the repository's writes.
#ifndef PLATFORM_WMI_EVENT_CLASSES_H_
#define PLATFORM_WMI_EVENT_CLASSES_H_

#include <cstdint>
#include <string_view>

#include "platform/com/hresult.h"
#include "platform/wmi/repository.h"

namespace platform::wmi {

inline constexpr char16_t kEventClass[] = u"__Event";
inline constexpr char16_t kInstanceCreationEvent[] = u"__InstanceCreationEvent";
inline constexpr char16_t kInstanceModificationEvent[] = u"__InstanceModificationEvent";
inline constexpr char16_t kInstanceDeletionEvent[] = u"__InstanceDeletionEvent";
inline constexpr char16_t kExtrinsicEvent[] = u"__ExtrinsicEvent";
inline constexpr char16_t kTargetInstance[] = u"TargetInstance";
inline constexpr char16_t kPreviousInstance[] = u"PreviousInstance";
inline constexpr char16_t kTimeCreated[] = u"TIME_CREATED";

// Gives every namespace of `repo`, and every one made later, the event
// classes. Call it before loading MOF files that derive from them. Nothing
// when `repo` has them already.
[[nodiscard]] HRESULT AddEventClasses(Repository& repo);

// The current time as TIME_CREATED holds it.
[[nodiscard]] uint64_t EventTimeNow();

}  // namespace platform::wmi

#endif  // PLATFORM_WMI_EVENT_CLASSES_H_
