// The events the platform layer reports itself, all under the source
// kPlatformEventSource in the event log (eventlog.h): configuration it
// refuses to trust or to rewrite, and libraries named by configuration,
// and their texts.
//
// ReportPlatformEvent never recurses: the event log reads the registry to
// find the source's log, and a refusal met during that read is not reported
// again (the log then falls back to "Application"). Thread-safe.
#ifndef PLATFORM_OS_PLATFORM_EVENTS_H_
#define PLATFORM_OS_PLATFORM_EVENTS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/message_catalogue.h"

namespace platform {

inline constexpr const char kPlatformEventSource[] = "DmiPlatform";

enum PlatformEventId : uint32_t {
  // A configuration file (registry, INI) is not trusted: {path, reason}.
  kEventConfigRefused = 1,
  // A configuration file does not parse whole, so it is not rewritten:
  // {path, line number, line}.
  kEventConfigUnparsable = 2,
  // A library named by configuration is refused: {name, reason}.
  kEventLibraryRefused = 3,
  // A library named by configuration was resolved: {name, path}.
  kEventLibraryResolved = 4,
  // An RPC server closed connections at once, a budget being full: {how
  // many since the last such event, the budget}. At most one a minute.
  kEventRpcConnectionsRefused = 5,
  // An RPC server refused a login of Windows NT authentication: {account,
  // client address, reason}. Never a response, hash or password.
  kEventRpcLoginRefused = 6,
  // A folder of this account was given the mode it must have: {path, mode
  // found, mode set}, both in octal.
  kEventFolderModeSet = 7,
  // An RPC server did not start: {server, the cause in words}.
  kEventRpcServerNotStarted = 8,
};

// The texts of these events, in English for every language: the catalogue
// the event log formats this source's records with when no message library
// is registered for it. Static.
[[nodiscard]] const MessageCatalogue& PlatformEventCatalogue();

// Appends the event (type from eventlog.h's EventType) and sends it to
// syslog; failures to log are dropped.
void ReportPlatformEvent(uint16_t type, uint32_t eventId, const std::vector<std::string>& strings);

}  // namespace platform

#endif  // PLATFORM_OS_PLATFORM_EVENTS_H_
