// The monitor's copy of the logging rows of the service layer's own
// component and the decision they give for an audit record.
//
// The logging group is the only group of component 1 whose class is
// kLoggingClass. Each row (CCharacteristic) holds four values: 1 command
// index, 2 status mask (1 success, 2 refused for privileges (523), 4 any
// other failure), 3 action (AuditAction), 4 the class pattern of the
// touched group.
//
// Thread-safety: the cache lock guards only the row list; nothing is
// called out while it is held. Load runs once, at Init, before any
// Decide.
#ifndef EXTENSIONS_MONITOR_CHARACTERISTICS_CACHE_H_
#define EXTENSIONS_MONITOR_CHARACTERISTICS_CACHE_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "datatypes/dmi_types.h"
#include "dmi/audit_record.h"
#include "dmi/dmi_api.h"
#include "dmi/policy_row_values.h"

namespace ormsby {

inline constexpr const char kLoggingClass[] =
    "DMTF|SP Logging and Security Indication Characteristics|001";
inline constexpr const char kEventGenerationClass[] =
    "EventGeneration|DMTF^^Security Indication|001";
inline constexpr uint32_t kOwnComponent = 1;

// The monitor's own events (source "Ormsby", Application log): 1, the
// logging rows answered a row again (a damaged table whose rows form a
// cycle); the rows read before it are kept.
inline constexpr const char kMonitorEventSource[] = "Ormsby";
inline constexpr uint32_t kMonitorEventRowRepeated = 1;

enum AuditAction : uint32_t {
  kActionNothing = 0,
  kActionLog = 1,
  kActionIndicate = 2,
  kActionBoth = 3,
};

// The status-mask bits.
inline constexpr uint32_t kMaskSuccess = 1;
inline constexpr uint32_t kMaskPrivileges = 2;
inline constexpr uint32_t kMaskOther = 4;

// The command index of an AuditCommandCode, 0 when it has none.
[[nodiscard]] uint32_t CommandIndex(uint32_t command);
// The status-mask bit of a status.
[[nodiscard]] uint32_t StatusBit(uint32_t status);

// One logging row.
struct CCharacteristic {
  uint32_t commandIndex = 0;
  uint32_t statusMask = 0;
  uint32_t action = 0;
  std::string classPattern;
};

// The row of the four values `values` (attribute ids 1 to 4).
[[nodiscard]] CCharacteristic CharacteristicFrom(const DmiAttributeValues& values);

class CCharacteristicsCache {
 public:
  CCharacteristicsCache() = default;
  ~CCharacteristicsCache();
  CCharacteristicsCache(const CCharacteristicsCache&) = delete;
  CCharacteristicsCache& operator=(const CCharacteristicsCache&) = delete;

  // Registers the cache's own handle, finds the logging and event-
  // generation groups and reads the logging rows through the local API.
  // A row answered again ends the reading (with the event above).
  // *loggingGroupId gets the logging group's id, 0 when there is not
  // exactly one (the cache then stays empty).
  void Load(uint32_t* loggingGroupId);
  // Unregisters the own handle.
  void Unregister();

  // The union of the actions of the rows that apply to `record`; writes
  // record->matchedMask (the mask of the last applying row looked at).
  [[nodiscard]] uint32_t Decide(AuditRecord* record);
  // A row added (op 1) or deleted (any other op), from its four key pairs.
  // 1, or 516 when the values cannot be read.
  uint32_t Update(const PolicyRowValue* pairs, uint32_t op);
  void Clear();

  [[nodiscard]] uint32_t eventGroupId() const { return eventGroupId_; }
  [[nodiscard]] size_t RowCount();

 private:
  std::mutex mu_;
  std::vector<CCharacteristic> rows_;  // guarded by mu_, in the order read or added
  // Constant after Load.
  DmiHandle handle_ = 0;
  uint32_t loggingGroupId_ = 0;
  uint32_t eventGroupId_ = 0;
};

}  // namespace ormsby

#endif  // EXTENSIONS_MONITOR_CHARACTERISTICS_CACHE_H_
