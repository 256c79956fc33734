#include "servicelayer/platform/os_print.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "platform/os/win32_error.h"

namespace {

std::mutex gPrintMutex;
std::FILE* gErrorLog = nullptr;  // guarded by gPrintMutex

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
  if (gErrorLog != nullptr) std::fclose(gErrorLog);
  gErrorLog = std::fopen(path, "ae");
  return gErrorLog != nullptr;
}

void OsErrorLogClose() {
  std::lock_guard<std::mutex> lock(gPrintMutex);
  if (gErrorLog != nullptr) std::fclose(gErrorLog);
  gErrorLog = nullptr;
}

bool OsErrorLogIsOpen() {
  std::lock_guard<std::mutex> lock(gPrintMutex);
  return gErrorLog != nullptr;
}

void OsErrorLogPrint(const char* text) {
  std::lock_guard<std::mutex> lock(gPrintMutex);
  if (gErrorLog == nullptr) return;
  std::fprintf(gErrorLog, "%s\n", text != nullptr ? text : "");
  std::fflush(gErrorLog);
}

char* OsLastErrorText(char* buffer) {
  std::snprintf(buffer, kOsLastErrorTextSize, "%" PRIu32, platform::LastError());
  return buffer;
}
