// A process with a window, for the cross-process window tests: creates
// window "TestWindow" of class "Test_CLASS", registers "Test_Message",
// prints "ready" and runs its message loop until WM_QUIT. The registered
// message answers wParam * 10; wParam 9 also ends the loop with exit code
// 9. A termination signal closes the window.
#include <cstdio>

#include "platform/service/termination_signal.h"
#include "platform/service/window.h"

namespace {

uint32_t g_message = 0;
platform::WindowHandle g_window = 0;

int64_t proc(platform::WindowHandle window, uint32_t message, uint64_t wParam, int64_t lParam) {
  if (message == g_message && g_message != 0) {
    if (wParam == 9) platform::PostQuitMessage(9);
    return static_cast<int64_t>(wParam) * 10;
  }
  if (message == platform::kWmDestroy) {
    platform::PostQuitMessage(0);
    return 0;
  }
  return platform::DefWindowProc(window, message, wParam, lParam);
}

}  // namespace

int main() {
  platform::TerminationSignals signals;
  if (platform::TerminationSignals::Open(&signals) != 0) return 2;
  if (!platform::RegisterWindowClass("Test_CLASS", proc)) return 2;
  g_window = platform::CreateNamedWindow("Test_CLASS", "TestWindow");
  if (g_window == 0) return 2;
  g_message = platform::RegisterWindowMessage("Test_Message");
  platform::TerminationWatcher watcher;
  if (watcher.Start(std::move(signals), [] {
        (void)platform::PostMessage(g_window, platform::kWmClose, 0, 0);
      }) != 0) {
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  platform::WindowMessage msg;
  while (platform::GetMessage(&msg) > 0) platform::DispatchMessage(msg);
  return static_cast<int>(msg.wParam);
}
