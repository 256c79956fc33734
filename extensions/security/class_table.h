// The class table: for each component, the class strings of its groups,
// read from the database once at start (BuildClassTable) and kept current
// by UpdateClassTableAfterCommand. A component whose list was dropped is
// read again when next needed; an empty table sends every lookup to the
// database. One lock guards it, never held while the local API runs.
#ifndef EXTENSIONS_SECURITY_CLASS_TABLE_H_
#define EXTENSIONS_SECURITY_CLASS_TABLE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "dmi/dmi_api.h"

namespace varnel {

struct GroupClass {
  DmiId groupId;
  std::string className;
};

// Fills the table from the database. When a read fails the table stays
// empty (every lookup then asks the database) and the result is false.
bool BuildClassTable();
void FreeClassTable();

// The class string of group `groupId` of `compId`: 0, or 258 no such
// component, 260 no such group, or the local API's status.
uint32_t GetGroupClassName(DmiId compId, DmiId groupId, std::string* className);
// The class strings of every group of `compId`: 0 or a status as above.
uint32_t GetComponentClassNames(DmiId compId, std::vector<GroupClass>* classes);

// The descriptor the local API allocated this thread's results with.
DmiMemDsc* ResultDsc();

}  // namespace varnel

#endif  // EXTENSIONS_SECURITY_CLASS_TABLE_H_
