/*
 * Accepts connections to a local endpoint on one thread and serves each, one request and one
 * reply, on a fixed pool of worker threads. Run accepts only while WaitForFreeWorker sees more
 * idle workers than queued connections, then pushes the connection onto accepted_; a worker pops
 * it under mu_, serves it unlocked, and counts itself idle again. The eventfd wake_ ends both the
 * blocking accept and the retry pauses: Stop writes it, then EndThreads sets stopping_ so every
 * waiter on changed_ returns. A failing accept is logged once, retried with a doubling pause, and
 * its recovery logged with the count of failures.
 */
#include "platform/wmi/control_channel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/com/hresult.h"
#include "platform/os/eventlog.h"
#include "platform/os/win32_error.h"
#include "platform/wmi/wbem_status.h"

namespace platform::wmi {

namespace {

void sendReply(int fd, HRESULT hr, std::string message, std::string output = {}) {
  ControlReply reply;
  reply.hresult = hr;
  reply.message = std::move(message);
  reply.output = std::move(output);
  // The 12 is the payload's fixed part, the u32 HRESULT plus the two u32 text counts, so this
  // tests the exact payload size against what DecodeReply on the client accepts.
  if (reply.output.size() + reply.message.size() + 12 > kMaxReplyPayload) {
    reply.hresult = WBEM_E_FAILED;
    reply.message = "the reply is too large; ask for less (one class at a time)";
    reply.output.clear();
  }
  // A failed send is dropped: the connection ends here either way.
  std::vector<uint8_t> frame = EncodeReply(reply);
  (void)SendExact(fd, frame.data(), frame.size(), kControlRequestTimeoutMs);
}

void logAcceptEvent(uint16_t type, uint32_t id, const std::string& text) {
  const std::string strings[] = {text};
  (void)EventLogReport(kWmiEventSource, type, 0, id, "", strings);
}

}  // namespace

uint32_t ControlChannel::Start(std::string_view endpoint, ControlHandler* handler) {
  // Stop first, so calling Start again on a running channel replaces the old threads and endpoint.
  Stop();
  LocalListener listener;
  if (uint32_t rc = LocalListener::Open(endpoint, &listener); rc != kErrorSuccess) return rc;
  // Non-blocking so the write in Stop cannot block; nothing in this file reads it, so once written
  // it stays readable.
  UniqueFile wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return SetLastErrorFromErrno(errno);
  listener_ = std::move(listener);
  wake_ = std::move(wake);
  handler_ = handler;
  acceptFailures_.store(0);
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = false;
    idle_ = 0;
    accepted_.clear();
  }
  uint32_t rc = kErrorSuccess;
  for (uint32_t i = 0; i < kControlWorkers; ++i) {
    Thread worker;
    // A worker that cannot start ends the loop; rc keeps its error in case no thread runs at all.
    if (!worker.Start([this] { Work(); })) {
      rc = LastError();
      break;
    }
    workers_.push_back(std::move(worker));
  }
  // Fewer workers than asked still serve; none cannot.
  if (workers_.empty() || !thread_.Start([this] { Run(); })) {
    // When workers started but the accepting thread did not, rc is still success and the error
    // comes from that failed Start.
    if (rc == kErrorSuccess) rc = LastError();
    EndThreads();
    listener_.Close();
    wake_.reset();
    return rc;
  }
  return kErrorSuccess;
}

void ControlChannel::Stop() {
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof(one));
  EndThreads();
  listener_.Close();
  wake_.reset();
}

void ControlChannel::EndThreads() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_ so the wait predicates in Work and WaitForFreeWorker cannot miss it.
    stopping_ = true;
  }
  changed_.notify_all();
  // Each thread ends after the request it serves, which is bounded by the
  // channel's time-outs and the handler.
  if (thread_.joinable()) (void)thread_.Join(kInfinite);
  for (Thread& worker : workers_) (void)worker.Join(kInfinite);
  workers_.clear();
  std::lock_guard<std::mutex> lock(mu_);
  // Destroying each UniqueFile closes the connection the peer is waiting on.
  accepted_.clear();  // accepted, never served: closed
}

bool ControlChannel::WaitForFreeWorker() {
  std::unique_lock<std::mutex> lock(mu_);
  // A connection is accepted only if a worker is left for it: 4 idle and 3 queued lets one more
  // in, 3 idle and 3 queued waits.
  changed_.wait(lock, [&] { return stopping_ || idle_ > accepted_.size(); });
  return !stopping_;
}

void ControlChannel::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ++idle_;
    // Wakes Run, whose WaitForFreeWorker may be waiting for this worker to become idle.
    changed_.notify_all();
    changed_.wait(lock, [&] { return stopping_ || !accepted_.empty(); });
    --idle_;
    if (stopping_) return;
    UniqueFile conn = std::move(accepted_.front());
    accepted_.pop_front();
    lock.unlock();
    // handler_ is read without the lock; Start sets it before any thread runs and nothing changes
    // it while they do.
    ServeConnection(conn.get(), handler_);
    conn.reset();
    lock.lock();
  }
}

