/*
 * Turns DMI audit records into event-log entries. Build derives the event type, category, event id
 * and user SID, and a list of insertion strings whose length grows with how specific the event id
 * is. Write first sends out refusal summaries that are due, then lets the refusal limiter hold
 * back repeated failures from one caller, and Append reports the entry while attaching and
 * settling any loss count carried by the loss tracker. Mask texts come from a message catalogue
 * that is loaded once and cached per index under lock_. Allocation failures are caught, so an
 * entry still goes out with the strings built so far.
 */
#include "extensions/auditlog/audit_log_entry.h"

#include <new>
#include <span>
#include <string_view>

#include "platform/os/account.h"
#include "platform/os/eventlog.h"
#include "platform/os/locale.h"
#include "platform/os/registry.h"

namespace fennick {
namespace {

// The text of `s` without a final terminator; `fallback` for null or
// empty.
std::string TextOr(const DmiString* s, std::string_view fallback) {
  // "abc\0" of size 4 gives "abc", and a body of only "\0" gives the fallback; only one final
  // terminator is dropped.
  if (s == nullptr || s->body == nullptr || s->size == 0) return std::string(fallback);
  uint32_t n = s->size;
  if (s->body[n - 1] == '\0') --n;
  if (n == 0) return std::string(fallback);
  return std::string(s->body, n);
}

// "S-1-..." of the record's binary SID; empty when it has none or the
// bytes are no SID (the entry is still written, without a user).
std::string UserSid(const DmiOctetString* sid) {
  if (sid == nullptr || sid->body == nullptr || sid->size == 0) return {};
  platform::Sid value;
  if (!platform::SidFromBytes(reinterpret_cast<const uint8_t*>(sid->body), sid->size, &value)) {
    return {};
  }
  return platform::SidToString(value);
}

// A message text as one insertion string: without its line end, cut to
// kMaskTextMax bytes at a character boundary.
std::string MaskTextOf(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.size() > kMaskTextMax) {
    size_t n = kMaskTextMax;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text.resize(n);
  }
  return text;
}

}  // namespace

bool CAuditLogEntry::LoadCatalogue() {
  if (catalogue_ != nullptr) return true;
  const auto file = platform::RegGetString(platform::kRegLocalMachine, kAuditSourceKey,
                                           platform::kEventMessageFileValue);
  // A missing or empty registry value fails, and so does one longer than kMessageFileMax.
  if (!file || file->empty() || file->size() > kMessageFileMax) return false;
  // Only a library of the library folder: MessageLibraryPath refuses a
  // path given as absolute or with "..".
  const std::string path = platform::MessageLibraryPath(*file);
  if (path.empty()) return false;
  platform::Module module = platform::Module::Load(path);
  if (!module.loaded()) return false;
  const platform::MessageCatalogue* catalogue = platform::ModuleCatalogue(module);
  if (catalogue == nullptr) return false;
  // The module is stored only once its catalogue is found, so it stays loaded while catalogue_
  // points into it; a failed attempt leaves both unset and the next call tries again.
  module_ = std::move(module);
  catalogue_ = catalogue;
  return true;
}

std::optional<std::string> CAuditLogEntry::MaskText(uint32_t maskIndex) {
  platform::CriticalSectionGuard guard(lock_);
  if (texts_[maskIndex]) return *texts_[maskIndex];
  // Without a catalogue the result is nullopt, and Build then returns with only the command and
  // status strings.
  if (!LoadCatalogue()) return std::nullopt;
  const std::optional<std::string> text = platform::FormatCatalogueMessage(
      *catalogue_, AuditMessageId(maskIndex), platform::ThreadLanguageId(), {});
  // A message that cannot be formatted gives an empty text, which is not cached.
  if (!text) return std::string();
  texts_[maskIndex] = MaskTextOf(*text);
  return *texts_[maskIndex];
}

