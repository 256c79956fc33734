// The seam between the mapper's service host and its core object: what the
// host needs of the core, and the one function that makes it (the core
// object's library, mapper_core_object, provides CreateMapperCore).
//
// The host calls Init once on its main thread, then Term once on the same
// thread, then deletes the object, unless Term reported a time-out: then a
// thread of the core may still run and use the core, the logger and the
// host's record, so the host frees none of them and ends the process.
// RequestStop may come from another thread at any time after the core was
// made, also while Init runs.
#ifndef MAPPER_CORE_CORE_ENTRY_H_
#define MAPPER_CORE_CORE_ENTRY_H_

#include <cstdint>
#include <memory>

#include "mapper/core/host_config.h"

class CMapperCore {
 public:
  virtual ~CMapperCore() = default;
  // Starts the core with the host's record, which outlives the core. S_OK
  // or E_FAIL; a core that failed to start still gets its Term.
  virtual int32_t Init(HostConfig* config) = 0;
  // The orderly stop. S_OK, or E_FAIL when a thread of the core did not end
  // in time (the core has logged it and freed nothing).
  virtual int32_t Term() = 0;
  // A stop control or signal arrived: every wait of the start-up ends, and
  // Init returns soon; Term follows.
  virtual void RequestStop() = 0;
};

// A new core object, or null when it cannot be made.
[[nodiscard]] std::unique_ptr<CMapperCore> CreateMapperCore();

#endif  // MAPPER_CORE_CORE_ENTRY_H_
