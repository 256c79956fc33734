// What the named objects of platform/ipc share inside the layer: the
// offsets of the header page and the futex calls. Not for use outside
// platform/ipc.
#ifndef PLATFORM_IPC_NAMED_OBJECT_INTERNAL_H_
#define PLATFORM_IPC_NAMED_OBJECT_INTERNAL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace platform {

// Header page: magic u32, layout version u32, kind u32, creator pid u32,
// payload size u64; the wait objects' words start at kIpcOffWords.
inline constexpr size_t kIpcOffMagic = 0;
inline constexpr size_t kIpcOffVersion = 4;
inline constexpr size_t kIpcOffKind = 8;
inline constexpr size_t kIpcOffCreator = 12;
inline constexpr size_t kIpcOffPayload = 16;
inline constexpr size_t kIpcOffWords = 64;
// A mapping larger than this is refused (no object of the system is near it).
inline constexpr size_t kIpcMaxPayload = size_t{1} << 30;

static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

// The 32-bit word at `offset` of a header page, as an atomic shared with
// the other processes (the page is page-aligned, the offsets 4-aligned).
inline std::atomic<uint32_t>* IpcWord(uint8_t* header, size_t offset) {
  return reinterpret_cast<std::atomic<uint32_t>*>(header + offset);
}

// Sleeps while *word == expected, at most `ms` milliseconds (kInfinite:
// without limit). Returns when woken, on a value change, a signal or the
// time-out; callers re-check their condition.
void IpcFutexWait(std::atomic<uint32_t>* word, uint32_t expected, uint32_t ms);
// Wakes up to `count` sleepers on `word`, in every process.
void IpcFutexWake(std::atomic<uint32_t>* word, int count);
// Sleeps while each words[i] == expected[i], at most `ms` milliseconds;
// `n` <= 64.
void IpcFutexWaitAny(std::atomic<uint32_t>* const* words, const uint32_t* expected, size_t n,
                     uint32_t ms);

}  // namespace platform

#endif  // PLATFORM_IPC_NAMED_OBJECT_INTERNAL_H_
