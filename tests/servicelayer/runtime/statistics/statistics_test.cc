// The counters, the version confirm and the per-application cursors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/command/runtime_hooks.h"
#include "servicelayer/runtime/statistics/ma_cursors.h"
#include "servicelayer/runtime/statistics/sl_counters.h"
#include "servicelayer/runtime/statistics/statistics_hooks.h"
#include "servicelayer/runtime/statistics/version_reply.h"

namespace {

// Builds a 64-byte header followed by `confirm` bytes of confirm area. It puts fixed words at 0
// and 4, the header size 64 at 8, to match the BlockView below, and the confirm length at 28.
std::vector<uint8_t> VersionBlock(uint32_t confirm) {
  std::vector<uint8_t> b(64 + confirm, 0);
  bytes::Put32(b.data(), 0x444D4931);
  bytes::Put32(b.data() + 4, 0x50C);
  bytes::Put32(b.data() + 8, 64);
  bytes::Put32(b.data() + 28, confirm);
  return b;
}

// In a 512-byte area "DMI 1.0" with its count takes 11 bytes at 501, and the 43-byte description
// with its count takes 47 bytes at 454. The first seven words are these two offsets and then 4, 2,
// 3, 6, 7.
TEST(VersionReplyTest, GoldenConfirm) {
  ASSERT_EQ(1, CmdInitVersionInfo());
  std::vector<uint8_t> b = VersionBlock(512);
  BlockView v(b.data(), 64, 512);
  CmdGetVersion(v);
  EXPECT_EQ(0u, v.status());
  EXPECT_EQ(1u, v.confirmCount());
  const uint8_t *c = b.data() + 64;
  // "DMI 1.0" and the description, counted without a terminator (as every
  // other text the service returns), placed from the end.
  const uint32_t version = 512 - (4 + 7);
  const uint32_t description = version - (4 + 43);
  const uint32_t golden[7] = {version, description, 4, 2, 3, 6, 7};
  uint8_t want[28];
  for (int i = 0; i < 7; ++i) bytes::Put32(want + 4 * i, golden[i]);
  EXPECT_EQ(0, std::memcmp(want, c, sizeof want));
  EXPECT_EQ(7u, bytes::Get32(c + version));
  EXPECT_EQ(0, std::memcmp("DMI 1.0", c + version + 4, 7));
  ASSERT_EQ(43u, bytes::Get32(c + description));
  EXPECT_EQ(std::string("Quennel  DMI Service Provider (Win32) V2.75"),
            std::string(reinterpret_cast<const char *>(c + description + 4), 43));
  CmdFreeVersionInfo();
}

// Before CmdInitVersionInfo the get fails with out-of-memory. After it, the reply needs 28 + 11 +
// 47 = 86 bytes, which does not fit in 60, so the status is buffer-full and no entry is counted.
TEST(VersionReplyTest, Failures) {
  CmdFreeVersionInfo();
  std::vector<uint8_t> b = VersionBlock(512);
  BlockView v(b.data(), 64, 512);
  CmdGetVersion(v);
  EXPECT_EQ(SLERR_OUT_OF_MEMORY, v.status());
  ASSERT_EQ(1, CmdInitVersionInfo());
  std::vector<uint8_t> small = VersionBlock(60);
  BlockView s(small.data(), 64, 60);
  CmdGetVersion(s);
  EXPECT_EQ(SLERR_BUFFER_FULL, s.status());
  EXPECT_EQ(0u, s.confirmCount());
  CmdFreeVersionInfo();
}

// Steps run in order against shared cursor state keyed by handle, component and group; a get where
// nothing is recorded expects kMaNoRow. MaResetAll at both ends keeps other tests out of this
// state.
TEST(MaCursorsTest, Table) {
  MaResetAll();
  struct Step {
    const char *name;
    char op;  // 's' set, 'g' get, 'r' reset all cursors, 'f' forget handle
    uint32_t handle, component, group, row;
  };
  const Step steps[] = {
      {"nothing recorded", 'g', 1, 2, 3, kMaNoRow},
      {"record", 's', 1, 2, 3, 5},
      {"read back", 'g', 1, 2, 3, 5},
      {"other group", 'g', 1, 2, 4, kMaNoRow},
      {"other component", 'g', 1, 9, 3, kMaNoRow},
      {"other application", 'g', 7, 2, 3, kMaNoRow},
      {"second group", 's', 1, 2, 4, 1},
      {"overwrite", 's', 1, 2, 3, 6},
      {"overwritten", 'g', 1, 2, 3, 6},
      {"kept", 'g', 1, 2, 4, 1},
      {"another application", 's', 7, 2, 3, 2},
      {"reset", 'r', 0, 0, 0, 0},
      {"after reset", 'g', 1, 2, 3, kMaNoRow},
      {"after reset, other", 'g', 7, 2, 3, kMaNoRow},
      {"again", 's', 7, 2, 3, 3},
      {"forget", 'f', 7, 0, 0, 0},
      {"forgotten", 'g', 7, 2, 3, kMaNoRow},
  };
  for (const Step &s : steps) {
    switch (s.op) {
      case 's':
        MaSetRowIterator(s.handle, s.component, s.group, s.row);
        break;
      case 'g':
        EXPECT_EQ(s.row, MaGetRowIterator(s.handle, s.component, s.group)) << s.name;
        break;
      case 'r':
        MaResetCursors();
        break;
      case 'f':
        MaForgetCursors(s.handle);
        break;
    }
  }
  // Each application has table cursors of its own, emptied by a reset.
  DbTableOwner *a = MaTableOwner(1);
  DbTableOwner *b = MaTableOwner(2);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, MaTableOwner(1));
  // Sets a row and a ref so that the reset below has something to clear.
  a->row.row = 4;
  a->row.ref = DbRef{3, 16};
  MaResetCursors();
  EXPECT_EQ(0u, MaTableOwner(1)->row.row);
  EXPECT_FALSE(DbRefIsSet(MaTableOwner(1)->row.ref));
  MaResetAll();
}

