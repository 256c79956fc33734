#include "servicelayer/runtime/handlers/cmd_db_handler.h"

#include "servicelayer/db/db_damage.h"
#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/handlers/cmd_handlers_internal.h"
#include "servicelayer/runtime/response/language_state.h"

namespace {

uint32_t cmdDispatch(BlockView &block) {
  uint32_t code = block.code();
  switch (code) {
    case cmd::kListComponent:
    case cmd::kListFirstComponent:
    case cmd::kListNextComponent:
    case cmd::kListComponentEx:
    case cmd::kListNextComponentEx:
      return CmdListComponent(block);
    case cmd::kListGroup:
    case cmd::kListFirstGroup:
    case cmd::kListNextGroup:
    case cmd::kListGroupEx:
    case cmd::kListNextGroupEx:
      return CmdListGroup(block);
    case cmd::kListAttribute:
    case cmd::kListFirstAttribute:
    case cmd::kListNextAttribute:
    case cmd::kListAttributeEx:
    case cmd::kListNextAttributeEx:
      return CmdListAttribute(block);
    case cmd::kListComponentDesc:
    case cmd::kListGroupDesc:
    case cmd::kListAttributeDesc:
    case cmd::kGetComponentPragma:
    case cmd::kGetGroupPragma:
    case cmd::kGetAttributePragma:
      return CmdListDescription(block);
    case cmd::kListLanguages:
      return CmdListLanguages(block);
    case cmd::kGetAttribute:
    case cmd::kSetAttribute:
    case cmd::kSetReserveAttribute:
    case cmd::kSetReleaseAttribute:
      return CmdAttribute(block);
    case cmd::kGetRow:
    case cmd::kGetFirstRow:
    case cmd::kGetNextRow:
      return CmdGetRow(block);
    case cmd::kAddRow:
      return CmdAddRow(block);
    case cmd::kDeleteRow:
      return CmdDeleteRow(block);
    default:
      return cmdCompleteWith(block, SLERR_ILLEGAL_COMMAND);
  }
}

}  // namespace

uint32_t CmdDbHandler(BlockView &block, TmData &data) {
  (void)data;
  int savedMatch = LangGetMatchMode();
  uint32_t savedFallback = LangSetFallbackStatus(SLERR_NO_ERROR);
  BlockBytes language;
  if (block.Language(&language) && language.size >= 4) {
    LangSetCurrent(reinterpret_cast<const char *>(language.data + 4), language.size - 4);
    // Lookups by id go through the component's variant of the command's
    // language (the default one, with status 2, when it has none): without
    // matching on, the language a command names would never be used.
    (void)LangSetMatchMode(1);
  } else {
    LangClearCurrent();
  }
  // A step that met a damaged record (db_damage.h) has served nothing of
  // it; the command ends there, answering that the database is corrupt.
  const uint32_t damage = DbDamageCount();
  uint32_t result = cmdDispatch(block);
  if (DbDamageCount() != damage) result = cmdListEndWith(block, DBERR_DATABASE_CORRUPT);
  uint32_t fallback = LangGetFallbackStatus();
  if (block.status() == SLERR_NO_ERROR && fallback != SLERR_NO_ERROR) block.setStatus(fallback);
  LangClearCurrent();
  LangSetMatchMode(savedMatch);
  LangSetFallbackStatus(savedFallback);
  return result;
}

void CmdInstallDbHandler() { TmSetHandler(kTmHandlerDb, CmdDbHandler); }
