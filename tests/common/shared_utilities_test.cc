// The small helpers of common/: delimiters, three-part strings, language
// strings, UCS-2 text, file helpers and the DMI date.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include "common/delimiters.h"
#include "common/dmi_date.h"
#include "common/file_util.h"

#include <sys/stat.h>
#include <unistd.h>
#include "common/language_string.h"
#include "common/triple.h"
#include "common/wide_string.h"
#include "platform/os/file.h"

namespace {

// Trailing backslashes, slashes, spaces and tabs are stripped in place. A string made only of
// separators becomes empty, and an inner space is kept.
TEST(DelimitersTest, TrimTrailingSeparators) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (Case c : {Case{"c:\\dmi\\win32\\ ", "c:\\dmi\\win32"}, Case{"c:\\dmi\\win32", "c:\\dmi\\win32"},
                 Case{"\\\\", ""}, Case{"/opt/dmi/win32/\t/", "/opt/dmi/win32"}, Case{"", ""},
                 Case{"a b", "a b"}}) {
    char buf[64];
    // The buffer is copied first because trimming rewrites it.
    std::snprintf(buf, sizeof buf, "%s", c.in);
    StrTrimTrailingSeparators(buf);
    EXPECT_STREQ(buf, c.out) << c.in;
  }
}

TEST(DelimitersTest, LastOfAndTrailingRun) {
  const char* text = "a/b\\c";
  const char* p;
  // The third argument is the delimiter count. p points at the last of either delimiter, here the
  // backslash at offset 3.
  StrFindLastOf(text, "\\/", 2, &p);
  EXPECT_EQ(p, text + 3);
  // text does not end in a delimiter, so there is no trailing run and p is nullptr.
  StrFindTrailingDelims(text, "\\/", 2, &p);
  EXPECT_EQ(p, nullptr);
  const char* ending = "ab//\\";
  StrFindTrailingDelims(ending, "\\/", 2, &p);
  // The trailing run of "ab//\\" starts at its first slash, offset 2.
  EXPECT_EQ(p, ending + 2);
  StrFindLastOf("abc", "/", 1, &p);
  EXPECT_EQ(p, nullptr);
}

TEST(TripleTest, Split) {
  TriplePart parts[3];
  // Returns 0 when the given length holds exactly three bar-separated parts, and 1 for two or
  // four.
  ASSERT_EQ(SplitTriple("en|US|iso8859-1", 15, parts), 0);
  EXPECT_EQ(std::string(parts[0].text, parts[0].length), "en");
  EXPECT_EQ(std::string(parts[1].text, parts[1].length), "US");
  EXPECT_EQ(std::string(parts[2].text, parts[2].length), "iso8859-1");
  EXPECT_EQ(SplitTriple("en|US", 5, parts), 1);
  EXPECT_EQ(SplitTriple("a|b|c|d", 7, parts), 1);
  // Empty parts come back with length 0 and a null text pointer.
  ASSERT_EQ(SplitTriple("||", 2, parts), 0);
  for (const TriplePart& p : parts) {
    EXPECT_EQ(p.length, 0u);
    EXPECT_EQ(p.text, nullptr);
  }
  // A length of 0 reads nothing of "x" and succeeds with three empty parts.
  ASSERT_EQ(SplitTriple("x", 0, parts), 0);
  EXPECT_EQ(parts[0].length + parts[1].length + parts[2].length, 0u);
  // Only `length` bytes count: a bar beyond them does not.
  EXPECT_EQ(SplitTriple("a|b|c|d", 5, parts), 0);
}

TEST(TripleTest, JoinMeasuresAndNeverOverruns) {
  TriplePart parts[3] = {{4, "DMTF"}, {11, "ComponentID"}, {3, "001"}};
  // With a null buffer the call only measures: 4 + 1 + 11 + 1 + 3 = 20, the terminator not
  // counted.
  EXPECT_EQ(JoinTriple(parts, nullptr), 20u);
  char buf[21] = {};
  EXPECT_EQ(JoinTriple(parts, buf), 20u);
  EXPECT_STREQ(buf, "DMTF|ComponentID|001");
  char small[8];
  std::memset(small, '#', sizeof small);
  // The bounded form still reports the needed 20 but writes nothing into an 8-byte buffer.
  EXPECT_EQ(JoinTripleBounded(parts, small, sizeof small), 20u);
  EXPECT_EQ(std::string(small, sizeof small), "########");
}

