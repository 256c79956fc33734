// The service layer's event indices and the table that maps each to the id
// of its message in the message library Ebbrook (ebbrook.cc). An event index
// is what the service layer reports (host/sl_events.h); the event log
// records the id, and the texts are looked up by id and language.
//
// Ids: severity in the top two bits, facility 2, the index as the code.
// DO NOT CHANGE: stored event-log records and the library carry them.
#ifndef SERVICELAYER_MESSAGES_EVENT_MESSAGES_H_
#define SERVICELAYER_MESSAGES_EVENT_MESSAGES_H_

#include <cstdint>

inline constexpr uint32_t kEventIdCount = 53;

// Event indices the code names (the others are reported by number only, or
// not at all).
inline constexpr uint32_t kEvSetupEnvironment = 2;
inline constexpr uint32_t kEvCreateDirectory = 32;
inline constexpr uint32_t kEvChecksumRecovered = 42;
inline constexpr uint32_t kEvAlreadyRunning = 46;
inline constexpr uint32_t kEvCantInitResources = 47;
inline constexpr uint32_t kEvNoErrorDescription = 48;
inline constexpr uint32_t kEvCaption = 49;
inline constexpr uint32_t kEvRpcServerStart = 50;
inline constexpr uint32_t kEvRpcServerLoad = 51;
inline constexpr uint32_t kEvSecurityProviderInit = 52;

// The language of the texts every other language falls back to (en-US).
inline constexpr uint16_t kEventFallbackLanguage = 1033;
// The languages the library carries.
inline constexpr uint16_t kEventLanguages[] = {1031, 1033, 1034, 1040, 1041, 5132};

inline constexpr uint32_t EventIdOf(uint32_t index) {
  if (index == 0 || index >= kEventIdCount) return 0;
  if (index == kEvChecksumRecovered) return 0x8002002A;
  if (index == kEvCaption) return 0x40020031;
  return 0xC0020000 + index;
}

// `EventIdTable`: the 53 ids by index, entry 0 being 0.
extern const uint32_t EventIdTable[kEventIdCount];

#endif  // SERVICELAYER_MESSAGES_EVENT_MESSAGES_H_
