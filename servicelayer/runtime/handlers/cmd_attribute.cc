// The attribute get and set family (0x300 to 0x303) and the service
// layer's own synchronous gets and sets (CmdRunInternal): one request per
// call.
#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "servicelayer/db/db_records.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/object_store.h"
#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/command/caller_info.h"
#include "servicelayer/runtime/dispatch/privilege.h"
#include "servicelayer/runtime/handlers/cmd_db_handler.h"
#include "servicelayer/runtime/handlers/cmd_handlers_internal.h"
#include "servicelayer/runtime/handlers/cmd_settings.h"
#include "servicelayer/runtime/handlers/cmd_values.h"
#include "servicelayer/runtime/response/response.h"
#include "servicelayer/runtime/tasks/task_manager.h"

namespace {

// The encoding used whenever a language text lacks one.
constexpr char kDefaultEncoding[] = "iso8859-1";

enum class AttrOutcome {
  kNext,      // request done; go on with the next one
  kStop,      // the command ends (status set)
  kElsewhere  // the step's result is in *result (a wait, the instrumentation)
};

bool cmdEqualNoCase(const char *a, uint32_t na, const char *b, uint32_t nb) {
  if (na != nb) return false;
  for (uint32_t i = 0; i < na; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    // ASCII-only case folding: "ISO8859-1" equals "iso8859-1", but lengths must match first.
    if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y)) return false;
  }
  return true;
}

// The encoding part (after the second "|") of a language text, without
// trailing NULs; "iso8859-1" when empty or missing.
void cmdEncodingOf(const uint8_t *counted, const char **text, uint32_t *length) {
  // When a field is found CmdGetClassField sets `*length`; a null or zero-length field falls back
  // to the default.
  const char *field = counted != nullptr ? CmdGetClassField(counted, length) : nullptr;
  if (field == nullptr || *length == 0) {
    *text = kDefaultEncoding;
    *length = sizeof kDefaultEncoding - 1;
    return;
  }
  *text = field;
}

// Stores the set request's value into `valueRef` with the size and value
// checks of a set; the attribute's facts in `info`.
uint32_t cmdStoreValue(const CmdAttrInfo &info, DbRef valueRef, const BlockBytes &value) {
  // Size limits come first, checked against both the attribute's room and the global maximum, then
  // the value's validity, then the write, whose failure reads as a file error.
  uint32_t limit = CmdValueLimitSize(info.type, value.data);
  if (limit > CmdValueRoom(info.type, info.maxSize) || limit > kCmdMaxValueSize)
    return DBERR_VALUE_EXCEEDS_MAXSIZE;
  if (!CmdCheckValue(info.type, value.data, value.size)) return DBERR_ILLEGAL_TO_SET;
  return CmdWriteValue(valueRef, info.type, value.data, value.size) ? SLERR_NO_ERROR
                                                                    : SLERR_FILE_ERROR;
}

// A component or block with no language counts as the default encoding, so two missing languages
// match.
uint32_t cmdCheckStringEncoding(const BlockView &block, uint32_t component) {
  std::vector<uint8_t> compCopy = cmdCopy(DbGetComponentLanguage(component));
  const char *compEnc;
  uint32_t nCompEnc;
  cmdEncodingOf(compCopy.empty() ? nullptr : compCopy.data(), &compEnc, &nCompEnc);
  BlockBytes lang;
  const char *want = kDefaultEncoding;
  uint32_t nWant = sizeof kDefaultEncoding - 1;
  if (block.Language(&lang)) cmdEncodingOf(lang.data, &want, &nWant);
  return cmdEqualNoCase(compEnc, nCompEnc, want, nWant) ? SLERR_NO_ERROR : kCmdErrWrongEncoding;
}

