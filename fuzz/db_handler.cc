// Arbitrary command blocks through task handler 0 over the handlers' test
// component (scalars of every access mode, keyed tables): every list,
// get, set and row command, step after step, must end in a status, never
// a crash, a hang or a read outside the block. The first four bytes give
// the confirm length; the rest is the block (its length word is set to its
// true size, as the command entry's checks guarantee). Each input starts
// from the same database.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "fuzz/handler_database.h"
#include "platform/os/file.h"
#include "servicelayer/db/database.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/runtime/handlers/cmd_db_handler.h"

namespace {

constexpr uint32_t kMaxConfirm = 4096;
constexpr int kMaxSteps = 256;


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  OsGlobalLockGuard lock;  // as the service holds it around every database call
  fuzz::HandlerDatabase &f = fuzz::TheHandlerDatabase("db_handler");
  if (size < 4 + 64) return 0;
  uint32_t confirm = bytes::Get32(data) % kMaxConfirm;
  uint32_t length = static_cast<uint32_t>(size - 4);
  fuzz::ResetHandlerEngine();
  if (!platform::WriteWholeFile(f.live, f.pristine.data(), f.pristine.size()) ||
      DbOpen(f.live.c_str(), kDbHeaderText) != 0)
    std::abort();
  std::vector<uint8_t> bytes(data + 4, data + size);
  bytes.resize(size_t{length} + confirm, 0);
  bytes::Put32(bytes.data() + 8, length);
  bytes::Put32(bytes.data() + 28, confirm);
  BlockView view(bytes.data(), length, confirm);
  TmData task;
  uint32_t result = kTmContinue;
  for (int i = 0; i < kMaxSteps && result == kTmContinue; ++i) result = CmdDbHandler(view, task);
  return 0;
}
