/*
 * Reads a message header from shared memory once into a private copy and judges its lengths, sizes
 * the bytes to copy for a message, and finds the command block inside a copied command message,
 * checking every offset against the message length before reading there.
 */
#include "servicelayer/runtime/server/shm_message.h"

#include <cstring>

#include "base/bytes.h"

ShmHeaderVerdict ShmReadHeader(const uint8_t* area, ShmHeaderCopy* out) {
  // One fetch of the shared bytes; everything after works on the copy.
  uint8_t h[shm::kShmHeaderSize];
  std::memcpy(h, area, sizeof(h));
  ShmHeaderCopy c;
  c.kind = bytes::Get32(h + shm::kHdrOffKind);
  c.length = bytes::Get32(h + shm::kHdrOffLength);
  c.pid = bytes::Get32(h + shm::kHdrOffPid);
  c.uniquifier = bytes::Get32(h + shm::kHdrOffUniquifier);
  // Only commands carry a confirm length; other kinds get 0, so the size limit and ShmCopySize
  // ignore that field for them.
  c.confirmLength =
      c.kind == shm::SHMMSG_COMMAND ? bytes::Get32(h + shm::kHdrOffConfirmLength) : 0;
  c.sequence = bytes::Get32(h + shm::kHdrOffSequence);
  for (int i = 0; i < 3; ++i) c.instance[i] = bytes::Get32(h + shm::kHdrOffInstance + 4 * i);
  c.tag = bytes::Get32(h + shm::kHdrOffTag);
  *out = c;
  if (c.length < shm::kShmMinMessageLength) return ShmHeaderVerdict::kMalformed;
  if (c.length > shm::kShmMaxMessageLength || c.confirmLength > shm::kShmMaxMessageLength) {
    return ShmHeaderVerdict::kTooLarge;
  }
  return ShmHeaderVerdict::kAccept;
}

uint64_t ShmCopySize(const ShmHeaderCopy& h) {
  return uint64_t{h.length} + (h.kind == shm::SHMMSG_COMMAND ? uint64_t{h.confirmLength} : 0);
}

bool ShmKindWantsReply(uint32_t kind) {
  return kind == shm::SHMMSG_COMMAND || kind == shm::SHMMSG_CI_INDICATE;
}

bool ShmCommandBlock(const uint8_t* message, uint32_t length, size_t* blockOffset,
                     uint32_t* blockLength, uint32_t* nameLength) {
  if (length < shm::kShmHeaderSize) return false;
  const uint32_t name = bytes::Get32(message + shm::kHdrOff40);
  // A nonzero name length puts the block right after the name; 64-bit sums keep a name length such
  // as 0xFFFFFFFF from wrapping below `length`.
  const uint64_t off = name != 0 ? uint64_t{shm::kCmdOffName} + name : shm::kCmdOffBlockNoName;
  if (off + shm::kBlkOffLength + 4 > length) return false;
  const uint32_t blk = bytes::Get32(message + off + shm::kBlkOffLength);
  if (blk < shm::kMinBlockLength || off + blk > length) return false;
  // The name's last byte must be its terminating zero; this index lies before `off`, which is
  // already known to be inside the message.
  if (name != 0 && message[shm::kCmdOffName + name - 1] != 0) return false;
  *blockOffset = static_cast<size_t>(off);
  *blockLength = blk;
  *nameLength = name;
  return true;
}