// Carries out request `index` of the block. `internal`: the service
// layer's own block (no reservation, no instrumentation, the rules of
// CmdRunInternal).
AttrOutcome cmdOneRequest(BlockView &block, uint32_t index, bool internal, uint32_t *result) {
  uint32_t code = block.code();
  // Every code other than a plain get counts as a set, including reserve and release.
  bool set = code != cmd::kGetAttribute;
  uint32_t component = block.component();
  auto fail = [&](uint32_t status) {
    block.setStatus(status);
    return AttrOutcome::kStop;
  };
  BlockRequest req;
  const bool parsed = block.Request(index, set, &req);
  // A get the service layer's own process marked internal reads what the
  // database holds, never an instrumentation's answer: the security
  // provider decides on it.
  const CallerInfo *caller = TmGetCallerInfo();
  // Internal blocks and gets marked internal never reach an instrumentation, even for an attribute
  // one has registered.
  const bool storedOnly = internal || (!set && caller != nullptr && caller->internalAttribute);
  const bool servedByCi = parsed && !storedOnly && cmdCiServes(component, req.group, req.attribute);
  // The reservation is checked before the parse result, so even an ill-formed request waits behind
  // another owner; a wait returns kElsewhere with `result` continue and leaves confirmCount
  // unchanged, so the same request is retried.
  if (!internal && !cmdReserve(block, result, servedByCi)) return AttrOutcome::kElsewhere;
  if (!parsed) return fail(SLERR_ILL_FORMED_COMMAND);
  std::vector<CmdKey> keys;
  if (req.keyCount != 0) {
    if (!cmdReadKeys(block, req.keyOffset, req.keyCount, &keys))
      return fail(SLERR_ILL_FORMED_COMMAND);
    uint32_t missing = 0;
    // The specific missing-key status is preferred over the generic one.
    if (!CmdCheckKeys(component, req.group, keys.data(), req.keyCount, &missing))
      return fail(missing != 0 ? missing : DBERR_ILLEGAL_KEYS);
  }
  CmdAttrInfo info;
  if (!cmdGetAttrInfo(component, req.group, req.attribute, &info)) {
    // cmdMissingStatus answers 0 when the attribute resolves exactly, which falls back to
    // DBERR_ATTRIBUTE_NOT_FOUND.
    uint32_t missing = cmdMissingStatus(component, req.group, req.attribute);
    return fail(missing != 0 ? missing : DBERR_ATTRIBUTE_NOT_FOUND);
  }
  if (set) {
    uint32_t refused = SlCheckComponentChange(TmGetCallerInfo(), component);
    // The group check runs only after the component check passed.
    if (refused == SLERR_NO_ERROR) refused = SlCheckConditionGroupChange(TmGetCallerInfo(), component, req.group);
    if (refused != SLERR_NO_ERROR) return fail(refused);
  }
  // A set of a policy or logging row would leave the providers' caches
  // stale: refused.
  if (set && component == kSlOwnComponentId && cmdGroupIsProtected(component, req.group))
    return fail(DBERR_ILLEGAL_TO_SET);
  if (info.access == kCmdAccessUnsupported) return fail(DBERR_ATTRIBUTE_NOT_SUPPORTED);
  if (!set && info.access == kCmdAccessWriteOnly) return fail(DBERR_ILLEGAL_TO_GET);
  // Read-only attributes may still be set when CmdAllowReadOnlySet permits.
  if (set && info.access == kCmdAccessReadOnly && !CmdAllowReadOnlySet())
    return fail(DBERR_ILLEGAL_TO_SET);

  BlockBytes value;
  // The value is parsed by the attribute's stored type.
  if (set && !block.Value(req.valueOffset, info.type, &value))
    return fail(SLERR_ILL_FORMED_COMMAND);

  if (servedByCi) {
    // Only the room check applies here; the global size cap and the value check of cmdStoreValue
    // are not made on this path.
    if (set && CmdValueLimitSize(info.type, value.data) > CmdValueRoom(info.type, info.maxSize))
      return fail(DBERR_VALUE_EXCEEDS_MAXSIZE);
    *result = CmdForwardToCi(block, component, req.group, 1, &req.attribute, info.type);
    return AttrOutcome::kElsewhere;
  }
  // Reserve and release apply only to instrumented attributes; reaching the database path they
  // fail.
  if (code == cmd::kSetReserveAttribute || code == cmd::kSetReleaseAttribute)
    return fail(DBERR_DIRECT_INTERFACE_NOT_REGISTERED);
  // Only internal string sets check the encoding.
  if (set && internal && CmdIsStringType(info.type)) {
    uint32_t st = cmdCheckStringEncoding(block, component);
    if (st != SLERR_NO_ERROR) return fail(st);
  }

  uint32_t row = 0;
  DbRef valueRef;
  // Internal requests look up the row with no table owner.
  if (!CmdFindValue(internal ? nullptr : cmdOwner(block), component, req.group, req.attribute,
                    keys.data(), req.keyCount, CmdRowMode::kByKeys, false, &row, &valueRef))
    return fail(DBERR_ROW_NOT_FOUND);
  const uint8_t *v = DbGetRecord(valueRef, kDbValueSize, kPfRead);
  if (v == nullptr) return fail(DBERR_ILLEGAL_KEYS);
  uint32_t storedType = bytes::Get32(v + kDbValueType);
  uint32_t dataSize = bytes::Get32(v + kDbValueDataSize);
  uint32_t length = bytes::Get32(v + kDbValueLength);
  // A value the database marks as instrumented cannot be served from storage.
  if (storedType == kDbTypeInstrumented) return fail(DBERR_DIRECT_INTERFACE_NOT_REGISTERED);
  // An empty stored value: internal requests get not supported, external gets get value unknown,
  // external sets go on to write it.
  if (dataSize == 0 && internal) return fail(DBERR_ATTRIBUTE_NOT_SUPPORTED);
  if (dataSize == 0 && !set) return fail(DBERR_VALUE_UNKNOWN);

  if (set) {
    uint32_t st = cmdStoreValue(info, valueRef, value);
    if (st != SLERR_NO_ERROR) return fail(st);
    // confirmCount both counts finished requests and indexes the next one.
    block.setConfirmCount(block.confirmCount() + 1);
    return AttrOutcome::kNext;
  }

  // Get: one entry {group, attribute, type, value}.
  uint32_t size =
      CmdIsStringType(info.type) ? length : static_cast<uint32_t>(DbTypeSize(info.type));
  // Strings use their stored length, which must cover at least the counted header; other types use
  // the type's fixed size. Bounding by dataSize and kDbValueMaxData keeps the copy below inside
  // `copy`.
  if (size == 0 || (CmdIsStringType(info.type) && size < kDbStringHeader) || size > dataSize ||
      size > kDbValueMaxData)
    return fail(SLERR_FILE_ERROR);
  const uint8_t *data = DbGetValueData(v, kPfRead);
  if (data == nullptr) return fail(SLERR_FILE_ERROR);
  uint8_t copy[kDbValueMaxData];
  std::memcpy(copy, data, size);
  uint8_t *entry = CmdAppendEntry(block, {CmdString{copy, size}});
  // A null entry ends the command without setting a status here.
  if (entry == nullptr) return AttrOutcome::kStop;
  // The entry's first 12 bytes hold group, attribute and type.
  bytes::Put32(entry + 0, req.group);
  bytes::Put32(entry + 4, req.attribute);
  bytes::Put32(entry + 8, info.type);
  return AttrOutcome::kNext;
}

}  // namespace

