// Who and when the running process is: its id, and the milliseconds field
// of the current time. Thread-safe.
#ifndef PLATFORM_OS_PROCESS_ID_H_
#define PLATFORM_OS_PROCESS_ID_H_

#include <cstdint>

namespace platform {

[[nodiscard]] uint32_t CurrentProcessId();
// 0 to 999: the milliseconds within the current second of the clock.
[[nodiscard]] uint32_t CurrentMilliseconds();

}  // namespace platform

#endif  // PLATFORM_OS_PROCESS_ID_H_
