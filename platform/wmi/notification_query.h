// The event queries ExecNotificationQueryAsync takes:
//
//   SELECT * FROM __InstanceCreationEvent | __InstanceModificationEvent |
//                 __InstanceDeletionEvent
//       [WITHIN n] WHERE TargetInstance ISA "C" [OR TargetInstance ISA "D"]...
//   SELECT * FROM <a class derived from __ExtrinsicEvent> [WITHIN n]
//
// Keywords and class names compare without case; blanks may be runs, and a
// closing quotation mark may be followed directly by a keyword ("A"or).
// Strings are in "..." or '...' with \" \' and \\ escapes. WITHIN takes a
// non-negative number and means nothing here: every event is delivered as
// soon as the change that raised it is made.
//
// No state; thread-safe.
#ifndef PLATFORM_WMI_NOTIFICATION_QUERY_H_
#define PLATFORM_WMI_NOTIFICATION_QUERY_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/com/hresult.h"
#include "platform/wmi/object_model.h"
#include "platform/wmi/repository.h"

namespace platform::wmi {

enum class NotificationKind { kCreation, kModification, kDeletion, kExtrinsic };

struct NotificationQuery {
  NotificationKind kind = NotificationKind::kCreation;
  // Intrinsic events: the ISA classes, as written. Extrinsic events: the
  // FROM class, as the repository spells it.
  std::vector<std::u16string> classes;
};

// Parses `query` in `language` and checks its classes against namespace
// `ns` of `repo`. WBEM_E_INVALID_QUERY_TYPE for a language other than
// "WQL" (without case); WBEM_E_INVALID_QUERY for text that is not one of
// the queries above; WBEM_E_INVALID_CLASS for a FROM or ISA class the
// namespace does not have; WBEM_E_INVALID_NAMESPACE. *out is unspecified
// on failure.
[[nodiscard]] HRESULT ParseNotificationQuery(const Repository& repo, std::u16string_view ns,
                                             std::u16string_view language,
                                             std::u16string_view query, NotificationQuery* out);

// Whether an instance of class `cls` (its own name or a superclass named
// in the query) is selected by the intrinsic query `q`.
[[nodiscard]] bool SelectsInstanceOf(const NotificationQuery& q, const ClassDef& cls);

}  // namespace platform::wmi

#endif  // PLATFORM_WMI_NOTIFICATION_QUERY_H_
