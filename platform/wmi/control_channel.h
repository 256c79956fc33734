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
// Requests are served by a fixed pool of kControlWorkers threads made at
// Start, so a long one (a large load) holds up no other: a listing is
// answered while a load runs. The channel's own thread accepts a
// connection only while a worker is free; the others wait in the socket's
// backlog.
//
// Thread-safety: Start and Stop belong to the owner's thread; the handler is
// called on the channel's worker threads, up to kControlWorkers requests at
// once, so it must be safe on any thread (RepositoryControl is: the
// repository serialises its writers).
#ifndef PLATFORM_WMI_CONTROL_CHANNEL_H_
#define PLATFORM_WMI_CONTROL_CHANNEL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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
// Requests served at once (the worker threads).
inline constexpr uint32_t kControlWorkers = 4;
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

  // Ends the threads after the requests in progress (connections accepted
  // but not yet served are closed). Nothing when not started.
  void Stop();

  // Accepts that failed since Start (any thread may ask).
  [[nodiscard]] uint64_t AcceptFailures() const { return acceptFailures_.load(); }

 private:
  void Run();
  // A worker: serves the accepted connections handed to it until Stop.
  void Work();
  // Tells every thread to end and joins them.
  void EndThreads();
  // Waits until a worker is free: false when stopped.
  bool WaitForFreeWorker();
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
  std::vector<Thread> workers_;
  // Guard the three fields below them (std::mutex carries no annotation).
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<UniqueFile> accepted_;  // waiting for a worker
  size_t idle_ = 0;                  // workers waiting for a connection
  bool stopping_ = false;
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
