// The pieces the families of handler 0 share.
#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "servicelayer/db/db_records.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/dispatch/privilege.h"
#include "servicelayer/runtime/dispatch/registrations.h"
#include "servicelayer/runtime/dispatch/reservations.h"
#include "servicelayer/runtime/handlers/cmd_handlers_internal.h"
#include "servicelayer/runtime/handlers/cmd_settings.h"
#include "servicelayer/runtime/response/response.h"
#include "servicelayer/runtime/statistics/ma_cursors.h"
#include "servicelayer/runtime/tasks/task_manager.h"

int cmdGetAttrInfo(uint32_t component, uint32_t group, uint32_t attribute, CmdAttrInfo *out) {
  const uint8_t *a = DbFindAttribute(component, group, attribute);
  if (a == nullptr) return 0;
  CmdAttrInfo info;
  info.id = attribute;
  // The storage bit is masked off, so access compares against the plain access values.
  info.access = bytes::Get32(a + kDbAttrAccess) & ~kDbAccessStorageBit;
  info.type = bytes::Get32(a + kDbAttrType);
  info.own = DbRefGet(a + kDbAttrValue);
  uint32_t maxSize = 0;
  // maxSize keeps CmdAttrInfo's default when the attribute has no value reference or the field
  // can't be read.
  if (DbRefIsSet(info.own) && DbGetField32(info.own, kDbValueMaxSize, &maxSize))
    info.maxSize = maxSize;
  *out = info;
  return 1;
}

uint32_t cmdMissingStatus(uint32_t component, uint32_t group, uint32_t attribute) {
  uint32_t status = 0;
  // An attribute id of 0 resolves at group level.
  int level = attribute != 0 ? kDbLevelAttribute : kDbLevelGroup;
  if (DbResolve(kDbResolveExact, level, component, group, attribute, &status) != nullptr) return 0;
  return status;
}

bool cmdReadKeys(const BlockView &block, uint64_t listOff, uint32_t count,
                 std::vector<CmdKey> *out) {
  out->clear();
  // More than kDbMaxKeys keys fail; on a failure `out` may hold the keys read so far.
  if (count > kDbMaxKeys) return false;
  for (uint32_t i = 0; i < count; ++i) {
    BlockKey k;
    if (!block.Key(listOff, count, i, &k)) return false;
    // Each key keeps a pointer to its value rather than a copy.
    out->push_back(CmdKey{k.attribute, k.type, k.value.data, k.value.size});
  }
  return true;
}

bool cmdGroupKeyIds(uint32_t component, uint32_t group, std::vector<uint32_t> *out) {
  out->clear();
  DbRef groupRef = DbFindGroupRef(component, group);
  DbRef keys;
  if (!DbRefIsSet(groupRef) || !DbGetFieldRef(groupRef, kDbGroupKeys, &keys)) return false;
  // A group without a key list succeeds with an empty `out`.
  if (!DbRefIsSet(keys)) return true;
  const uint8_t *list = DbGetGroupKeys(component, group);
  if (list == nullptr) return false;
  uint32_t count = bytes::Get32(list);
  // The list is a 32-bit count followed by that many 32-bit attribute ids.
  for (uint32_t i = 0; i < count; ++i) out->push_back(bytes::Get32(list + 4 + 4 * i));
  return true;
}

uint32_t cmdCompleteWith(BlockView &block, uint32_t status) {
  block.setStatus(status);
  return kTmComplete;
}

bool cmdReserve(BlockView &block, uint32_t *result, bool touchesCi) {
  int r = CmdIsReserved(block.component(), block.mgmtHandle());
  // 1 means the caller holds the reservation.
  if (r == 1) return true;
  // The owner waits for an instrumentation: a command the database
  // answers does not wait behind that call.
  if (r == 0 && !touchesCi &&
      TmHandleWaitsForCi(CmdReservationOwner(block.component()), block.component())) {
    return true;
  }
  // Another owner holds it: the task waits and the step continues later.
  if (r == 0) {
    TmSetWait(kTmWaitReservation, block.component());
    *result = kTmContinue;
    return false;
  }
  *result = cmdCompleteWith(block, SLERR_OUT_OF_MEMORY);
  return false;
}

bool cmdCiServes(uint32_t component, uint32_t group, uint32_t attribute) {
  bool partial = false;
  // An attribute id of 0 searches group-level registrations with no attributes.
  return CiFindRegistration(component, group, &attribute, attribute != 0 ? 1 : 0, 0, &partial) !=
         nullptr;
}

