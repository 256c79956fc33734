// Test library "testmod_a.dll". It exports the same names as testmod_b with
// other answers, so a caller sees which library a binding reached. Built a
// second time with TESTMOD_WITHOUT_TABLE as a library that has no ordinal
// table.
#include <cstdint>

#include "platform/os/module.h"

DMI_EXPORT uint32_t ModuleIdentity() { return 0xA; }

// Calls its sibling export by name: with the library loaded RTLD_LOCAL the
// call stays inside this library even when another loaded one exports the
// same name.
DMI_EXPORT uint32_t ModuleIdentityTimes(uint32_t factor) { return ModuleIdentity() * factor; }

// Hidden: reachable only through the ordinal table.
uint32_t ModuleSecret() { return 0xA5; }

#ifndef TESTMOD_WITHOUT_TABLE
namespace {
const platform::OrdinalEntry kEntries[] = {
    {7, "ModuleIdentityTimes", reinterpret_cast<void*>(&ModuleIdentityTimes)},
    {3, "ModuleIdentity", reinterpret_cast<void*>(&ModuleIdentity)},
    {12, "ModuleSecret", reinterpret_cast<void*>(&ModuleSecret)},
    {0, nullptr, nullptr},
};
const platform::OrdinalTable kTable = {platform::kOrdinalTableVersion, 3, kEntries};
}  // namespace

DMI_EXPORT const platform::OrdinalTable* DmiOrdinalTable() { return &kTable; }
#endif