void ControlChannel::Run() {
  uint64_t failedInRow = 0;
  uint32_t lastError = 0;
  uint32_t pauseMs = 0;
  for (;;) {
    if (!WaitForFreeWorker()) return;  // stopped
    UniqueFile conn;
    // Accept serves only peers of the service account and root.
    uint32_t rc = listener_.Accept(wake_.get(), kInfinite, &conn);
    if (rc == kErrorWaitTimeout) continue;
    // On a failed accept, a zero-time poll of wake_ tells a wake by Stop from a real failure.
    if (rc != kErrorSuccess && PauseOrStop(0)) return;  // stopped
    if (rc == kErrorSuccess) {
      if (failedInRow != 0) {
        logAcceptEvent(kEventInformation, kEventAcceptWorksAgain,
                       "the WMI control channel accepts connections again after " +
                           std::to_string(failedInRow) + " failed accepts (last error " +
                           std::to_string(lastError) + ")");
        failedInRow = 0;
        pauseMs = 0;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        accepted_.push_back(std::move(conn));
      }
      changed_.notify_all();
      continue;
    }
    acceptFailures_.fetch_add(1);
    lastError = rc;
    // Only the first failure of a run is logged; the rest are counted in failedInRow for the
    // recovery report.
    if (failedInRow++ == 0) {
      // May not get through for the very reason the accept failed; the
      // report of the recovery says it again.
      logAcceptEvent(kEventWarning, kEventAcceptFailing,
                     "the WMI control channel cannot accept a connection (error " + std::to_string(rc) +
                         "); it tries again");
    }
    // The pause runs 10, 20, 40, ... 640, then min(1280, 1000) = 1000 ms for every later failure
    // in a row.
    pauseMs = pauseMs == 0 ? kAcceptRetryFirstMs : std::min(pauseMs * 2, kAcceptRetryMaxMs);
    if (PauseOrStop(pauseMs)) return;
  }
}

bool ControlChannel::PauseOrStop(uint32_t ms) {
  struct pollfd p = {wake_.get(), POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(ms));
  } while (n < 0 && errno == EINTR);
  // Only a readable wake_ counts as stopped; a time-out, or a poll error other than EINTR, returns
  // false and Run tries again.
  return n > 0;
}

void ControlChannel::ServeConnection(int fd, ControlHandler* handler) {
  uint8_t header[kControlHeaderSize];
  if (RecvExact(fd, header, sizeof(header), kControlRequestTimeoutMs) != kErrorSuccess) return;
  uint16_t op = 0;
  uint32_t payloadSize = 0;
  // The payload size is bounded here before the buffer is sized by it, so a peer can make it at
  // most kMaxRequestPayload plus the header.
  if (!DecodeHeader(header, true, &op, &payloadSize)) {
    sendReply(fd, WBEM_E_INVALID_PARAMETER,
              "not a control request of this version, or larger than " +
                  std::to_string(kMaxRequestPayload) + " bytes");
    return;
  }
  std::vector<uint8_t> frame(kControlHeaderSize + payloadSize);
  std::memcpy(frame.data(), header, sizeof(header));
  if (payloadSize > 0 &&
      RecvExact(fd, frame.data() + kControlHeaderSize, payloadSize, kControlRequestTimeoutMs) !=
          kErrorSuccess) {
    return;  // cut short: nothing to answer
  }
  ControlRequest request;
  std::string error;
  if (!DecodeRequest(frame.data(), frame.size(), &request, &error)) {
    sendReply(fd, WBEM_E_INVALID_PARAMETER, "bad request: " + error);
    return;
  }
  ControlReply reply;
  // The reply starts with hresult 0, so a handler that leaves it untouched reports success.
  handler->Handle(request, &reply);
  sendReply(fd, reply.hresult, std::move(reply.message), std::move(reply.output));
}

uint32_t SendControlRequest(std::string_view endpoint, const ControlRequest& request,
                            ControlReply* reply, uint32_t replyTimeoutMs) {
  UniqueFile conn;
  if (uint32_t rc = ConnectEndpoint(endpoint, &conn); rc != kErrorSuccess) return rc;
  std::vector<uint8_t> frame = EncodeRequest(request);
  if (uint32_t rc = SendExact(conn.get(), frame.data(), frame.size(), kControlRequestTimeoutMs);
      rc != kErrorSuccess) {
    return rc;
  }
  uint8_t header[kControlHeaderSize];
  // The header waits replyTimeoutMs because the server answers only after the handler finishes;
  // the rest of the reply then gets the shorter request time-out.
  if (uint32_t rc = RecvExact(conn.get(), header, sizeof(header), replyTimeoutMs); rc != kErrorSuccess) {
    return rc;
  }
  uint16_t op = 0;
  uint32_t payloadSize = 0;
  // Checking the header first bounds the allocation below by kMaxReplyPayload.
  if (!DecodeHeader(header, false, &op, &payloadSize)) return kErrorInvalidData;
  std::vector<uint8_t> whole(kControlHeaderSize + payloadSize);
  std::memcpy(whole.data(), header, sizeof(header));
  if (payloadSize > 0) {
    if (uint32_t rc = RecvExact(conn.get(), whole.data() + kControlHeaderSize, payloadSize,
                                kControlRequestTimeoutMs);
        rc != kErrorSuccess) {
      return rc;
    }
  }
  std::string error;
  if (!DecodeReply(whole.data(), whole.size(), reply, &error)) return kErrorInvalidData;
  return kErrorSuccess;
}

}  // namespace platform::wmi
