// The Win32 error numbers that the system's code compares against, and the
// one place where errno becomes one of them. Everything above platform/
// sees only these numbers.
#ifndef PLATFORM_OS_WIN32_ERROR_H_
#define PLATFORM_OS_WIN32_ERROR_H_

#include <cstdint>

namespace platform {

// DO NOT CHANGE: the values are the system's.
enum Win32Error : uint32_t {
  kErrorSuccess = 0,
  kErrorInvalidFunction = 1,
  kErrorFileNotFound = 2,
  kErrorPathNotFound = 3,
  kErrorTooManyOpenFiles = 4,
  kErrorAccessDenied = 5,
  kErrorInvalidHandle = 6,
  kErrorNotEnoughMemory = 8,
  kErrorOutOfMemory = 14,
  kErrorNoMoreFiles = 18,
  kErrorWriteProtect = 19,
  kErrorSharingViolation = 32,
  kErrorLockViolation = 33,
  kErrorHandleEof = 38,
  kErrorNotSupported = 50,
  kErrorFileExists = 80,
  kErrorInvalidParameter = 87,
  kErrorBrokenPipe = 109,
  kErrorDiskFull = 112,
  kErrorCallNotImplemented = 120,
  kErrorInsufficientBuffer = 122,
  kErrorInvalidName = 123,
  kErrorModNotFound = 126,
  kErrorProcNotFound = 127,
  kErrorDirNotEmpty = 145,
  kErrorBusy = 170,
  kErrorAlreadyExists = 183,
  kErrorFilenameExcedRange = 206,
  kErrorMoreData = 234,
  kErrorWaitTimeout = 258,
  kErrorNoMoreItems = 259,
  kErrorNotOwner = 288,
  kErrorTooManyPosts = 298,  // a semaphore released past its maximum
  kErrorIoPending = 997,
  kErrorBadPathname = 161,
  kErrorServiceNotStarted = 1063,  // "the service process could not connect"
  kErrorNoneMapped = 1332,  // no account has this name or SID
  kErrorInvalidData = 13,
  kErrorTimeout = 1460,
};

// Maps an errno value to the Win32 number the code above expects:
// ENOENT 2, ENOTDIR 3, EACCES/EPERM 5, EBADF 6, ENOMEM 14, EEXIST 80,
// EINVAL 87, ENOSPC 112, ENOSYS 120, ENAMETOOLONG 206, ENOTEMPTY 145,
// EBUSY 170, ETIMEDOUT 1460, EMFILE 4, EROFS 19; anything else 1
// (kErrorInvalidFunction) so that no failure reads as success.
[[nodiscard]] uint32_t Win32FromErrno(int err);

// The calling thread's last error, as the original's GetLastError: every
// platform call that fails sets it; a success does not clear it.
[[nodiscard]] uint32_t LastError();
void SetLastError(uint32_t code);
// Sets the last error from errno and returns it.
uint32_t SetLastErrorFromErrno(int err);

}  // namespace platform

#endif  // PLATFORM_OS_WIN32_ERROR_H_
