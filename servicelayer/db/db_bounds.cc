/*
 * Caps chain length at the allocated pages times the smallest records each page can hold.
 */
#include "servicelayer/db/db_bounds.h"

namespace {
constexpr uint32_t kSmallestRecord = 4;
}  // namespace

uint32_t DbChainLimit(OsFile handle) {
  DbRef at = PfGetAllocPointer(handle);
  if (!DbRefIsSet(at)) return 0;
  return (at.page + 1) * (kPfPageSize / kSmallestRecord);
}
