// The requests that start, stop or query remote access, from the service
// controls 130 to 132 or the registered window message, run one at a time
// on a worker thread.
//
// Thread-safe: the "request running" mark is an atomic test-and-set, so a
// request arriving from the control handler's thread while one from the
// window's thread runs (or the other way round) is refused with -2.
#ifndef SERVICELAYER_HOST_SL_CONTROL_H_
#define SERVICELAYER_HOST_SL_CONTROL_H_

#include <cstdint>

#include "platform/service/window.h"

inline constexpr uint32_t kSlRequestStartRemote = 2;
inline constexpr uint32_t kSlRequestStopRemote = 3;
inline constexpr uint32_t kSlRequestQueryRemote = 4;

// Request 4 answers the remote-access state at once. Requests 2 and 3 run
// on the worker: 1 when done (2: at least one module started), -1 when not
// (or the worker could not start), -2 while another request runs. With an
// owner window the caller's queue keeps being served while it waits
// (a WM_QUIT seen meanwhile is posted again); without one it just waits.
int SlRunControl(platform::WindowHandle owner, uint32_t request);

#endif  // SERVICELAYER_HOST_SL_CONTROL_H_
