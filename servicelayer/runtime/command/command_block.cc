/*
 * Holds the static tables behind the command-code queries. kCodes gives each public code its
 * route, serving task, handle, buffer and data flags, and minimum block length; kInternal maps
 * each internal code to the public code it stands for and the mark it leaves. Lookups are linear
 * scans over these constexpr arrays, so entry order does not matter, but only the first entry for
 * a duplicated code can be reached. CmdChangesDatabase is a separate switch: a code added to
 * kCodes is not treated as changing the database unless it is added there too.
 */
#include "servicelayer/runtime/command/command_block.h"

#include <iterator>

namespace cmd {
namespace {

using R = CmdRoute;

// Minimum lengths: the block must reach past the last fixed field that the
// code's handlers read.
constexpr CmdCodeInfo kCodes[] = {
    // code, route, task, handle, buffer, data, minLength
    {0x100, R::kRegisterMa, 5, false, true, true, 72},
    {0x101, R::kUnregisterMa, 5, true, false, false, 64},
    {0x102, R::kCancel, 0, true, false, true, 64},
    {0x200, R::kTask, kTaskDb, true, true, true, 80},
    {0x201, R::kTask, kTaskDb, true, true, true, 80},
    {0x202, R::kTask, kTaskDb, true, true, true, 80},
    {0x203, R::kTask, kTaskDb, true, true, true, 80},
    {0x204, R::kTask, kTaskDb, true, true, true, 72},
    {0x205, R::kTask, kTaskDb, true, true, true, 72},
    {0x206, R::kTask, kTaskDb, true, true, true, 72},
    {0x207, R::kTask, kTaskDb, true, true, true, 80},
    {0x208, R::kTask, kTaskDb, true, true, true, 76},
    {0x209, R::kTask, kTaskDb, true, true, true, 76},
    {0x20A, R::kTask, kTaskDb, true, true, true, 76},
    {0x20B, R::kTask, kTaskDb, true, true, true, 80},
    {0x300, R::kTask, kTaskDb, true, true, true, 68},
    {0x301, R::kTask, kTaskDb, true, false, true, 68},
    {0x302, R::kTask, kTaskDb, true, false, true, 68},
    {0x303, R::kTask, kTaskDb, true, false, true, 68},
    {0x304, R::kTask, kTaskDb, true, true, true, 84},
    {0x305, R::kTask, kTaskDb, true, true, true, 84},
    {0x306, R::kTask, kTaskDb, true, true, true, 84},
    {0x400, R::kTask, kTaskCiRegister, false, true, true, 80},
    {0x401, R::kUnregisterCi, 0, false, false, false, 68},
    {0x402, R::kTask, kTaskInstall, false, false, false, 72},
    {0x403, R::kTask, kTaskUninstall, false, false, false, 68},
    {0x500, R::kTask, kTaskDb, true, false, false, 92},
    {0x501, R::kTask, kTaskDb, true, false, false, 84},
    {0x502, R::kTask, kTaskInstall, false, true, true, 72},
    {0x503, R::kTask, kTaskUninstall, false, false, false, 68},
    {0x504, R::kTask, kTaskInstall, false, true, true, 72},
    {0x505, R::kTask, kTaskUninstall, false, false, false, 72},
    {0x506, R::kTask, kTaskDb, true, true, true, 80},
    {0x507, R::kTask, kTaskDb, true, true, true, 80},
    {0x508, R::kTask, kTaskDb, true, true, true, 80},
    {0x509, R::kTask, kTaskDb, true, true, true, 72},
    {0x50A, R::kTask, kTaskInstall, false, true, true, 72},
    {0x50B, R::kTask, kTaskUninstall, false, false, true, 68},
    {0x50C, R::kGetVersion, 0, true, true, true, 64},
    {0x517, R::kTask, kTaskDb, true, true, true, 64},
    {0x518, R::kTask, kTaskDb, true, true, true, 64},
    {0x540, R::kTask, kTaskDb, true, true, true, 88},
    {0x541, R::kTask, kTaskDb, true, true, true, 88},
    {0x542, R::kTask, kTaskDb, true, true, true, 88},
    {0x543, R::kTask, kTaskDb, true, true, true, 88},
    {0x544, R::kTask, kTaskDb, true, true, true, 88},
    {0x545, R::kTask, kTaskDb, true, true, true, 88},
};

using M = CmdInternalMark;
// For example, 0x546 stands for 0x300 with the attribute mark, and 0x552 for 0x200 with the
// component-list mark. 0x54A to 0x54F have no entry, so their lookup gives null.
constexpr CmdInternalCode kInternal[] = {
    {0x546, 0x300, M::kAttributeGetSet},     {0x547, 0x301, M::kAttributeGetSet},
    {0x548, 0x509, M::kGroupOrLanguageList}, {0x549, 0x205, M::kGroupOrLanguageList},
    {0x550, 0x206, M::kGroupOrLanguageList}, {0x551, 0x204, M::kGroupOrLanguageList},
    {0x552, 0x200, M::kComponentList},       {0x553, 0x202, M::kNextComponentList},
    {0x554, 0x541, M::kNextComponentList},
};

}  // namespace

// Codes are compared exactly, so the caller must strip bits 30 and 31 (kCodeMask) first; a code
// with them set is not found.
const CmdCodeInfo* CmdLookupCode(uint32_t code) {
  for (const CmdCodeInfo& c : kCodes) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

// An unknown code gives false. A listed code with data false gives true: for example 0x101 gives
// true and 0x100 gives false.
bool CmdHasNoConfirmData(uint32_t code) {
  const CmdCodeInfo* c = CmdLookupCode(code);
  return c != nullptr && !c->data;
}

// Searches by the internal code and returns the entry holding its public code and mark.
const CmdInternalCode* CmdLookupInternal(uint32_t code) {
  for (const CmdInternalCode& c : kInternal) {
    if (c.internal == code) return &c;
  }
  return nullptr;
}

// Takes public codes only. An internal code such as 0x547 gives false unless it is first mapped to
// its public code, 0x301, through CmdLookupInternal.
bool CmdChangesDatabase(uint32_t code) {
  switch (code) {
    case 0x301: case 0x402: case 0x403: case 0x500: case 0x501: case 0x502:
    case 0x503: case 0x504: case 0x505: case 0x50A: case 0x50B:
      return true;
    // Every code not listed above, including unknown codes, does not change the database.
    default:
      return false;
  }
}

}  // namespace cmd
