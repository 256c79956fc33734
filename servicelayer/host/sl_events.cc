/*
 * Writes events to the system event log and to the error log when that is open. It keeps the last
 * few event texts for the message of a failed start. It also builds an error box from the
 * registered message library in the thread's language, with fallbacks. An event's id comes from
 * EventIdTable by index, and an index out of range gives 0. The saved texts are shared across
 * threads under their own critical section.
 */
#include "servicelayer/host/sl_events.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/os/eventlog.h"
#include "platform/os/locale.h"
#include "platform/os/module.h"
#include "platform/os/registry.h"
#include "platform/os/sync.h"
#include "servicelayer/messages/event_messages.h"
#include "servicelayer/platform/os_print.h"

namespace {

std::string slSourceKey() {
  return std::string(platform::kEventLogKey) + "\\" + platform::kDefaultEventLog + "\\" +
         kSlEventSource;
}

// Takes the part after the last '/' or '\': "a/b\c.cc" gives "c.cc", and a trailing separator
// gives "".
const char* slBaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

enum class SlLookup { kFound, kLanguageMissing, kMessageMissing };

// The text of `id` in exactly `languageId`.
SlLookup slFind(const platform::MessageCatalogue& catalogue, uint32_t id, uint16_t languageId,
                const char** text) {
  bool seen = false;
  for (uint32_t i = 0; i < catalogue.count; ++i) {
    const platform::MessageEntry& e = catalogue.entries[i];
    if (e.messageId != id) continue;
    // An entry with the id but with no text, or in another language, still marks the message as
    // seen. That is how a missing language is told apart from a missing message.
    seen = true;
    if (e.languageId == languageId && e.text != nullptr) {
      *text = e.text;
      return SlLookup::kFound;
    }
  }
  return seen ? SlLookup::kLanguageMissing : SlLookup::kMessageMissing;
}

std::string slFormat(const char* text, const char* insertion) {
  std::vector<std::string> strings;
  if (insertion != nullptr) strings.emplace_back(insertion);
  std::string out = platform::FormatMessageText(text, strings);
  // Text longer than kSlMaxMessageLength bytes is cut to that length.
  if (out.size() > kSlMaxMessageLength) out.resize(kSlMaxMessageLength);
  return out;
}

// The texts of the last events reported, for the words of a failed start.
struct SlCauses {
  platform::CriticalSection mu;
  std::deque<std::string> texts GUARDED_BY(mu);
};

SlCauses& slCauses() {
  static SlCauses* causes = new SlCauses;  // lives as long as any thread may report
  return *causes;
}

void slKeepCause(const char* text) {
  // Null or empty texts are not kept.
  if (text == nullptr || text[0] == '\0') return;
  SlCauses& c = slCauses();
  platform::CriticalSectionGuard hold(c.mu);
  // The kept texts work as a ring of kSlCausesShown: when full, the oldest is dropped before the
  // newest is added.
  if (c.texts.size() == kSlCausesShown) c.texts.pop_front();
  c.texts.emplace_back(text);
}

}  // namespace

void SlReportEvent(uint32_t index, const char* sourceModule, int line, const char* text) {
  // The text is kept before the log is written, so it is saved even when the report fails.
  slKeepCause(text);
  std::vector<std::string> strings;
  if (text != nullptr) strings.emplace_back(text);
  const uint32_t id = index < kEventIdCount ? EventIdTable[index] : 0;
  (void)platform::EventLogReport(kSlEventSource, platform::kEventError, 0, id, "", strings);

  // The error log line reads like "error# 5 <text> at file.cc(120)".
  if (!OsErrorLogIsOpen()) return;
  char head[32];
  std::snprintf(head, sizeof(head), "error# %u ", static_cast<unsigned>(index));
  char tail[300];
  std::snprintf(tail, sizeof(tail), " at %s(%d)", slBaseName(sourceModule ? sourceModule : ""),
                line);
  std::string entry = std::string(head) + (text != nullptr ? text : "") + tail;
  OsErrorLogPrint(entry.c_str());
}

void SlRegisterEventSource() {
  // If the source already has a message-file value, the registration is left as it is.
  if (platform::RegGetString(platform::kRegLocalMachine, slSourceKey(),
                             platform::kEventMessageFileValue)) {
    return;
  }
  (void)platform::EventLogRegisterSource(platform::kDefaultEventLog, kSlEventSource,
                                         kSlMessageLibrary);
}

void SlFormatErrorBox(uint32_t index, const char* text, uint16_t languageId, std::string* body,
                      std::string* caption) {
  body->clear();
  caption->clear();
  auto file = platform::RegGetString(platform::kRegLocalMachine, slSourceKey(),
                                     platform::kEventMessageFileValue);
  // With no registered file, or a name longer than 260 bytes, both body and caption stay empty.
  if (!file || file->size() > 260) return;
  platform::Module module = platform::Module::Load(platform::MessageLibraryPath(*file));
  const platform::MessageCatalogue* catalogue =
      module.loaded() ? platform::ModuleCatalogue(module) : nullptr;
  if (catalogue == nullptr) return;

  const uint32_t id = index < kEventIdCount ? EventIdTable[index] : 0;
  const char* found = nullptr;
  uint16_t language = languageId;
  // Lookup order: first the asked language. If the message exists but not in that language, the
  // fallback language is tried. If it is still not found, the no-description message in the
  // fallback language is used.
  SlLookup rc = slFind(*catalogue, id, language, &found);
  if (rc == SlLookup::kLanguageMissing) {
    language = kEventFallbackLanguage;
    rc = slFind(*catalogue, id, language, &found);
  }
  if (rc != SlLookup::kFound) {
    language = kEventFallbackLanguage;
    rc = slFind(*catalogue, EventIdOf(kEvNoErrorDescription), language, &found);
  }
  if (rc == SlLookup::kFound) *body = slFormat(found, text);

  const char* title = nullptr;
  // The caption is looked up in the language the body lookup ended on.
  if (slFind(*catalogue, EventIdOf(kEvCaption), language, &title) == SlLookup::kFound) {
    *caption = slFormat(title, nullptr);
    // A trailing "\r\n" is removed, the '\n' first and then the '\r'.
    if (!caption->empty() && caption->back() == '\n') caption->pop_back();
    if (!caption->empty() && caption->back() == '\r') caption->pop_back();
  }
}

void SlErrorBox(uint32_t index, const char* text) {
  std::string body, caption;
  SlFormatErrorBox(index, text, platform::ThreadLanguageId(), &body, &caption);
  std::fprintf(stderr, "%s: %s", caption.c_str(), body.c_str());
  if (body.empty() || body.back() != '\n') std::fputc('\n', stderr);
  // The saved causes are printed only when there is no text of its own, under the lock so
  // reporting threads cannot change them mid-print.
  if (text == nullptr) {
    SlCauses& c = slCauses();
    platform::CriticalSectionGuard hold(c.mu);
    for (const std::string& cause : c.texts) std::fprintf(stderr, "  %s\n", cause.c_str());
  }
  std::fflush(stderr);
}
