// The dmi1 tool's guard over its walks: a list is walked with "next"
// commands from the id of its last entry, and a table from the keys of its
// last row, so a service layer that answers the same entries again would
// keep the tool asking for ever. The guard stops a walk when a list page
// does not move past the ids already shown, when a row's keys come a
// second time, or after kDmi1WalkLimit entries.
//
// Thread-safety: one guard per walk, no shared state.
#ifndef TOOLS_DMI1_DMI1_WALK_H_
#define TOOLS_DMI1_DMI1_WALK_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tools/dmi1/dmi1_request.h"

// More entries than any list or table of a database holds.
inline constexpr uint64_t kDmi1WalkLimit = uint64_t{1} << 20;

class Dmi1Walk {
 public:
  // A list page of `entries` entries whose last id is `lastId`. False, with
  // *why the line to print, when the page does not lie past the last id of
  // the page before or the walk reached its limit.
  [[nodiscard]] bool ListPage(uint32_t lastId, uint32_t entries, std::string *why);
  // A row with `keys`. False, with *why the line to print, when a row with
  // the same keys came before or the walk reached its limit.
  [[nodiscard]] bool Row(const std::vector<Dmi1Key> &keys, std::string *why);

 private:
  bool counted(uint64_t entries, std::string *why);

  uint64_t seen_ = 0;
  bool anyPage_ = false;
  uint32_t lastId_ = 0;
  std::set<std::string> rows_;  // each row's keys, flattened to bytes
};

#endif  // TOOLS_DMI1_DMI1_WALK_H_
