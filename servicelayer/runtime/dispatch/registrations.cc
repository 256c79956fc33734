/*
 * Keeps two process-wide registries: management-application registrations in arrival order, and
 * instrumentation registrations with the newest at the front. Each registration gets a nonzero
 * handle that no live entry of its own list holds. Registering builds the entry, gives it a handle
 * and writes the confirm entry into the command block; the entry is kept only when every step
 * succeeds. Lookups walk the lists in stored order, so for instrumentation the newest match wins.
 * RegistrationsReset empties both lists and the override-line count but leaves both handle
 * counters where they were.
 */
#include "servicelayer/runtime/dispatch/registrations.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "base/bytes.h"
#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/command/runtime_hooks.h"
#include "servicelayer/runtime/dispatch/dispatch_env.h"
#include "servicelayer/runtime/dispatch/privilege.h"
#include "servicelayer/runtime/dispatch/reservations.h"
#include "servicelayer/runtime/dispatch/senders.h"
#include "servicelayer/runtime/response/counted_string.h"
#include "servicelayer/runtime/response/response.h"
#include "servicelayer/runtime/tasks/ci_calls.h"

namespace {

std::vector<MaRegistrationPtr> gMa;  // registration order
std::vector<CiRegistrationPtr> gCi;  // newest first
// Last handle given out per list; nextHandle advances them, so handles keep rising across
// unregistrations and resets.
uint32_t gNextMaHandle = 0;
uint32_t gNextCiHandle = 0;
// Override lines printed so far, compared with kCiOverrideLinesMax; only RegistrationsReset sets
// it back to zero.
uint32_t gOverrideLines = 0;

constexpr uint32_t kConfirmHandleAt = 8;  // 0x100 and 0x400 entries: the handle

// A nonzero handle that no live registration has.
template <typename List>
uint32_t nextHandle(uint32_t* counter, const List& list) {
  // Advances the counter until it finds a value held by no live entry, skipping 0 on wraparound.
  // Example: counter 0xFFFFFFFF becomes 0 and is skipped; if 1 is still live the next try is 2.
  for (;;) {
    if (++*counter == 0) continue;
    const uint32_t h = *counter;
    if (std::none_of(list.begin(), list.end(), [h](const auto& r) { return r->handle == h; })) {
      return h;
    }
  }
}

// Places the registration confirm entry {version, description, handle}.
bool placeRegistrationEntry(BlockView& block, uint32_t handle) {
  // Fallback counted strings, built once, used when the runtime hook supplies no version strings.
  static const std::vector<uint8_t> kVersion = DmiStringMake("DMI 1.0");
  static const std::vector<uint8_t> kNoDescription = DmiStringMake("");
  const uint8_t* version = nullptr;
  const uint8_t* description = nullptr;
  const SlRuntimeHooks& h = SlRuntime();
  // The hook's strings are used only when the hook exists, succeeds and sets both pointers;
  // otherwise both fallbacks are used together, never one of each.
  if (h.pfnVersionStrings == nullptr || !h.pfnVersionStrings(&version, &description) ||
      version == nullptr || description == nullptr) {
    version = kVersion.data();
    description = kNoDescription.data();
  }
  uint8_t* entry = CmdAppendEntry(
      block, {{version, static_cast<uint32_t>(DmiStringTotalSize(version))},
              {description, static_cast<uint32_t>(DmiStringTotalSize(description))}});
  // Null means the entry was not appended; callers read the block's status to tell why, defaulting
  // to buffer-full.
  if (entry == nullptr) return false;
  bytes::Put32(entry + kConfirmHandleAt, handle);
  return true;
}

// Group 0 covers the whole component and attribute 0 the whole group. Example: {3,0} and {3,7}
// overlap, {3,5} and {3,7} do not, and {0,x} overlaps anything.
bool itemsOverlap(const CiItem& a, const CiItem& b) {
  if (a.group == 0 || b.group == 0) return true;
  if (a.group != b.group) return false;
  return a.attribute == 0 || b.attribute == 0 || a.attribute == b.attribute;
}

}  // namespace

