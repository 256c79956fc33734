/*
 * Keeps the read-only-set flag in one function-local static, false until CmdSetAllowReadOnlySet
 * changes it.
 */
#include "servicelayer/runtime/handlers/cmd_settings.h"

namespace {

struct CmdSettings {
  bool allowReadOnlySet = false;
};

CmdSettings &settings() {
  static CmdSettings s;
  return s;
}

}  // namespace

void CmdSetAllowReadOnlySet(bool allow) { settings().allowReadOnlySet = allow; }
bool CmdAllowReadOnlySet() { return settings().allowReadOnlySet; }
