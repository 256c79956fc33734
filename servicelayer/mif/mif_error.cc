/*
 * Turns each report into one formatted text, writes it as a CR LF line at the end of the open
 * error file, appends it without its severity word to the caller's buffer when it fits, and raises
 * the highest severity; MifFatal then throws MifFatalError. All state is the context's err part:
 * MifErrFileOpen and MifErrBufferSet prepare it for a compilation, and MifErrFileClose and
 * MifErrBufferClear end it. A report still goes to whichever of the two outputs is present when
 * the other is absent.
 */
#include "servicelayer/mif/mif_error.h"

#include <cassert>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/bytes.h"
#include "platform/os/file.h"
#include "platform/os/file_ops.h"
#include "servicelayer/mif/mif_context.h"

namespace {

// Indexed by severity 1 to 4; slot 0 is never read because errReport returns first for severity 0.
constexpr const char* kSeverityText[] = {nullptr, "INFO", "WARNING", "ERROR", "FATAL"};
// Each entry costs its text plus 8 bytes of bufRemaining, though only its 4-byte length and the
// text are written.
constexpr uint32_t kBufferEntryOverhead = 8;

MifErrState& state() { return MifCtx().err; }

void errWriteFile(const char* line, size_t cb) {
  MifErrState& s = state();
  if (s.file == platform::kInvalidFile) return;
  // Seeking to the end before every line keeps reports appended; a failed seek or write drops the
  // line silently.
  if (platform::Fs().seek(s.file, 0, platform::SeekOrigin::kEnd) < 0) return;
  (void)platform::Fs().write(s.file, line, cb);
}

void errAppendBuffer(const char* text, uint32_t cb) {
  MifErrState& s = state();
  if (s.bufStart == nullptr) return;
  // Widened to 64 bits so cb + 8 cannot wrap. An entry that does not fit is dropped whole, and a
  // shorter later one may still fit: with 20 bytes left, a 12-byte text fits and leaves 0.
  if (static_cast<uint64_t>(s.bufRemaining) < static_cast<uint64_t>(cb) + kBufferEntryOverhead) {
    return;
  }
  bytes::Put32(s.bufStart, bytes::Get32(s.bufStart) + 1);
  bytes::Put32(s.bufWrite, cb);
  std::memcpy(s.bufWrite + 4, text, cb);
  s.bufWrite += cb + 4;
  s.bufRemaining -= cb + kBufferEntryOverhead;
}

}  // namespace

uint16_t MifSectionBase(MifSection section) {
  switch (section) {
    case MifSection::kAttribute: return 500;
    case MifSection::kComponent: return 600;
    case MifSection::kEnumeration: return 550;
    case MifSection::kGroup: return 700;
    case MifSection::kPath: return 800;
    case MifSection::kTable: return 650;
    default: return 0;
  }
}

namespace {

constexpr unsigned kFatalSeverity = 4;

// The report of MifErrReport and MifFatal: the last error, the line of the
// error file, the caller's buffer and the highest severity.
void errReport(uint32_t line, uint32_t column, uint16_t code) {
  MifErrState& s = state();
  // The last error is taken before the severity check, so even an out-of-range code is remembered:
  // 3715 leaves 715.
  if (code != 0) s.lastError = code % 1000;
  unsigned severity = code / 1000;
  if (severity == 0 || severity > kFatalSeverity) return;
  // "<SEVERITY>: " then the part that also goes to the caller's buffer.
  char text[96];
  int prefix = std::snprintf(text, sizeof text, "%s: ", kSeverityText[severity]);
  // The longest text, "WARNING: 65535 (4294967294, 4294967294) ", is 40 bytes, so nothing is cut
  // and n is the real length.
  int n = prefix + std::snprintf(text + prefix, sizeof text - prefix, "%u ", unsigned{code});
  if (line != kMifNoPos && column != kMifNoPos) {
    n += std::snprintf(text + n, sizeof text - n, "(%" PRIu32 ", %" PRIu32 ") ", line, column);
  }
  // Two extra bytes for CR LF, which go to the file only.
  char fileLine[sizeof text + 2];
  std::memcpy(fileLine, text, n);
  fileLine[n] = '\r';
  fileLine[n + 1] = '\n';
  errWriteFile(fileLine, n + 2);
  errAppendBuffer(text + prefix, static_cast<uint32_t>(n - prefix));
  MifErrRaiseSeverity(static_cast<int16_t>(severity * 1000));
}

}  // namespace

