// A recording stand-in of the monitor "Ormsby.dll" for the secure
// provider's tests: "VarnelRecordingMonitor.dll" exports AudOrInd, which
// keeps a copy of each record's numbers. A test links it to read them; the
// provider loads it by name, and both reach the one copy of the process.
#ifndef TESTS_EXTENSIONS_SECURITY_RECORDING_MONITOR_H_
#define TESTS_EXTENSIONS_SECURITY_RECORDING_MONITOR_H_

#include <cstdint>
#include <vector>

#define RECMON_EXPORT __attribute__((visibility("default")))

namespace recmon {

struct Record {
  uint32_t command, status, compId, groupId, attrId;
};

RECMON_EXPORT std::vector<Record> Records();
RECMON_EXPORT void Clear();

}  // namespace recmon

#endif  // TESTS_EXTENSIONS_SECURITY_RECORDING_MONITOR_H_
