// A database made by compiling the handlers' test component, damaged by
// the input and its checksum made good again (the balance word recomputed
// as a commit would), then walked with every DMI 1.x list and get command
// over every id through task handler 0: each must end in a status, never
// a crash, a hang or a sanitizer report. The input is a list of patches of
// 6 bytes {u32 position in the file (taken modulo its size), u16 value
// put there}; the balance word itself is never patched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

constexpr uint32_t kPatchSize = 6;
constexpr size_t kMaxPatches = 64;
constexpr uint32_t kConfirm = 2048;
constexpr int kMaxSteps = 64;
// Ids tried: the test component's groups are 1 to 4, with at most 8
// attributes; one more of each is tried as well.
constexpr uint32_t kComponents = 3;
constexpr uint32_t kGroups = 5;
constexpr uint32_t kAttributes = 9;
constexpr uint32_t kLevel = 0x444D4931;

// One command run step after step, as the task thread would.
void run(uint32_t code, uint32_t component, uint32_t group, uint32_t attribute) {
  std::vector<uint8_t> b(96 + kConfirm, 0);
  bytes::Put32(b.data() + 0, kLevel);
  bytes::Put32(b.data() + 4, code);
  bytes::Put32(b.data() + 8, 96);
  bytes::Put32(b.data() + 12, 1);
  bytes::Put32(b.data() + 28, kConfirm);
  bytes::Put32(b.data() + 64, component);
  if (code == 0x300) {
    bytes::Put32(b.data() + 36, 1);
    bytes::Put32(b.data() + 68, group);
    bytes::Put32(b.data() + 80, attribute);
  } else {
    bytes::Put32(b.data() + 68, group);
    bytes::Put32(b.data() + 72, attribute);
    bytes::Put32(b.data() + 84, 3);  // descriptions and pragmas of the Ex lists
  }
  BlockView view(b.data(), 96, kConfirm);
  TmData task;
  uint32_t result = kTmContinue;
  for (int i = 0; i < kMaxSteps && result == kTmContinue; ++i) result = CmdDbHandler(view, task);
}

void walk() {
  for (uint32_t c = 1; c <= kComponents; ++c) {
    for (uint32_t code : {0x200u, 0x201u, 0x202u, 0x203u, 0x506u, 0x509u, 0x540u, 0x541u})
      run(code, c, 0, 0);
    for (uint32_t g = 1; g <= kGroups; ++g) {
      for (uint32_t code : {0x204u, 0x205u, 0x206u, 0x207u, 0x209u, 0x305u, 0x507u, 0x542u,
                            0x543u, 0x544u})
        run(code, c, g, 0);
      for (uint32_t a = 1; a <= kAttributes; ++a)
        for (uint32_t code : {0x208u, 0x20Au, 0x20Bu, 0x300u, 0x508u, 0x545u}) run(code, c, g, a);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  OsGlobalLockGuard lock;  // as the service holds it around every database call
  fuzz::HandlerDatabase &f = fuzz::TheHandlerDatabase("db_damaged");
  if (size < kPatchSize || size / kPatchSize > kMaxPatches) return 0;
  fuzz::ResetHandlerEngine();
  std::string file = f.pristine;
  auto *b = reinterpret_cast<uint8_t *>(file.data());
  const size_t words = file.size() / 2;
  for (size_t i = 0; i + kPatchSize <= size; i += kPatchSize) {
    size_t at = (bytes::Get32(data + i) % words) * 2;
    if (at >= kDbHdrBalance && at < kDbHdrBalance + 4) continue;
    bytes::Put16(b + at, bytes::Get16(data + i + 4));
  }
  uint32_t sum = 0;
  for (size_t i = 0; i + 4 <= file.size(); i += 4) sum += bytes::Get32(b + i);
  bytes::Put32(b + kDbHdrBalance, bytes::Get32(b + kDbHdrBalance) - sum);
  if (!platform::WriteWholeFile(f.live, file.data(), file.size())) std::abort();
  if (DbOpen(f.live.c_str(), kDbHeaderText) != 0) return 0;
  if (DbVerifyChecksum(DbHandle()) != 1) std::abort();
  walk();
  return 0;
}
