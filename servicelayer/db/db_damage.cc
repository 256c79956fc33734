/*
 * Counts damage notes for the whole process and passes each damaged page to the reporter only once
 * per file generation, up to kDbDamageReports pages. It also holds the range checks of a record's
 * data type and access mode, which attribute records must pass.
 */
#include "servicelayer/db/db_damage.h"

#include <algorithm>
#include <array>

#include "base/bytes.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/db_records.h"

namespace {

constexpr uint32_t kAccessHighest = 4;
constexpr uint32_t kTypeHighest = kDbTypeDate;

struct DamageState {
  DbDamageReporter reporter = nullptr;
  uint32_t count = 0;
  uint32_t generation = 0;  // of the file the reported pages belong to
  std::array<uint32_t, kDbDamageReports> reported{};
  uint32_t reportedCount = 0;
};

DamageState& damage() {
  static DamageState s;
  return s;
}

}  // namespace

void DbSetDamageReporter(DbDamageReporter reporter) { damage().reporter = reporter; }

void DbNoteDamage(uint32_t page, const char* what) {
  DamageState& s = damage();
  ++s.count;
  // A new generation means another file is open, so the list of reported pages starts over; the
  // count keeps growing.
  if (s.generation != DbFileGeneration()) {
    s.generation = DbFileGeneration();
    s.reportedCount = 0;
  }
  auto end = s.reported.begin() + s.reportedCount;
  // A page already reported, or a full list, is still counted but not passed to the reporter.
  if (std::find(s.reported.begin(), end, page) != end || s.reportedCount == kDbDamageReports)
    return;
  s.reported[s.reportedCount++] = page;
  if (s.reporter != nullptr) s.reporter(page, what);
}

uint32_t DbDamageCount() { return damage().count; }

bool DbTypeInRange(uint32_t type) { return type >= 1 && type <= kTypeHighest; }

bool DbAccessInRange(uint32_t access) { return access <= kAccessHighest; }

const char* DbAttributeFieldsWrong(const uint8_t* rec) {
  if (!DbTypeInRange(bytes::Get32(rec + kDbAttrType))) return "an attribute of no data type";
  // The storage bit is masked off before the range check, so it may be set with any access mode.
  if (!DbAccessInRange(bytes::Get32(rec + kDbAttrAccess) & ~kDbAccessStorageBit))
    return "an attribute of no access mode";
  return nullptr;
}
