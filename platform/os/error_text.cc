/*
 * Maps the Win32 error numbers of win32_error.h to short fixed texts, and formats any other number
 * into a per-thread buffer.
 */
#include "platform/os/error_text.h"

#include <cstdio>

#include "platform/os/win32_error.h"

namespace platform {

const char* Win32ErrorText(uint32_t code) {
  switch (code) {
    case kErrorSuccess: return "no error";
    case kErrorFileNotFound: return "no such file or folder";
    case kErrorPathNotFound: return "a folder on the path does not exist or is not a folder";
    case kErrorTooManyOpenFiles: return "too many open files";
    case kErrorAccessDenied: return "permission denied";
    case kErrorInvalidHandle: return "invalid handle";
    case kErrorOutOfMemory: return "out of memory";
    case kErrorWriteProtect: return "read-only file system";
    case kErrorFileExists: return "the file exists";
    case kErrorInvalidParameter: return "invalid argument";
    case kErrorDiskFull: return "no space left on the device";
    case kErrorCallNotImplemented: return "not implemented";
    case kErrorDirNotEmpty: return "the folder is not empty";
    case kErrorBusy: return "busy";
    case kErrorFilenameExcedRange: return "name too long";
    case kErrorTimeout: return "timed out";
    default: break;
  }
  // Per thread, so concurrent callers never overwrite each other's text. 24 bytes hold "error ",
  // the ten digits of any 32-bit number and the NUL.
  static thread_local char text[24];
  std::snprintf(text, sizeof text, "error %u", static_cast<unsigned>(code));
  return text;
}

}  // namespace platform
