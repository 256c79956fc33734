/*
 * A per-thread last error is kept here, and errno values become the Win32 numbers of the enum.
 * Each failing call stores its number and callers read it back with LastError.
 */
#include "platform/os/win32_error.h"

#include <cerrno>

namespace platform {

namespace {
// Being thread_local, each thread starts at kErrorSuccess and never sees another thread's error.
thread_local uint32_t tLastError = kErrorSuccess;
}  // namespace

uint32_t Win32FromErrno(int err) {
  switch (err) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorOutOfMemory;
    case EEXIST: return kErrorFileExists;
    case EINVAL: return kErrorInvalidParameter;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case ENOSYS: return kErrorCallNotImplemented;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case EBUSY: return kErrorBusy;
    case ETIMEDOUT: return kErrorTimeout;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case EROFS: return kErrorWriteProtect;
    case EPIPE: return kErrorBrokenPipe;
    // On Linux EWOULDBLOCK equals EAGAIN, so every EAGAIN also maps to 33.
    case EWOULDBLOCK: return kErrorLockViolation;
    default: return kErrorInvalidFunction;
  }
}

uint32_t LastError() { return tLastError; }

void SetLastError(uint32_t code) { tLastError = code; }

uint32_t SetLastErrorFromErrno(int err) {
  tLastError = Win32FromErrno(err);
  return tLastError;
}

}  // namespace platform
