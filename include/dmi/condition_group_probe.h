// Whether a group is of a policy condition class, asked by a library
// loaded into the service layer's process. The calls the remote server
// forwards reach the service layer as its own process, so its guard of the
// groups a policy condition reads (servicelayer/runtime/dispatch/privilege.h)
// lets them pass; the remote server asks this before it forwards (after,
// for a group a call installs). The service layer's program exports one
// function under kConditionGroupProbeSymbol; a library looks it up in the
// process's global scope and finds nothing in any other process.
//
// Plain declarations, no state.
#ifndef DMI_CONDITION_GROUP_PROBE_H_
#define DMI_CONDITION_GROUP_PROBE_H_

#include <cstdint>

inline constexpr char kConditionGroupProbeSymbol[] = "DmiConditionGroupProbe";

// Nonzero when group `group` of component `component` is in the database
// and its class is the condition class of a rule of the policy. It takes
// the service layer's global lock for the read and leaves it before it
// returns.
using ConditionGroupProbeFn = int (*)(uint32_t component, uint32_t group);

#endif  // DMI_CONDITION_GROUP_PROBE_H_