uint32_t CmdForwardToCi(BlockView &block, uint32_t component, uint32_t group, uint32_t count,
                        const uint32_t *attributes, uint32_t type) {
  uint32_t code = block.code();
  // Set, reserve, release, add-row and delete-row count as set-like and get no 12-byte item.
  bool setLike = (code >= cmd::kSetAttribute && code <= cmd::kSetReleaseAttribute) ||
                 code == cmd::kAddRow || code == cmd::kDeleteRow;
  CmdFreeArea free;
  bool room = CmdResponseFreeEnd(block, &free);
  if (!setLike) {
    // A get with no free response area completes without forwarding and without a status set here.
    if (!room) return kTmComplete;
    constexpr uint32_t kItem = 12;
    // The item {group, first attribute, type} is written only when it fits in the free area.
    if (free.size >= kItem && block.ConfirmInside(free.offset, kItem)) {
      block.ConfirmPut32(free.offset, group);
      block.ConfirmPut32(free.offset + 4, count != 0 ? attributes[0] : 0);
      block.ConfirmPut32(free.offset + 8, type);
    }
  }
  bool partial = false;
  CiRegistrationPtr ci = CiFindRegistration(component, group, attributes, count, 0, &partial);
  if (ci == nullptr) return cmdCompleteWith(block, SLERR_UNKNOWN_CI_REGISTRY);
  TmData data;
  data.ci = std::move(ci);
  // The CI-wait handler takes over with the registration found.
  TmSetNextHandler(kTmHandlerCiWait, data);
  return kTmContinue;
}

bool cmdCallerPrivileged() { return SlCallerPrivileged(TmGetCallerInfo()); }

// Groups only an administrator may change: the security provider's policy
// and the monitor's logging settings, whose rows those libraries cache
// (`cached`), and the indication subscriptions and their filters.
namespace {

struct GuardedClass {
  const char *name;
  bool cached;
};
// All four classes need privilege; only those marked `cached` are refused for sets on the own
// component.
constexpr GuardedClass kGuardedClasses[] = {
    {"DMTF|POLICY_DB|001", true},
    {"DMTF|SP Logging and Security Indication Characteristics|001", true},
    {"DMTF|SP Indication Subscription|001", false},
    {"DMTF|SPFilterInformation|001", false},
};

// The guarded class of the group, or null.
const GuardedClass *cmdGuardedClass(uint32_t component, uint32_t group) {
  std::vector<uint8_t> klass = cmdCopy(DbGetGroupClass(component, group));
  if (klass.empty()) return nullptr;
  uint32_t n = bytes::Get32(klass.data());
  const char *text = reinterpret_cast<const char *>(klass.data() + kDbStringHeader);
  while (n > 0 && text[n - 1] == '\0') --n;
  for (const GuardedClass &g : kGuardedClasses)
    if (std::strlen(g.name) == n && std::memcmp(g.name, text, n) == 0) return &g;
  return nullptr;
}

}  // namespace

bool cmdGroupIsProtected(uint32_t component, uint32_t group) {
  const GuardedClass *g = cmdGuardedClass(component, group);
  return g != nullptr && g->cached;
}

bool cmdGroupNeedsPrivilege(uint32_t component, uint32_t group) {
  return cmdGuardedClass(component, group) != nullptr;
}

DbTableOwner *cmdOwner(const BlockView &block) { return MaTableOwner(block.mgmtHandle()); }

bool cmdListBegin(BlockView &block, uint32_t firstCode, uint32_t nextCode, uint32_t startOffset,
                  uint32_t exactCode, uint32_t exactExCode) {
  int32_t a = 0;
  int32_t b = 0;
  TmGetCursor(&a, &b);
  uint32_t code = block.code();
  // A cursor of -1 marks the first call, which saves the command's code for cmdListEnd.
  if (a == -1) TmSetCursor(static_cast<int32_t>(code), b);
  if (code == firstCode) {
    // A "first" code becomes the "next" code with the start offset zeroed.
    block.setCode(nextCode);
    block.Put32(startOffset, 0);
    code = nextCode;
  }
  return code == exactCode || code == exactExCode;
}

uint32_t cmdListEnd(BlockView &block) {
  int32_t a = 0;
  int32_t b = 0;
  TmGetCursor(&a, &b);
  // Restores the code saved on the first call.
  if (a > 0) block.setCode(static_cast<uint32_t>(a));
  return kTmComplete;
}

uint32_t cmdListEndWith(BlockView &block, uint32_t status) {
  block.setStatus(status);
  return cmdListEnd(block);
}

std::vector<uint8_t> cmdCopy(const uint8_t *counted) {
  if (counted == nullptr) return {};
  uint32_t n = bytes::Get32(counted);
  // Null or oversized counts give an empty copy; otherwise the header plus n bytes are copied.
  if (n > kDbStringMaxSize) return {};
  return std::vector<uint8_t>(counted, counted + kDbStringHeader + n);
}
