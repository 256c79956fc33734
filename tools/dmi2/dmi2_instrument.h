// dmi2 instrument: a component instrumentation of one group, registered
// through Coldra's "local" transport, that answers from the values it was
// given and prints a line for every call it serves.
#ifndef TOOLS_DMI2_DMI2_INSTRUMENT_H_
#define TOOLS_DMI2_DMI2_INSTRUMENT_H_

#include <cstdint>
#include <vector>

#include "tools/dmi1/dmi1_request.h"

namespace dmi2_instrument {

// Registers as the instrumentation of group `group` of `component` (items
// {group, 0}) serving `values`, waiting `delayMs` in every callback, until
// SIGINT or SIGTERM; then unregisters. The exit status: 0, or 3 when the
// registration was refused (its status printed on stderr).
int Run(uint32_t component, uint32_t group, const std::vector<Dmi1Key>& values, uint32_t delayMs);

}  // namespace dmi2_instrument

#endif  // TOOLS_DMI2_DMI2_INSTRUMENT_H_
