// Texts for people of the Win32 error numbers platform/ gives
// (win32_error.h). No state beyond a per-thread buffer; thread-safe.
#ifndef PLATFORM_OS_ERROR_TEXT_H_
#define PLATFORM_OS_ERROR_TEXT_H_

#include <cstdint>

namespace platform {

// A short text for the numbers Win32FromErrno gives ("no such file or
// folder" for 2); "error N" for any other number, valid until the calling
// thread's next call.
[[nodiscard]] const char* Win32ErrorText(uint32_t code);

}  // namespace platform

#endif  // PLATFORM_OS_ERROR_TEXT_H_
