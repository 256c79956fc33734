// The command trace: with option "-t" every client command gets a row when
// it is submitted ("Request Call"), one with its immediate result ("Request
// Rtn.") and one when its confirm goes to a management application
// ("Confirm Call"), in a text table.
//
// TraceFile is one open trace. The service layer's trace (the one
// CmdSubmit writes to) is set with CmdTraceOpen and CmdTraceClose, which
// are what the core puts into SlCoreHooks::pfnTraceOpen / pfnTraceClose.
//
// Thread-safety: rows are written under the global lock; CmdTraceOpen and
// CmdTraceClose run on the host's start and stop thread.
#ifndef SERVICELAYER_RUNTIME_TRACE_COMMAND_TRACE_H_
#define SERVICELAYER_RUNTIME_TRACE_COMMAND_TRACE_H_

#include <cstdint>
#include <memory>

#include "servicelayer/runtime/command/block_view.h"

struct TraceFile;
struct TraceFileDeleter {
  void operator()(TraceFile* f) const;
};
using TraceFilePtr = std::unique_ptr<TraceFile, TraceFileDeleter>;

// Creates (empties) the file and writes the heading. 0, or 525
// (SLERR_FILE_ERROR) when the path is missing or the file cannot be made;
// *file is then null.
[[nodiscard]] uint32_t TraceOpen(const char* path, TraceFilePtr* file);
// Writes the closing rule and closes. 0, or 525 without a file.
uint32_t TraceClose(TraceFilePtr file);
void TraceRequestCall(TraceFile* file, const BlockView& block);
void TraceRequestReturn(TraceFile* file, const BlockView& block, uint32_t result);
void TraceConfirmCall(TraceFile* file, const BlockView& block);

// The service layer's trace: 1 when open.
int CmdTraceOpen(const char* path);
void CmdTraceClose();
// The open trace, or null when the trace is off.
[[nodiscard]] TraceFile* CmdTrace();

#endif  // SERVICELAYER_RUNTIME_TRACE_COMMAND_TRACE_H_
