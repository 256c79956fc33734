// The complete check of a command block: nothing the handlers read may lie
// outside it. Every bound is computed in 64 bits through BlockView.
#include "base/bytes.h"
#include "dmi/shm_protocol.h"
#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/command/command_block.h"
#include "servicelayer/runtime/dispatch/dispatch.h"
#include "servicelayer/runtime/dispatch/dispatch_env.h"

namespace {

// A key list of `count` entries at `off`, every value inside.
bool keysInside(const BlockView& b, uint32_t count, uint32_t off) {
  // An empty key list passes whatever its offset is.
  if (count == 0) return true;
  if (!b.ArrayInside(off, count, cmd::kKeyEntrySize)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    BlockKey k;
    // Each key is read through Key, which fails for a key whose value lies outside the block.
    if (!b.Key(off, count, i, &k)) return false;
  }
  return true;
}

// An offset equal to the length passes: it points just past the end.
bool offsetInside(const BlockView& b, uint32_t off) { return off <= b.length(); }

// Offset 0 means no string.
bool stringInsideOrNone(const BlockView& b, uint32_t off) {
  BlockBytes s;
  return off == 0 || b.CountedString(off, &s);
}

bool requestsInside(const BlockView& b, bool set) {
  const uint32_t n = b.requestCount();
  if (!b.ArrayInside(cmd::kOffRequestArray, n, set ? cmd::kSetRequestSize : cmd::kGetRequestSize)) {
    return false;
  }
  for (uint32_t i = 0; i < n; ++i) {
    BlockRequest r;
    if (!b.Request(i, set, &r) || !keysInside(b, r.keyCount, r.keyOffset)) return false;
    // A get request needs only its keys checked.
    if (!set) continue;
    // The value must end inside the block: by its attribute's type when the
    // attribute exists (the handler answers a missing one), else at least
    // its first word.
    const uint32_t type = DispAttributeType(b.component(), r.group, r.attribute);
    BlockBytes v;
    if (type != 0 ? !b.Value(r.valueOffset, type, &v) : !b.Inside(r.valueOffset, 4)) return false;
  }
  return true;
}

bool filesInside(const BlockView& b) {
  const uint32_t n = b.Get32(cmd::kOffFileCount);
  if (!b.ArrayInside(cmd::kOffFiles, n, cmd::kFileEntrySize)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    BlockBytes name;
    const uint32_t at = cmd::kOffFiles + i * cmd::kFileEntrySize;
    // The name's offset is the second word of each file entry.
    if (!b.CountedString(b.Get32(at + 4), &name)) return false;
  }
  return true;
}

}  // namespace

// Codes not listed here pass without extra checks.
int CmdCheckOffsets(const BlockView& b) {
  const uint32_t code = b.code();
  bool ok = true;
  switch (code) {
    case 0x200: case 0x201: case 0x202: case 0x540: case 0x541:
      ok = stringInsideOrNone(b, b.Get32(cmd::kOffClassFilter)) &&
           keysInside(b, b.Get32(cmd::kOffKeyCount), b.Get32(cmd::kOffKeyList));
      break;
    case 0x300:
      ok = requestsInside(b, false);
      break;
    case 0x301: case 0x302: case 0x303:
      ok = requestsInside(b, true);
      break;
    case 0x304: case 0x306:
      ok = keysInside(b, b.Get32(cmd::kOffKeyCount), b.Get32(cmd::kOffKeyList));
      break;
    case 0x305:
      // The first row is found without the block's keys.
      ok = b.Get32(cmd::kOffKeyCount) == 0 || offsetInside(b, b.Get32(cmd::kOffKeyList));
      break;
    case 0x400:
      // Only the item array's bounds are checked here; the registration handler checks each item.
      ok = b.ArrayInside(cmd::kOffCiItems, b.Get32(cmd::kOffCiItemCount), cmd::kCiItemSize);
      break;
    case 0x500:
      ok = keysInside(b, b.Get32(cmd::kOffRowKeyCount), b.Get32(cmd::kOffRowKeyList)) &&
           keysInside(b, b.Get32(cmd::kOffRowValueCount), b.Get32(cmd::kOffRowValueList));
      break;
    case 0x501:
      ok = keysInside(b, b.Get32(cmd::kOffRowKeyCount), b.Get32(cmd::kOffRowKeyList));
      break;
    case 0x402: case 0x502: case 0x504: case 0x50A:
      ok = filesInside(b);
      break;
    default:
      break;
  }
  return ok ? 1 : 0;
}

uint32_t CmdCheckBlock(const BlockView& b) {
  // The header length is checked first, so the Get32 calls below read inside the block.
  if (b.length() < cmd::kHeaderSize) return SLERR_ILL_FORMED_COMMAND;
  if (!offsetInside(b, b.Get32(cmd::kOffLanguage)) ||
      !offsetInside(b, b.Get32(cmd::kOffSecondOffset))) {
    return SLERR_ILL_FORMED_COMMAND;
  }
  if (!stringInsideOrNone(b, b.Get32(cmd::kOffLanguage))) return SLERR_ILL_FORMED_COMMAND;
  const cmd::CmdCodeInfo* info = cmd::CmdLookupCode(b.code());
  // A code missing from the table skips the minimum-length check but still goes through
  // CmdCheckOffsets.
  if (info != nullptr && b.length() < info->minLength) return SLERR_ILL_FORMED_COMMAND;
  return CmdCheckOffsets(b) != 0 ? SLERR_NO_ERROR : SLERR_ILL_FORMED_COMMAND;
}

uint32_t CmdCheckIndication(const BlockView& b) {
  // The checks run in order, and the first failure decides the status.
  if (b.length() < cmd::kIndMinLength) return SLERR_ILLEGAL_COMMAND;
  if (!shm::LevelCheckOk(b.level())) return SLERR_ILLEGAL_DMI_LEVEL;
  if (b.Get32(cmd::kIndOffKind) != 1) return SLERR_ILLEGAL_COMMAND;
  // The length declared in the block must equal its real length.
  if (b.Get32(cmd::kOffLength) != b.length()) return SLERR_ILLEGAL_COMMAND;
  if (b.length() < b.Get32(cmd::kIndOffMinLength)) return SLERR_ILLEGAL_COMMAND;
  return SLERR_NO_ERROR;
}
