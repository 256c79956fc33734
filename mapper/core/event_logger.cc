/*
 * Implements the process-wide logger. Init stores the static module and log-file names,
 * GetInstance creates the single instance on demand, and DestroyInstance frees it together with
 * the names. LogEvent appends each text under one lock by opening, writing and closing the file,
 * and optionally also reports it to the event log.
 */
#include "mapper/core/event_logger.h"

#include <cstdio>
#include <string>

#include "platform/os/eventlog.h"
#include "platform/os/file.h"
#include "platform/os/module.h"
#include "platform/os/text.h"

namespace {
// Used when Init named no log file; it is joined to the program's directory.
constexpr const char kFallbackLogName[] = "Unknown.log";
}  // namespace

CEventLogger* CEventLogger::m_pInstance = nullptr;
std::u16string* CEventLogger::m_pModuleName = nullptr;
std::string* CEventLogger::m_pLogFile = nullptr;
// constinit makes the lock usable before any dynamic initialisation, so loggers running in other
// static initialisers already find it ready.
constinit platform::CriticalSection CEventLogger::m_hMutex;
int32_t CEventLogger::m_bTruncate = 0;

void CEventLogger::Init(const char16_t* moduleName, const char* logFile, int32_t bTruncate) {
  platform::CriticalSectionGuard lock(m_hMutex);
  // The first non-null name is kept, and later calls never replace it. The truncate flag below,
  // however, is overwritten on every call.
  if (moduleName != nullptr && m_pModuleName == nullptr) m_pModuleName = new std::u16string(moduleName);
  if (logFile != nullptr && m_pLogFile == nullptr) m_pLogFile = new std::string(logFile);
  m_bTruncate = bTruncate;
}

// The caller must hold m_hMutex, since m_pLogFile may be freed by DestroyInstance.
std::string CEventLogger::LogFilePathLocked() {
  if (m_pLogFile != nullptr) return *m_pLogFile;
  return platform::JoinPath(platform::ProgramDirectory(), kFallbackLogName);
}

std::string CEventLogger::LogFilePath() {
  platform::CriticalSectionGuard lock(m_hMutex);
  return LogFilePathLocked();
}

CEventLogger* CEventLogger::GetInstance() {
  platform::CriticalSectionGuard lock(m_hMutex);
  if (m_pInstance == nullptr) {
    // The event source is the module name in UTF-8, or empty when Init gave none, and an empty
    // source turns off event-log reports.
    m_pInstance = new CEventLogger(
        m_pModuleName != nullptr ? platform::Utf8FromU16(*m_pModuleName) : std::string());
    if (m_bTruncate != 0) {
      // Mode "w" empties the file, and the "e" flag opens it close-on-exec. This happens only when
      // an instance is created, not on each log call.
      if (std::FILE* fp = std::fopen(LogFilePathLocked().c_str(), "we")) std::fclose(fp);
    }
  }
  return m_pInstance;
}

void CEventLogger::DestroyInstance() {
  platform::CriticalSectionGuard lock(m_hMutex);
  delete m_pInstance;
  m_pInstance = nullptr;
  // The names are freed as well, so a later Init can set new ones.
  delete m_pModuleName;
  m_pModuleName = nullptr;
  delete m_pLogFile;
  m_pLogFile = nullptr;
}

void CEventLogger::LogEvent(const char16_t* text, int32_t eventLog) {
  // A null text is ignored.
  if (text == nullptr) return;
  LogEvent(platform::Utf8FromU16(text), eventLog);
}

void CEventLogger::LogEvent(std::string_view utf8, int32_t eventLog) {
  platform::CriticalSectionGuard lock(m_hMutex);
  // The file is opened anew on each call in append mode, so the text always lands at the current
  // end.
  if (std::FILE* fp = std::fopen(LogFilePathLocked().c_str(), "ae")) {
    // Fully buffered, so the text reaches the file in one write at fclose.
    std::setvbuf(fp, nullptr, _IOFBF, utf8.size() + 1);
    std::fwrite(utf8.data(), 1, utf8.size(), fp);
    std::fclose(fp);
  }
  // The event log is used only when the caller asks for it and a source was named at creation.
  if (eventLog != 0 && !source_.empty()) {
    const std::string strings[] = {std::string(utf8)};
    (void)platform::EventLogReport(source_, platform::kEventInformation, 0, 0, "", strings);
  }
}
