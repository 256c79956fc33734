// The entry builder of the audit writer: turns an AuditLogRecord into one
// entry of the event source "KestrinAudit" (type, category, event id, the
// caller's SID and the insertion strings in their fixed order) and writes
// it through the event-log stand-in.
//
// One builder lives in the process from the library's load to its unload.
// It owns the message library of the source, loaded on the first entry
// that needs a message text, and the texts of the eight status-mask
// messages, each cached once formatted. Calls overlap freely: each call's
// strings are its own, and the library and the cache are guarded by one
// lock that is never held while the entry is written.
#ifndef EXTENSIONS_AUDITLOG_AUDIT_LOG_ENTRY_H_
#define EXTENSIONS_AUDITLOG_AUDIT_LOG_ENTRY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "dmi/audit_log_record.h"
#include "extensions/auditlog/audit_losses.h"
#include "extensions/auditlog/audit_tables.h"
#include "extensions/auditlog/refusal_limiter.h"
#include "platform/os/message_catalogue.h"
#include "platform/os/module.h"
#include "platform/os/sync.h"

namespace fennick {

inline constexpr const char kAuditSource[] = "KestrinAudit";
inline constexpr const char kAuditMessageLibrary[] = "KestrinAudit.dll";
inline constexpr const char kAuditSourceKey[] =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\KestrinAudit";
// Longest "EventMessageFile" value taken, in bytes.
inline constexpr size_t kMessageFileMax = 260;
// Longest cached message text, in bytes, after its line end is dropped.
inline constexpr size_t kMaskTextMax = 31;
// The entry that stands for the refusals of one caller not written one by
// one (refusal_limiter.h): strings the count and the caller.
inline constexpr uint32_t kEventRefusalSummary = 0x40020012;

// The fixed parts and the insertion strings of one entry.
struct AuditEntryParts {
  uint16_t type = 0;
  uint16_t category = 0;
  uint32_t eventId = 0;
  std::string userSid;  // "S-1-..." or empty
  std::vector<std::string> strings;
};

class CAuditLogEntry {
 public:
  CAuditLogEntry() = default;
  CAuditLogEntry(const CAuditLogEntry&) = delete;
  CAuditLogEntry& operator=(const CAuditLogEntry&) = delete;

  // What `record` is written as. Without the message library the strings
  // end after the status's name; an allocation failure ends them where it
  // struck.
  [[nodiscard]] AuditEntryParts Build(const AuditLogRecord& record);
  // Build, then the event log's append: true when the entry was written.
  // The entry carries the count of the entries lost before it, as one
  // more insertion string; an entry not written is counted lost. A refusal
  // (an audit failure) past its caller's share of the second is counted
  // for the caller's summary instead (true); the summaries whose second is
  // over are written first.
  [[nodiscard]] bool Write(const AuditLogRecord& record);
  // Writes every summary still due (at the library's stop).
  void FlushSummaries();
  // An entry that could not even be tried (no event source).
  void CountLost();

  CAuditLosses& losses() { return losses_; }

 private:
  // The text of status mask `maskIndex` (0 to 7): nullopt when the message
  // library cannot be loaded; "" (not cached) when it lacks the message.
  std::optional<std::string> MaskText(uint32_t maskIndex);
  bool LoadCatalogue() EXCLUSIVE_LOCKS_REQUIRED(lock_);
  // Appends `parts` with the loss count it carries; an entry that does not
  // get there is counted as `weight` lost ones.
  bool Append(AuditEntryParts parts, uint64_t weight);
  void WriteSummaries(CRefusalLimiter::Clock::time_point now, bool all);

  CAuditLosses losses_;
  CRefusalLimiter refusals_;
  platform::CriticalSection lock_;
  platform::Module module_ GUARDED_BY(lock_);
  const platform::MessageCatalogue* catalogue_ GUARDED_BY(lock_) = nullptr;
  std::optional<std::string> texts_[kMaskMessageCount] GUARDED_BY(lock_);
};

}  // namespace fennick

#endif  // EXTENSIONS_AUDITLOG_AUDIT_LOG_ENTRY_H_
