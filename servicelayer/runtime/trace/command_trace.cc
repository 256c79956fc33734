/*
 * Writes a plain-text table of command traffic to one file. TraceOpen empties the file and writes
 * the heading between two dash rules; each request call, request return and confirm call then adds
 * a row, and TraceClose writes the closing rule. One process-wide trace lives in gTrace:
 * CmdTraceOpen sets it, CmdTraceClose ends it, and CmdTrace hands it out, null when none is open.
 * Every writer does nothing on a null file.
 */
#include "servicelayer/runtime/trace/command_trace.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "platform/os/file.h"
#include "platform/os/file_ops.h"
#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/trace/name_tables.h"

struct TraceFile {
  platform::FileHandle h = platform::kInvalidFile;
};

namespace {

constexpr size_t kRuleLength = 155;
constexpr char kHeading[] =
    "|Trace Type  | Cmd Hand |      Command                              | RqCt | CnCt |  "
    "Immediate Return code                   |  Command Block Status      |";
// Fills whichever of the two result columns a row does not use, so both kinds of row line up under
// the heading.
constexpr char kNoValue[] = "---                                     ";

TraceFilePtr gTrace;

void traceWrite(TraceFile* f, const std::string& text) {
  if (f == nullptr || text.empty()) return;
  (void)platform::Fs().write(f->h, text.data(), text.size());
}

std::string rule() { return std::string(kRuleLength, '-') + "\n"; }

// The row of one block; `immediate` is null for the rows without an
// immediate result.
void traceRow(TraceFile* f, const char* kind, const BlockView& block, const uint32_t* immediate) {
  if (f == nullptr) return;
  const uint32_t code = block.rawCode();
  // A request return reports the handler's immediate result; the call rows report the status
  // stored in the block.
  const uint32_t status = immediate != nullptr ? *immediate : block.status();
  const char* name = TraceCommandName(code);
  char buf[512];
  // A code or status with no name in the tables gets a one-line note instead of a row.
  if (name == nullptr) {
    std::snprintf(buf, sizeof(buf), "Unknown command code: %08" PRIx32, code);
    traceWrite(f, buf);
    return;
  }
  const char* statusName = TraceStatusName(status);
  if (statusName == nullptr) {
    std::snprintf(buf, sizeof(buf), "Command: %08" PRIx32 ", Unknown command status: %08" PRIx32,
                  code, status);
    traceWrite(f, buf);
    return;
  }
  const int32_t rq = static_cast<int32_t>(block.requestCount());
  const int32_t cn = static_cast<int32_t>(block.confirmCount());
  // For example, a request return with result 0 puts that status's name in the Immediate column
  // and the dashes in the Block Status column; the call rows swap the two.
  if (immediate != nullptr) {
    std::snprintf(buf, sizeof(buf),
                  "%s | %08" PRIx32 " | %-40s | %04" PRId32 " | %04" PRId32 " | %-40s |%s|\n",
                  kind, block.cmdHandle(), name, rq, cn, statusName, kNoValue);
  } else {
    std::snprintf(buf, sizeof(buf),
                  "%s | %08" PRIx32 " | %-40s | %04" PRId32 " | %04" PRId32 " |%s|%-40s|\n", kind,
                  block.cmdHandle(), name, rq, cn, kNoValue, statusName);
  }
  traceWrite(f, buf);
}

}  // namespace

void TraceFileDeleter::operator()(TraceFile* f) const {
  if (f == nullptr) return;
  if (f->h != platform::kInvalidFile) (void)platform::Fs().close(f->h);
  delete f;
}

uint32_t TraceOpen(const char* path, TraceFilePtr* file) {
  // Cleared first, so on any failure the caller's pointer stays empty.
  file->reset();
  if (path == nullptr || *path == '\0') return SLERR_FILE_ERROR;
  // No link, pipe or device at the path is followed or waited on; the
  // file is emptied only once it is known to be a regular file.
  platform::FileHandle h = platform::FileOpenAppend(path, platform::kNewFileMode);
  if (h == platform::kInvalidFile) return SLERR_FILE_ERROR;
  if (!platform::Fs().truncate(h, 0)) {
    (void)platform::Fs().close(h);
    return SLERR_FILE_ERROR;
  }
  TraceFilePtr f(new TraceFile{h});
  traceWrite(f.get(), rule() + kHeading + "\n" + rule());
  *file = std::move(f);
  return SLERR_NO_ERROR;
}

uint32_t TraceClose(TraceFilePtr file) {
  if (file == nullptr) return SLERR_FILE_ERROR;
  // Only writes the closing rule; TraceFileDeleter closes the handle when `file` goes out of scope
  // at return.
  traceWrite(file.get(), rule() + "\n");
  return SLERR_NO_ERROR;
}

void TraceRequestCall(TraceFile* file, const BlockView& block) {
  traceRow(file, "Request Call", block, nullptr);
}

void TraceRequestReturn(TraceFile* file, const BlockView& block, uint32_t result) {
  traceRow(file, "Request Rtn.", block, &result);
}

void TraceConfirmCall(TraceFile* file, const BlockView& block) {
  traceRow(file, "Confirm Call", block, nullptr);
}

int CmdTraceOpen(const char* path) {
  TraceFilePtr f;
  // On failure an already open trace stays in place. On success the previous trace is closed by
  // its deleter, without its closing rule.
  if (TraceOpen(path, &f) != SLERR_NO_ERROR) return 0;
  gTrace = std::move(f);
  return 1;
}

void CmdTraceClose() {
  if (gTrace != nullptr) (void)TraceClose(std::move(gTrace));
  gTrace.reset();
}

TraceFile* CmdTrace() { return gTrace.get(); }
