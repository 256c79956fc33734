#include "servicelayer/db/paged_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "db_test_util.h"
#include "platform/os/file.h"
#include "platform/os/file_ops.h"
#include "servicelayer/platform/language.h"
#include "servicelayer/platform/os_locks.h"
#include "tests/support/test_fs.h"

namespace {

using dbtest::EngineTest;

class PagedFileTest : public EngineTest {
 protected:
  // A token-table file (written through its own handle).
  OsFile CreateTokenFile(const std::string& name) {
    OsFile h = PfCreate(Path(name).c_str(), kPfTokenTableVersion, "Token Table v1.1");
    EXPECT_NE(kOsInvalidFile, h);
    return h;
  }

  // A plain file of `pages` pages, page p filled with the byte p + fill.
  void WritePagesRaw(const std::string& path, uint32_t pages, uint8_t fill) {
    std::vector<uint8_t> b(pages * kPfPageSize);
    for (uint32_t p = 0; p < pages; ++p)
      std::memset(b.data() + p * kPfPageSize, static_cast<uint8_t>(p + fill), kPfPageSize);
    ASSERT_TRUE(platform::WriteWholeFile(path, b.data(), b.size()));
  }

  // A token file of pages 1..12 (page p filled with p), all written: pages
  // 5..12 are in the entries, clean, and every page has its clean copy.
  OsFile WrittenTwelvePages() {
    OsFile h = CreateTokenFile("tok.dat");
    for (uint32_t p = 1; p <= 12; ++p) {
      DbRef r = PfAlloc(h, 512);
      uint8_t* img = PfGetRecord(h, r, 512, kPfDirty);
      EXPECT_NE(nullptr, img);
      if (img != nullptr) std::memset(img, static_cast<int>(p), 512);
    }
    EXPECT_EQ(0u, PfFlush(h, 0));
    return h;
  }

  uint8_t FirstByte(OsFile h, uint32_t page) {
    const uint8_t* p = PfGetRecord(h, DbRef{page, 0}, 1, kPfRead);
    EXPECT_NE(nullptr, p);
    return p == nullptr ? 0 : p[0];
  }
};

TEST_F(PagedFileTest, AllocationPlacement) {
  OsGlobalLockGuard lock;
  OsFile h = CreateTokenFile("tok.dat");
  EXPECT_EQ((DbRef{0, 512}), PfGetAllocPointer(h));
  struct Step {
    uint16_t length;
    DbRef record;
    DbRef after;
  };
  const Step steps[] = {
      {30, {1, 0}, {1, 30}},    // the first record opens page 1
      {482, {1, 30}, {1, 512}}, // exactly the rest of the page fits
      {1, {2, 0}, {2, 1}},      // nothing fits after 512
      {511, {2, 1}, {2, 512}},
      {600, {3, 0}, {3, 512}},  // clipped to 512, a whole page
      {511, {4, 0}, {4, 511}},
      {2, {5, 0}, {5, 2}},      // one byte too many wastes the rest
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.length);
    EXPECT_EQ(s.record, PfAlloc(h, s.length));
    EXPECT_EQ(s.after, PfGetAllocPointer(h));
  }
  // A page a record opens starts zeroed.
  const uint8_t* p = PfGetRecord(h, DbRef{5, 0}, 512, kPfRead);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(512, std::count(p, p + 512, 0));
  EXPECT_EQ(0u, PfClose(h));
}