TEST(LanguageStringTest, Normalize) {
  struct Case {
    const char* in;
    int rc;
    const char* out;
    uint32_t encoding;
  };
  // Empty parts fall back to en, US and iso8859-1, and case is kept. Encoding is 1 for iso8859-1
  // and 2 for unicode. A three-letter language, a one-letter country, another encoding or only two
  // parts are refused with 1.
  for (Case c : {Case{"||", 0, "en|US|iso8859-1", 1}, Case{"EN|us|UNICODE", 0, "EN|us|UNICODE", 2},
                 Case{"eng|US|unicode", 1, "", 0}, Case{"fr||", 0, "fr|US|iso8859-1", 1},
                 Case{"en|US|utf-8", 1, "", 0}, Case{"en|U|unicode", 1, "", 0},
                 Case{"en|US", 1, "", 0}}) {
    SCOPED_TRACE(c.in);
    uint32_t length = 0, encoding = 0, measured = 0;
    char buf[32] = {};
    uint32_t inLength = static_cast<uint32_t>(std::strlen(c.in));
    // A first pass with a null buffer measures, and the writing pass must produce exactly that
    // length.
    ASSERT_EQ(LangNormalize(c.in, inLength, nullptr, &measured, &encoding), c.rc);
    if (c.rc != 0) continue;
    ASSERT_EQ(LangNormalize(c.in, inLength, buf, &length, &encoding), 0);
    EXPECT_EQ(length, measured);
    EXPECT_EQ(std::string(buf, length), c.out);
    EXPECT_EQ(encoding, c.encoding);
  }
}

TEST(WideStringTest, LengthCopyCompareCat) {
  EXPECT_EQ(WStrLen(nullptr), 0u);
  EXPECT_EQ(WStrLen(u"abc"), 3u);
  char16_t buf[16];
  WStrCopy(buf, u"ab");
  // WStrCat appends at most its count of units: 2 of "cdef" here, and all of "x" when the count is
  // larger.
  WStrCat(buf, u"cdef", 2);
  EXPECT_EQ(std::u16string(buf), u"abcd");
  WStrCat(buf, u"x", 10);
  EXPECT_EQ(std::u16string(buf), u"abcdx");
  EXPECT_EQ(WStrCompare(u"ab", u"ab"), 0);
  // The result is -1, 0 or 1, and a prefix sorts first.
  EXPECT_EQ(WStrCompare(u"ab", u"abc"), -1);
  EXPECT_EQ(WStrCompare(u"\u8000", u"a"), 1);  // unsigned comparison
}

TEST(WideStringTest, ToAnsi) {
  char buf[8];
  // With a null destination only a size is returned: 8 for four units.
  EXPECT_EQ(WStrToAnsi(nullptr, u"abcd", 4), 8);
  // Units up to 0xFF convert one byte each. The return is the count, 3, and the output is
  // terminated.
  EXPECT_EQ(WStrToAnsi(buf, u"ab\u00ff", 3), 3);
  EXPECT_STREQ(buf, "ab\xff");
  // A unit above 0xFF cannot be converted and gives -1.
  EXPECT_EQ(WStrToAnsi(buf, u"a\u0100", 2), -1);
  EXPECT_EQ(WStrToAnsiBounded(buf, 3, u"abcd", 4), -1);  // would not fit with its terminator
  EXPECT_EQ(WStrToAnsiBounded(buf, 5, u"abcd", 4), 4);
  EXPECT_STREQ(buf, "abcd");
}

TEST(FileUtilTest, BaseNameAndPathJoin) {
  // The base name follows the last backslash or slash; without either, the whole string comes
  // back.
  EXPECT_STREQ(FileBaseName("c:\\dmi\\x.mif"), "x.mif");
  EXPECT_STREQ(FileBaseName("/a/b/c"), "c");
  EXPECT_STREQ(FileBaseName("plain"), "plain");
  EXPECT_EQ(FileBaseName(nullptr), nullptr);
  struct Case {
    const char* path;
    const char* name;
    const char* out;
  };
  for (Case c : {Case{"mifs/*.mif", "a.mif", "mifs/a.mif"}, Case{"c:\\x\\*.*", "b", "c:\\x\\b"},
                 Case{"*.mif", "a.mif", "a.mif"}, Case{nullptr, "a", "a"}}) {
    // The pattern's last component is replaced by name. With no directory part, or a null path,
    // the result is the name alone, and the caller releases it with free.
    char* p = PathJoin(c.path, c.name);
    EXPECT_STREQ(p, c.out);
    std::free(p);
  }
}

class DirWalkTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::CreateDirectories("walk/sub.mif");
    for (const char* n : {"walk/a.mif", "walk/B.MIF", "walk/c.txt"}) {
      ASSERT_TRUE(platform::WriteWholeFile(n, "x", 1));
    }
  }
  void TearDown() override {
    for (const char* n : {"walk/a.mif", "walk/B.MIF", "walk/c.txt"}) platform::DeleteFile(n);
    platform::RemoveDirectory("walk/sub.mif");
    platform::RemoveDirectory("walk");
  }
};

std::set<std::string>* gSeen;
// Every path handed in is recorded. A return of 0 stops the walk, and 1 lets it go on.
int collect(const char* path, DirWalkContext* ctx) {
  gSeen->insert(path);
  return ctx->code == 1 ? 0 : 1;  // code 1 asks to stop at the first file
}

TEST_F(DirWalkTest, FilesOnlyCountedAndStoppable) {
  std::set<std::string> seen;
  gSeen = &seen;
  // The second field, seeded with 99, shows that the walk sets the count itself.
  DirWalkContext ctx{0, 99};
  // sub.mif matches but is a directory, so it is skipped. B.MIF matches *.mif regardless of case,
  // and c.txt does not match.
  EXPECT_EQ(DirWalk("walk/*.mif", collect, &ctx), kDirWalkDone);
  EXPECT_EQ(ctx.count, 2u);
  EXPECT_EQ(seen, (std::set<std::string>{"walk/a.mif", "walk/B.MIF"}));

  ctx = DirWalkContext{1, 0};
  EXPECT_EQ(DirWalk("walk/*", collect, &ctx), kDirWalkStopped);
  // The file on which the callback stopped is counted, giving 1.
  EXPECT_EQ(ctx.count, 1u);

  // A "\\" pattern hands back paths that exist.
  for (const char* pattern : {"walk\\*.mif", "./walk\\*.MIF"}) {
    seen.clear();
    ctx = DirWalkContext{0, 0};
    EXPECT_EQ(DirWalk(pattern, collect, &ctx), kDirWalkDone) << pattern;
    EXPECT_EQ(ctx.count, 2u);
    // Every path returned for a backslash pattern must name a file that exists.
    for (const std::string& path : seen) EXPECT_EQ(FileExists(path.c_str()), 1) << path;
  }

  ctx = DirWalkContext{0, 7};
  // With no match the count goes from 7 to 0, and the walk still reports done.
  EXPECT_EQ(DirWalk("walk/*.bif", collect, &ctx), kDirWalkDone);
  EXPECT_EQ(ctx.count, 0u);
  // A missing directory gets its own result, kDirWalkNoDirectory.
  EXPECT_EQ(DirWalk("nowhere/*.mif", collect, &ctx), kDirWalkNoDirectory);
}

