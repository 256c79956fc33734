// What the service-manager stand-in and a service say to each other: the
// status record with its states, controls and error numbers, and the byte
// layouts of the control exchange and of the status file.
//
// Control exchange (one request, one reply, per connection to the service's
// endpoint "svc.<name>"), little-endian:
//   request, kControlRequestSize bytes:
//     0 u32 magic kControlRequestMagic   4 u16 version 1   6 u16 0
//     8 u32 control
//   reply, kControlReplySize bytes:
//     0 u32 magic kControlReplyMagic     4 u16 version 1   6 u16 0
//     8 u32 result: 0, or the Win32 error of the control
//    12 the status record (kStatusRecordSize bytes, below)
// Status record, 32 bytes: service type, current state, controls accepted,
// win32 exit code, service-specific exit code, checkpoint, wait hint,
// process id, each u32.
// Status file "<runtime folder>/<prefix>svc.<name>.status", kStatusFileSize
// bytes: 0 u32 magic kStatusFileMagic, 4 u32 version 1, 8 the status
// record, 40 u32 FNV-1a of bytes 0..39. It holds the last status the
// service reported and is read when the service no longer answers.
//
// Header-only; no state.
#ifndef PLATFORM_SERVICE_SERVICE_STATUS_H_
#define PLATFORM_SERVICE_SERVICE_STATUS_H_

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace platform {

// DO NOT CHANGE: the values are the system's.
enum ServiceState : uint32_t {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
  kServiceContinuePending = 5,
  kServicePausePending = 6,
  kServicePaused = 7,
};

enum ServiceControl : uint32_t {
  kServiceControlStop = 1,
  kServiceControlPause = 2,
  kServiceControlContinue = 3,
  kServiceControlInterrogate = 4,
  kServiceControlShutdown = 5,
  kServiceControlUserFirst = 128,  // user controls 128 to 255
  kServiceControlUserLast = 255,
};

enum ServiceAccept : uint32_t {
  kServiceAcceptStop = 0x1,
  kServiceAcceptPauseContinue = 0x2,
  kServiceAcceptShutdown = 0x4,
};

inline constexpr uint32_t kServiceWin32OwnProcess = 0x10;

enum ServiceStartType : uint32_t {
  kServiceAutoStart = 2,
  kServiceDemandStart = 3,
  kServiceDisabled = 4,
};

// Win32 errors of the service manager and the window stand-in.
inline constexpr uint32_t kErrorInvalidServiceControl = 1052;
inline constexpr uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceDisabled = 1058;
inline constexpr uint32_t kErrorCircularDependency = 1059;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr uint32_t kErrorServiceNotActive = 1062;
inline constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr uint32_t kErrorServiceSpecificError = 1066;
inline constexpr uint32_t kErrorProcessAborted = 1067;
inline constexpr uint32_t kErrorServiceDependencyFail = 1068;
inline constexpr uint32_t kErrorServiceExists = 1073;
inline constexpr uint32_t kErrorServiceDependencyDeleted = 1075;
inline constexpr uint32_t kErrorInvalidWindowHandle = 1400;
inline constexpr uint32_t kErrorCannotFindWndClass = 1407;
inline constexpr uint32_t kErrorClassAlreadyExists = 1410;
inline constexpr uint32_t kErrorWindowOfOtherThread = 1408;

struct ServiceStatus {
  uint32_t serviceType = kServiceWin32OwnProcess;
  uint32_t currentState = kServiceStopped;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
  uint32_t processId = 0;
};

inline constexpr uint32_t kControlRequestMagic = 0x51435644;  // "DVCQ"
inline constexpr uint32_t kControlReplyMagic = 0x52435644;    // "DVCR"
inline constexpr uint32_t kStatusFileMagic = 0x53535644;      // "DVSS"
inline constexpr uint16_t kControlVersion = 1;
inline constexpr uint32_t kStatusFileVersion = 1;
inline constexpr size_t kStatusRecordSize = 32;
inline constexpr size_t kControlRequestSize = 12;
inline constexpr size_t kControlReplySize = 12 + kStatusRecordSize;
inline constexpr size_t kStatusFileSize = 8 + kStatusRecordSize + 4;

inline void PutStatusRecord(uint8_t* p, const ServiceStatus& s) {
  bytes::Put32(p + 0, s.serviceType);
  bytes::Put32(p + 4, s.currentState);
  bytes::Put32(p + 8, s.controlsAccepted);
  bytes::Put32(p + 12, s.win32ExitCode);
  bytes::Put32(p + 16, s.serviceSpecificExitCode);
  bytes::Put32(p + 20, s.checkPoint);
  bytes::Put32(p + 24, s.waitHint);
  bytes::Put32(p + 28, s.processId);
}

inline ServiceStatus GetStatusRecord(const uint8_t* p) {
  ServiceStatus s;
  s.serviceType = bytes::Get32(p + 0);
  s.currentState = bytes::Get32(p + 4);
  s.controlsAccepted = bytes::Get32(p + 8);
  s.win32ExitCode = bytes::Get32(p + 12);
  s.serviceSpecificExitCode = bytes::Get32(p + 16);
  s.checkPoint = bytes::Get32(p + 20);
  s.waitHint = bytes::Get32(p + 24);
  s.processId = bytes::Get32(p + 28);
  return s;
}

inline uint32_t StatusFileChecksum(const uint8_t* p, size_t cb) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < cb; ++i) {
    h ^= p[i];
    h *= 16777619u;
  }
  return h;
}

// The endpoint and status-file names of service `name`.
inline constexpr const char kServiceEndpointPrefix[] = "svc.";
inline constexpr const char kStatusFileSuffix[] = ".status";

}  // namespace platform

#endif  // PLATFORM_SERVICE_SERVICE_STATUS_H_
