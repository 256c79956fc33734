// The indication forwarder of the recording provider (ordinals 500 to
// 503): records each call, fails the one a test scripts, keeps the sender
// tables registered per rpc name, and lets a test call a sender the way
// the forwarder does (503 waits until no such send runs).
//
// Thread-safe: one lock guards the records.
#ifndef TESTS_REMOTE_RPCSERVER_RECORDING_FORWARDER_H_
#define TESTS_REMOTE_RPCSERVER_RECORDING_FORWARDER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "dmi/dmi_api.h"

#define RTP_EXPORT __attribute__((visibility("default")))

namespace rtp {

struct ForwarderCall {
  uint32_t ordinal;
  std::string rpcName;    // 502, 503
  std::string transport;  // 502
  bool operator==(const ForwarderCall&) const = default;
};

RTP_EXPORT std::vector<ForwarderCall> ForwarderCalls();
// The `nth` (1-based) later call of `ordinal` returns `status`; 0 clears.
RTP_EXPORT void FailForwarderCall(uint32_t ordinal, uint32_t nth, uint32_t status);
RTP_EXPORT void ResetForwarder();
// True, with *out (when not null) the senders registered for `rpcName`,
// while registered.
RTP_EXPORT bool SendersOf(const std::string& rpcName, DmiIndicationCallbacks* out);
// Runs `send` as a send of the senders of `rpcName` (counted for 503):
// false when none are registered.
RTP_EXPORT bool RunSend(const std::string& rpcName, uint32_t (*send)(const DmiIndicationCallbacks&, void*),
                        void* arg, uint32_t* status);

// The ordinals.
uint32_t RtpStartUpIndicationForwarder();
void RtpShutDownIndicationForwarder();
uint32_t RtpStartForwardingIndication(DmiIndicationCallbacks* senders, const char* rpcName,
                                      const char* transportName);
uint32_t RtpStopForwardingIndication(const char* rpcName);

}  // namespace rtp

#endif  // TESTS_REMOTE_RPCSERVER_RECORDING_FORWARDER_H_