TEST_F(DirWalkTest, MakeWritableAddsTheOwnersWriteBitToTheFileItselfOnly) {
  ASSERT_EQ(FileChmod("walk/a.mif", 0400), 0);
  // Only the owner's write bit is added, turning 0400 into 0600.
  EXPECT_EQ(FileMakeWritable("walk/a.mif"), 0);
  struct stat st {};
  ASSERT_EQ(::stat("walk/a.mif", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Through a link the target is left alone.
  ASSERT_EQ(FileChmod("walk/c.txt", 0400), 0);
  ASSERT_EQ(::symlink("c.txt", "walk/link"), 0);
  // A symlink is refused with -1, and its target keeps mode 0400.
  EXPECT_EQ(FileMakeWritable("walk/link"), -1);
  ASSERT_EQ(::stat("walk/c.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  ::unlink("walk/link");
  EXPECT_EQ(FileMakeWritable("walk/none"), -1);
  // A missing path, a directory and a null path each give -1.
  EXPECT_EQ(FileMakeWritable("walk/sub.mif"), -1);
  EXPECT_EQ(FileMakeWritable(nullptr), -1);
}

TEST_F(DirWalkTest, CreateExistsDeleteChmod) {
  EXPECT_EQ(DirCreate("walk/new"), 0);
  // An existing directory returns 183, and a missing parent returns -1.
  EXPECT_EQ(DirCreate("walk/new"), 183);
  EXPECT_EQ(DirCreate("walk/no/such"), -1);
  platform::RemoveDirectory("walk/new");
  EXPECT_EQ(FileExists("walk/a.mif"), 1);
  EXPECT_EQ(FileExists("walk/none"), 0);
  EXPECT_EQ(FileChmod("walk/a.mif", 0444), 0);
  EXPECT_EQ(FileChmod("walk/a.mif", kFileModeWritable), 0);
  EXPECT_EQ(FileChmod("walk/none", kFileModeWritable), -1);
  EXPECT_EQ(FileDelete("walk/c.txt"), 0);
  // Deleting a file that is already gone gives -1.
  EXPECT_EQ(FileDelete("walk/c.txt"), -1);
}

// The date computed without the runtime: days to civil date.
std::string independentDate(int64_t t, int32_t zoneWest) {
  // Shifts UTC by the zone's minutes west. The divisions below truncate, so they hold only for
  // local times at or after the epoch, as in every case used.
  int64_t local = t - int64_t{zoneWest} * 60;
  int64_t days = local / 86400, secs = local % 86400;
  // 719468 moves day 0 of the epoch onto a year zero that starts in March, so the leap day falls
  // last; 146097 is the number of days in 400 Gregorian years.
  int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
  // yoe is the year within the 400-year era, corrected for the 4-, 100- and 400-year leap rules.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  // mp counts months from March, so mp 10 and 11 are January and February of the next civil year;
  // hence the +1 on y.
  int64_t d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
  int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char buf[160];
  // Example: t 86400 in EST5 gives local time 68400, day 0 and 19:00:00, printed as
  // "19700101190000.000000-300". A positive minutes-west value prints '-'.
  std::snprintf(buf, sizeof buf, "%04lld%02lld%02lld%02lld%02lld%02lld.000000%c%03d", (long long)y,
                (long long)m, (long long)d, (long long)(secs / 3600), (long long)(secs / 60 % 60),
                (long long)(secs % 60), zoneWest > 0 ? '-' : '+', std::abs(zoneWest));
  return buf;
}

class DmiDateTest : public testing::Test {
 protected:
  void SetUp() override {
    // TZ is saved so tests may change it; TearDown restores it and calls tzset so the runtime
    // reads it again.
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
    if (hadTz_) savedTz_ = tz;
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", savedTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool hadTz_ = false;
  std::string savedTz_;
};

TEST_F(DmiDateTest, MatchesAnIndependentComputation) {
  struct Zone {
    const char* tz;
    int32_t west;
  };
  for (Zone z : {Zone{"UTC0", 0}, Zone{"EST5", 300}, Zone{"EST5EDT", 300}, Zone{"JST-9", -540},
                 Zone{"NPT-5:45", -345}, Zone{"HST10", 600}}) {
    setenv("TZ", z.tz, 1);
    tzset();
    // DmiDateTimezone gives minutes west of UTC, negative to the east: 300 for EST5 and -345 for
    // NPT-5:45.
    EXPECT_EQ(DmiDateTimezone(), z.west) << z.tz;
    for (int64_t t : {int64_t{86400}, int64_t{951782400} /* 2000-02-29 */, int64_t{1700000000},
                      int64_t{4102444799} /* 2099-12-31 23:59:59 UTC */}) {
      char out[kDmiDateSize];
      // Filling with 'x' shows that every byte is written, with the three after the text set to
      // zero.
      std::memset(out, 'x', sizeof out);
      DmiDateFromTime(out, t);
      EXPECT_EQ(std::string(out, kDmiDateTextLength), independentDate(t, z.west))
          << z.tz << " " << t;
      EXPECT_EQ(std::string(out + kDmiDateTextLength, 3), std::string(3, '\0'));
    }
  }
}

TEST_F(DmiDateTest, EdgeCasesOfTheZoneAndTheEpoch) {
  setenv("TZ", "EST5", 1);
  tzset();
  char out[kDmiDateSize];
  DmiDateFromTime(out, 86400);
  EXPECT_EQ(std::string(out), "19700101190000.000000-300");
  setenv("TZ", "JST-9", 1);
  tzset();
  // JST-9 is 540 minutes east, which prints as +540.
  DmiDateFromTime(out, 0);  // local time 09:00 on 1 January 1970
  EXPECT_EQ(std::string(out), "19700101090000.000000+540");
  setenv("TZ", "EST5", 1);
  tzset();
  DmiDateFromTime(out, 100);  // local time before 1970
  EXPECT_EQ(std::string(out), "19710101000000.000000-300");
}

}  // namespace
