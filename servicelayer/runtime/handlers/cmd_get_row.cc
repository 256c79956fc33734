// The row reads (0x304 the row with the given keys, 0x305 the first row,
// 0x306 the row after the one with the given keys), one piece per step:
// the row head and keys first, then one value per step.
#include <algorithm>
#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "servicelayer/db/db_records.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/object_store.h"
#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/handlers/cmd_handlers_internal.h"
#include "servicelayer/runtime/handlers/cmd_values.h"
#include "servicelayer/runtime/response/response.h"
#include "servicelayer/runtime/statistics/ma_cursors.h"
#include "servicelayer/runtime/tasks/task_manager.h"

namespace {

// The confirm must hold at least this head before any step writes to it.
constexpr uint32_t kRowHeadSize = 16;
constexpr uint32_t kHeadOffGroup = 0;
// The number of keys placed so far; 0x305 and 0x306 resume key placement from this count on each
// step.
constexpr uint32_t kHeadOffKeyCount = 4;
// Reset to 0 when a step comes back into the key phase after the head has been placed.
constexpr uint32_t kHeadOffValueCount = 12;
constexpr uint32_t kNoAttribute = 0xFFFFFFFFu;

// Built anew on each step. row starts at 0, except for 0x306 with keys, where CmdNextRowOf may
// preset it; CmdFindValue writes back the row it used.
struct RowCommand {
  uint32_t code;
  uint32_t component;
  uint32_t group;
  std::vector<CmdKey> keys;  // the keys given (none for 0x305)
  uint32_t row = 0;          // the row this step reads, 0 until found
  DbTableOwner *owner;
};

// Adapts cmdCiServes to CmdNextRowOf's callback form and ignores the context pointer.
bool cmdKeyServed(uint32_t component, uint32_t group, uint32_t attribute, void *) {
  return cmdCiServes(component, group, attribute);
}

// The value of `attribute` in the command's row, copied into `out`; 0 or
// the status of the failure (`noData`: the status of a value without data).
uint32_t cmdRowValue(RowCommand &rc, uint32_t attribute, uint32_t noData, uint32_t *type,
                     std::vector<uint8_t> *out) {
  DbRef ref;
  // 0x305 takes row 1, because `next` only applies after a key search. 0x304 takes the matching
  // row. 0x306 takes the row after the match, unless rc.row was preset, in which case that row is
  // used directly.
  CmdRowMode mode = rc.code == cmd::kGetFirstRow ? CmdRowMode::kFirstRow : CmdRowMode::kByKeys;
  bool next = rc.code != cmd::kGetRow;
  uint32_t nKeys = static_cast<uint32_t>(rc.keys.size());
  if (!CmdFindValue(rc.owner, rc.component, rc.group, attribute, rc.keys.data(), nKeys, mode, next,
                    &rc.row, &ref))
    return DBERR_ROW_NOT_FOUND;
  const uint8_t *v = DbGetRecord(ref, kDbValueSize, kPfRead);
  if (v == nullptr) return SLERR_FILE_ERROR;
  uint32_t stored = bytes::Get32(v + kDbValueType);
  uint32_t dataSize = bytes::Get32(v + kDbValueDataSize);
  uint32_t length = bytes::Get32(v + kDbValueLength);
  // A value naming a path gives the not-registered status when its data is readable, and a file
  // error otherwise.
  if (stored == kDbTypeInstrumented)
    return DbGetValueData(v, kPfRead) != nullptr ? DBERR_DIRECT_INTERFACE_NOT_REGISTERED
                                                 : SLERR_FILE_ERROR;
  if (dataSize == 0) return noData;
  // Strings take their stored length word and fixed types take DbTypeSize of the attribute type;
  // for example, a stored length of 12 with a data size of 8 gives a file error.
  uint32_t size = CmdIsStringType(*type) ? length : static_cast<uint32_t>(DbTypeSize(*type));
  if (size == 0 || size > dataSize || (CmdIsStringType(*type) && size < kDbStringHeader))
    return SLERR_FILE_ERROR;
  const uint8_t *d = DbGetValueData(v, kPfRead);
  if (d == nullptr) return SLERR_FILE_ERROR;
  out->assign(d, d + size);
  return SLERR_NO_ERROR;
}

// Places the next key of the row (0x305, 0x306); the step's result in
// *result when it ends or leaves the step.
bool cmdPlaceNextKey(BlockView &block, RowCommand &rc, const std::vector<uint32_t> &keyIds,
                     uint32_t placed, uint32_t *result) {
  // placed indexes keyIds, so the caller keeps it below keyIds.size().
  uint32_t id = keyIds[placed];
  CmdAttrInfo info;
  if (!cmdGetAttrInfo(rc.component, rc.group, id, &info) || info.access == kCmdAccessUnsupported) {
    *result = cmdCompleteWith(block, DBERR_ROW_NOT_FOUND);
    return false;
  }
  // For a key served by an instrumentation, an empty key entry is appended with its id and type,
  // and the command is forwarded. A failed append ends the step as complete without setting a
  // status here.
  if (cmdCiServes(rc.component, rc.group, id)) {
    uint8_t *e = CmdAppendRowKey(block, 0, nullptr);
    if (e == nullptr) {
      *result = kTmComplete;
      return false;
    }
    bytes::Put32(e + 0, id);
    bytes::Put32(e + 4, info.type);
    *result = CmdForwardToCi(block, rc.component, rc.group, 1, &id, info.type);
    return false;
  }
  std::vector<uint8_t> value;
  // A key without data gives attribute-not-supported, while a row value without data gives
  // value-unknown.
  uint32_t st = cmdRowValue(rc, id, DBERR_ATTRIBUTE_NOT_SUPPORTED, &info.type, &value);
  if (st != SLERR_NO_ERROR) {
    *result = cmdCompleteWith(block, st);
    return false;
  }
  uint8_t *e = CmdAppendRowKey(block, static_cast<uint32_t>(value.size()), value.data());
  if (e == nullptr) {
    *result = cmdCompleteWith(block, SLERR_OUT_OF_MEMORY);
    return false;
  }
  bytes::Put32(e + 0, id);
  bytes::Put32(e + 4, info.type);
  return true;
}

}  // namespace

