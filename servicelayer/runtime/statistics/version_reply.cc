/*
 * Holds the two counted strings in a function-local VersionInfo, built at start and released at
 * stop; the accessors and CmdGetVersion only read it. CmdGetVersion writes the fixed 28-byte
 * confirm into an empty confirm buffer: one entry for the two strings, followed by the file-type
 * words.
 */
#include "servicelayer/runtime/statistics/version_reply.h"

#include <new>

#include "base/bytes.h"
#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/response/counted_string.h"
#include "servicelayer/runtime/response/response.h"

namespace {

struct VersionInfo {
  std::vector<uint8_t> version;
  std::vector<uint8_t> description;
};

VersionInfo &info() {
  static VersionInfo v;
  return v;
}

}  // namespace

int CmdInitVersionInfo() {
  try {
    info().version = DmiStringMake(kSlDmiVersion);
    info().description = DmiStringMake(kSlProviderDescription);
  } catch (const std::bad_alloc &) {
    // Clears both, so a failure never leaves one string set without the other.
    CmdFreeVersionInfo();
    return 0;
  }
  return 1;
}

void CmdFreeVersionInfo() {
  info().version.clear();
  // shrink_to_fit gives the memory back, not just the length.
  info().version.shrink_to_fit();
  info().description.clear();
  info().description.shrink_to_fit();
}

const std::vector<uint8_t> &CmdVersionString() { return info().version; }
const std::vector<uint8_t> &CmdProviderDescription() { return info().description; }

void CmdGetVersion(BlockView &block) {
  const VersionInfo &v = info();
  if (v.version.empty() || v.description.empty()) {
    CmdSetStatus(block, SLERR_OUT_OF_MEMORY);
    return;
  }
  uint64_t need = uint64_t{kSlVersionConfirmSize} + v.version.size() + v.description.size();
  // The entry must be the buffer's first, so the words written after it land inside the 28 bytes.
  // need covers those 28 bytes plus both strings.
  if (block.confirmCount() != 0 || !block.ConfirmInside(0, need)) {
    CmdSetStatus(block, SLERR_BUFFER_FULL);
    return;
  }
  uint8_t *entry = CmdAppendEntry(
      block, {CmdString{v.version.data(), static_cast<uint32_t>(v.version.size())},
              CmdString{v.description.data(), static_cast<uint32_t>(v.description.size())}});
  if (entry == nullptr) return;
  // Entry byte 8 gets the count 4. The types follow from byte 12, so type 2 fills the entry's last
  // word and 3, 6 and 7 the three words after it.
  bytes::Put32(entry + 8, static_cast<uint32_t>(sizeof kSlFileTypes / sizeof kSlFileTypes[0]));
  // The entry is the first of the buffer and the strings lie above the
  // 28 bytes (checked above): the words after the entry are free.
  for (size_t i = 0; i < sizeof kSlFileTypes / sizeof kSlFileTypes[0]; ++i)
    bytes::Put32(entry + 12 + 4 * i, kSlFileTypes[i]);
}
