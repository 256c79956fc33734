#include "servicelayer/db/db_bounds.h"

namespace {
constexpr uint32_t kSmallestRecord = 4;
}  // namespace

uint32_t DbChainLimit(OsFile handle) {
  DbRef at = PfGetAllocPointer(handle);
  if (!DbRefIsSet(at)) return 0;
  return (at.page + 1) * (kPfPageSize / kSmallestRecord);
}

bool DbRefInFile(OsFile handle, DbRef ref, uint32_t size) {
  if (ref.page == 0 || ref.offset > kPfPageSize || size > kPfPageSize - ref.offset) return false;
  DbRef at = PfGetAllocPointer(handle);
  return DbRefIsSet(at) && ref.page <= at.page;
}
