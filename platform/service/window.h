// The headless window and message-loop stand-in. Nothing is drawn: a window
// is a named endpoint with a window procedure, owned by the thread that
// created it, whose message queue that thread empties.
//
// Messages. PostMessage queues a message for the window's owner thread;
// GetMessage and PeekMessage return queued messages in order, and before
// that run every message sent to the calling thread's windows (the window
// procedure is called inside them, on the owner thread, as the original
// does). PostQuitMessage makes the next GetMessage return 0 once the queue
// holds nothing else. SendMessageTimeout calls the procedure directly when
// the caller owns the window, and otherwise hands the message to the owner
// thread, in this or another process, and waits for its result.
//
// Across processes. A window of class C named N listens on the local
// endpoint "wnd.<c>.<n>" (C and N in lower case, so that the names compare
// without case; local_endpoint.h: same account only). FindWindow in another
// process connects to it and gives a handle that SendMessageTimeout can use.
// A registered message (RegisterWindowMessage, ids 0xC000 to 0xFFFF) crosses
// by its name, so both sides agree on it whatever ids they drew; a window
// whose process never registered the name answers 0 without seeing it.
// Only one window of a class and name exists on the machine (per account):
// a second CreateNamedWindow fails with 183.
//
// Handles are nonzero ids from a counter, local to the process. Every
// function is thread-safe. Errors go to the thread's last error: 1407 no
// such class, 1410 class exists, 1400 no such window, 5 a window of another
// thread, 258 a send that timed out.
#ifndef PLATFORM_SERVICE_WINDOW_H_
#define PLATFORM_SERVICE_WINDOW_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/os/sync.h"

namespace platform {

using WindowHandle = uint32_t;
using WindowProc = int64_t (*)(WindowHandle window, uint32_t message, uint64_t wParam,
                               int64_t lParam);

// DO NOT CHANGE: the values are the system's.
inline constexpr uint32_t kWmCreate = 0x0001;
inline constexpr uint32_t kWmDestroy = 0x0002;
inline constexpr uint32_t kWmClose = 0x0010;
inline constexpr uint32_t kWmQuit = 0x0012;
inline constexpr uint32_t kWmQueryOpen = 0x0013;
inline constexpr uint32_t kWmUser = 0x0400;
inline constexpr uint32_t kFirstRegisteredMessage = 0xC000;
inline constexpr uint32_t kLastRegisteredMessage = 0xFFFF;

// How long a window's endpoint waits for a request's bytes, and how long
// DestroyWindow waits for the endpoint's thread.
inline constexpr uint32_t kWindowRequestReadTimeoutMs = 1000;
inline constexpr uint32_t kWindowListenerStopTimeoutMs = 5000;
// Sent messages a window's endpoint holds at once; more are answered with
// failure.
inline constexpr uint32_t kMaxPendingSentMessages = 32;

struct WindowMessage {
  WindowHandle window = 0;
  uint32_t message = 0;
  uint64_t wParam = 0;
  int64_t lParam = 0;
};

[[nodiscard]] bool RegisterWindowClass(std::string_view className, WindowProc proc);

// Creates a window on the calling thread and sends it WM_CREATE; a
// procedure answering -1 makes the creation fail. 0 on failure.
[[nodiscard]] WindowHandle CreateNamedWindow(std::string_view className,
                                             std::string_view windowName);
// Sends WM_DESTROY and removes the window. Only the owner thread may.
bool DestroyWindow(WindowHandle window);

bool ShowWindow(WindowHandle window, bool visible);
[[nodiscard]] bool IsWindowVisible(WindowHandle window);

// A window of this class and name, in this process or another; 0 when
// there is none.
[[nodiscard]] WindowHandle FindWindow(std::string_view className, std::string_view windowName);

// The process's id for message `name` (compared without case): the same id
// for every call with the name. 0 on failure (empty name, ids exhausted).
[[nodiscard]] uint32_t RegisterWindowMessage(std::string_view name);

// Queues a message for a window of this process.
bool PostMessage(WindowHandle window, uint32_t message, uint64_t wParam, int64_t lParam);
void PostQuitMessage(int32_t exitCode);

// 1 with a message, 0 with WM_QUIT (wParam = the exit code). Waits for ever.
[[nodiscard]] int GetMessage(WindowMessage* msg);
// Like GetMessage but does not wait: false when nothing is queued.
[[nodiscard]] bool PeekMessage(WindowMessage* msg);
int64_t DispatchMessage(const WindowMessage& msg);
// WM_CLOSE destroys the window; anything else answers 0.
int64_t DefWindowProc(WindowHandle window, uint32_t message, uint64_t wParam, int64_t lParam);

// Waits until one of `objects` is signalled (kWaitObject0 + its index) or
// the calling thread's queue holds something (kWaitObject0 +
// objects.size()), or `ms` pass (kWaitTimeout).
[[nodiscard]] uint32_t MsgWaitForObjects(std::span<Waitable* const> objects, uint32_t ms);

// Sends and waits up to `ms` for the result (*result, 0 when unset). False
// with 258 on time-out, 1400 for a window that is gone.
[[nodiscard]] bool SendMessageTimeout(WindowHandle window, uint32_t message, uint64_t wParam,
                                      int64_t lParam, uint32_t ms, int64_t* result);

}  // namespace platform

#endif  // PLATFORM_SERVICE_WINDOW_H_
