/*
 * Runs start and stop requests for remote access on a worker thread, one at a time. Meanwhile the
 * caller either just waits or keeps serving its window messages. gSlControlRunning marks a request
 * in progress: it is set by test_and_set and cleared on the way out, whether or not the worker
 * started. A query reads the state at once and never touches the mark.
 */
#include "servicelayer/host/sl_control.h"

#include <atomic>
#include <memory>

#include "platform/os/sync.h"
#include "platform/os/thread.h"
#include "servicelayer/host/sl_core_hooks.h"

namespace {

std::atomic_flag gSlControlRunning = ATOMIC_FLAG_INIT;

// `SlControlThread`.
int slControlWork(uint32_t request) {
  if (request == kSlRequestStopRemote) {
    SlDmi2().pfnDmi2StopRemoteAccess();
    // A stop always answers 1.
    return 1;
  }
  if (request == kSlRequestStartRemote) {
    // A start answers 1 only when at least one module runs afterwards. Any other request answers
    // -1.
    return SlDmi2().pfnDmi2StartRemoteAccess() > 0 ? 1 : -1;
  }
  return -1;
}

}  // namespace

int SlRunControl(platform::WindowHandle owner, uint32_t request) {
  if (request == kSlRequestQueryRemote) return static_cast<int>(SlDmi2().pfnDmi2GetRemoteState());
  // test_and_set returns the previous value, so a request arriving while another runs gets -2 and
  // leaves the mark set for the running one.
  if (gSlControlRunning.test_and_set()) return -2;

  struct Work {
    platform::Event done{true, false};
    std::atomic<int> result{-1};
  };
  // Both the worker's lambda and this function own `work`, so the event and the result exist for
  // as long as either side uses them.
  auto work = std::make_shared<Work>();
  platform::Thread worker;
  int result = -1;
  if (worker.Start([work, request] {
        work->result = slControlWork(request);
        work->done.Set();
      })) {
    bool waitAlone = owner == 0;
    for (;;) {
      if (waitAlone) {
        (void)work->done.Wait(platform::kInfinite);
        break;
      }
      platform::Waitable* objects[] = {&work->done};
      uint32_t rc = platform::MsgWaitForObjects(objects, platform::kInfinite);
      if (rc == platform::kWaitObject0) break;
      // The value one past the worker's event means a message is waiting. Any other value drops to
      // a plain wait, so a failing call cannot spin the loop.
      if (rc != platform::kWaitObject0 + 1) {
        waitAlone = true;
        continue;
      }
      platform::WindowMessage msg;
      if (platform::PeekMessage(&msg)) {
        if (msg.message == platform::kWmQuit) {
          // WM_QUIT is posted again so the owner's own loop still sees it, and the pumping stops.
          platform::PostQuitMessage(static_cast<int32_t>(msg.wParam));
          waitAlone = true;
        } else {
          platform::DispatchMessage(msg);
        }
      }
    }
    (void)worker.Join(platform::kInfinite);
    // The result is read after Join. If the thread never started, the answer stays -1.
    result = work->result;
  }
  gSlControlRunning.clear();
  return result;
}
