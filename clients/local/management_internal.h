// What the files of the management functions share: the call's context,
// the sends that grow their buffer, the list walk, and reading the texts of
// an entry. Internal to the library.
//
// Lists walk in pages: a page answered with 1 (more data) goes on after
// its last id, a page answered 0x200 (the first entry did not fit) is sent
// again with twice the buffer, up to the message limit (then 516). A page
// that does not get past the last id, more than kMaxWalkEntries entries or
// an entry that does not lie inside its confirm end the walk with 268. A
// walk that found entries ends with 0 (or 2) where the service layer
// reports the end of its objects (256, 258, 260).
#ifndef CLIENTS_LOCAL_MANAGEMENT_INTERNAL_H_
#define CLIENTS_LOCAL_MANAGEMENT_INTERNAL_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "clients/local/command_block.h"
#include "clients/local/session.h"
#include "datatypes/dmi_memory.h"
#include "dmi/shm_protocol.h"

namespace lunmark {

inline constexpr uint64_t kMaxBuffer = shm::kShmMaxMessageLength;
inline constexpr uint32_t kMaxWalkEntries = 1048576;

inline constexpr uint32_t kStatusMoreData = DMIERR_NO_ERROR_MORE_DATA;
// SLERR_SL_CALLED_WITH_SL_THREADID: a call made on a thread of the service
// layer's process that holds its global lock, which the service layer
// needs to answer it.
inline constexpr uint32_t kStatusUnderGlobalLock = 0x20001;
inline constexpr uint32_t kStatusDefaultLanguage = DMIERR_DEFAULT_LANGUAGE_RETURNED;
inline constexpr uint32_t kStatusBufferFull = 0x200;
inline constexpr uint32_t kStatusAttributeNotFound = 256;
inline constexpr uint32_t kStatusComponentNotFound = 258;
inline constexpr uint32_t kStatusGroupNotFound = 260;
inline constexpr uint32_t kStatusIllegalToGet = 264;
inline constexpr uint32_t kStatusCorrupt = 268;
inline constexpr uint32_t kStatusNotSupported = 269;

// A call's context: the session, the handle's registration, the caller's
// descriptor read at the start.
struct Call {
  Session* session = nullptr;
  Registration reg;
  DmiMemDsc* dsc = nullptr;
};
[[nodiscard]] uint32_t Begin(DmiHandle handle, Call* c);
// A block of the call's registration: its management handle and language.
[[nodiscard]] CommandBlock NewBlock(const Call& c, uint32_t code);
// Success as a call passes it on: 0, or 2 (a default-language text).
[[nodiscard]] inline bool Succeeded(uint32_t status) {
  return status == 0 || status == kStatusDefaultLanguage;
}

// Sends `make()` with a buffer that doubles while the answer is 0x200 (and
// with `allOrMore` also while it is 1): the status, 516 past the limit.
[[nodiscard]] uint32_t SendGrowing(const Call& c, const std::function<CommandBlock()>& make,
                                   Reply* r, bool allOrMore = false);

// A list walk. `make(code, after)` builds a page's block; `entry(reader,
// index)` takes entry `index` of a page and returns its id (nullopt:
// damaged). Mode 0 sends `exactCode` for the id; mode 1 `firstCode` after
// 0 (then `nextCode`); mode 2 `nextCode` after the id.
struct Walk {
  Walk(uint32_t mode, uint32_t maxCount, uint32_t id, uint32_t exactCode, uint32_t firstCode,
       uint32_t nextCode)
      : mode(mode), maxCount(maxCount), id(id), exactCode(exactCode), firstCode(firstCode),
        nextCode(nextCode) {}
  uint32_t mode, maxCount, id, exactCode, firstCode, nextCode;
  std::function<CommandBlock(uint32_t code, uint32_t after)> make;
  std::function<std::optional<uint32_t>(const ConfirmReader&, uint32_t index)> entry;
};
// 0 or 2 with every entry taken, else the status that ended it.
[[nodiscard]] uint32_t RunWalk(const Call& c, const Walk& w);

// Ends a function: on success (0, 2) hands `list` to the caller, else
// frees it.
template <typename T, typename Free>
uint32_t Finish(uint32_t status, T* list, T** out, DmiMemDsc* dsc, Free freeFn) {
  if (Succeeded(status)) {
    *out = list;
    return status;
  }
  (void)freeFn(list, dsc);
  return status;
}

// The attribute's DMI 1.x list entry (0x208 for the id): its type and
// access.
[[nodiscard]] uint32_t AttributeInfo(const Call& c, DmiId comp, DmiId group, DmiId attr,
                                     uint32_t* type, uint32_t* access);

}  // namespace lunmark

#endif  // CLIENTS_LOCAL_MANAGEMENT_INTERNAL_H_
