/*
 * Tests the database engine built on the page file: rolling back flushed changes, the layout of a
 * new file, how ids map to directory slots, component references, what an open returns, and
 * keeping the checksum up to date. Each test holds the global lock, builds a database through the
 * EngineTest fixture and checks the file on disk with the dbtest helpers. Those checks either
 * compare raw bytes or expect RawFileSum to give 0 after a commit or close. Reopen, DbClose(1) and
 * DbOpen let a test confirm that a fresh open reads back what was committed.
 */
#include "servicelayer/db/database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "db_test_util.h"
#include "platform/os/file.h"
#include "servicelayer/db/db_directory.h"
#include "servicelayer/db/object_store.h"
#include "servicelayer/platform/language.h"
#include "servicelayer/platform/os_locks.h"
#include "tests/support/test_fs.h"

namespace {

using dbtest::EngineTest;
using dbtest::RawFileSum;

class DatabaseTest : public EngineTest {
 protected:
  // Overwrites bytes of the file on disk, behind the engine.
  void PokeRaw(const std::string& path, uint64_t offset, const void* data, size_t cb) {
    // Uses a handle of its own, separate from the engine's; the asserts end the test if the file
    // cannot be opened or fewer than cb bytes are written.
    platform::UniqueFile f(platform::FileOpen(path, platform::FileAccess::kReadWrite,
                                              platform::FileDisposition::kOpenExisting));
    ASSERT_TRUE(f.valid());
    ASSERT_EQ(static_cast<int64_t>(cb), platform::FileWriteAt(f.get(), data, cb, offset));
  }
  void GiveOutIds(uint32_t n) {
    // DbDirAllocId returns 0 on failure, so each id handed out must be nonzero; n calls raise the
    // highest id by n, which the slot arithmetic test relies on.
    for (uint32_t i = 0; i < n; ++i) ASSERT_NE(0u, DbDirAllocId());
  }
};

// A change whose pages reached the file is undone by the rollback: the
// file is byte for byte the last commit again. When the rollback's own
// write fails it stays pending: the database reads as the last commit,
// a commit refuses, and the next rollback puts the file back.
TEST_F(DatabaseTest, ARollbackPutsTheLastCommitBackEvenAfterAFailedTry) {
  OsGlobalLockGuard lock;
  CreateDb();
  // Commits highest id 7, so the snapshot below is the state every rollback in the loop must
  // return to.
  ASSERT_EQ(0u, DbHdrSetHighestId(DbHandle(), 7));
  ASSERT_EQ(0u, DbCommit(DbHandle()));
  const std::vector<uint8_t> committed = dbtest::FileBytes(dbPath_);
  const DbRef alloc = PfGetAllocPointer(DbHandle());
  // The first pass rolls back at once; the second makes the rollback's first write fail before a
  // later rollback succeeds.
  for (bool failFirst : {false, true}) {
    SCOPED_TRACE(failFirst ? "the first try fails" : "at once");
    ASSERT_EQ(0u, DbHdrSetHighestId(DbHandle(), 99));
    for (int i = 0; i < 3; ++i) {
      // Three dirty 512-byte records plus the changed id; PfFlush then pushes them into the file,
      // so the rollback has bytes on disk to undo.
      uint8_t* p = PfGetRecord(DbHandle(), PfAlloc(DbHandle(), 512), 512, kPfDirty);
      ASSERT_NE(nullptr, p);
      std::memset(p, 0x5C, 512);
    }
    ASSERT_EQ(0u, PfFlush(DbHandle(), 0));
    ASSERT_NE(committed, dbtest::FileBytes(dbPath_)) << "the change reached the file";
    if (failFirst) {
      testfs::TestFs tfs(dir_.string());
      // tfs lives only to the end of this block, so the rollback after it runs on the normal file
      // system.
      tfs.FailNth(1, EIO, testfs::kOpWrite);
      EXPECT_EQ(kPfIoError, DbRollBack());
      EXPECT_TRUE(PfRollbackPending());
      EXPECT_EQ(7u, DbHdrGetHighestId(DbHandle())) << "reads see the last commit";
      EXPECT_EQ(alloc, PfGetAllocPointer(DbHandle()));
      EXPECT_EQ(kPfIoError, DbCommit(DbHandle()));
    }
    EXPECT_EQ(0u, DbRollBack());
    EXPECT_FALSE(PfRollbackPending());
    EXPECT_EQ(committed, dbtest::FileBytes(dbPath_));
    // Reopen reads the header from disk, showing the restore reached the file.
    Reopen();
    EXPECT_EQ(7u, DbHdrGetHighestId(DbHandle()));
  }
}

TEST_F(DatabaseTest, NewDatabaseLayout) {
  OsGlobalLockGuard lock;
  CreateDb();
  OsFile h = DbHandle();
  // Five pages of 512 bytes: page 0 for the header and directory pages 1 to 4, as the getters
  // below report.
  EXPECT_EQ(5u * 512, dbtest::FileBytes(db()).size());
  EXPECT_EQ(0u, DbHdrGetHighestId(h));
  EXPECT_EQ(1u, DbHdrGetFirstDirPage(h));
  EXPECT_EQ(4u, DbHdrGetDirPageCount(h));
  EXPECT_EQ(0u, DbHdrGetUpdateCount(h));
  EXPECT_EQ(kDbVersion, PfGetVersion(h));
  EXPECT_STREQ(kDbHeaderText, PfGetHeaderText(h));
  EXPECT_EQ(0u, RawFileSum(db()));
  EXPECT_EQ(1, DbVerifyChecksum(h));
  // The chain links pages 1 to 4.
  std::vector<uint8_t> b = dbtest::FileBytes(db());
  for (uint32_t p = 1; p < 4; ++p) {
    // Page p links {p + 1, 0} at kDbDirNext; the last page, 4, holds an unset reference.
    DbRef next = DbRefGet(b.data() + p * 512 + kDbDirNext);
    EXPECT_EQ((DbRef{p + 1, 0}), next);
  }
  EXPECT_FALSE(DbRefIsSet(DbRefGet(b.data() + 4 * 512 + kDbDirNext)));
}

TEST_F(DatabaseTest, DirectorySlotArithmetic) {
  OsGlobalLockGuard lock;
  CreateDb();
  // Four directory pages of 84 slots hold ids 1 to 336; id 337 needs a fifth page.
  GiveOutIds(336);
  EXPECT_EQ(5u * 512, dbtest::FileBytes(db()).size()) << "ids 1 to 336 add no page";
  GiveOutIds(1);
  struct Case {
    uint32_t id;
    DbRef slot;
  };
  // A slot lies (id - 1) / 84 pages past page 1, at byte 6 × (id mod 84). Id 83 gives page 1 byte
  // 498, id 84 wraps to byte 0 of page 1, id 85 starts page 2 at byte 6, and 337 lands on new page
  // 5 at byte 6.
  const Case cases[] = {
      {1, {1, 6}},   {83, {1, 498}}, {84, {1, 0}},  {85, {2, 6}},
      {168, {2, 0}}, {336, {4, 0}},  {337, {5, 6}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.slot, DbDirSlot(c.id)) << c.id;
  // Ids above the highest one handed out, and id 0, have no slot.
  EXPECT_FALSE(DbRefIsSet(DbDirSlot(338))) << "above the highest id";
  EXPECT_FALSE(DbRefIsSet(DbDirSlot(0)));
  ASSERT_EQ(0u, DbCommit(DbHandle()));
  std::vector<uint8_t> b = dbtest::FileBytes(db());
  EXPECT_EQ((DbRef{5, 0}), DbRefGet(b.data() + 4 * 512 + kDbDirNext)) << "page 4 links page 5";
  EXPECT_EQ(0u, RawFileSum(db()));

  // Place 256 lies beyond the table of known pages.
  GiveOutIds(255 * 84 + 1 - 337);
  EXPECT_EQ(255u * 84 + 1, DbHdrGetHighestId(DbHandle()));
  EXPECT_EQ((DbRef{255, 0}), DbDirSlot(255 * 84));
  EXPECT_EQ((DbRef{256, 6}), DbDirSlot(255 * 84 + 1));
  // With the cache cleared, the slots must come from walking the chain again; 199 × 84 + 1 = 16717
  // is the first id of page 200.
  DbDirCacheClear();
  EXPECT_EQ((DbRef{256, 6}), DbDirSlot(255 * 84 + 1));
  EXPECT_EQ((DbRef{200, 6}), DbDirSlot(199 * 84 + 1));
  ASSERT_EQ(0u, DbCommit(DbHandle()));
  EXPECT_EQ(0u, RawFileSum(db()));
}

// A slot gives the component record it holds; one that leads to no
// component record of its id (out of the file, another kind, another id)
// gives none.
TEST_F(DatabaseTest, SlotsHoldComponentReferences) {
  OsGlobalLockGuard lock;
  CreateDb();
  GiveOutIds(3);
  // Writes a zeroed component-sized record with the given kind and id; if the record is null, the
  // EXPECT fails and no reference is returned.
  auto record = [](uint16_t kind, uint32_t id) {
    DbRef r = PfAlloc(DbHandle(), kDbCompSize);
    uint8_t* p = PfGetRecord(DbHandle(), r, kDbCompSize, kPfDirty);
    EXPECT_NE(nullptr, p);
    if (p == nullptr) return kDbRefNone;
    std::memset(p, 0, kDbCompSize);
    bytes::Put16(p + kDbRecKind, kind);
    bytes::Put32(p + kDbRecId, id);
    return r;
  };
  const DbRef two = record(kDbKindComponent, 2);
  const DbRef three = record(kDbKindComponent, 3);
  const DbRef group = record(kDbKindGroup, 2);
  // Id 2 exists, but its slot has not been set yet.
  EXPECT_FALSE(DbRefIsSet(DbGetComponentRef(2))) << "an empty slot";
  ASSERT_EQ(1, DbDirSetSlot(2, two));
  EXPECT_EQ(two, DbGetComponentRef(2));
  EXPECT_FALSE(DbRefIsSet(DbGetComponentRef(4)));
  // The slot survives a reopen.
  Reopen();
  EXPECT_EQ(two, DbGetComponentRef(2));
  // Three wrong targets: a component record of id 3, a group record of id 2, and page 0xFFFF, past
  // the file's end.
  for (DbRef wrong : {three, group, DbRef{0xFFFF, 30}}) {
    ASSERT_EQ(1, DbDirSetSlot(2, wrong));
    EXPECT_FALSE(DbRefIsSet(DbGetComponentRef(2)));
  }
}

TEST_F(DatabaseTest, OpenResults) {
  OsGlobalLockGuard lock;
  // A token table.
  std::string tok = Path("tok.dat");
  // A page file of another version, which DbOpen must refuse as kDbOpenBadVersion.
  OsFile h = PfCreate(tok.c_str(), kPfTokenTableVersion, "Token Table v1.1");
  ASSERT_EQ(0u, PfFlush(h, 0));
  ASSERT_EQ(0u, PfClose(h));
  // A database with another text, and one whose text only starts alike.
  std::string other = Path("other.dmi");
  ASSERT_EQ(0u, DbCreate(other.c_str(), "Some Other Engine", kDbDefaultSlots));
  ASSERT_EQ(0u, DbClose(1));
  std::string longer = Path("longer.dmi");
  // Starts with kDbHeaderText but is longer, so matching only a prefix is not enough.
  ASSERT_EQ(0u, DbCreate(longer.c_str(), "MIF Database Engine v1.0 beta", kDbDefaultSlots));
  ASSERT_EQ(0u, DbClose(1));
  CreateDb();
  ASSERT_EQ(0u, DbClose(1));
  // Headers that cannot belong to a file of five pages.
  const std::vector<uint8_t> good = dbtest::FileBytes(db());
  // Copies the good five-page file, overwrites bytes at offset and saves the copy under a new
  // name; fields are little-endian, as the 420 case below shows.
  auto patched = [&](const char* name, uint32_t offset, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> b = good;
    std::memcpy(b.data() + offset, bytes.data(), bytes.size());
    std::string path = Path(name);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return path;
  };
  std::string hugeId = patched("huge-id.dmi", kDbHdrHighestId, {0xF0, 0xFF, 0xFF, 0x0F});
  // Allocation page 5 is one past the last page; the pages are 0 to 4.
  std::string farAlloc = patched("far-alloc.dmi", kPfHdrAllocPage, {0x05, 0x00, 0x00, 0x00});
  // Allocation offset 0x0201 = 513 lies past the end of a 512-byte page.
  std::string wideAlloc = patched("wide-alloc.dmi", kPfHdrAllocOffset, {0x01, 0x02});
  // 420 = 5 x kDbDirSlots: the most a file of five pages can hold.
  std::string fullDir = patched("full-dir.dmi", kDbHdrHighestId, {0xA4, 0x01, 0x00, 0x00});

  struct Case {
    std::string path;
    uint32_t result;
  };
  const Case cases[] = {
      {tok, kDbOpenBadVersion},   {other, kDbOpenWrongText}, {longer, kDbOpenWrongText},
      {Path("missing.dmi"), kDbOpenCannotOpen}, {db(), kDbOpenOk},
      {hugeId, kDbOpenUnreadable}, {farAlloc, kDbOpenUnreadable}, {wideAlloc, kDbOpenUnreadable},
      {fullDir, kDbOpenOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<uint8_t> before = dbtest::FileBytes(c.path);
    EXPECT_EQ(c.result, DbOpen(c.path.c_str(), kDbHeaderText));
    EXPECT_EQ(c.result == kDbOpenOk, DbHandle() != kOsInvalidFile);
    // DbClose(0) must return 0 whether or not the open succeeded.
    ASSERT_EQ(0u, DbClose(0));
    EXPECT_EQ(before, dbtest::FileBytes(c.path)) << "a refused open writes nothing";
  }
  EXPECT_EQ(kDbOpenBadVersion, DbOpen(tok.c_str(), kDbHeaderText));
  EXPECT_EQ(kPfTokenTableVersion, PfLastVersion()) << "tells which version it was";
}

TEST_F(DatabaseTest, OpenForgetsTheDirectoryOfTheFileBefore) {
  OsGlobalLockGuard lock;
  // Database A: directory page 5 at file page 5.
  std::string a = Path("a.dmi");
  // 400 ids fill directory pages 1 to 4 and part of page 5 (ids 337 to 400), which lands at file
  // page 5.
  ASSERT_EQ(0u, DbCreate(a.c_str(), kDbHeaderText, kDbDefaultSlots));
  GiveOutIds(400);
  ASSERT_EQ(0u, DbClose(1));
  // Database B: three pages of other records first, so page 5 of its
  // directory is file page 8.
  std::string b = Path("b.dmi");
  ASSERT_EQ(0u, DbCreate(b.c_str(), kDbHeaderText, kDbDefaultSlots));
  // Three 512-byte records take file pages 5 to 7, so the fifth directory page is appended as page
  // 8.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(DbRefIsSet(PfAlloc(DbHandle(), 512)));
  GiveOutIds(400);
  EXPECT_EQ((DbRef{8, 6}), DbDirSlot(337));
  ASSERT_EQ(0u, DbClose(1));

  ASSERT_EQ(0u, DbOpen(a.c_str(), kDbHeaderText));
  EXPECT_EQ((DbRef{5, 6}), DbDirSlot(337));
  // B is opened straight after A without a close, so nothing left from A's directory may answer
  // for B.
  ASSERT_EQ(0u, DbOpen(b.c_str(), kDbHeaderText));
  EXPECT_EQ((DbRef{8, 6}), DbDirSlot(337));
  ASSERT_EQ(0u, DbClose(1));
  EXPECT_EQ(0u, RawFileSum(a));
  EXPECT_EQ(0u, RawFileSum(b));
}

TEST_F(DatabaseTest, DamagedDirectoryChainReadsAsMissing) {
  OsGlobalLockGuard lock;
  CreateDb();
  GiveOutIds(400);
  ASSERT_EQ(0u, DbClose(1));
  struct Case {
    const char* name;
    DbRef link;
  };
  // Each case writes its bad link over page 4's next reference, replacing the previous case's
  // link.
  const Case cases[] = {
      {"out of the file", {9999, 0}},
      {"inside a page", {5, 10}},
      {"to page 0", {0, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t raw[6];
    DbRefPut(raw, c.link);
    PokeRaw(db(), 4 * 512 + kDbDirNext, raw, sizeof raw);
    ASSERT_EQ(0u, DbOpen(db().c_str(), kDbHeaderText));
    // The damage does not stop the open; only ids on page 5, 337 to 420, lose their slots.
    EXPECT_FALSE(DbRefIsSet(DbDirSlot(337)));
    EXPECT_FALSE(DbRefIsSet(DbGetComponentRef(390)));
    EXPECT_TRUE(DbRefIsSet(DbDirSlot(336))) << "pages before the damage still serve";
    ASSERT_EQ(0u, DbClose(0));
  }
}

TEST_F(DatabaseTest, CommitWithNothingToDoWritesNothing) {
  OsGlobalLockGuard lock;
  CreateDb();
  // Page 0 changed on disk behind the engine stays as it is.
  uint8_t marker[4] = {1, 2, 3, 4};
  PokeRaw(db(), 120, marker, sizeof marker);
  // Nothing is dirty, so the commit must not write page 0, or it would overwrite the marker.
  ASSERT_EQ(0u, DbCommit(DbHandle()));
  std::vector<uint8_t> b = dbtest::FileBytes(db());
  EXPECT_EQ(0, std::memcmp(b.data() + 120, marker, 4));
}

TEST_F(DatabaseTest, ChecksumDetectsAndRepairs) {
  OsGlobalLockGuard lock;
  CreateDb();
  OsFile h = DbHandle();
  EXPECT_EQ(1, DbVerifyChecksum(h));
  uint8_t flip = 0x5A;
  // Changing one byte in page 3 breaks the whole-file balance.
  PokeRaw(db(), 3 * 512 + 17, &flip, 1);
  EXPECT_EQ(0, DbVerifyChecksum(h));
  DbSetInstallMode(true);
  EXPECT_EQ(1, DbVerifyChecksum(h)) << "install mode trusts the file";
  // Starts at 7 so the check below proves the call wrote 0; in install mode the reported sum is 0
  // even with the changed byte.
  uint32_t sum = 7;
  EXPECT_EQ(0u, DbWholeFileSum(h, &sum));
  EXPECT_EQ(0u, sum);
  DbSetInstallMode(false);
  // Recomputing the header balance brings the raw sum back to 0.
  ASSERT_EQ(0u, DbHdrUpdateChecksum(h));
  EXPECT_EQ(1, DbVerifyChecksum(h));
  EXPECT_EQ(0u, RawFileSum(db()));
  // A file that is not whole pages cannot be trusted.
  uint8_t extra = 0;
  // One byte written at 5 × 512 leaves the file one byte past a whole number of pages.
  PokeRaw(db(), 5 * 512, &extra, 1);
  EXPECT_EQ(0, DbVerifyChecksum(h));
  EXPECT_EQ(kPfIoError, DbWholeFileSum(h, &sum));
}

TEST_F(DatabaseTest, RemovalCountIsStoredAtOnce) {
  OsGlobalLockGuard lock;
  CreateDb();
  ASSERT_EQ(0u, DbHdrBumpUpdateCount(DbHandle()));
  ASSERT_EQ(0u, DbHdrBumpUpdateCount(DbHandle()));
  std::vector<uint8_t> b = dbtest::FileBytes(db());
  // Two bumps and no commit, yet the file already holds 2.
  EXPECT_EQ(2u, bytes::Get32(b.data() + kDbHdrRemovals));
  ASSERT_EQ(0u, DbCommit(DbHandle()));
  EXPECT_EQ(0u, RawFileSum(db()));
}

TEST_F(DatabaseTest, DatabaseUnderAnotherPathIsWrittenThroughItsOwnHandle) {
  OsGlobalLockGuard lock;
  std::string target = Path("shrinkdb.dmi");
  ASSERT_EQ(0u, DbCreate(target.c_str(), kDbHeaderText, kDbDefaultSlots));
  GiveOutIds(5);
  ASSERT_EQ(0u, DbClose(1));
  EXPECT_EQ(0u, RawFileSum(target));
  EXPECT_FALSE(std::filesystem::exists(db())) << "the live path was never written";
  // After the close, no writer handle remains open.
  EXPECT_EQ(kOsInvalidFile, PfWriterHandle());
  ASSERT_EQ(0u, DbOpen(target.c_str(), kDbHeaderText));
  EXPECT_EQ(5u, DbHdrGetHighestId(DbHandle()));
  GiveOutIds(1);
  ASSERT_EQ(0u, DbClose(1));
  EXPECT_EQ(0u, RawFileSum(target));
}

// Random allocations, dirty writes, reads that evict, flushes, commits and
// reopenings, with write-back switched off and on: after every commit made
// with write-back on, the file on disk sums to 0.
TEST_F(DatabaseTest, RandomizedBalanceProperty) {
  OsGlobalLockGuard lock;
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(seed);
    // Fixed seeds make every run repeat the same steps.
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    CreateDb();
    std::vector<std::pair<DbRef, uint16_t>> records;
    int commits = 0;
    for (int step = 0; step < 3000; ++step) {
      OsFile h = DbHandle();
      // Of twelve picks, three allocate, three dirty-write, two read, and one each flushes,
      // toggles write-back, commits, or sometimes closes and reopens.
      switch (pick(12)) {
        case 0:
        case 1:
        case 2: {
          // One time in four a length of 1 to 512 is chosen, otherwise 1 to 60.
          uint16_t len = static_cast<uint16_t>(1 + pick(pick(4) == 0 ? 512 : 60));
          DbRef r = PfAlloc(h, len);
          // Failed allocations are not kept, so later reads and writes touch only real records.
          if (DbRefIsSet(r)) records.emplace_back(r, std::min<uint16_t>(len, 512));
          break;
        }
        case 3:
        case 4:
        case 5: {
          if (records.empty()) break;
          auto [ref, len] = records[pick(static_cast<uint32_t>(records.size()))];
          uint8_t* p = PfGetRecord(h, ref, len, kPfDirty);
          ASSERT_NE(nullptr, p);
          for (uint16_t i = 0; i < len; ++i) p[i] = static_cast<uint8_t>(rng());
          break;
        }
        case 6:
        case 7: {
          if (records.empty()) break;
          auto [ref, len] = records[pick(static_cast<uint32_t>(records.size()))];
          EXPECT_NE(nullptr, PfGetRecord(h, ref, len, kPfRead));
          break;
        }
        case 8:
          EXPECT_EQ(0u, PfFlush(h, pick(2)));
          break;
        case 9:
          PfSetWriteBack(!PfWriteBackOn());
          break;
        case 10:
          // Only commits made with write-back on are counted and have their sum checked.
          ASSERT_EQ(0u, DbCommit(h));
          if (PfWriteBackOn()) {
            ++commits;
            ASSERT_EQ(0u, RawFileSum(db())) << "step " << step;
          }
          break;
        case 11:
          // Closes and reopens at one pick in ten, and only with write-back on, then checks that
          // the reopened file verifies.
          if (pick(10) == 0 && PfWriteBackOn()) {
            ASSERT_EQ(0u, DbClose(1));
            ASSERT_EQ(0u, RawFileSum(db())) << "step " << step;
            ASSERT_EQ(0u, DbOpen(db().c_str(), kDbHeaderText));
            ASSERT_EQ(1, DbVerifyChecksum(DbHandle()));
          }
          break;
      }
    }
    // Write-back is switched on for the last close, so its sum can be checked.
    PfSetWriteBack(true);
    ASSERT_EQ(0u, DbClose(1));
    EXPECT_EQ(0u, RawFileSum(db()));
    // 3000 steps give about 250 commit picks, roughly half with write-back on.
    EXPECT_GT(commits, 50);
  }
}

}  // namespace