// The counters are reached only through SlCount once StatInstallRuntimeHooks has set the runtime
// hooks, and each call adds its signed amount: kMaCount goes 1, 2, then back to 1.
TEST(CountersTest, ThroughTheRuntimeSeam) {
  StatResetCounters();
  SlSetRuntimeHooks(nullptr);
  StatInstallRuntimeHooks();
  SlCount(SlCounter::kAccepted, 1);
  SlCount(SlCounter::kAccepted, 1);
  SlCount(SlCounter::kRefused, 1);
  SlCount(SlCounter::kIndications, 1);
  SlCount(SlCounter::kMaCount, 1);
  SlCount(SlCounter::kMaCount, 1);
  SlCount(SlCounter::kMaCount, -1);
  SlCount(SlCounter::kCiCount,
          -1);  // a removal without a registration stays at 0
  EXPECT_EQ(2u, StatGetAcceptedCount());
  EXPECT_EQ(1u, StatGetRefusedCount());
  EXPECT_EQ(1u, StatGetIndicationCount());
  EXPECT_EQ(1u, StatGetMaCount());
  EXPECT_EQ(0u, StatGetCiCount());
  // The registration confirm's strings come from here once they exist.
  const uint8_t *version = nullptr;
  const uint8_t *description = nullptr;
  ASSERT_NE(nullptr, SlRuntime().pfnVersionStrings);
  // The version-strings hook reports false until CmdInitVersionInfo has built the strings. After
  // that it hands out the same counted texts as the version confirm, 7 and 43 bytes long.
  EXPECT_FALSE(SlRuntime().pfnVersionStrings(&version, &description));
  ASSERT_EQ(1, CmdInitVersionInfo());
  EXPECT_TRUE(SlRuntime().pfnVersionStrings(&version, &description));
  EXPECT_EQ(7u, bytes::Get32(version));
  EXPECT_EQ(43u, bytes::Get32(description));
  CmdFreeVersionInfo();
  // Clearing the hooks and counters leaves nothing behind for the next test.
  SlSetRuntimeHooks(nullptr);
  StatResetCounters();
}

}  // namespace
