// Test library "testmod_b.dll": the names of testmod_a with other answers
// and other ordinals. Built a second time with TESTMOD_TABLE_VERSION set to
// a version the loader does not know.
#include <cstdint>

#include "platform/os/module.h"

#ifndef TESTMOD_TABLE_VERSION
#define TESTMOD_TABLE_VERSION platform::kOrdinalTableVersion
#endif

DMI_EXPORT uint32_t ModuleIdentity() { return 0xB; }

DMI_EXPORT uint32_t ModuleIdentityTimes(uint32_t factor) { return ModuleIdentity() * factor; }

namespace {
const platform::OrdinalEntry kEntries[] = {
    {3, "ModuleIdentityTimes", reinterpret_cast<void*>(&ModuleIdentityTimes)},
    {5, "ModuleIdentity", reinterpret_cast<void*>(&ModuleIdentity)},
    {0, nullptr, nullptr},
};
const platform::OrdinalTable kTable = {TESTMOD_TABLE_VERSION, 2, kEntries};
}  // namespace

DMI_EXPORT const platform::OrdinalTable* DmiOrdinalTable() { return &kTable; }