int MifErrReport(uint32_t line, uint32_t column, uint16_t code) {
  // In a release build MifFatal throws, so the lines after it are not reached for a FATAL code.
  if (code / 1000 == kFatalSeverity) {
    assert(!"a FATAL code is reported through MifFatal");
    MifFatal(line, column, code);
  }
  errReport(line, column, code);
  return 0;
}

void MifFatal(uint32_t line, uint32_t column, uint16_t code) {
  assert(code / 1000 == kFatalSeverity && "MifFatal takes FATAL codes only");
  errReport(line, column, code);
  throw MifFatalError(code);
}

void MifErrNoteFileFailure(const std::string& path, const char* cause) {
  MifErrState& s = state();
  // Only the first failure is kept until MifErrFileOpen clears it.
  if (s.fileFailure.empty()) s.fileFailure = path + ": " + cause;
}

const std::string& MifErrFileFailure() { return state().fileFailure; }

uint16_t MifErrFileOpen(const char* path) {
  MifErrState& s = state();
  // Opening starts a compilation's reporting: highest severity and file failure are cleared even
  // when the open fails.
  s.maxSeverity = 0;
  s.fileFailure.clear();
  if (s.file != platform::kInvalidFile) platform::Fs().close(s.file);
  s.file = platform::kInvalidFile;
  s.path.clear();
  // With no path, no file is open and reports go only to the buffer.
  if (path == nullptr) return 2;
  s.path = path;
  s.file = platform::Fs().open(s.path, platform::FileAccess::kReadWrite,
                              platform::FileDisposition::kCreateAlways, platform::kNewFileMode);
  return s.file == platform::kInvalidFile ? 2 : 0;
}

uint16_t MifErrFileClose() {
  MifErrState& s = state();
  if (s.file == platform::kInvalidFile) return 2;
  int64_t size = platform::Fs().size(s.file);
  bool ok = platform::Fs().close(s.file);
  s.file = platform::kInvalidFile;
  // An empty error file is removed; a failed removal turns the result into 2.
  if (ok && size == 0 && !platform::Fs().remove(s.path)) ok = false;
  s.path.clear();
  return ok ? 0 : 2;
}

void MifErrBufferSet(uint8_t* start, uint32_t size) {
  MifErrState& s = state();
  if (start == nullptr || size < kMifErrBufferHeader) {
    MifErrBufferClear();
    return;
  }
  s.bufStart = start;
  s.bufSize = size;
  MifErrBufferReset();
}

void MifErrBufferClear() {
  MifErrState& s = state();
  s.bufStart = nullptr;
  s.bufWrite = nullptr;
  s.bufSize = 0;
  s.bufRemaining = 0;
}

void MifErrBufferReset() {
  MifErrState& s = state();
  if (s.bufStart == nullptr) return;
  bytes::Put32(s.bufStart, 0);
  s.bufWrite = s.bufStart + kMifErrBufferHeader;
  s.bufRemaining = s.bufSize - kMifErrBufferHeader;
}

int16_t MifErrGetMaxSeverity() { return state().maxSeverity; }

void MifErrRaiseSeverity(int16_t value) {
  if (value > state().maxSeverity) state().maxSeverity = value;
}

int16_t MifErrSetLast(uint16_t code) {
  if (code != 0) state().lastError = code % 1000;
  // For 2741 this returns 2000 and remembers 741.
  return static_cast<int16_t>(code / 1000 * 1000);
}

uint16_t MifErrGetLast() { return state().lastError; }