// One request per call: with 3 requests and confirmCount 1, request 1 runs, confirmCount becomes 2
// and kTmContinue brings a further call; after the third the handler completes.
uint32_t CmdAttribute(BlockView &block) {
  uint32_t done = block.confirmCount();
  if (done >= block.requestCount()) return kTmComplete;
  uint32_t result = kTmContinue;
  switch (cmdOneRequest(block, done, false, &result)) {
    case AttrOutcome::kNext:
      return block.confirmCount() >= block.requestCount() ? kTmComplete : kTmContinue;
    case AttrOutcome::kStop:
      return kTmComplete;
    case AttrOutcome::kElsewhere:
      return result;
  }
  return kTmComplete;
}

// Runs one request per call and answers the block's status; the step's outcome is ignored.
uint32_t CmdRunInternal(BlockView &block) {
  uint32_t done = block.confirmCount();
  if (done >= block.requestCount()) return block.status();
  uint32_t code = block.code();
  // Only plain gets and sets are accepted for internal blocks.
  if (code != cmd::kGetAttribute && code != cmd::kSetAttribute) {
    block.setStatus(SLERR_ILLEGAL_COMMAND);
    return block.status();
  }
  uint32_t result = 0;
  (void)cmdOneRequest(block, done, true, &result);
  return block.status();
}
