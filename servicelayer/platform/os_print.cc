/*
 * Every console print and every error-log line is written under one mutex, so one thread's line is
 * written in full before another's starts. The error log is a single append handle in gErrorLog:
 * OsErrorLogOpen replaces it, OsErrorLogClose drops it, and OsErrorLogPrint writes nothing while
 * it is invalid. OsLastErrorText takes no lock and writes only to the caller's buffer.
 */
#include "servicelayer/platform/os_print.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>

#include <string>

#include "platform/os/file.h"
#include "platform/os/win32_error.h"

namespace {

// Only the service account reads its error log.
constexpr uint32_t kErrorLogMode = 0600;

std::mutex gPrintMutex;
platform::UniqueFile gErrorLog;  // guarded by gPrintMutex

}  // namespace

void OsPrint(const char* text) {
  std::lock_guard<std::mutex> lock(gPrintMutex);
  std::fprintf(stdout, "%s\n", text != nullptr ? text : "");
  std::fflush(stdout);
}

void OsAssertPrint(const char* sourceFile, int line) {
  std::lock_guard<std::mutex> lock(gPrintMutex);
  std::fprintf(stdout, "assertion at %s(%d)\n", sourceFile != nullptr ? sourceFile : "", line);
  std::fflush(stdout);
}

bool OsErrorLogOpen(const char* path) {
  std::lock_guard<std::mutex> lock(gPrintMutex);
  // A null path resets to the invalid handle, so any open log is closed and the call returns
  // false.
  gErrorLog.reset(path != nullptr ? platform::FileOpenAppend(path, kErrorLogMode)
                                  : platform::kInvalidFile);
  return gErrorLog.valid();
}

void OsErrorLogClose() {
  std::lock_guard<std::mutex> lock(gPrintMutex);
  gErrorLog.reset();
}

bool OsErrorLogIsOpen() {
  std::lock_guard<std::mutex> lock(gPrintMutex);
  return gErrorLog.valid();
}

void OsErrorLogPrint(const char* text) {
  std::lock_guard<std::mutex> lock(gPrintMutex);
  if (!gErrorLog.valid()) return;
  std::string line = text != nullptr ? text : "";
  line += '\n';
  (void)platform::FileWrite(gErrorLog.get(), line.data(), line.size());
}

char* OsLastErrorText(char* buffer) {
  // Twelve bytes hold the ten digits of the largest 32-bit value plus the terminating NUL.
  std::snprintf(buffer, kOsLastErrorTextSize, "%" PRIu32, platform::LastError());
  return buffer;
}