uint32_t MaRegister(BlockView& block, const ShmClientRef& client, CallerInfoPtr* caller) {
  const uint32_t responseFn = block.Get32(cmd::kOffMaResponseFn);
  const uint32_t indicationFn = block.Get32(cmd::kOffMaIndicationFn);
  // At least one of the two functions must be nonzero.
  if (responseFn == 0 && indicationFn == 0) {
    block.setStatus(SLERR_NULL_COMPLETION_FUNCTION);
    return block.status();
  }
  MaRegistrationPtr reg;
  try {
    reg = std::make_shared<MaRegistration>();
    reg->handle = nextHandle(&gNextMaHandle, gMa);
    reg->client = client;
    reg->responseFn = responseFn;
    reg->indicationFn = indicationFn;
    // Pushed before the confirm entry is placed, so each failure below undoes it with pop_back.
    gMa.push_back(reg);
  } catch (const std::bad_alloc&) {
    block.setStatus(SLERR_OUT_OF_MEMORY);
    return block.status();
  }
  // Keeps whatever status the append set and falls back to buffer-full.
  if (!placeRegistrationEntry(block, reg->handle)) {
    const uint32_t full = block.status();
    gMa.pop_back();
    block.setStatus(full != 0 ? full : SLERR_BUFFER_FULL);
    return block.status();
  }
  block.Put32(cmd::kOffMgmtHandle, reg->handle);
  // The completion task is queued only after the handle is written into the block; if queuing
  // fails the registration is removed again.
  if (!TmAddTask(kTmHandlerComplete, caller, TmData{})) {
    gMa.pop_back();
    block.setStatus(SLERR_OUT_OF_MEMORY);
    return block.status();
  }
  // The count changes only once every step has succeeded.
  SlCount(SlCounter::kMaCount, 1);
  return block.status();
}

MaRegistrationPtr MaFind(uint32_t handle) {
  // Handle 0 is never given out, so it is answered without a search.
  if (handle == 0) return nullptr;
  for (const MaRegistrationPtr& r : gMa) {
    if (r->handle == handle) return r;
  }
  return nullptr;
}

void MaUnregister(uint32_t handle) {
  auto it = std::find_if(gMa.begin(), gMa.end(),
                         [handle](const MaRegistrationPtr& r) { return r->handle == handle; });
  // An unknown handle is ignored, and no counter or task is touched.
  if (it == gMa.end()) return;
  gMa.erase(it);
  SlCount(SlCounter::kMaCount, -1);
  (void)TmCiCancel(cmd::kCancelAll, handle, 0);
  (void)TmCancel(cmd::kCancelAll, handle, 0);
  // Releasing the reservations also wakes the commands waiting on them.
  CmdReleaseReservationsOf(handle);
  if (SlRuntime().pfnMaRegistrationGone != nullptr) SlRuntime().pfnMaRegistrationGone(handle);
}

// Callers get a copy, so they can unregister entries while iterating over it.
std::vector<MaRegistrationPtr> MaList() { return gMa; }
uint32_t MaCount() { return static_cast<uint32_t>(gMa.size()); }

bool CiIsOverride(const CiRegistration& reg) {
  for (const CiRegistrationPtr& old : gCi) {
    // Only registrations of the same component are compared, and any overlapping pair of items
    // counts. A registration with no items has no pairs, so it is never reported as an override.
    if (old->component != reg.component) continue;
    for (const CiItem& a : reg.items) {
      for (const CiItem& b : old->items) {
        if (itemsOverlap(a, b)) return true;
      }
    }
  }
  return false;
}

