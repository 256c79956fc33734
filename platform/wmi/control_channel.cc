#include "platform/wmi/control_channel.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>
#include <vector>

#include "platform/com/hresult.h"
#include "platform/os/win32_error.h"
#include "platform/wmi/wbem_status.h"

namespace platform::wmi {

namespace {

void sendReply(int fd, HRESULT hr, std::string message, std::string output = {}) {
  ControlReply reply;
  reply.hresult = hr;
  reply.message = std::move(message);
  reply.output = std::move(output);
  if (reply.output.size() + reply.message.size() + 12 > kMaxReplyPayload) {
    reply.hresult = WBEM_E_FAILED;
    reply.message = "the reply is too large; ask for less (one class at a time)";
    reply.output.clear();
  }
  std::vector<uint8_t> frame = EncodeReply(reply);
  (void)SendExact(fd, frame.data(), frame.size(), kControlRequestTimeoutMs);
}

}  // namespace

uint32_t ControlChannel::Start(std::string_view endpoint, ControlHandler* handler) {
  Stop();
  LocalListener listener;
  if (uint32_t rc = LocalListener::Open(endpoint, &listener); rc != kErrorSuccess) return rc;
  UniqueFile wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return SetLastErrorFromErrno(errno);
  listener_ = std::move(listener);
  wake_ = std::move(wake);
  handler_ = handler;
  if (!thread_.Start([this] { Run(); })) {
    uint32_t rc = LastError();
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
  // The thread ends after the request it serves, which is bounded by the
  // channel's time-outs and the handler.
  (void)thread_.Join(kInfinite);
  listener_.Close();
  wake_.reset();
}

void ControlChannel::Run() {
  for (;;) {
    UniqueFile conn;
    uint32_t rc = listener_.Accept(wake_.get(), kInfinite, &conn);
    if (rc == kErrorSuccess) {
      ServeConnection(conn.get(), handler_);
      continue;
    }
    if (rc != kErrorWaitTimeout) return;  // stopped, or the listener broke
  }
}

void ControlChannel::ServeConnection(int fd, ControlHandler* handler) {
  if (!PeerIsSameAccount(fd)) {
    sendReply(fd, WBEM_E_ACCESS_DENIED, "only the service account and root may use this channel");
    return;
  }
  uint8_t header[kControlHeaderSize];
  if (RecvExact(fd, header, sizeof(header), kControlRequestTimeoutMs) != kErrorSuccess) return;
  uint16_t op = 0;
  uint32_t payloadSize = 0;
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
  if (uint32_t rc = RecvExact(conn.get(), header, sizeof(header), replyTimeoutMs); rc != kErrorSuccess) {
    return rc;
  }
  uint16_t op = 0;
  uint32_t payloadSize = 0;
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
