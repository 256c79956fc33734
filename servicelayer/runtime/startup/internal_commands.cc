/*
 * Builds command blocks in memory and runs them in process, so the core can ask its own database
 * what a client would. readAttributes sends one attribute get for several ids and unpacks each
 * typed answer. SrvInternalList runs a list command through the database handler, doubling the
 * confirm area while the answer does not fit. SrvInstallInternalCommands registers readAttributes
 * as the database backup's attribute reader and SrvInternalList as the install commands' list
 * hook.
 */
#include "servicelayer/runtime/startup/internal_commands.h"

#include "base/bytes.h"
#include "servicelayer/db/db_backup.h"
#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/command/command_block.h"
#include "servicelayer/runtime/handlers/cmd_db_handler.h"
#include "servicelayer/runtime/install/install_commands.h"

namespace {

constexpr uint32_t kInternalLevel = 0x444D4931;
constexpr uint32_t kGetAnswerSize = 16;
// Room for the answers of the backup settings' get (two integers).
constexpr uint32_t kGetConfirmSize = 512;
// Caps the handler steps of one list run, so a handler that keeps answering continue cannot hold
// the loop forever.
constexpr uint32_t kMaxSteps = 4096;

// A block of `length` bytes followed by `confirm` bytes of confirm area.
std::vector<uint8_t> newBlock(uint32_t code, uint32_t length, uint32_t confirm) {
  // The block is zero-filled, so every header field not written here reads 0.
  std::vector<uint8_t> b(length + confirm, 0);
  bytes::Put32(b.data() + cmd::kOffLevel, kInternalLevel);
  bytes::Put32(b.data() + cmd::kOffCode, code);
  bytes::Put32(b.data() + cmd::kOffLength, length);
  bytes::Put32(b.data() + cmd::kOffConfirmLength, confirm);
  return b;
}

uint32_t readAttributes(uint32_t component, uint32_t group, const uint32_t* ids, uint32_t count,
                        SlDbAttrValue* out, uint32_t* returned) {
  *returned = 0;
  // Each requested id takes one request record of kGetRequestSize bytes after the fixed part: the
  // group goes at the record's start and the id at byte 12.
  uint32_t length = cmd::kOffRequestArray + cmd::kGetRequestSize * count;
  std::vector<uint8_t> b = newBlock(cmd::kGetAttribute, length, kGetConfirmSize);
  bytes::Put32(b.data() + cmd::kOffComponent, component);
  bytes::Put32(b.data() + cmd::kOffRequestCount, count);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* r = b.data() + cmd::kOffRequestArray + cmd::kGetRequestSize * i;
    bytes::Put32(r, group);
    bytes::Put32(r + 12, ids[i]);
  }
  BlockView view(b.data(), length, kGetConfirmSize);
  uint32_t rc = 0;
  while (rc == 0 && view.confirmCount() < count) rc = CmdRunInternal(view);
  const uint8_t* c = view.confirm();
  for (uint32_t i = 0; i < view.confirmCount() && i < count; ++i) {
    const uint8_t* e = c + kGetAnswerSize * i;
    uint32_t off = bytes::Get32(e + 12);
    out[i].type = bytes::Get32(e + 8);
    // An answer entry carries an offset into the confirm area; one past the last full word there
    // yields 0 (510 exceeds 508, so 0).
    out[i].value = off <= kGetConfirmSize - 4 ? bytes::Get32(c + off) : 0;
    *returned = i + 1;
  }
  // A pending-more-data status counts as success; *returned tells the caller how many answers were
  // unpacked.
  return rc == SLERR_NO_ERROR_MORE_DATA ? 0 : rc;
}

}  // namespace

bool SrvInternalList(uint32_t code, uint32_t component, uint32_t group,
                     std::vector<uint8_t>* confirm, uint32_t* count) {
  const uint32_t length = cmd::kOffAttribute + 8;
  // The sizes run 512, 1024 and on up to 65536, seven tries in all. A full buffer or more data
  // moves on to the next size, and running past the maximum fails.
  for (uint32_t size = kSrvListConfirmFirst; size <= kSrvListConfirmMax; size *= 2) {
    std::vector<uint8_t> b = newBlock(code, length, size);
    bytes::Put32(b.data() + cmd::kOffComponent, component);
    bytes::Put32(b.data() + cmd::kOffGroup, group);
    BlockView view(b.data(), length, size);
    TmData data;
    uint32_t step = kTmContinue;
    for (uint32_t n = 0; n < kMaxSteps && step == kTmContinue; ++n) step = CmdDbHandler(view, data);
    uint32_t status = view.status();
    if (status == SLERR_BUFFER_FULL || status == SLERR_NO_ERROR_MORE_DATA) continue;
    if (status != SLERR_NO_ERROR && status != SLERR_DEFAULT_LANGUAGE_RETURNED) return false;
    *count = view.confirmCount();
    // The whole confirm area is copied, not only its used part, because the entries hold offsets
    // into it.
    confirm->assign(view.confirm(), view.confirm() + size);
    // A list with no entries counts as failure.
    return *count != 0;
  }
  return false;
}

void SrvInstallInternalCommands() {
  SlDbSetAttrReader(readAttributes);
  InstHooks h;
  h.listAnswer = SrvInternalList;
  InstSetHooks(&h);
}
