// The service layer's console prints and the "errors.log" line writer.
// The console is standard output. "errors.log" is opened and closed by the
// service host; lines written while it is closed are dropped. Thread-safe:
// lines never interleave.
#ifndef SERVICELAYER_PLATFORM_OS_PRINT_H_
#define SERVICELAYER_PLATFORM_OS_PRINT_H_

#include <cstdint>

// "%s\n" to the console.
void OsPrint(const char* text);
// "assertion at %s(%d)\n" to the console; the caller carries on.
void OsAssertPrint(const char* sourceFile, int line);

// Opens `path` for appending as "errors.log" (closing one already open):
// made mode 0600 whatever the umask, never through a link (a link or
// anything but a regular file there is refused); false when it cannot be
// opened.
bool OsErrorLogOpen(const char* path);
void OsErrorLogClose();
[[nodiscard]] bool OsErrorLogIsOpen();
// "%s\n" to "errors.log" when it is open.
void OsErrorLogPrint(const char* text);

inline constexpr uint32_t kOsLastErrorTextSize = 12;
// The thread's last error in decimal into `buffer` (kOsLastErrorTextSize
// bytes); returns buffer.
char* OsLastErrorText(char* buffer);

#endif  // SERVICELAYER_PLATFORM_OS_PRINT_H_