uint32_t CmdGetRow(BlockView &block) {
  int32_t savedCode = 0;
  int32_t savedKeys = 0;
  TmGetCursor(&savedCode, &savedKeys);
  // A cursor code of -1 marks this command's first step. The code and key count are saved then, so
  // finish can restore them after the code is rewritten or the key count is overwritten.
  if (savedCode == -1) {
    savedCode = static_cast<int32_t>(block.code());
    savedKeys = static_cast<int32_t>(block.Get32(cmd::kOffKeyCount));
    TmSetCursor(savedCode, savedKeys);
  }
  // A keyless command other than 0x305, on its first step (no confirm entries yet and no head
  // placed), runs as a first-row read.
  if (block.Get32(cmd::kOffKeyCount) == 0 && block.code() != cmd::kGetFirstRow &&
      block.confirmCount() == 0 && block.ConfirmGet32(kHeadOffGroup) == 0)
    block.setCode(cmd::kGetFirstRow);
  // Every completion path goes through finish, so the block's code and key count read back as they
  // were first seen.
  auto finish = [&]() {
    if (savedCode > 0) {
      block.setCode(static_cast<uint32_t>(savedCode));
      block.Put32(cmd::kOffKeyCount, static_cast<uint32_t>(savedKeys));
    }
    return kTmComplete;
  };
  uint32_t result = kTmContinue;
  // Attribute 0 asks whether an instrumentation serves any item of the group.
  if (!cmdReserve(block, &result,
                  cmdCiServes(block.component(), block.Get32(cmd::kOffGroup), 0))) {
    return result == kTmComplete ? finish() : result;
  }
  if (!block.hasConfirm() || block.confirmLength() < kRowHeadSize) {
    block.setStatus(SLERR_BUFFER_FULL);
    return finish();
  }

  RowCommand rc{block.code(),   block.component(), block.Get32(cmd::kOffGroup), {}, 0,
                cmdOwner(block)};
  uint32_t nKeys = block.Get32(cmd::kOffKeyCount);
  // Keys are read only when given, and 0x305 ignores any keys.
  if (rc.code != cmd::kGetFirstRow && nKeys != 0 &&
      !cmdReadKeys(block, block.Get32(cmd::kOffKeyList), nKeys, &rc.keys)) {
    block.setStatus(SLERR_ILL_FORMED_COMMAND);
    return finish();
  }
  // 0x306 moves on from the application's iterator row when that row still holds the keys.
  // Otherwise rc.row stays 0 and CmdFindValue searches the keys and takes the row that follows.
  if (rc.code == cmd::kGetNextRow && !rc.keys.empty()) {
    uint32_t current = MaGetRowIterator(block.mgmtHandle(), rc.component, rc.group);
    rc.row = CmdNextRowOf(rc.owner, rc.component, rc.group, rc.keys.data(),
                          static_cast<uint32_t>(rc.keys.size()), current, cmdKeyServed, nullptr);
  }
  // Stores the row used in the application's iterator so the next 0x306 continues from it; it runs
  // before each return that follows a row read.
  auto record = [&]() {
    if (rc.code == cmd::kGetNextRow && rc.row != 0)
      MaSetRowIterator(block.mgmtHandle(), rc.component, rc.group, rc.row);
  };

  bool keysPlacedNow = false;
  // Confirm count 0 means the key phase; it is set to 1 once all keys are placed.
  if (block.confirmCount() == 0) {
    std::vector<uint32_t> keyIds;
    if (block.ConfirmGet32(kHeadOffGroup) == 0) {
      if (rc.code != cmd::kGetFirstRow) {
        uint32_t missing = 0;
        if (!CmdCheckKeys(rc.component, rc.group, rc.keys.data(), nKeys, &missing)) {
          block.setStatus(missing != 0 ? missing : DBERR_ILLEGAL_KEYS);
          return finish();
        }
      } else {
        // For 0x305 the key count comes from the group's key list and is written into the block;
        // finish restores the original.
        uint32_t missing = cmdMissingStatus(rc.component, rc.group, 0);
        if (missing != 0 || !cmdGroupKeyIds(rc.component, rc.group, &keyIds)) {
          block.setStatus(missing != 0 ? missing : SLERR_FILE_ERROR);
          return finish();
        }
        nKeys = static_cast<uint32_t>(keyIds.size());
        block.Put32(cmd::kOffKeyCount, nKeys);
      }
      if (CmdPlaceRowHead(block, rc.group, nKeys) == nullptr) return finish();
      // 0x304 echoes the given keys verbatim without reading them from the row.
      if (rc.code == cmd::kGetRow) {
        for (const CmdKey &k : rc.keys) {
          uint8_t *e = CmdAppendRowKey(block, k.size, k.value);
          if (e == nullptr) return finish();
          bytes::Put32(e + 0, k.attribute);
          bytes::Put32(e + 4, k.type);
        }
      }
    } else {
      // An instrumentation answers a key as a row value too (its key entry
      // takes the same value); the value walk below reads every attribute
      // itself, so that value is not the row's: without this a key served
      // by an instrumentation is listed twice.
      (void)block.ConfirmPut32(kHeadOffValueCount, 0);
    }
    // 0x305 and 0x306 read each key's value from the row, one key per step.
    if (rc.code != cmd::kGetRow) {
      if (keyIds.empty() && !cmdGroupKeyIds(rc.component, rc.group, &keyIds)) {
        block.setStatus(SLERR_FILE_ERROR);
        return finish();
      }
      uint32_t placed = block.ConfirmGet32(kHeadOffKeyCount);
      // For example, nKeys 3 with a key list of 2 places 2 keys.
      uint32_t want = std::min<uint32_t>(nKeys, static_cast<uint32_t>(keyIds.size()));
      if (placed < want) {
        if (!cmdPlaceNextKey(block, rc, keyIds, placed, &result)) {
          record();
          return result == kTmComplete ? finish() : result;
        }
        ++placed;
        // While keys remain the step ends here; after the last key, the same step goes on to the
        // first value.
        if (placed < want) {
          record();
          return kTmContinue;
        }
      }
    }
    keysPlacedNow = true;
    block.setConfirmCount(1);
  }

  // One value per step: the next attribute after +80.
  uint32_t last = block.Get32(cmd::kOffRowStartAttr);
  const uint8_t *next = DbNextAttribute(rc.component, rc.group, last);
  if (next == nullptr) {
    // When no attribute follows right after the keys, the confirm count returns to 0. The status
    // is attribute-not-found when `last` no longer exists, and row-not-found otherwise.
    if (keysPlacedNow && last != kNoAttribute) {
      block.setConfirmCount(0);
      block.setStatus(cmdMissingStatus(rc.component, rc.group, last) != 0
                          ? DBERR_ATTRIBUTE_NOT_FOUND
                          : DBERR_ROW_NOT_FOUND);
    }
    record();
    return finish();
  }
  uint32_t id = bytes::Get32(next + kDbRecId);
  // The id is advanced before the value is read, so the next step moves on even when this one
  // forwards or fails.
  block.Put32(cmd::kOffRowStartAttr, id);
  CmdAttrInfo info;
  if (!cmdGetAttrInfo(rc.component, rc.group, id, &info)) {
    block.setStatus(SLERR_FILE_ERROR);
    return finish();
  }
  // Unsupported and write-only attributes get an entry without a value, whose fourth word is 0,
  // and the walk goes on.
  if (info.access == kCmdAccessUnsupported || info.access == kCmdAccessWriteOnly) {
    uint8_t *e = CmdAppendRowValue(block, 0, nullptr);
    if (e == nullptr) return finish();
    bytes::Put32(e + 0, rc.group);
    bytes::Put32(e + 4, id);
    bytes::Put32(e + 8, info.type);
    bytes::Put32(e + 12, 0);
    record();
    return kTmContinue;
  }
  if (cmdCiServes(rc.component, rc.group, id)) {
    // An attribute served by an instrumentation but without an own value record ends the row with
    // row-not-found.
    if (!DbRefIsSet(info.own)) {
      block.setStatus(DBERR_ROW_NOT_FOUND);
      return finish();
    }
    // The row is recorded before forwarding because the forward's result ends this step.
    record();
    result = CmdForwardToCi(block, rc.component, rc.group, 1, &id, info.type);
    return result == kTmComplete ? finish() : result;
  }
  std::vector<uint8_t> value;
  uint32_t st = cmdRowValue(rc, id, DBERR_VALUE_UNKNOWN, &info.type, &value);
  record();
  if (st != SLERR_NO_ERROR) {
    block.setStatus(st);
    return finish();
  }
  uint8_t *e = CmdAppendRowValue(block, static_cast<uint32_t>(value.size()), value.data());
  if (e == nullptr) return finish();
  bytes::Put32(e + 0, rc.group);
  bytes::Put32(e + 4, id);
  bytes::Put32(e + 8, info.type);
  // Each step adds one value; the next step picks up after the id stored at +80.
  return kTmContinue;
}