uint32_t CiRegisterHandler(BlockView& block, TmData&) {
  CallerInfo* caller = TmGetCallerInfo();
  auto reg = std::make_shared<CiRegistration>();
  reg->component = block.component();
  reg->accessFn = block.Get32(cmd::kOffCiAccessFn);
  reg->cancelFn = block.Get32(cmd::kOffCiCancelFn);
  const uint32_t n = block.Get32(cmd::kOffCiItemCount);
  uint32_t status = SLERR_NO_ERROR;
  // The checks run in order, and the first failure sets the status.
  if (reg->accessFn == 0) {
    status = SLERR_NULL_ACCESS_FUNCTION;
  } else if (reg->cancelFn == 0) {
    status = SLERR_ILLEGAL_COMMAND;
  } else if (!block.ArrayInside(cmd::kOffCiItems, n, cmd::kCiItemSize)) {
    status = SLERR_ILL_FORMED_COMMAND;
  } else {
    // Instrumentation of component 1 would answer for the service layer's
    // own configuration.
    status = SlCheckComponentChange(caller, reg->component);
  }
  if (status == SLERR_NO_ERROR) {
    reg->items.reserve(n);
    // The loop stops at the first item DispCheckObject rejects. That item is still stored, so the
    // audit below reports the items up to and including it.
    for (uint32_t i = 0; i < n && status == SLERR_NO_ERROR; ++i) {
      const uint32_t at = cmd::kOffCiItems + i * cmd::kCiItemSize;
      const CiItem item{block.Get32(at), block.Get32(at + 4)};
      status = DispCheckObject(reg->component, item.group, item.attribute);
      reg->items.push_back(item);
    }
    // With no items, the component is checked as a whole (group 0, attribute 0).
    if (n == 0) status = DispCheckObject(reg->component, 0, 0);
  }
  // The override test runs only on a registration that passed every check. It prints at most
  // kCiOverrideLinesMax lines between resets, and the runtime hook may refuse the override.
  if (status == SLERR_NO_ERROR && CiIsOverride(*reg)) {
    if (gOverrideLines < kCiOverrideLinesMax) {
      ++gOverrideLines;
      std::printf("CI override registration for comp id %d\n", static_cast<int>(reg->component));
      std::fflush(stdout);
    }
    const SlRuntimeHooks& h = SlRuntime();
    if (h.pfnRefuseCiOverride != nullptr && h.pfnRefuseCiOverride() != 0) {
      status = SLERR_INSUFFICIENT_PRIVILEGES;
    }
  }
  if (status == SLERR_NO_ERROR) {
    // The copy is taken before the confirm entry is appended, so it holds the command as received.
    reg->registerBlock.assign(block.data(), block.data() + block.length());
    reg->handle = nextHandle(&gNextCiHandle, gCi);
    // Without a caller the client stays empty, and DispCallCi then answers that the component
    // cannot be reached.
    if (caller != nullptr) reg->client = caller->client.lock();
    if (!placeRegistrationEntry(block, reg->handle)) {
      status = block.status() != 0 ? block.status() : SLERR_BUFFER_FULL;
    } else {
      // Inserted at the front to keep newest-first order for CiFindRegistration.
      gCi.insert(gCi.begin(), reg);
      SlCount(SlCounter::kCiCount, 1);
    }
  }
  // The status is set on failure too, so the audit and the response see the final result.
  block.setStatus(status);
  const SlRuntimeHooks& h = SlRuntime();
  if (h.pfnAuditCiItem != nullptr) {
    if (reg->items.empty()) {
      h.pfnAuditCiItem(block, caller, status, 0, 0);
    } else {
      for (const CiItem& item : reg->items) {
        h.pfnAuditCiItem(block, caller, status, item.group, item.attribute);
      }
    }
  }
  // A response goes out only while the caller's client still exists. The task always finishes
  // here.
  if (caller != nullptr) {
    ShmClientRef client = caller->client.lock();
    if (client != nullptr) (void)DispSendResponse(*caller, nullptr, client);
  }
  return kTmFinished;
}

int CiUnregister(uint32_t handle, const ShmClientRecord* client) {
  auto it = std::find_if(gCi.begin(), gCi.end(),
                         [handle](const CiRegistrationPtr& r) { return r->handle == handle; });
  if (it == gCi.end()) return 0;
  // Only the client that registered may take it back.
  if (client != nullptr && (*it)->client.get() != client) return 0;
  CiRegistrationPtr reg = *it;
  gCi.erase(it);
  // reg keeps the registration alive through both task-manager clean-ups after it is erased from
  // the list.
  TmDropRegistration(*reg);
  TmCiRemove(reg->handle);
  SlCount(SlCounter::kCiCount, -1);
  return 1;
}

CiRegistrationPtr CiFindRegistration(uint32_t component, uint32_t group,
                                     const uint32_t* attributes, uint32_t count, uint32_t kind,
                                     bool* partial) {
  if (partial != nullptr) *partial = false;
  for (const CiRegistrationPtr& r : gCi) {
    // Kind 0 matches any kind.
    if (r->component != component || (kind != 0 && r->kind != kind)) continue;
    // With no attributes the group is not checked either, and the newest registration for the
    // component is returned.
    if (count == 0) return r;
    uint32_t covered = 0;
    for (uint32_t i = 0; i < count; ++i) {
      for (const CiItem& item : r->items) {
        // Example: items {5,0} with group 5 and attributes {2,9} cover 2 of 2, so r is returned.
        // Items {5,2} cover only 1, so *partial is set.
        if (item.group == 0 || (item.group == group &&
                                (item.attribute == 0 || item.attribute == attributes[i]))) {
          ++covered;
          break;
        }
      }
    }
    if (covered == count) return r;
    // A partial match ends the search with null even when an older registration would cover
    // everything. When partial is null the search goes on to older entries.
    if (covered != 0 && partial != nullptr) {
      *partial = true;
      return nullptr;
    }
  }
  return nullptr;
}

CiRegistrationPtr CiFindByHandle(uint32_t handle) {
  for (const CiRegistrationPtr& r : gCi) {
    if (r->handle == handle) return r;
  }
  return nullptr;
}

std::vector<CiRegistrationPtr> CiList() { return gCi; }
uint32_t CiCount() { return static_cast<uint32_t>(gCi.size()); }

void RegistrationsReset() {
  gMa.clear();
  gCi.clear();
  gOverrideLines = 0;
}
