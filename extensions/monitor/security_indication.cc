/*
 * Builds one security indication for an audited command and hands it to the delivery callback. A
 * Builder owns the multi-row data, timestamp and language string allocated during the build and
 * frees them on every exit, while Check turns any null allocation into CMemoryException. Send
 * fills row 0 with the event-generation values and row 3 with the caller values, stamps the
 * current time, flattens everything into one block, delivers it and frees that block through the
 * descriptor it was built with. SecurityIndicationCode supplies the first value of row 0 from the
 * audited command.
 */
#include "extensions/monitor/security_indication.h"

#include <cstring>
#include <new>
#include <string>

#include "common/dmi_date.h"
#include "common/indication_event.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "dmi/indication_block.h"
#include "extensions/monitor/characteristics_cache.h"
#include "extensions/monitor/log_record.h"
#include "platform/os/time.h"

namespace ormsby {
namespace {

constexpr const char kIndicationLanguage[] = "en|US|iso8859-1";
constexpr uint32_t kEventRowValues = 7;
constexpr uint32_t kCallerRowValues = 9;
constexpr uint32_t kEventKeyId = 5;
constexpr uint32_t kRowCount = 4;

// Owns what the build allocated through the system descriptor.
class Builder {
 public:
  // A null descriptor means the system descriptor.
  explicit Builder(DmiMemDsc* dsc) : sys_(dsc != nullptr ? dsc : DmiGetSysMemDsc(&status_)) {}
  // These frees run when Send's try block ends, whether the build finished or threw, so the
  // flattened block must already be a separate allocation by then.
  ~Builder() {
    DmiFreeMultiRowData(rows_, sys_);
    DmiFreeTimestamp(time_, sys_);
    DmiFreeString(language_, sys_);
  }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  template <typename T>
  T* Check(T* p) {
    // Every allocation passes through Check, so one failure unwinds the whole build to Send's
    // catch.
    if (p == nullptr) throw CMemoryException();
    return p;
  }
  DmiString* Text(std::string_view text) {
    // Copied because DmiNewString needs a NUL-terminated pointer and a string_view may not end in
    // one.
    const std::string copy(text);
    return Check(DmiNewString(copy.c_str(), sys_, &status_));
  }
  DmiAttributeValues* Values(uint32_t n) {
    return Check(DmiNewAttributeValues(n, sys_, &status_));
  }
  void Integer(DmiAttributeData* d, uint32_t id, uint32_t v) {
    d->id = id;
    d->data.type = kDmiTypeInteger;
    // Stored as a signed 32-bit value, so inputs above INT32_MAX come out negative, for example
    // 0x80000000 becomes -2147483648.
    d->data.value.integer = static_cast<int32_t>(v);
  }
  void String(DmiAttributeData* d, uint32_t id, std::string_view text) {
    d->id = id;
    d->data.type = kDmiTypeDisplayString;
    d->data.value.str = Text(text);
  }

  DmiMemDsc* sys_;
  uint32_t status_ = 0;
  DmiMultiRowData* rows_ = nullptr;
  DmiTimestamp* time_ = nullptr;
  DmiString* language_ = nullptr;
};

// Writes nine values with ids 1 to 9 in fixed order; `v` must have room for nine, as
// Values(kCallerRowValues) provides.
void fillCallerValues(Builder& b, DmiAttributeValues* v, const AuditLogRecord& log,
                      const AuditRecord& r) {
  b.String(&v->list[0], 1, TextOf(log.transport));
  b.String(&v->list[1], 2, TextOf(log.protocol));
  b.String(&v->list[2], 3, TextOf(log.networkAddress));
  b.String(&v->list[3], 4, TextOf(log.account));
  b.Integer(&v->list[4], 5, r.compId);
  b.Integer(&v->list[5], 6, r.groupId);
  b.Integer(&v->list[6], 7, r.attrId);
  b.Integer(&v->list[7], 8, r.matchedMask);
  b.Integer(&v->list[8], 9, r.status);
}

}  // namespace

uint32_t SecurityIndicationCode(uint32_t command) {
  // The list commands each have a code of their own; below them the codes
  // are the command indices.
  if (command >= kAuditDmiListComponents && command <= kAuditDmiListAttributes) {
    // The first list command maps to 16, the next to 17, and so on through the last list command.
    return command - kAuditDmiListComponents + 16;
  }
  if (command == kAuditDmiOriginateEvent) return 23;
  return CommandIndex(command);
}

uint32_t CSecurityIndication::Send() {
  void* block = nullptr;
  DmiMemDsc* sys = nullptr;
  try {
    Builder b(dsc_);
    sys = b.sys_;
    // Four rows are allocated; rows 1 and 2 are not filled here.
    b.rows_ = b.Check(DmiNewMultiRowData(kRowCount, b.sys_, &b.status_));
    DmiRowData& event = b.rows_->list[0];
    event.compId = kOwnComponent;
    event.groupId = eventGroupId_;
    event.className = b.Text(kEventGenerationClass);
    event.keyList = b.Values(1);
    b.String(&event.keyList->list[0], kEventKeyId, kLoggingClass);
    event.values = b.Values(kEventRowValues);
    DmiAttributeData* v = event.values->list;
    b.Integer(&v[0], 1, SecurityIndicationCode(record_.command));
    b.Integer(&v[1], 2, 2);
    b.Integer(&v[2], 3, 0);
    b.Integer(&v[3], 4, 0);
    b.String(&v[4], 5, kLoggingClass);
    b.Integer(&v[5], 6, 0);
    b.Integer(&v[6], 7, 0);
    // Row 3 gets the same nine values as both its key list and its values; its group id is left as
    // allocated.
    DmiRowData& caller = b.rows_->list[3];
    caller.compId = kOwnComponent;
    caller.keyList = b.Values(kCallerRowValues);
    fillCallerValues(b, caller.keyList, log_, record_);
    caller.values = b.Values(kCallerRowValues);
    fillCallerValues(b, caller.values, log_, record_);
    b.time_ = b.Check(DmiNewTimestamp(b.sys_, &b.status_));
    char date[kDmiDateSize];
    DmiDateFromTime(date, platform::TimeNow64());
    // The timestamp is filled by copying the date text's bytes, which the static_assert keeps at
    // exactly the timestamp's size.
    static_assert(sizeof(DmiTimestamp) == kDmiDateSize);
    std::memcpy(b.time_, date, kDmiDateSize);
    b.language_ = b.Text(kIndicationLanguage);
    // Flattening must happen here, inside the try, because the Builder frees its rows, time and
    // language as soon as the block ends.
    block = FlattenIndication(b.sys_, kIndicationVersion, b.language_, b.time_, b.rows_, nullptr);
  } catch (const CMemoryException&) {
    block = nullptr;
  } catch (const std::bad_alloc&) {
    block = nullptr;
  }
  // A missing callback is handled like a failed build: any built block is freed and 0 is returned.
  if (block == nullptr || deliver_ == nullptr) {
    // The block is freed through `sys`, captured from the Builder earlier because the Builder no
    // longer exists here.
    if (block != nullptr) (void)DmiFree(block, sys);
    return 0;
  }
  const uint32_t result = deliver_(record_.lockHeld, block);
  (void)DmiFree(block, sys);
  return result;
}

}  // namespace ormsby
