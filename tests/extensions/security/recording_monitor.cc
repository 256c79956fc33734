/*
 * Keeps one Record of the command, status, compId, groupId and attrId of each audit record passed
 * to AudOrInd in a process-wide vector. Records returns a copy of it and Clear empties it, and all
 * three take the same mutex.
 */
#include "tests/extensions/security/recording_monitor.h"

#include <mutex>

#include "dmi/audit_record.h"

namespace recmon {
namespace {

std::mutex g_lock;
std::vector<Record> g_records;

}  // namespace

std::vector<Record> Records() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_records;
}

void Clear() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_records.clear();
}

}  // namespace recmon

extern "C" RECMON_EXPORT void AudOrInd(AuditRecord* r) {
  std::lock_guard<std::mutex> hold(recmon::g_lock);
  recmon::g_records.push_back({r->command, r->status, r->compId, r->groupId, r->attrId});
}
