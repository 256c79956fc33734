// A recording stand-in of the security provider for the remote server's
// tests: "RuddockTestProvider.dll" with the ordinals the server binds (200
// to 225, 228, 232, 290; 500 to 503 in recording_forwarder.h). The management functions and 290 go on to the
// scripted local API ("ScriptedLocalApi.dll"); the MAGroups table, the
// credentials check (the recorded principal must equal the caller's) and
// the audit calls are its own and recorded here.
//
// Thread-safe: one lock guards the records.
#ifndef TESTS_REMOTE_RPCSERVER_RECORDING_PROVIDER_H_
#define TESTS_REMOTE_RPCSERVER_RECORDING_PROVIDER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dmi/dmi_api.h"

#define RTP_EXPORT __attribute__((visibility("default")))

namespace rtp {

inline constexpr const char kLibrary[] = "RuddockTestProvider.dll";

struct Audit {
  DmiHandle handle;
  uint32_t command;
  uint32_t status;
};

struct Entry {
  std::string principal;  // UTF-8 of the UCS-2 principal; "" when null
  bool hasPrincipal = false;
  std::vector<std::optional<std::string>> names;
  bool hasNames = false;
  std::string rpc, transport, address;
  std::vector<uint8_t> sid;
};

RTP_EXPORT void Reset();
// Forgets the audits and call counts only.
RTP_EXPORT void ClearCounts();
RTP_EXPORT std::vector<Audit> Audits();
// The entry recorded for `handle`, if any.
RTP_EXPORT std::optional<Entry> EntryOf(DmiHandle handle);
// The next insert is refused.
RTP_EXPORT void RefuseNextInsert();
// The next call of the management function `ordinal` throws
// std::bad_alloc, as an allocation that fails in a provider does.
RTP_EXPORT void ThrowOnNextCall(uint32_t ordinal);
// Calls of the provider's `ordinal` that got past the server's checks.
RTP_EXPORT uint32_t Calls(uint32_t ordinal);

}  // namespace rtp

#endif  // TESTS_REMOTE_RPCSERVER_RECORDING_PROVIDER_H_
