// Who may change the service layer's own configuration, component 1: the
// service layer itself (a command of its own process, or one no client
// sent), root and the members of the administrators' group ("AdminGroupName",
// "Administrators" by default). That covers instrumentation registered for
// component 1 and every change to it: sets of its attributes, its rows,
// languages and groups, and its uninstall.
//
// The same accounts alone may make a condition of the security policy hold:
// a group whose class a policy rule names as its condition class (attribute
// 6 of a row of component 1's policy group, class "DMTF|POLICY_DB|001") is
// installed into a component, has rows added or deleted and its values set
// by them only. The policy is read from the database at each check, so a
// rule added or removed counts at once, with or without the security
// provider loaded.
//
// Thread-safety: the group name is set once before the task thread starts;
// the checks run under the global lock.
#ifndef SERVICELAYER_RUNTIME_DISPATCH_PRIVILEGE_H_
#define SERVICELAYER_RUNTIME_DISPATCH_PRIVILEGE_H_

#include <cstdint>
#include <string>

#include "servicelayer/runtime/command/caller_info.h"

// The component that holds the service layer's own configuration.
inline constexpr uint32_t kSlOwnComponentId = 1;

void SlSetAdminGroupName(const std::string& name);
[[nodiscard]] const std::string& SlAdminGroupName();

// True for the service layer's own commands (`caller` null or of its own
// process) and for a caller whose verified uid is root's or an
// administrator's.
[[nodiscard]] bool SlCallerPrivileged(const CallerInfo* caller);

// 0 when `caller` may change `component`; 523 (insufficient privileges)
// when the component is the service layer's own and the caller is not
// privileged.
[[nodiscard]] uint32_t SlCheckComponentChange(const CallerInfo* caller, uint32_t component);

// 0 when `caller` may change group `group` of `component` (its rows, its
// values, or the group itself when just installed); 523 when the group's
// class is a policy condition class and the caller is not privileged.
[[nodiscard]] uint32_t SlCheckConditionGroupChange(const CallerInfo* caller, uint32_t component,
                                                   uint32_t group);

// True when group `group` of `component` exists and its class is the
// condition class of a rule of the policy. Under the global lock.
[[nodiscard]] bool SlGroupIsConditionClass(uint32_t component, uint32_t group);

// The same question for the libraries loaded into the service layer's
// process (include/dmi/condition_group_probe.h): it takes the global lock
// around the read. The program links with
// -Wl,--export-dynamic-symbol=DmiConditionGroupProbe.
extern "C" int DmiConditionGroupProbe(uint32_t component, uint32_t group);

#endif  // SERVICELAYER_RUNTIME_DISPATCH_PRIVILEGE_H_
