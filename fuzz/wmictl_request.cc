// Arbitrary bytes as a request of the WMI control channel, decoded as the
// channel does it: either refused with a reason, or a request that encodes
// back to the very same bytes and decodes again to itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/wmi/control_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform::wmi;
  ControlRequest request;
  std::string error;
  if (size >= kControlHeaderSize) {
    uint16_t op = 0;
    uint32_t payload = 0;
    bool headerOk = DecodeHeader(data, true, &op, &payload);
    bool ok = DecodeRequest(data, size, &request, &error);
    if (ok && !headerOk) std::abort();
  }
  if (!DecodeRequest(data, size, &request, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  std::vector<uint8_t> again = EncodeRequest(request);
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  ControlRequest twice;
  if (!DecodeRequest(again.data(), again.size(), &twice, &error)) std::abort();
  if (twice.pairs != request.pairs || twice.text != request.text || twice.op != request.op) std::abort();
  ControlReply reply;
  (void)DecodeReply(data, size, &reply, &error);
  return 0;
}
