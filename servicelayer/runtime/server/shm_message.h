// Decoding of what arrives in the service mapping: the message header, read
// once into a private copy and checked before anything is allocated or
// taken, and the parts of a complete SHMMSG_COMMAND. Pure functions on
// bytes; safe on any thread.
#ifndef SERVICELAYER_RUNTIME_SERVER_SHM_MESSAGE_H_
#define SERVICELAYER_RUNTIME_SERVER_SHM_MESSAGE_H_

#include <cstddef>
#include <cstdint>

#include "dmi/shm_protocol.h"

struct ShmHeaderCopy {
  uint32_t kind = 0;
  uint32_t length = 0;
  uint32_t pid = 0;
  uint32_t uniquifier = 0;
  uint32_t confirmLength = 0;  // SHMMSG_COMMAND only, else 0
  uint32_t sequence = 0;
  uint32_t instance[3] = {0, 0, 0};
  uint32_t tag = 0;
};

enum class ShmHeaderVerdict {
  kAccept,     // take the message into a copy of ShmCopySize bytes
  kTooLarge,   // take and discard its chunks, then answer 516
  kMalformed,  // shorter than its kind allows: answer 515 without taking more
};

// Reads the 52 header bytes at `area` once into *out and judges them: the
// total length must be at least kShmMinMessageLength, the length and the
// confirm length at most kShmMaxMessageLength each.
[[nodiscard]] ShmHeaderVerdict ShmReadHeader(const uint8_t* area, ShmHeaderCopy* out);
// Bytes to allocate for the copy: the length plus, for a command, its
// confirm length, computed in 64 bits.
[[nodiscard]] uint64_t ShmCopySize(const ShmHeaderCopy& h);
// True for the kinds that get a reply (command, instrumentation indication).
[[nodiscard]] bool ShmKindWantsReply(uint32_t kind);

// The block of a complete SHMMSG_COMMAND of `length` bytes: its offset and
// its own length (block +8), checked to lie inside the message, and the
// client name's length (header +40, 0 when none). False when they do not
// fit; the out-values are then untouched.
[[nodiscard]] bool ShmCommandBlock(const uint8_t* message, uint32_t length, size_t* blockOffset,
                                   uint32_t* blockLength, uint32_t* nameLength);

#endif  // SERVICELAYER_RUNTIME_SERVER_SHM_MESSAGE_H_
