// HostConfig: what the mapper's service host hands to the core when it
// starts it, and the host's call-back through which the core changes the
// service state or stops the mapper. The record is the host's; it lives
// until the core has been stopped.
#ifndef MAPPER_CORE_HOST_CONFIG_H_
#define MAPPER_CORE_HOST_CONFIG_H_

#include <cstdint>
#include <string>

#include "mapper/core/config_file.h"

class CEventLogger;

// Codes of HostCallback. DO NOT CHANGE.
enum HostCallbackCode : uint32_t {
  kHostStartPending = 1,  // report start-pending
  kHostStopPending = 2,   // report stop-pending
  kHostStop = 3,          // stop the mapper, as a stop control does
};
// Returns 0 for the codes above, nonzero for any other. Thread-safe.
using HostCallbackFn = int32_t (*)(uint32_t code);
// Tells why the mapper does not start: `words` name the cause and the file
// or folder it concerns, without a line end. The host writes them to
// standard error when it runs as a plain process and reports them as an
// error event. Thread-safe.
using StartFailureFn = void (*)(const std::string& words);
// Tells, as StartFailureFn does but as a warning, that the start goes on
// waiting for something (the service provider). Thread-safe.
using StartNoticeFn = void (*)(const std::string& words);

struct HostConfig {
  uint32_t loggingLevel = 0;        // trace mask, from "Tessaly.cfg"
  uint32_t debuggerOn = 0;          // from "Tessaly.cfg"
  uint32_t discoveryPauseSeconds = kDefaultDiscoveryPause;  // "DiscoveryPause"
  std::u16string workingDirectory;  // the program's directory
  CEventLogger* logger = nullptr;
  HostCallbackFn hostCallback = nullptr;
  StartFailureFn startFailure = nullptr;  // may be null: nothing is told
  StartNoticeFn startNotice = nullptr;    // may be null: nothing is told
};

#endif  // MAPPER_CORE_HOST_CONFIG_H_
