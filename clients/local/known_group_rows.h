// Row reads for a caller that keeps what it learnt of a group: DmiGetMultiple
// asks the service layer for the group's class string and text form before
// each row it reads (one list command a row); a caller that reads the same
// groups again and again learns them once (GroupFormOf) and reads its rows
// with one command each (GetRowsOfKnownGroups).
//
// What was learnt holds for the service layer it was learnt from
// (`generation`) and until the group changes, which the caller must see
// for itself (component 1's groups change only with an indication).
//
// Thread-safety: any thread, several calls at once.
#ifndef CLIENTS_LOCAL_KNOWN_GROUP_ROWS_H_
#define CLIENTS_LOCAL_KNOWN_GROUP_ROWS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "dmi/dmi_api.h"

namespace lunmark {

// A group's class string (absent when it has none) and whether its texts
// are of a "unicode" language variant, with the service layer they are of.
struct GroupForm {
  std::optional<std::string> className;
  bool wide = false;
  uint64_t generation = 0;
};

// Learns the form of `group` of `comp` through `handle`: 0, or the status.
[[nodiscard]] uint32_t GroupFormOf(DmiHandle handle, DmiId comp, DmiId group, GroupForm* out);

// The service layer `handle` is now registered with (re-registering it
// after a restart), for comparing with GroupForm::generation: 0, or the
// status.
[[nodiscard]] uint32_t HandleGeneration(DmiHandle handle, uint64_t* generation);

// DmiGetMultiple of `request`, each of whose rows is of a group of form
// `forms[i]`: the same answer and statuses, the forms taken for the
// groups' class strings and texts.
[[nodiscard]] uint32_t GetRowsOfKnownGroups(DmiHandle handle, DmiMultiRowRequest* request,
                                            const GroupForm* forms, DmiMultiRowData** rowData);

}  // namespace lunmark

#endif  // CLIENTS_LOCAL_KNOWN_GROUP_ROWS_H_
