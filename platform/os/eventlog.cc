/*
 * Keeps an event log on the local machine: sources are registered under kEventLogKey in the
 * registry, records are appended as single-line JSON to one file per log in a checked folder, and
 * each report is also sent to syslog. EventLogReport finds the source's log, formats the text from
 * its message library's catalogue (FormatInLog, CachedCatalogue, FindMessage, FormatMessageText),
 * appends the line, then tells syslog. EventLogRead parses the lines back and drops any it cannot
 * read. Shared state is the syslog hook, a syslog lock, the loaded libraries and the library paths
 * already logged.
 */
#include "platform/os/eventlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/os/env.h"
#include "platform/os/eventlog_access.h"
#include "platform/os/eventlog_trail.h"
#include "platform/os/file.h"
#include "platform/os/file_ops.h"
#include "platform/os/locale.h"
#include "platform/os/locked_file.h"
#include "platform/os/platform_events.h"
#include "platform/os/registry.h"
#include "platform/os/sync.h"
#include "platform/os/time.h"
#include "platform/os/win32_error.h"

namespace platform {

namespace {

using nlohmann::json;

constexpr const char kDefaultEventLogDir[] = "/var/opt/dmi/eventlog";
constexpr uint16_t kEnglishUs = 1033;
constexpr size_t kRegNameBuffer = 256;  // key names are at most 255 bytes

// A log name becomes a file name: it must stay inside the log folder.
bool IsSafeLogName(std::string_view log) {
  // Example: "Application" passes. "", ".", "..", "a/b" and names holding NUL are refused, since
  // each would leave the folder or cut the file name short.
  return !log.empty() && log != "." && log != ".." && log.find('/') == std::string_view::npos &&
         log.find('\0') == std::string_view::npos;
}

// Example: log "Application" and source "Svc" give kEventLogKey followed by "\Application\Svc".
std::string SourceKeyPath(std::string_view log, std::string_view source) {
  return std::string(kEventLogKey) + "\\" + std::string(log) + "\\" + std::string(source);
}

bool IsEventType(uint16_t type) {
  switch (type) {
    case kEventError:
    case kEventWarning:
    case kEventInformation:
    case kEventAuditSuccess:
    case kEventAuditFailure: return true;
    default: return false;
  }
}

// Audit failures rank with warnings and audit successes as notices. The default covers
// information; EventLogReport lets no other type through.
int SyslogPriority(uint16_t type) {
  switch (type) {
    case kEventError: return LOG_ERR;
    case kEventWarning:
    case kEventAuditFailure: return LOG_WARNING;
    case kEventAuditSuccess: return LOG_NOTICE;
    default: return LOG_INFO;
  }
}

// openlog keeps the ident pointer and is process-wide: one record at a time.
std::atomic<EventLogSyslogHook> gSyslogHook{nullptr};

void SendToSyslog(const std::string& ident, uint16_t type, const std::string& text) {
  // A hook set for tests takes the record in place of syslog, without the lock.
  if (EventLogSyslogHook hook = gSyslogHook.load()) {
    hook(ident, type, text);
    return;
  }
  // Allocated and never deleted, so it outlives static destruction. The lock keeps each openlog,
  // syslog, closelog triple whole, because openlog keeps ident's pointer until closelog.
  static CriticalSection* syslogLock = new CriticalSection;
  CriticalSectionGuard lock(*syslogLock);
  ::openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
  ::syslog(SyslogPriority(type), "%s", text.c_str());
  ::closelog();
}

json ToJson(const EventRecord& r) {
  json j{{"time", r.time},         {"source", r.source},   {"type", r.type},
         {"category", r.category}, {"eventId", r.eventId}, {"userSid", r.userSid},
         {"strings", r.strings}};
  // Omitted when empty; FromJson reads a missing text as empty.
  if (!r.text.empty()) j["text"] = r.text;
  return j;
}

template <typename T>
bool GetUnsigned(const json& j, const char* name, T* out) {
  // Negative numbers, floats and values too big for T fail: a type of 70000 is refused for a
  // uint16_t field.
  auto it = j.find(name);
  if (it == j.end() || !it->is_number_unsigned()) return false;
  uint64_t v = it->get<uint64_t>();
  if (v > std::numeric_limits<T>::max()) return false;
  *out = static_cast<T>(v);
  return true;
}

bool GetString(const json& j, const char* name, std::string* out) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool FromJson(const json& j, EventRecord* r) {
  // On false *r may be partly written; EventLogRead drops such a record.
  if (!j.is_object()) return false;
  auto time = j.find("time");
  auto strings = j.find("strings");
  // time may be negative, so any integer passes here, unlike the unsigned fields.
  if (time == j.end() || !time->is_number_integer() || strings == j.end() ||
      !strings->is_array()) {
    return false;
  }
  r->time = time->get<int64_t>();
  if (!GetString(j, "source", &r->source) || !GetUnsigned(j, "type", &r->type) ||
      !GetUnsigned(j, "category", &r->category) || !GetUnsigned(j, "eventId", &r->eventId) ||
      !GetString(j, "userSid", &r->userSid)) {
    return false;
  }
  // Records written before the text was kept have none.
  r->text.clear();
  if (auto text = j.find("text"); text != j.end()) {
    if (!text->is_string()) return false;
    r->text = text->get<std::string>();
  }
  r->strings.clear();
  for (const json& s : *strings) {
    if (!s.is_string()) return false;
    r->strings.push_back(s.get<std::string>());
  }
  return true;
}

std::string JoinStrings(std::span<const std::string> strings) {
  std::string out;
  for (const std::string& s : strings) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// `text` with the strings it does not show put after it ("TEXT: S1 S2"): a
// message without insertions still tells what its record carries, the
// cause and the file it concerns among them.
std::string WithUnplacedStrings(const std::string& text, std::span<const std::string> strings) {
  // Example: text "File a.txt not found\r\n" with strings {"a.txt", "disk full"} becomes "File
  // a.txt not found: disk full". A string found anywhere in the text, even inside a longer word,
  // counts as shown; empty strings are skipped.
  std::string unplaced;
  for (const std::string& s : strings) {
    if (s.empty() || text.find(s) != std::string::npos) continue;
    if (!unplaced.empty()) unplaced += ' ';
    unplaced += s;
  }
  // A record's text is one message: the catalogue's line end is left out.
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
  if (unplaced.empty()) return text.substr(0, end);
  return text.substr(0, end) + ": " + unplaced;
}

// The log folder, made 0755 when missing; refused (5) when anyone but its
// owner and root could plant a file or a link in it.
uint32_t OpenLogDirectory(const std::string& dir, UniqueFile* out) {
  if (GetPathKind(dir) == PathKind::kMissing) {
    // The folder's own entry must last as the records in it do.
    if (!CreateDirectories(dir, kPublicDirectoryMode) || !SyncFolderOf(dir)) return LastError();
  }
  // The checks below run on the opened descriptor through fstat, so they concern the folder
  // actually held, not whatever the path names later.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SetLastErrorFromErrno(errno);
  UniqueFile d(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SetLastErrorFromErrno(errno);
  if (!IsOwnerOnlyWritable(st.st_uid, st.st_mode)) {
    // The log itself cannot carry this: syslog does.
    SendToSyslog(kPlatformEventSource, kEventError,
                 "event log folder " + dir + " refused: writable by others");
    SetLastError(kErrorAccessDenied);
    return kErrorAccessDenied;
  }
  *out = std::move(d);
  return kErrorSuccess;
}



// The catalogue of the message library at `path` (MessageLibraryPath's
// answer), or null. Libraries loaded here stay loaded for the life of the
// process, so a report does not load its source's library again; a path
// that did not load is tried again next time.
const MessageCatalogue* CachedCatalogue(const std::string& path) {
  struct Loaded {
    Module module;
    const MessageCatalogue* catalogue;
  };
  // Freed (and the libraries unloaded) with the library or program that
  // carries this code.
  static std::mutex mu;
  static std::map<std::string, Loaded> kept;
  auto* loaded = &kept;
  // The lock is held across Module::Load, so two threads asking for one path load it once. Only
  // successful loads are kept; the Module stays in the map so the catalogue, which lives in the
  // library, remains valid.
  if (path.empty()) return nullptr;
  std::lock_guard<std::mutex> hold(mu);
  auto it = loaded->find(path);
  if (it != loaded->end()) return it->second.catalogue;
  Module module = Module::Load(path);
  const MessageCatalogue* catalogue = module.loaded() ? ModuleCatalogue(module) : nullptr;
  if (catalogue == nullptr) return nullptr;
  loaded->emplace(path, Loaded{std::move(module), catalogue});
  return catalogue;
}

// EventLogFormat for a source whose log is known.
std::optional<std::string> FormatInLog(const EventRecord& record, const std::string& log,
                                       uint16_t languageId) {
  std::optional<std::string> file =
      RegGetString(kRegLocalMachine, SourceKeyPath(log, record.source), kEventMessageFileValue);
  const MessageCatalogue* catalogue = nullptr;
  // A missing or empty message file value falls back to the built-in catalogue only for the
  // platform's own source; other sources get no text.
  if (file && !file->empty()) {
    catalogue = CachedCatalogue(MessageLibraryPath(*file));
  } else if (record.source == kPlatformEventSource) {
    // The platform's texts live in the platform itself.
    catalogue = &PlatformEventCatalogue();
  }
  if (catalogue == nullptr) return std::nullopt;
  // Language 0 means the calling thread's language.
  return FormatCatalogueMessage(*catalogue, record.eventId,
                                languageId != 0 ? languageId : ThreadLanguageId(), record.strings);
}

}  // namespace

std::string EventLogFolder() {
  // An empty DMI_EVENTLOG_DIR counts as unset.
  std::optional<std::string> dir = GetEnv("DMI_EVENTLOG_DIR");
  return dir && !dir->empty() ? *dir : std::string(kDefaultEventLogDir);
}

void SetEventLogSyslogHookForTesting(EventLogSyslogHook hook) { gSyslogHook.store(hook); }

void ReportPlatformEvent(uint16_t type, uint32_t eventId, const std::vector<std::string>& strings) {
  // The report reads the registry, whose refusal reports again: once is enough.
  thread_local bool reporting = false;
  // The flag is per thread: a report on another thread is not held back.
  if (reporting) return;
  reporting = true;
  (void)EventLogReport(kPlatformEventSource, type, 0, eventId, "", strings);
  reporting = false;
}

std::string EventLogOfSource(std::string_view source) {
  // A backslash in the source would reach a deeper registry key, so such sources go to the default
  // log.
  if (source.empty() || source.find('\\') != std::string_view::npos) return kDefaultEventLog;
  RegKey logs = 0;
  if (RegOpenKey(kRegLocalMachine, kEventLogKey, kRegRead, &logs) != kErrorSuccess) {
    return kDefaultEventLog;
  }
  std::string found = kDefaultEventLog;
  char name[kRegNameBuffer];
  // Logs are tried in registry enumeration order; the first whose key holds a subkey named after
  // the source wins. The default log stays when none does or enumeration fails.
  for (uint32_t i = 0;; ++i) {
    // Reset each round: RegEnumKey gives back the name's length in cb, which sizes the string
    // below.
    uint32_t cb = sizeof name;
    if (RegEnumKey(logs, i, name, &cb) != kErrorSuccess) break;
    std::string log(name, cb);
    RegKey key = 0;
    // Names that could not be file names are skipped, so the answer always passes IsSafeLogName or
    // is the default.
    if (!IsSafeLogName(log) ||
        RegOpenKey(logs, log + "\\" + std::string(source), kRegRead, &key) != kErrorSuccess) {
      continue;
    }
    RegCloseKey(key);
    found = log;
    break;
  }
  RegCloseKey(logs);
  return found;
}

uint32_t EventLogRegisterSource(std::string_view log, std::string_view source,
                                std::string_view messageFile) {
  if (!IsSafeLogName(log) || source.empty() || source.find('\\') != std::string_view::npos) {
    return kErrorInvalidParameter;
  }
  // Stored as an expandable string, so the message file may hold %NAME% references.
  return RegSetString(kRegLocalMachine, SourceKeyPath(log, source), kEventMessageFileValue,
                      messageFile, kRegExpandSz);
}

uint32_t EventLogReport(std::string_view source, uint16_t type, uint16_t category,
                        uint32_t eventId, std::string_view userSid,
                        std::span<const std::string> strings) {
  if (source.empty() || !IsEventType(type)) return kErrorInvalidParameter;
  EventRecord record{TimeNow64(),        std::string(source),
                     type,               category,
                     eventId,            std::string(userSid),
                     {strings.begin(), strings.end()}, {}};
  // The log is found first because the source's message file value sits under its key within that
  // log.
  const std::string log = EventLogOfSource(source);
  std::optional<std::string> text = FormatInLog(record, log, 0);
  // Without a catalogue the strings alone are the text: the record holds
  // them once.
  if (text) record.text = WithUnplacedStrings(*text, record.strings);
  // Syslog gets the formatted text, or the strings joined by spaces when no catalogue gave one.
  std::string said = text ? record.text : JoinStrings(record.strings);
  // A compact dump: JSON escapes line breaks inside strings, so each record is exactly one line,
  // which EventLogRead splits on. Invalid UTF-8 is replaced instead of throwing.
  std::string line = ToJson(record).dump(-1, ' ', false, json::error_handler_t::replace) + "\n";

  const std::string dirPath = EventLogFolder();
  UniqueFile dir;
  uint32_t rc = OpenLogDirectory(dirPath, &dir);
  // Only the folder's owner (checked above) can put a file or link in it.
  if (rc == kErrorSuccess) rc = AppendEventLogLine(dirPath, log, line);
  if (rc != kErrorSuccess) {
    // What the log refused is still told.
    said += " [not in the event log: error " + std::to_string(rc) + "]";
  }
  // Syslog is told in every case, after the log attempt, so its text can carry the log's error.
  SendToSyslog(record.source, type, said);
  // The last error is set also on success, to kErrorSuccess.
  SetLastError(rc);
  return rc;
}

std::vector<EventRecord> EventLogRead(std::string_view log) {
  std::vector<EventRecord> records;
  if (!IsSafeLogName(log)) return records;
  const std::string text = ReadEventLogText(EventLogFolder(), log);
  for (std::string_view line : SplitLines(text)) {
    // Parsed without exceptions: a broken line becomes a discarded value and is skipped.
    json j = json::parse(line, nullptr, false);
    EventRecord r;
    if (!j.is_discarded() && FromJson(j, &r)) records.push_back(std::move(r));
  }
  return records;
}

std::string EventLogUnreadable(std::string_view log) {
  if (!IsSafeLogName(log)) return {};
  const std::string dir = EventLogFolder();
  // The older file is checked first. A missing file is no problem; the first failure comes back as
  // the path and the errno text.
  for (const std::string& path : {EventLogOlderFilePath(dir, log), EventLogFilePath(dir, log)}) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return path + ": " + std::strerror(errno);
    }
    // O_NOFOLLOW makes a link fail and O_NONBLOCK keeps a FIFO from blocking the open; the file is
    // opened only to prove it can be, then closed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return path + ": " + std::strerror(errno);
    ::close(fd);
  }
  return {};
}

std::string MessageLibraryPath(std::string_view messageFile) {
  // Only the bare name counts: the folder of an installer's "c:\...\X.dll"
  // means nothing here.
  if (const char* problem = LibraryNameProblem(messageFile)) {
    ReportPlatformEvent(kEventError, kEventLibraryRefused, {std::string(messageFile), problem});
    SetLastError(kErrorInvalidParameter);
    return std::string();
  }
  // Example: "c:\msgs\app.dll" gives "app.dll" to LibraryPath; either separator counts.
  size_t sep = messageFile.find_last_of("\\/");
  std::string path =
      LibraryPath(sep == std::string_view::npos ? messageFile : messageFile.substr(sep + 1));
  // Where a configured name led, for whoever audits what the service loads.
  static std::mutex* mu = new std::mutex;
  static std::set<std::string>* logged = new std::set<std::string>;
  bool first;
  {
    std::lock_guard<std::mutex> lock(*mu);
    // Each resulting path is logged once for the life of the process; the set and its mutex are
    // never freed.
    first = logged->insert(path).second;
  }
  if (first) {
    SendToSyslog(kPlatformEventSource, kEventInformation,
                 "message library \"" + std::string(messageFile) + "\" is " + path);
  }
  return path;
}

const MessageCatalogue* ModuleCatalogue(const Module& module) {
  auto fn = module.SymbolAs<MessageCatalogueFn>(kMessageCatalogueSymbol);
  if (fn == nullptr) return nullptr;
  const MessageCatalogue* catalogue = fn();
  // A catalogue of another version, or one that claims entries but has no table, is refused.
  if (catalogue == nullptr || catalogue->version != kMessageCatalogueVersion ||
      (catalogue->count != 0 && catalogue->entries == nullptr)) {
    return nullptr;
  }
  return catalogue;
}

const MessageEntry* FindMessage(const MessageCatalogue& catalogue, uint32_t messageId,
                                uint16_t languageId) {
  std::span<const MessageEntry> entries(catalogue.entries, catalogue.count);
  // first returns the earliest entry in table order with the id, a text and a matching language.
  const auto first = [&](auto matches) -> const MessageEntry* {
    for (const MessageEntry& e : entries) {
      if (e.messageId == messageId && e.text != nullptr && matches(e.languageId)) return &e;
    }
    return nullptr;
  };
  // Fallback order: the exact language, then the same primary language, then kEnglishUs, then any
  // language.
  const MessageEntry* e = first([&](uint16_t lang) { return lang == languageId; });
  if (e == nullptr) {
    e = first([&](uint16_t lang) {
      return PrimaryLanguageId(lang) == PrimaryLanguageId(languageId);
    });
  }
  if (e == nullptr) e = first([](uint16_t lang) { return lang == kEnglishUs; });
  if (e == nullptr) e = first([](uint16_t) { return true; });
  return e;
}

// Example: "Copy %1 to %2!s!%n" with {"a", "b"} gives "Copy a to b\n". "%0" ends the output, "%%"
// gives "%", "%x" and a final "%" are copied. At most two digits are read: "%123" is insertion 12
// then "3". A "!...!" after the number is skipped; without a closing "!" it stays as text.
std::string FormatMessageText(std::string_view text, std::span<const std::string> strings) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '%' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    char next = text[i + 1];
    if (next == '0') break;
    if (next == '%' || next == 'n') {
      out += next == 'n' ? '\n' : '%';
      ++i;
      continue;
    }
    if (!IsDigit(next)) {
      out += c;
      continue;
    }
    size_t number = static_cast<size_t>(next - '0');
    size_t end = i + 2;
    if (end < text.size() && IsDigit(text[end])) {
      number = number * 10 + static_cast<size_t>(text[end] - '0');
      ++end;
    }
    if (end < text.size() && text[end] == '!') {
      size_t close = text.find('!', end + 1);
      if (close != std::string_view::npos) end = close + 1;
    }
    // A first digit of 0 stops the loop earlier, so number is at least 1; an insertion beyond the
    // given strings prints nothing.
    if (number <= strings.size()) out += strings[number - 1];
    i = end - 1;
  }
  return out;
}

std::optional<std::string> FormatCatalogueMessage(const MessageCatalogue& catalogue,
                                                  uint32_t messageId, uint16_t languageId,
                                                  std::span<const std::string> strings) {
  const MessageEntry* e = FindMessage(catalogue, messageId, languageId);
  if (e == nullptr) return std::nullopt;
  return FormatMessageText(e->text, strings);
}

std::optional<std::string> EventLogFormat(const EventRecord& record, uint16_t languageId) {
  // The same formatting EventLogReport does, but with a language the caller picks.
  return FormatInLog(record, EventLogOfSource(record.source), languageId);
}

}  // namespace platform
