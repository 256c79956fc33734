// The control channel of the WMI stand-in: how programs outside the mapper's
// process (`wmictl`) change the WMI data the mapper sees and raise events.
//
// The channel is a local endpoint (platform/os/local_endpoint.h): a Unix
// socket of mode 0600 in the service account's private runtime folder (mode
// 0700, owned by the account, not a link; anything else there is refused).
// Every connection is checked again when it is accepted, with the kernel's
// peer credentials: only the service account itself and root are served; a
// peer of any other account is dropped unanswered and nothing is read from
// it. A connection carries one request and one reply (control_protocol.h);
// a request that is cut short, too large or malformed gets
// WBEM_E_INVALID_PARAMETER and never reaches the handler, so it changes
// nothing.
//
// An accept that fails (out of descriptors, say) does not end the channel:
// the failure goes to the event log (source kWmiEventSource) and the
// channel tries again after a pause that doubles from kAcceptRetryFirstMs
// up to kAcceptRetryMaxMs while the failures go on; once an accept works
// again that is logged too, with the count of failed ones.
//
// Thread-safety: Start and Stop belong to the owner's thread; the handler is
// called on the channel's own thread, one request at a time.
#ifndef PLATFORM_WMI_CONTROL_CHANNEL_H_
#define PLATFORM_WMI_CONTROL_CHANNEL_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os/file.h"
#include "platform/os/local_endpoint.h"
#include "platform/os/thread.h"
#include "platform/wmi/control_protocol.h"

namespace platform::wmi {

// The endpoint of the mapper's stand-in (prefixed by DMI_IPC_NAMESPACE).
inline constexpr char kControlEndpoint[] = "wmi-control";
// How long the channel gives a peer to send its whole request, and to take
// the reply.
inline constexpr uint32_t kControlRequestTimeoutMs = 10000;
// How long a client waits for the reply once its request is sent (loading
// a large MOF file takes a while).
inline constexpr uint32_t kControlReplyTimeoutMs = 60000;
// The pauses after a failed accept: the first, and the longest.
inline constexpr uint32_t kAcceptRetryFirstMs = 10;
inline constexpr uint32_t kAcceptRetryMaxMs = 1000;
// The event-log source of the stand-in's reports.
inline constexpr char kWmiEventSource[] = "WmiStandIn";
// Event ids of the channel's reports.
inline constexpr uint32_t kEventAcceptFailing = 2;
inline constexpr uint32_t kEventAcceptWorksAgain = 3;

// What carries out the requests. `request` has passed DecodeRequest.
class ControlHandler {
 public:
  virtual ~ControlHandler() = default;
  virtual void Handle(const ControlRequest& request, ControlReply* reply) = 0;
};

class ControlChannel {
 public:
  ControlChannel() = default;
  ~ControlChannel() { Stop(); }
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  // Takes `endpoint` and serves it on a thread of its own with `handler`,
  // which must outlive Stop. A Win32 error: 183 when a live process serves
  // the endpoint already, 5 for a runtime folder that fails the checks.
  [[nodiscard]] uint32_t Start(std::string_view endpoint, ControlHandler* handler);

  // Ends the thread after the request in progress. Nothing when not started.
  void Stop();

  // Accepts that failed since Start (any thread may ask).
  [[nodiscard]] uint64_t AcceptFailures() const { return acceptFailures_.load(); }

 private:
  void Run();
  // Waits `ms` or until Stop: true when stopped.
  bool PauseOrStop(uint32_t ms);
  // Serves one accepted peer: reads the request, has `handler` carry it
  // out, replies.
  static void ServeConnection(int fd, ControlHandler* handler);

  LocalListener listener_;
  UniqueFile wake_;  // an eventfd: readable once Stop was called
  ControlHandler* handler_ = nullptr;
  std::atomic<uint64_t> acceptFailures_{0};
  Thread thread_;
};

// Sends `request` to the channel at `endpoint` and waits for the reply: a
// Win32 error of the connection (2 when nobody serves it, 5 for a server of
// another account, 258 on time-out, 13 for a reply that does not decode).
// On success *reply holds the handler's answer, whose hresult may still say
// that the request failed; on failure *reply is unspecified.
[[nodiscard]] uint32_t SendControlRequest(std::string_view endpoint, const ControlRequest& request,
                                          ControlReply* reply,
                                          uint32_t replyTimeoutMs = kControlReplyTimeoutMs);

}  // namespace platform::wmi

#endif  // PLATFORM_WMI_CONTROL_CHANNEL_H_