TEST_F(PagedFileTest, RecordBounds) {
  OsGlobalLockGuard lock;
  OsFile h = CreateTokenFile("tok.dat");
  struct Case {
    uint16_t offset;
    uint32_t length;
    bool ok;
  };
  const Case cases[] = {
      {0, 512, true}, {512, 0, true}, {513, 0, false}, {500, 12, true}, {500, 13, false},
      {0, 513, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
    EXPECT_EQ(c.ok, PfGetRecord(h, DbRef{1, c.offset}, c.length, kPfRead) != nullptr);
  }
  EXPECT_EQ(nullptr, PfGetRecord(kOsInvalidFile, DbRef{1, 0}, 1, kPfRead));
  EXPECT_EQ(kPfBadHandle, PfClose(kOsInvalidFile));
  EXPECT_EQ(0u, PfClose(h));
}

// Which pages stay cached: the file is rewritten behind the cache, so a
// cached page still shows the old bytes and a page read again the new.
TEST_F(PagedFileTest, LeastRecentlyUsedIsEvicted) {
  OsGlobalLockGuard lock;
  struct Case {
    const char* name;
    std::vector<uint32_t> touches;
    std::set<uint32_t> cached;
  };
  const Case cases[] = {
      {"eight fit", {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"ninth evicts first", {1, 2, 3, 4, 5, 6, 7, 8, 9}, {2, 3, 4, 5, 6, 7, 8, 9}},
      {"hit moves to front", {1, 2, 3, 4, 5, 6, 7, 8, 1, 9}, {1, 3, 4, 5, 6, 7, 8, 9}},
      {"two misses", {1, 2, 3, 4, 5, 6, 7, 8, 2, 9, 10}, {2, 4, 5, 6, 7, 8, 9, 10}},
      {"repeats", {3, 3, 3, 1, 2, 4, 5, 6, 7, 8, 9}, {1, 2, 4, 5, 6, 7, 8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PfCacheReset();
    std::string path = Path("pages.dat");
    WritePagesRaw(path, 12, 0);
    uint16_t bad = 0;
    OsFile h = PfOpen(path.c_str(), 0, 0, &bad);
    ASSERT_NE(kOsInvalidFile, h);
    for (uint32_t p : c.touches) EXPECT_EQ(p, FirstByte(h, p));
    WritePagesRaw(path, 12, 100);
    for (uint32_t p : c.cached) EXPECT_EQ(p, FirstByte(h, p)) << "page " << p;
    for (uint32_t p = 1; p <= 10; ++p)
      if (!c.cached.count(p)) {
        EXPECT_EQ(p + 100, FirstByte(h, p)) << "page " << p;
      }
    EXPECT_EQ(0u, PfClose(h));
  }
}

// A header change uses page 0 as a dirty access of it would: it becomes
// the most recently used entry, and the next miss evicts another page.
TEST_F(PagedFileTest, AHeaderChangeMakesPageZeroTheMostRecent) {
  OsGlobalLockGuard lock;
  std::string path = Path("pages.dat");
  WritePagesRaw(path, 12, 0);
  uint16_t bad = 0;
  OsFile h = PfOpen(path.c_str(), 0, 0, &bad);
  ASSERT_NE(kOsInvalidFile, h);
  ASSERT_NE(nullptr, PfGetHeaderText(h));  // page 0 takes the first entry
  for (uint32_t p = 1; p <= 7; ++p) EXPECT_EQ(p, FirstByte(h, p));
  ASSERT_EQ(0u, PfHeaderPut32(h, kPfHdrUserStart, 5));
  EXPECT_EQ(8u, FirstByte(h, 8)) << "page 1, the least recent, leaves";
  EXPECT_FALSE(PfIoErrorPending());
  WritePagesRaw(path, 12, 100);
  EXPECT_EQ(0u, FirstByte(h, 0)) << "page 0 is still the changed image";
  EXPECT_EQ(101u, FirstByte(h, 1)) << "page 1 is read again";
  uint32_t value = 0;
  EXPECT_EQ(0u, PfHeaderGet32(h, kPfHdrUserStart, &value));
  EXPECT_EQ(5u, value);
  EXPECT_EQ(0u, PfClose(h));
}

TEST_F(PagedFileTest, ReadPastTheEndYieldsZerosNotTheVictimsBytes) {
  OsGlobalLockGuard lock;
  std::string path = Path("short.dat");
  WritePagesRaw(path, 9, 1);
  OsFile h = PfOpen(path.c_str(), 0, 0, nullptr);
  ASSERT_NE(kOsInvalidFile, h);
  for (uint32_t p = 0; p < 8; ++p) EXPECT_EQ(p + 1, FirstByte(h, p));
  const uint8_t* img = PfGetRecord(h, DbRef{40, 0}, 512, kPfRead);
  ASSERT_NE(nullptr, img);
  EXPECT_EQ(512, std::count(img, img + 512, 0));
  EXPECT_EQ(0u, PfClose(h));
}

TEST_F(PagedFileTest, FailedReadLeavesNoEntryBehind) {
  OsGlobalLockGuard lock;
  std::string path = Path("gone.dat");
  WritePagesRaw(path, 3, 1);
  OsFile h = PfOpen(path.c_str(), 0, 0, nullptr);
  ASSERT_NE(kOsInvalidFile, h);
  OsCloseFile(h);  // every read of the descriptor now fails
  EXPECT_EQ(nullptr, PfGetRecord(h, DbRef{1, 0}, 4, kPfRead));
  EXPECT_EQ(nullptr, PfGetRecord(h, DbRef{1, 0}, 4, kPfRead)) << "no entry kept for the page";
  EXPECT_EQ(kPfIoError, PfClose(h));
}

TEST_F(PagedFileTest, ReusedDescriptorDoesNotSeeOldPages) {
  OsGlobalLockGuard lock;
  std::string a = Path("a.dat");
  std::string b = Path("b.dat");
  WritePagesRaw(a, 3, 10);
  WritePagesRaw(b, 3, 50);
  OsFile ha = PfOpen(a.c_str(), 0, 0, nullptr);
  ASSERT_NE(kOsInvalidFile, ha);
  EXPECT_EQ(11, FirstByte(ha, 1));
  OsCloseFile(ha);  // closed behind the paged file's back
  OsFile hb = PfOpen(b.c_str(), 0, 0, nullptr);
  ASSERT_NE(kOsInvalidFile, hb);
  EXPECT_EQ(51, FirstByte(hb, 1));
  EXPECT_EQ(0u, PfClose(hb));
}

TEST_F(PagedFileTest, ClosingOneFileKeepsTheOthersPages) {
  OsGlobalLockGuard lock;
  std::string a = Path("a.dat");
  std::string b = Path("b.dat");
  WritePagesRaw(a, 10, 10);
  WritePagesRaw(b, 10, 50);
  OsFile ha = PfOpen(a.c_str(), 0, 0, nullptr);
  OsFile hb = PfOpen(b.c_str(), 0, 0, nullptr);
  ASSERT_NE(kOsInvalidFile, ha);
  ASSERT_NE(kOsInvalidFile, hb);
  for (uint32_t p = 1; p <= 4; ++p) {
    EXPECT_EQ(10 + p, FirstByte(ha, p));
    EXPECT_EQ(50 + p, FirstByte(hb, p));
  }
  ASSERT_EQ(0u, PfClose(ha));  // frees entries between those of b
  for (uint32_t p = 5; p <= 8; ++p) EXPECT_EQ(50 + p, FirstByte(hb, p));
  WritePagesRaw(b, 10, 90);  // b's eight pages must all still be cached
  for (uint32_t p = 1; p <= 8; ++p) EXPECT_EQ(50 + p, FirstByte(hb, p)) << "page " << p;
  EXPECT_EQ(0u, PfClose(hb));
}

TEST_F(PagedFileTest, VersionWordIsChecked) {
  OsGlobalLockGuard lock;
  struct Case {
    uint16_t stored;
    bool opens;
  };
  const Case cases[] = {{0x425C, true}, {0x425B, true}, {0x4259, false}, {0x6969, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    std::string path = Path("v.dat");
    OsFile h = PfCreate(path.c_str(), c.stored, "x");
    ASSERT_NE(kOsInvalidFile, h);
    ASSERT_EQ(0u, PfFlush(h, 0));
    ASSERT_EQ(0u, PfClose(h));
    uint16_t bad = 7;
    h = PfOpen(path.c_str(), 0, kDbVersion, &bad);
    EXPECT_EQ(c.opens, h != kOsInvalidFile);
    EXPECT_EQ(c.opens ? 0 : 1, bad);
    EXPECT_EQ(c.stored, PfLastVersion());
    if (h != kOsInvalidFile) {
      EXPECT_EQ(0u, PfClose(h));
    }
  }
}

TEST_F(PagedFileTest, HeaderFieldsFollowTheirFile) {
  OsGlobalLockGuard lock;
  OsFile a = CreateTokenFile("a.dat");
  OsFile b = CreateTokenFile("b.dat");
  ASSERT_EQ(0u, PfSetAllocPointer(a, 7, 100));
  EXPECT_EQ((DbRef{0, 512}), PfGetAllocPointer(b));
  EXPECT_EQ((DbRef{7, 100}), PfGetAllocPointer(a));
  ASSERT_EQ(0u, PfSetHeaderText(b, "Other"));
  EXPECT_STREQ("Token Table v1.1", PfGetHeaderText(a));
  EXPECT_STREQ("Other", PfGetHeaderText(b));
  ASSERT_EQ(0u, PfFlush(a, 1));
  ASSERT_EQ(0u, PfClose(a));
  a = PfOpen(Path("a.dat").c_str(), 1, kPfTokenTableVersion, nullptr);
  ASSERT_NE(kOsInvalidFile, a);
  EXPECT_EQ((DbRef{7, 100}), PfGetAllocPointer(a));
  EXPECT_EQ(kPfTokenTableVersion, PfGetVersion(a));
  EXPECT_EQ(kPfBadHandle, PfHeaderPut32(a, 90, 1)) << "common header fields are not the user's";
  EXPECT_EQ(0u, PfClose(a));
  EXPECT_EQ(0u, PfClose(b));
}

TEST_F(PagedFileTest, TokenFileIgnoresTheWriteBackSwitch) {
  OsGlobalLockGuard lock;
  OsFile h = CreateTokenFile("tok.dat");
  DbRef r = PfAlloc(h, 4);
  uint8_t* p = PfGetRecord(h, r, 4, kPfDirty);
  ASSERT_NE(nullptr, p);
  std::memcpy(p, "abcd", 4);
  PfSetWriteBack(false);
  ASSERT_EQ(0u, PfFlush(h, 1));
  std::vector<uint8_t> bytes = dbtest::FileBytes(Path("tok.dat"));
  ASSERT_EQ(1024u, bytes.size());
  EXPECT_EQ(0, std::memcmp(bytes.data() + 512, "abcd", 4));
  EXPECT_EQ(0u, PfClose(h));
}

// A file created here (or opened for writing) keeps clean copies of its
// pages below the 8 entries and its size: pages that left the entries,
// and pages past the end, come back without a read (every read fails here).
TEST_F(PagedFileTest, EvictedPagesOfAnOwnedFileComeBackWithoutARead) {
  OsGlobalLockGuard lock;
  PfClearIoError();
  OsFile h = CreateTokenFile("tok.dat");
  for (uint32_t p = 1; p <= 12; ++p) {
    DbRef r = PfAlloc(h, 512);
    ASSERT_EQ(p, r.page);
    uint8_t* img = PfGetRecord(h, r, 512, kPfDirty);
    ASSERT_NE(nullptr, img);
    std::memset(img, static_cast<int>(p), 512);
  }
  {
    testfs::TestFs tfs(dir_.string());
    tfs.FailNth(1, EIO, testfs::kOpRead);
    for (uint32_t p = 1; p <= 12; ++p) EXPECT_EQ(p, FirstByte(h, p)) << "page " << p;
    const uint8_t* img = PfGetRecord(h, DbRef{40, 0}, 512, kPfRead);
    ASSERT_NE(nullptr, img);
    EXPECT_EQ(512, std::count(img, img + 512, 0)) << "past the end: zeros";
    EXPECT_FALSE(tfs.Failed()) << "a page was read from the file";
  }
  EXPECT_FALSE(PfIoErrorPending());
  EXPECT_EQ(0u, PfClose(h));
}

// Whatever changes the file's bytes or size leaves no stale copy or size
// behind: pages 1 to 4 have left the 8 entries when the change is made.
TEST_F(PagedFileTest, CopiesFollowEveryChangeOfTheFile) {
  OsGlobalLockGuard lock;
  struct Expect {
    uint32_t page;
    uint16_t offset;
    uint8_t byte;
  };
  struct Case {
    const char* name;
    OsFile (*change)(OsFile h, const std::string& path);
    std::vector<Expect> after;
  };
  static const auto rewrite = [](const std::string& path, uint32_t pages) {
    std::vector<uint8_t> b(pages * kPfPageSize);
    for (uint32_t p = 0; p < pages; ++p)
      std::memset(b.data() + p * kPfPageSize, static_cast<int>(p + 100), kPfPageSize);
    EXPECT_TRUE(platform::WriteWholeFile(path, b.data(), b.size()));
  };
  const Case cases[] = {
      {"truncate inside page 2",
       [](OsFile h, const std::string&) {
         EXPECT_EQ(0u, PfTruncate(h, 2 * kPfPageSize + 100));
         return h;
       },
       {{1, 0, 1}, {1, 300, 1}, {2, 99, 2}, {2, 100, 0}, {3, 0, 0}, {4, 0, 0}}},
      {"uncached write of page 3",
       [](OsFile h, const std::string&) {
         std::vector<uint8_t> b(kPfPageSize, 0x77);
         EXPECT_EQ(0u, PfWritePage(h, 3, b.data(), kPfPageSize));
         return h;
       },
       {{2, 0, 2}, {3, 0, 0x77}, {3, 511, 0x77}, {4, 0, 4}}},
      {"rewritten longer behind its back, then the cache reset",
       [](OsFile h, const std::string& path) {
         rewrite(path, 30);
         PfCacheReset();
         return h;
       },
       {{1, 0, 101}, {4, 0, 104}, {25, 0, 125}}},
      {"rewritten shorter behind its back, then its pages dropped",
       [](OsFile h, const std::string& path) {
         rewrite(path, 3);
         PfCacheDropFile(h);
         return h;
       },
       {{1, 0, 101}, {2, 0, 102}, {3, 0, 0}, {4, 0, 0}}},
      {"closed, rewritten and opened again",
       [](OsFile h, const std::string& path) {
         EXPECT_EQ(0u, PfFlush(h, 1));
         EXPECT_EQ(0u, PfClose(h));
         rewrite(path, 20);
         return PfOpen(path.c_str(), 1, 0, nullptr);
       },
       {{1, 0, 101}, {4, 0, 104}, {15, 0, 115}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PfCacheReset();
    std::string path = Path("tok.dat");
    OsFile h = CreateTokenFile("tok.dat");
    for (uint32_t p = 1; p <= 12; ++p) {
      DbRef r = PfAlloc(h, 512);
      uint8_t* img = PfGetRecord(h, r, 512, kPfDirty);
      ASSERT_NE(nullptr, img);
      std::memset(img, static_cast<int>(p), 512);
    }
    ASSERT_EQ(0u, PfFlush(h, 0));
    for (uint32_t p = 1; p <= 4; ++p) EXPECT_EQ(p, FirstByte(h, p));  // copies of 1..4 now
    for (uint32_t p = 5; p <= 12; ++p) EXPECT_EQ(p, FirstByte(h, p));  // 1..4 leave the entries
    h = c.change(h, path);
    ASSERT_NE(kOsInvalidFile, h);
    for (const Expect& e : c.after) {
      const uint8_t* p = PfGetRecord(h, DbRef{e.page, e.offset}, 1, kPfRead);
      ASSERT_NE(nullptr, p);
      EXPECT_EQ(e.byte, *p) << "page " << e.page << " byte " << e.offset;
    }
    EXPECT_EQ(0u, PfClose(h));
  }
}

// A read of a page the entries do not hold takes its clean copy in place:
// no entry is taken, so no dirty entry is evicted and written.
TEST_F(PagedFileTest, ReadOfACopiedPageTakesNoEntry) {
  OsGlobalLockGuard lock;
  PfClearIoError();
  OsFile h = WrittenTwelvePages();
  for (uint32_t p = 5; p <= 12; ++p) {
    uint8_t* img = PfGetRecord(h, DbRef{p, 0}, 1, kPfDirty);
    ASSERT_NE(nullptr, img);
    img[0] = static_cast<uint8_t>(p + 50);
  }
  {
    testfs::TestFs tfs(dir_.string());
    tfs.FailNth(1, EIO, testfs::kOpRead | testfs::kOpWrite);
    for (uint32_t p = 1; p <= 4; ++p) EXPECT_EQ(p, FirstByte(h, p)) << "page " << p;
    EXPECT_EQ(1u, FirstByte(h, 1)) << "the same page again, inline";
    EXPECT_FALSE(tfs.Failed()) << "a read evicted a dirty entry or read the file";
  }
  for (uint32_t p = 5; p <= 12; ++p) EXPECT_EQ(p + 50, FirstByte(h, p)) << "page " << p;
  EXPECT_FALSE(PfIoErrorPending());
  EXPECT_EQ(0u, PfClose(h));
}

// The page read last from its copy is answered inline only for reads and
// only while the copy stands: a change of the copy, or a fetch that
// changes the page, takes the full path.
TEST_F(PagedFileTest, PageReadInPlaceFollowsItsChanges) {
  OsGlobalLockGuard lock;
  OsFile h = WrittenTwelvePages();
  EXPECT_EQ(1u, FirstByte(h, 1));
  std::vector<uint8_t> b(kPfPageSize, 0x77);
  ASSERT_EQ(0u, PfWritePage(h, 1, b.data(), kPfPageSize));
  EXPECT_EQ(0x77, FirstByte(h, 1)) << "an uncached write of the page read in place";

  EXPECT_EQ(2u, FirstByte(h, 2));
  uint8_t* img = PfGetRecord(h, DbRef{2, 0}, 1, kPfDirty);
  ASSERT_NE(nullptr, img);
  img[0] = 0x55;
  EXPECT_EQ(0x55, FirstByte(h, 2)) << "the page is in an entry now";
  ASSERT_EQ(0u, PfFlush(h, 0));
  uint8_t onDisk[1] = {0};
  ASSERT_EQ(0u, PfReadPage(h, 2, onDisk, 1));
  EXPECT_EQ(0x55, onDisk[0]) << "a change after a read in place reaches the file";
  EXPECT_EQ(0x55, FirstByte(h, 2));
  EXPECT_EQ(0u, PfClose(h));
}

// Every page read in place lately is answered inline, not only the last
// one: each must follow a change of its page made after other pages were
// read (a fetch for changing, an uncached write, the file's pages dropped).
TEST_F(PagedFileTest, PagesReadInPlaceEarlierFollowTheirChanges) {
  OsGlobalLockGuard lock;
  OsFile h = WrittenTwelvePages();
  auto readOneToFour = [&] {
    for (uint32_t p = 1; p <= 4; ++p) (void)FirstByte(h, p);
  };
  readOneToFour();
  uint8_t* img = PfGetRecord(h, DbRef{2, 0}, 1, kPfDirty);
  ASSERT_NE(nullptr, img);
  img[0] = 0x55;
  EXPECT_EQ(0x55, FirstByte(h, 2)) << "a page changed through a fetch";
  EXPECT_EQ(3u, FirstByte(h, 3));

  readOneToFour();
  std::vector<uint8_t> b(kPfPageSize, 0x77);
  ASSERT_EQ(0u, PfWritePage(h, 3, b.data(), kPfPageSize));
  EXPECT_EQ(0x77, FirstByte(h, 3)) << "an uncached write";

  readOneToFour();
  ASSERT_EQ(0u, PfFlush(h, 1));
  b.assign(kPfPageSize, 0x66);
  ASSERT_EQ(0u, PfWritePage(h, 1, b.data(), kPfPageSize));
  EXPECT_EQ(0x66, FirstByte(h, 1)) << "a write after the file's pages were dropped";
  EXPECT_EQ(0x55, FirstByte(h, 2));
  EXPECT_EQ(4u, FirstByte(h, 4));
  EXPECT_EQ(0u, PfClose(h));
}

// The database file: dirty pages leave the cache through the write handle
// only while write-back is on.
class DatabasePageTest : public PagedFileTest {
 protected:
  void SetUp() override {
    OsGlobalLockGuard lock;
    PagedFileTest::SetUp();
    h_ = PfCreate(db().c_str(), kDbVersion, "MIF Database Engine v1.0");
    ASSERT_NE(kOsInvalidFile, h_);
    PfSetDatabaseFile(h_);
    ASSERT_EQ(0u, PfFlush(h_, 0));
  }
  void TearDown() override {
    OsGlobalLockGuard lock;
    PfClose(h_);
    PagedFileTest::TearDown();
  }
  // Dirties `n` fresh pages 1..n with distinct bytes.
  void DirtyPages(uint32_t n) {
    for (uint32_t p = 1; p <= n; ++p) {
      DbRef r = PfAlloc(h_, 512);
      ASSERT_EQ(p, r.page);
      uint8_t* img = PfGetRecord(h_, r, 512, kPfDirty);
      ASSERT_NE(nullptr, img);
      std::memset(img, static_cast<int>(p), 512);
    }
  }
  OsFile h_ = kOsInvalidFile;
};

TEST_F(DatabasePageTest, EvictedDirtyPageIsWrittenAndCounted) {
  OsGlobalLockGuard lock;
  PfArmWriteBackCounter(kPfDefaultWriteBackLimit);
  DirtyPages(9);  // pages 1..9 plus page 0: two evictions of dirty pages
  EXPECT_EQ(2u, PfWriteBackCount());
  std::vector<uint8_t> bytes = dbtest::FileBytes(db());
  ASSERT_GE(bytes.size(), 1024u);
  EXPECT_EQ(1, bytes[512]) << "page 1 reached the disk";
  EXPECT_EQ(0u, PfDiscardedDirtyPages());
  EXPECT_EQ(0u, PfWriterUsers()) << "the write handle was opened only for the occasion";
}

TEST_F(DatabasePageTest, WithWriteBackOffNothingIsWritten) {
  OsGlobalLockGuard lock;
  DirtyPages(3);
  uint64_t before = dbtest::FileBytes(db()).size();
  PfSetWriteBack(false);
  EXPECT_EQ(0u, PfFlush(h_, 0));
  EXPECT_EQ(before, dbtest::FileBytes(db()).size());
  PfSetWriteBack(true);
  EXPECT_EQ(0u, PfFlush(h_, 0));
  EXPECT_EQ(4u * 512, dbtest::FileBytes(db()).size()) << "the pages stayed dirty until now";
}

TEST_F(DatabasePageTest, DirtyPageDiscardedWhileOffIsCountedAndLost) {
  OsGlobalLockGuard lock;
  uint32_t before = PfDiscardedDirtyPages();
  PfSetWriteBack(false);
  DirtyPages(9);
  EXPECT_EQ(before + 2, PfDiscardedDirtyPages());
  PfSetWriteBack(true);
}

TEST_F(DatabasePageTest, RunningBalanceFollowsWrittenPages) {
  OsGlobalLockGuard lock;
  PfSetRunningBalance(0);
  uint32_t diskBefore = dbtest::RawFileSum(db());
  DirtyPages(2);
  ASSERT_EQ(0u, PfFlush(h_, 0));
  uint32_t diskAfter = dbtest::RawFileSum(db());
  // Each write-back adds (base - new): the balance moves opposite to the
  // file's sum.
  EXPECT_EQ(static_cast<uint32_t>(diskBefore - diskAfter), PfRunningBalance());
}

TEST_F(DatabasePageTest, WriteBackCounterReleasesOnFirstAndLimit) {
  OsGlobalLockGuard lock;
  static int releases;
  releases = 0;
  PfSetWriteBackSignal([] { ++releases; });
  PfArmWriteBackCounter(kPfDefaultWriteBackLimit);
  std::vector<int> seen;
  for (int i = 1; i <= 205; ++i) {
    PfCountWriteBack();
    seen.push_back(releases);
  }
  EXPECT_EQ(1, seen[0]);
  EXPECT_EQ(1, seen[198]);
  EXPECT_EQ(2, seen[199]);
  EXPECT_EQ(2, seen[204]);
  EXPECT_FALSE(PfWriteBackCounterArmed());
  EXPECT_EQ(200u, PfWriteBackCount());
  // Real write-backs count too.
  PfArmWriteBackCounter(2);
  DirtyPages(2);
  ASSERT_EQ(0u, PfFlush(h_, 0));
  EXPECT_EQ(4, releases);
}

TEST_F(DatabasePageTest, TruncateThroughTheWriteHandleCutsTheDatabasesCopies) {
  OsGlobalLockGuard lock;
  DirtyPages(9);  // pages 1 and 2 leave the entries through the write handle
  EXPECT_EQ(1, FirstByte(h_, 1));
  for (uint32_t p = 2; p <= 9; ++p) EXPECT_EQ(p, FirstByte(h_, p));  // page 1 leaves again
  OsFile w = kOsInvalidFile;
  ASSERT_EQ(0u, PfOpenWriter(&w));
  EXPECT_EQ(0u, PfTruncate(w, kPfPageSize));
  PfCloseWriter();
  EXPECT_EQ(0, FirstByte(h_, 1)) << "the cut page came back from a stale copy";
}

TEST_F(DatabasePageTest, WriterIsReferenceCounted) {
  OsGlobalLockGuard lock;
  OsFile w1 = kOsInvalidFile;
  OsFile w2 = kOsInvalidFile;
  ASSERT_EQ(0u, PfOpenWriter(&w1));
  ASSERT_EQ(0u, PfOpenWriter(&w2));
  EXPECT_EQ(w1, w2);
  EXPECT_EQ(2u, PfWriterUsers());
  PfCloseWriter();
  EXPECT_EQ(w1, PfWriterHandle());
  PfCloseWriter();
  EXPECT_EQ(kOsInvalidFile, PfWriterHandle());

  OsSetDatabasePath("");
  OsFile w = 123;
  EXPECT_EQ(kPfIoError, PfOpenWriter(&w));
  EXPECT_EQ(kOsInvalidFile, w);
  PfUseWriter(h_);
  EXPECT_EQ(h_, PfWriterHandle());
  PfReleaseWriter();
  EXPECT_EQ(kOsInvalidFile, PfWriterHandle());
}

// The page writes a table other than the default meets, as (page, first
// byte) in order.
std::vector<std::pair<uint64_t, uint8_t>>& recordedWrites() {
  static std::vector<std::pair<uint64_t, uint8_t>> writes;
  return writes;
}

int64_t recordingWriteAt(platform::FileHandle h, const void* buf, size_t cb, uint64_t offset) {
  for (size_t at = 0; at < cb; at += kPfPageSize)
    recordedWrites().emplace_back((offset + at) / kPfPageSize, static_cast<const uint8_t*>(buf)[at]);
  return platform::DefaultFileOps().writeAt(h, buf, cb, offset);
}

// A write run changes only how many calls the pages take: the file meets
// the same page writes in the same order (seen through a table of the
// test's own, which gets them one at a time), ends with the same bytes,
// balance and write-back count, and the gathered pages reach the disk by
// the run's end at the latest.
TEST_F(DatabasePageTest, AWriteRunWritesTheSamePagesInTheSameOrder) {
  OsGlobalLockGuard lock;
  struct Outcome {
    std::vector<std::pair<uint64_t, uint8_t>> writes;
    std::vector<uint8_t> bytes;
    uint32_t balance = 0;
    uint32_t count = 0;
  };
  auto scenario = [&](bool run, bool recording) {
    PfClose(h_);
    h_ = PfCreate(db().c_str(), kDbVersion, "MIF Database Engine v1.0");
    EXPECT_NE(kOsInvalidFile, h_);
    PfSetDatabaseFile(h_);
    PfSetRunningBalance(0);
    PfArmWriteBackCounter(kPfDefaultWriteBackLimit);
    platform::FileOps ops = platform::DefaultFileOps();
    ops.writeAt = recordingWriteAt;
    recordedWrites().clear();
    if (recording) {
      EXPECT_NE(nullptr, platform::SetFileOps(&ops));
    }
    if (run) PfBeginWriteRun();
    DirtyPages(80);  // two runs' worth of evictions, with page 0 between them
    // Page 5 again, from its copy, and more new pages: the eviction of
    // page 5 breaks the run.
    uint8_t* img = PfGetRecord(h_, DbRef{5, 0}, 1, kPfDirty);
    EXPECT_NE(nullptr, img);
    if (img != nullptr) img[0] = 0xEE;
    auto freshPages = [&](int n, int fill) {
      for (int i = 0; i < n; ++i) {
        uint8_t* fresh = PfGetRecord(h_, PfAlloc(h_, 512), 512, kPfDirty);
        EXPECT_NE(nullptr, fresh);
        if (fresh != nullptr) std::memset(fresh, fill + i, 512);
      }
    };
    freshPages(12, 0x40);
    // A flush in the middle (as a new directory page makes one): the
    // gathered pages go first.
    EXPECT_EQ(0u, PfFlush(h_, 0));
    freshPages(12, 0x60);
    if (run) {
      EXPECT_EQ(0u, PfEndWriteRun());
    }
    EXPECT_EQ(0u, PfWriterUsers()) << "the run gave the write handle back";
    Outcome out;
    out.bytes = dbtest::FileBytes(db());
    EXPECT_EQ(0u, PfFlush(h_, 0));
    if (recording) platform::SetFileOps(nullptr);
    out.writes = recordedWrites();
    out.balance = PfRunningBalance();
    out.count = PfWriteBackCount();
    return out;
  };
  // The header holds the second the file was made: a pair of scenarios is
  // compared only when both were made in the same second.
  auto created = [](const Outcome& o) {
    return o.bytes.size() >= kPfHdrCreated + 4 ? bytes::Get32(o.bytes.data() + kPfHdrCreated) : 0u;
  };
  constexpr int kTriesForOneSecond = 5;
  for (bool recording : {true, false}) {
    SCOPED_TRACE(recording ? "a table of its own" : "the default table");
    Outcome plain;
    Outcome gathered;
    for (int i = 0; i < kTriesForOneSecond; ++i) {
      plain = scenario(false, true);
      gathered = scenario(true, recording);
      if (created(plain) == created(gathered)) break;
    }
    ASSERT_GT(plain.writes.size(), 60u);
    if (recording) {
      EXPECT_EQ(plain.writes, gathered.writes);
    }
    EXPECT_EQ(plain.bytes, gathered.bytes) << "what the disk held at the run's end";
    EXPECT_EQ(plain.balance, gathered.balance);
    EXPECT_EQ(plain.count, gathered.count);
  }
}

// A gathered page that cannot be written is an I/O error of the run.
TEST_F(DatabasePageTest, AFailedWriteOfARunIsAnIoError) {
  OsGlobalLockGuard lock;
  testfs::TestFs tfs(dir_.string());
  PfClearIoError();
  PfBeginWriteRun();
  DirtyPages(9);  // two evictions wait in the run
  tfs.FailNth(1, ENOSPC, testfs::kOpWrite);
  EXPECT_EQ(kPfIoError, PfEndWriteRun());
  EXPECT_TRUE(tfs.Failed());
  EXPECT_TRUE(PfIoErrorPending());
  EXPECT_EQ(0u, PfWriterUsers());
  PfClearIoError();
}

TEST(PageChecksum, WrapsAndReadsLittleEndian) {
  OsGlobalLockGuard lock;
  std::array<uint8_t, 512> page{};
  EXPECT_EQ(0u, PfPageChecksum(page.data()));
  bytes::Put32(page.data(), 0xFFFFFFFF);
  bytes::Put32(page.data() + 508, 2);
  EXPECT_EQ(1u, PfPageChecksum(page.data()));
  page[5] = 1;  // byte 1 of word 1
  EXPECT_EQ(0x101u, PfPageChecksum(page.data()));
}

}  // namespace
