/*
 * Supplies the MOF text that declares the system event classes, adds it to a repository unless the
 * root namespace already has __Event, and gives the current time in the 100 ns units since 1601
 * that TIME_CREATED holds.
 */
#include "platform/wmi/event_classes.h"

#include <chrono>

namespace platform::wmi {

namespace {

constexpr char kEventClassesMof[] = R"(// The system's event classes.
class __Event
{
    uint8 SECURITY_DESCRIPTOR[];
    uint64 TIME_CREATED;
};

class __InstanceOperationEvent : __Event
{
    object TargetInstance;
};

class __InstanceCreationEvent : __InstanceOperationEvent
{
};

class __InstanceModificationEvent : __InstanceOperationEvent
{
    object PreviousInstance;
};

class __InstanceDeletionEvent : __InstanceOperationEvent
{
};

class __ExtrinsicEvent : __Event
{
};
)";

// 100 ns intervals from 1601-01-01 to 1970-01-01.
constexpr uint64_t kEpochDifference = 116444736000000000ull;

}  // namespace

HRESULT AddEventClasses(Repository& repo) {
  ClassRef existing;
  // Only __Event in root is checked: if it is found, the whole MOF is taken as loaded and nothing
  // is added. A failed lookup counts as absent and falls through to loading.
  if (SUCCEEDED(repo.GetClass(u"root", kEventClass, &existing)) && existing != nullptr) return S_OK;
  return repo.AddSystemMof(kEventClassesMof, "event classes");
}

uint64_t EventTimeNow() {
  auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Nanoseconds since the 1970 epoch are divided by 100 and moved to the 1601 epoch; a clock
  // reading exactly 1970-01-01 gives kEpochDifference, and one 1 s later gives kEpochDifference +
  // 10000000.
  return kEpochDifference + static_cast<uint64_t>(since1970.count()) / 100;
}

}  // namespace platform::wmi
