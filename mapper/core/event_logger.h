// CEventLogger: the mapper's text log "Tessaly.log", and optionally the
// event log, for every thread of the process.
//
// A singleton: Init names the event source and the log file once,
// GetInstance creates the logger on first use (emptying the log file when
// Init asked for it), DestroyInstance removes it and forgets the names.
// LogEvent opens the log for appending, writes the text as it is (UTF-8, no
// time stamp, no line end added: callers put "\n" into their texts) and
// closes it again, so each call's text lands whole and the file may be
// moved between calls. A file that cannot be opened loses the text
// silently.
//
// Without a log file name the log is "Unknown.log" in the program's
// directory (never the root folder).
//
// Thread-safety: every member may be called from any thread. One recursive
// lock (m_hMutex) serialises GetInstance, DestroyInstance and LogEvent, so
// texts never interleave. The lock itself lives as long as the process, so
// a thread still logging while DestroyInstance runs meets a valid lock; the
// caller must not use a pointer from GetInstance after DestroyInstance.
#ifndef MAPPER_CORE_EVENT_LOGGER_H_
#define MAPPER_CORE_EVENT_LOGGER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/os/sync.h"

class CEventLogger {
 public:
  // Keeps `moduleName` (the event source) and `logFile` (the log's path,
  // UTF-8) when given (not null) and not kept before: a second call keeps
  // the first texts but takes the new truncate flag.
  static void Init(const char16_t* moduleName, const char* logFile, int32_t bTruncate);
  // The logger, created on first use.
  static CEventLogger* GetInstance();
  // Deletes the logger and forgets both names. Nothing when there is none.
  static void DestroyInstance();

  // Appends `text` to the log; with `eventLog` nonzero and an event source
  // named, also reports it as one information event (category 0, id 0).
  void LogEvent(const char16_t* text, int32_t eventLog = 0);
  void LogEvent(std::string_view utf8, int32_t eventLog = 0);

  CEventLogger(const CEventLogger&) = delete;
  CEventLogger& operator=(const CEventLogger&) = delete;

  // The path LogEvent writes to. Thread-safe.
  static std::string LogFilePath();

 private:
  explicit CEventLogger(std::string source) : source_(std::move(source)) {}
  ~CEventLogger() = default;

  static std::string LogFilePathLocked() EXCLUSIVE_LOCKS_REQUIRED(m_hMutex);

  const std::string source_;  // event source, empty when none was named

  static CEventLogger* m_pInstance GUARDED_BY(m_hMutex);
  static std::u16string* m_pModuleName GUARDED_BY(m_hMutex);
  static std::string* m_pLogFile GUARDED_BY(m_hMutex);
  static platform::CriticalSection m_hMutex;
  static int32_t m_bTruncate GUARDED_BY(m_hMutex);
};

#endif  // MAPPER_CORE_EVENT_LOGGER_H_