AuditEntryParts CAuditLogEntry::Build(const AuditLogRecord& record) {
  AuditEntryParts parts;
  parts.type = AuditEventType(record.status);
  parts.category = AuditCategory(record.command);
  parts.eventId = AuditEventId(record.compId, record.groupId, record.attrId);
  std::vector<std::string>& s = parts.strings;
  try {
    parts.userSid = UserSid(record.sid);
    // At most 13 strings: command, status, mask text, four caller texts, and then an id and a name
    // each for component, group and attribute.
    s.reserve(13);
    s.emplace_back(AuditCommandName(record.command));
    s.emplace_back(AuditStatusName(record.status));
    std::optional<std::string> text = MaskText(AuditMaskIndex(record.messageIndex));
    if (!text) return parts;
    s.push_back(std::move(*text));
    s.push_back(TextOr(record.account, ""));
    s.push_back(TextOr(record.transport, "local"));
    s.push_back(TextOr(record.protocol, "dmi"));
    s.push_back(TextOr(record.networkAddress, ""));
    // The event id decides where the list stops: 7 strings for a command event, 9 for a component,
    // 11 for a group, otherwise 13.
    if (parts.eventId == kEventCommand) return parts;
    s.push_back(std::to_string(record.compId));
    s.push_back(TextOr(record.componentName, ""));
    if (parts.eventId == kEventComponent) return parts;
    s.push_back(std::to_string(record.groupId));
    s.push_back(TextOr(record.groupName, ""));
    if (parts.eventId == kEventGroup) return parts;
    s.push_back(std::to_string(record.attrId));
    s.push_back(TextOr(record.attributeName, ""));
  } catch (const std::bad_alloc&) {
    // The entry goes out with the strings built so far.
  }
  return parts;
}

bool CAuditLogEntry::Append(AuditEntryParts parts, uint64_t weight) {
  // A carried loss count rides on this entry as an extra final string; whether the write succeeds
  // decides whether Written or Lost settles it.
  const std::optional<uint64_t> carried = losses_.TakeForEntry();
  bool written = false;
  try {
    if (carried) parts.strings.push_back(LossText(*carried));
    // Only a return of 0 from EventLogReport counts as written.
    written = platform::EventLogReport(kAuditSource, parts.type, parts.category, parts.eventId,
                                       parts.userSid, parts.strings) == 0;
  } catch (const std::bad_alloc&) {
    written = false;
  }
  const auto now = CAuditLosses::Clock::now();
  if (written) {
    losses_.Written(carried, now);
  } else {
    // `weight` is the number of events this entry stands for: 1 for a record, the refusal count
    // for a summary.
    losses_.Lost(carried, now, weight);
  }
  return written;
}

void CAuditLogEntry::WriteSummaries(CRefusalLimiter::Clock::time_point now, bool all) {
  for (CRefusalLimiter::Summary& s : refusals_.TakeDue(now, all)) {
    AuditEntryParts parts;
    parts.type = platform::kEventAuditFailure;
    parts.eventId = kEventRefusalSummary;
    parts.userSid = std::move(s.sid);
    try {
      parts.strings = {std::to_string(s.count), std::move(s.caller)};
    } catch (const std::bad_alloc&) {
      // When the summary's strings cannot be built, its whole count is recorded as lost; Summed is
      // called on both paths.
      losses_.Lost(std::nullopt, CAuditLosses::Clock::now(), s.count);
      losses_.Summed(s.count);
      continue;
    }
    (void)Append(std::move(parts), s.count);
    losses_.Summed(s.count);
  }
}

// `all` set to true sends out every pending summary, whether or not it is due yet.
void CAuditLogEntry::FlushSummaries() { WriteSummaries(CRefusalLimiter::Clock::now(), true); }

bool CAuditLogEntry::Write(const AuditLogRecord& record) {
  const auto now = CRefusalLimiter::Clock::now();
  WriteSummaries(now, false);
  AuditEntryParts parts;
  try {
    parts = Build(record);
    // Only failure entries pass through the limiter; every other type is always appended.
    if (parts.type == platform::kEventAuditFailure) {
      // One caller: its account's SID, else its account, else its address.
      const std::string account = TextOr(record.account, "");
      const std::string caller = account.empty() ? TextOr(record.networkAddress, "") : account;
      // A caller with a SID is keyed by it. Without one, the key is the account text, or the
      // network address when the account is empty.
      const std::string key = !parts.userSid.empty() ? parts.userSid : caller;
      // A held-back refusal is not written now; it is counted with Held(1) and Write reports
      // success.
      if (!refusals_.Admit(key, caller, parts.userSid, now)) {
        // On disk as a count before the caller hears of its refusal.
        losses_.Held(1);
        return true;
      }
    }
  } catch (const std::bad_alloc&) {
    // Written with what was built.
  }
  // Also reached after a bad_alloc, with whatever parts had been assigned by then.
  return Append(std::move(parts), 1);
}

// Records a single lost event with no carried count.
void CAuditLogEntry::CountLost() { losses_.Lost(std::nullopt, CAuditLosses::Clock::now()); }

}  // namespace fennick
