// Descriptions and pragmas in pieces (0x203, 0x207, 0x20B, 0x506 to
// 0x508) and the list of a component's languages (0x509).
#include <algorithm>
#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "servicelayer/db/db_bounds.h"
#include "servicelayer/db/db_directory.h"
#include "servicelayer/db/db_records.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/object_store.h"
#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/handlers/cmd_handlers_internal.h"

namespace {

// Block offset holding the index of the last character already delivered of the text being read in
// pieces.
constexpr uint32_t kOffContinuation = 76;
// Block offset holding the most languages to return; 0 means no limit.
constexpr uint32_t kOffMostLanguages = 68;

}  // namespace

uint32_t CmdListDescription(BlockView &block) {
  uint32_t code = block.code();
  bool pragma = code == cmd::kGetComponentPragma || code == cmd::kGetGroupPragma ||
                code == cmd::kGetAttributePragma;
  uint32_t component = block.component();
  uint32_t group = block.Get32(cmd::kOffGroup);
  uint32_t attribute = block.Get32(cmd::kOffAttribute);
  // The level follows the command code; every code not named for group or attribute reads the
  // component's text.
  int level = kDbLevelComponent;
  if (code == cmd::kListGroupDesc || code == cmd::kGetGroupPragma) level = kDbLevelGroup;
  if (code == cmd::kListAttributeDesc || code == cmd::kGetAttributePragma)
    level = kDbLevelAttribute;
  uint32_t missing = 0;
  // The resolve is exact; a missing component, group or attribute ends the call with the status
  // DbResolve reports.
  if (DbResolve(kDbResolveExact, level, component, group, attribute, &missing) == nullptr)
    return cmdCompleteWith(block, missing);
  const uint8_t *text = nullptr;
  switch (level) {
    case kDbLevelComponent:
      text = pragma ? DbGetComponentPragma(component) : DbGetComponentDescription(component);
      break;
    case kDbLevelGroup:
      text = pragma ? DbGetGroupPragma(component, group) : DbGetGroupDescription(component, group);
      break;
    default:
      text = pragma ? DbGetAttributePragma(component, group, attribute)
                    : DbGetAttributeDescription(component, group, attribute);
      break;
  }
  std::vector<uint8_t> copy = cmdCopy(text);
  if (copy.empty()) return cmdCompleteWith(block, pragma ? DBERR_NO_PRAGMA : DBERR_NO_DESCRIPTION);
  // A piece must carry at least two characters: +76 holds the last one
  // delivered and 0 also means "none yet", so a one-character piece at 0
  // would be asked for again for ever.
  if (!block.hasConfirm() || block.confirmLength() < kDbStringHeader + 2)
    return cmdCompleteWith(block, SLERR_BUFFER_FULL);

  // The piece starts after the last character delivered (+76, 0 before the
  // first piece); an index at or past the end gives an empty piece.
  uint32_t length = bytes::Get32(copy.data());
  // For example, with a text of length 10 and room 4, the first call sends characters 0 to 3 and
  // stores 3. The next call sends 4 to 7 and stores 7, with more data both times. The last call
  // sends 8 and 9 and ends with no error.
  uint32_t index = block.Get32(kOffContinuation);
  uint64_t start = index != 0 ? uint64_t{index} + 1 : 0;
  uint32_t room = block.confirmLength() - kDbStringHeader;
  uint32_t n =
      start >= length ? 0 : static_cast<uint32_t>(std::min<uint64_t>(room, length - start));
  uint8_t *confirm = block.confirm();
  // The piece's length is written in the first 4 bytes of the confirm buffer, and its characters
  // follow the string header.
  bytes::Put32(confirm, n);
  if (n != 0) {
    std::memcpy(confirm + kDbStringHeader, copy.data() + kDbStringHeader + start, n);
    block.Put32(kOffContinuation, static_cast<uint32_t>(start + n - 1));
  }
  // Exactly one item is confirmed per call, even when the piece is empty.
  block.setConfirmCount(1);
  return cmdCompleteWith(block, start + n < length ? SLERR_NO_ERROR_MORE_DATA : SLERR_NO_ERROR);
}

// Walks the chain of component records linked through kDbCompNextVariant and returns the language
// of each record in chain order.
uint32_t CmdListLanguages(BlockView &block) {
  uint32_t component = block.component();
  std::vector<std::vector<uint8_t>> languages;
  bool readable = DbWalkChain(DbGetComponentRef(component), kDbCompSize, kDbCompNextVariant,
                              [&](DbRef variant) {
                                const uint8_t *rec = DbGetRecord(variant, kDbCompSize, kPfRead);
                                if (rec == nullptr) return false;
                                languages.push_back(cmdCopy(DbGetComponentLanguageOf(rec)));
                                return true;
                              });
  if (!readable) return cmdCompleteWith(block, SLERR_FILE_ERROR);
  // A chain with no records means the component does not exist.
  if (languages.empty()) return cmdCompleteWith(block, DBERR_COMPONENT_NOT_FOUND);
  uint32_t most = block.Get32(kOffMostLanguages);
  if (most != 0 && languages.size() > most) languages.resize(most);
  uint64_t count = languages.size();
  // Layout: the count at 0, then one 4-byte offset per language, then the strings. With 3
  // languages the strings start at byte 16. The header is sized for every language even if fewer
  // fit.
  uint64_t at = 4 + 4 * count;
  uint32_t placed = 0;
  if (block.ConfirmInside(0, at)) {
    uint8_t *confirm = block.confirm();
    for (const std::vector<uint8_t> &lang : languages) {
      // The walk stops at the first empty language or the first string that does not fit, so the
      // languages placed are always a leading run of the list.
      if (lang.empty() || !block.ConfirmInside(at, lang.size())) break;
      std::memcpy(confirm + at, lang.data(), lang.size());
      bytes::Put32(confirm + 4 + 4 * placed, static_cast<uint32_t>(at));
      at += lang.size();
      ++placed;
    }
    bytes::Put32(confirm, placed);
  }
  block.setConfirmCount(placed);
  // Placing fewer than all gives more data when some were placed and buffer full when none were,
  // including when even the header does not fit.
  if (placed < count) block.setStatus(placed != 0 ? SLERR_NO_ERROR_MORE_DATA : SLERR_BUFFER_FULL);
  return kTmComplete;
}
