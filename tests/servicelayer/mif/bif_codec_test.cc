/*
 * Tests the BIF codec: creating and opening files, reading and writing fixed-width fields, strings
 * and whole records, and how failures are reported. A file starts with a 48-byte header. Its first
 * four bytes identify it, checked on the first and third bytes, and bytes 4 to 7 give the byte
 * order and the offset, value and length widths. Header builds such bytes, and
 * BifCodecTest::OpenBytes writes them to disk and opens them. Only one file may be open at a time,
 * so the fixture closes file_ in TearDown and resets the compiler context around each test. Once a
 * file fails, it reports 900 once, reads give zeros and nothing touches the disk again.
 */
#include "servicelayer/mif/bif_codec.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/bytes.h"
#include "platform/os/file.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/platform/memory.h"
#include "tests/servicelayer/mif/mif_test_util.h"
#include "tests/support/test_fs.h"

namespace {

// Takes ints so bytes such as 0xEF can be written without char sign warnings.
std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// A header of 48 bytes with the given identification, byte order and widths.
std::string Header(const char* ident, int order, int ow, int vw, int lw) {
  // All other header bytes stay zero. order 0 is little-endian and 1 is big-endian, as the
  // big-endian test shows.
  std::string h(kBifHeaderSize, '\0');
  std::memcpy(h.data(), ident, 4);
  h[4] = static_cast<char>(order);
  h[5] = static_cast<char>(ow);
  h[6] = static_cast<char>(vw);
  h[7] = static_cast<char>(lw);
  return h;
}

class BifCodecTest : public ::testing::Test {
 protected:
  void SetUp() override { MifCompilerReset(); }
  void TearDown() override {
    if (file_ != nullptr) (void)BifClose(file_);
    MifCompilerReset();
  }
  // Stores the result in file_ so TearDown closes it even when a later ASSERT ends the test.
  BifFile* OpenBytes(const std::string& name, const std::string& content) {
    miftest::WriteSource(name, content);
    file_ = BifOpen(name.c_str());
    return file_;
  }
  void Close() {
    ASSERT_EQ(0, BifClose(file_));
    file_ = nullptr;
  }
  BifFile* file_ = nullptr;
};

TEST_F(BifCodecTest, WrittenFieldsAreLittleEndianAndReadBack) {
  // Widths of 0 pick the defaults: the header written below shows 4, 4, 4.
  file_ = BifCreate("fields.bif", 0, 0, 0);
  ASSERT_NE(nullptr, file_);
  BifHeader h;
  h.language = 48;
  h.name = 60;
  h.groups = 0x01020304;  // with no groups: a list outside the file would fail it
  EXPECT_EQ(40u, BifWriteHeader(file_, h));
  const uint8_t text[] = {'a', 'b', 'c'};
  // A string is written as a 4-byte length followed by its bytes, so 3 + 4 = 7 bytes go to offsets
  // 48 to 54.
  EXPECT_EQ(7u, BifWriteString(file_, 48, text, 3));
  EXPECT_EQ(2u, BifWriteU16(file_, 55, 0xBEEF));
  EXPECT_EQ(8u, BifWriteInt64(file_, 57, 0x1122334455667788ull));
  // The attribute record takes 48 bytes from 65, so the file ends at 65 + 48 = 113.
  EXPECT_EQ(48u, BifWriteAttribute(file_, 65, BifAttributeRecord{.access = 2, .id = 9}));
  EXPECT_EQ(65u + 48u, BifFileSize(file_));
  Close();

  std::string all = miftest::ReadFile("fields.bif");
  ASSERT_EQ(113u, all.size());
  // "v1.0", order 0, widths 4 4 4, then language 48 and name 60 as little-endian words.
  EXPECT_EQ(Bytes({'v', '1', '.', '0', 0, 4, 4, 4, 48, 0, 0, 0, 60, 0, 0, 0}), all.substr(0, 16));
  EXPECT_EQ(Bytes({0, 0, 0, 0, 4, 3, 2, 1}), all.substr(kBifHdrGroupCount, 8));
  // The string at 48 is followed by the u16 0xBEEF at 55, low byte first.
  EXPECT_EQ(Bytes({3, 0, 0, 0, 'a', 'b', 'c', static_cast<char>(0xEF), static_cast<char>(0xBE)}),
            all.substr(48, 9));
  EXPECT_EQ(Bytes({0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}), all.substr(57, 8));

  file_ = BifOpen("fields.bif");
  ASSERT_NE(nullptr, file_);
  BifHeader r = BifReadHeader(file_);
  EXPECT_EQ(0, std::memcmp(r.ident, "v1.0", 4));
  EXPECT_EQ(4, r.offsetWidth);
  EXPECT_EQ(48u, r.language);
  EXPECT_EQ(60u, r.name);
  EXPECT_EQ(0x01020304u, r.groups);
  // Starts at 5 to show that BifReadString always sets it. A value of 0 means the string came from
  // the file's buffer without taking an arena block.
  int allocated = 5;
  const uint8_t* s = BifReadString(file_, 48, &allocated);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(0, allocated);
  EXPECT_EQ(3u, bytes::Get32(s));
  EXPECT_EQ(0, std::memcmp(s + 4, "abc", 3));
  // An offset of 0 means no string and yields null.
  EXPECT_EQ(nullptr, BifReadString(file_, 0, &allocated));
  EXPECT_EQ(0xBEEF, BifReadU16(file_, 55));
  EXPECT_EQ(0x1122334455667788ull, BifReadInt64(file_, 57));
  BifAttributeRecord a = BifReadAttribute(file_, 65);
  EXPECT_EQ(2u, a.access);
  EXPECT_EQ(9u, a.id);
  // The attribute's last three fields (id, value kind, value) read as a value record, so its
  // attrId is the attribute's id, 9.
  EXPECT_EQ(9u, BifReadValue(file_, 65 + kBifAttrValueView).attrId);
}

TEST_F(BifCodecTest, CreateRefusesWidthsOfThreeAndAboveFour) {
  for (uint32_t bad : {3u, 5u}) {
    // Widths 3 and 5 are refused in each of the three places. A refused create leaves no file
    // behind.
    EXPECT_EQ(nullptr, BifCreate("refused.bif", bad, 4, 4));
    EXPECT_EQ(nullptr, BifCreate("refused.bif", 4, bad, 4));
    EXPECT_EQ(nullptr, BifCreate("refused.bif", 4, 4, bad));
  }
  EXPECT_EQ(platform::PathKind::kMissing, platform::GetPathKind("refused.bif"));
}

TEST_F(BifCodecTest, OpenRefusesBadFiles) {
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"wrong first byte", Header("x1.0", 0, 4, 4, 4)},
      {"wrong third byte", Header("v1,0", 0, 4, 4, 4)},
      {"offset width 5", Header("v1.0", 0, 5, 4, 4)},
      {"value width 5", Header("v1.0", 0, 4, 5, 4)},
      {"length width 5", Header("v1.0", 0, 4, 4, 5)},
      {"shorter than the identification", std::string("v1.0", 4)},
      {"empty", std::string()},
  };
  // "v2.x" is opened at the end, which shows that only the first and third identification bytes
  // are checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, MifErrFileOpen("open.err"));
    EXPECT_EQ(nullptr, OpenBytes("open.bif", c.content));
    // Each refusal sets the last error to 900 and the highest severity to 4000. The error file is
    // opened around each case and closed again.
    EXPECT_EQ(900, MifErrGetLast());
    EXPECT_EQ(4000, MifErrGetMaxSeverity());
    MifErrFileClose();
  }
  EXPECT_EQ(nullptr, BifOpen("no-such-file.bif"));
  // No line was written for a BIF failure.
  EXPECT_EQ("<none>", miftest::ReadFile("open.err"));
  // A refused open leaves nothing open.
  EXPECT_NE(nullptr, OpenBytes("good.bif", Header("v2.x", 0, 4, 4, 4)));
}

// Width 3 passes the open, but every field of that width reads as 0: the name 77 comes back 0.
TEST_F(BifCodecTest, WidthThreeReadsFieldsAsZero) {
  std::string h = Header("v1.0", 0, 3, 3, 3);
  bytes::Put32(reinterpret_cast<uint8_t*>(h.data()) + kBifHdrName, 77);
  ASSERT_NE(nullptr, OpenBytes("w3.bif", h));
  EXPECT_EQ(0u, BifReadHeader(file_).name);
  EXPECT_EQ(0u, BifReadOffset(file_, 12));
  EXPECT_EQ(0u, BifReadUnsigned(file_, 12));
}

// Fields keep their 4-byte slots, and a narrow width reads only the first bytes. Bytes 0x30 0x7F
// give 0x30, and 0x34 0x12 0x7F give 0x1234. The string's length uses width 1, so the byte 2 is
// the length of "hi". BifReadString still returns the string with a 4-byte length in front.
TEST_F(BifCodecTest, NarrowWidthsReadTheSlotsFirstBytes) {
  std::string h = Header("v1.0", 0, 1, 2, 1);
  h[kBifHdrName] = 0x30;  // offset width 1: only this byte counts
  h[kBifHdrName + 1] = 0x7F;
  h[kBifHdrPathCount] = 0x34;  // value width 2
  h[kBifHdrPathCount + 1] = 0x12;
  h[kBifHdrPathCount + 2] = 0x7F;
  h += Bytes({2, 'h', 'i'});
  ASSERT_NE(nullptr, OpenBytes("narrow.bif", h));
  EXPECT_EQ(0x30u, BifReadOffset(file_, kBifHdrName));
  EXPECT_EQ(0x1234u, BifReadUnsigned(file_, kBifHdrPathCount));
  const uint8_t* s = BifReadString(file_, 48, nullptr);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(2u, bytes::Get32(s));
  EXPECT_EQ(0, std::memcmp(s + 4, "hi", 2));
}

// A whole record is decoded at once where the file holds it: every field
// must come out as the same field read alone, in every width and byte
// order.
TEST_F(BifCodecTest, RecordsReadAsTheirFieldsAlone) {
  struct Case {
    int order, ow, vw;
  } cases[] = {{0, 4, 4}, {1, 4, 4}, {0, 1, 2}, {1, 2, 1}, {0, 3, 4}, {0, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "order " << c.order << " widths " << c.ow << "/" << c.vw);
    std::string h = Header("v1.0", c.order, c.ow, c.vw, 4);
    // 64 bytes of a changing pattern, so each field holds different content and a field read from
    // the wrong place shows up.
    for (int i = 0; i < 64; ++i) h.push_back(static_cast<char>(i * 37 + 11));
    ASSERT_NE(nullptr, OpenBytes("fields.bif", h));
    struct Field {
      uint32_t nominal;
      bool offset;
    };
    // The nominal offset of each attribute field, and whether it is an offset field or a value
    // field. That choice decides which width, and so which reader, applies.
    const Field attr[] = {{0, true},   {4, true},  {8, true},   {12, false}, {16, false}, {20, false},
                          {24, false}, {28, true}, {32, false}, {36, false}, {40, false}, {44, true}};
    uint32_t alone[12];
    for (int i = 0; i < 12; ++i) {
      uint32_t at = 48 + attr[i].nominal;
      alone[i] = attr[i].offset ? BifReadOffset(file_, at) : BifReadUnsigned(file_, at);
    }
    // The single reads must leave the file good, so a mismatch below comes from the record decoder
    // and not from a failed file.
    ASSERT_FALSE(BifFailed(file_));
    BifAttributeRecord a = BifReadAttribute(file_, 48);
    const uint32_t got[] = {a.name,    a.description, a.pragma,  a.access, a.storage,   a.type,
                            a.enumCount, a.enumEntries, a.maxSize, a.id,     a.valueKind, a.value};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(alone[i], got[i]) << "field at " << attr[i].nominal;
    // The value record at 52 lies over attribute bytes: attrId at 52, kind at 56 and data as an
    // offset at 60.
    uint32_t valueAlone[] = {BifReadUnsigned(file_, 52), BifReadUnsigned(file_, 56),
                             BifReadOffset(file_, 60)};
    BifValueRecord v = BifReadValue(file_, 52);
    EXPECT_EQ(valueAlone[0], v.attrId);
    EXPECT_EQ(valueAlone[1], v.kind);
    EXPECT_EQ(valueAlone[2], v.data);
    (void)BifClose(file_);
    file_ = nullptr;
  }
}

// The last field read decides where a record must end: a record of narrow
// fields ending at the file's last byte reads, one byte less fails it.
TEST_F(BifCodecTest, ARecordOfNarrowFieldsMayEndAtTheFilesEnd) {
  for (uint32_t missing : {0u, 1u}) {
    SCOPED_TRACE(testing::Message() << missing << " bytes missing");
    std::string h = Header("v1.0", 0, 1, 2, 4);
    // With offset width 1, the last field needs only one byte, so kBifAttrValue + 1 bytes hold the
    // whole record.
    h += std::string(kBifAttrValue + 1 - missing, '\0');  // the last field is an o field
    ASSERT_NE(nullptr, OpenBytes("end.bif", h));
    (void)BifReadHeader(file_);  // the file is in memory from here on
    ASSERT_FALSE(BifFailed(file_));
    // Cleared so a 900 seen below can only come from the attribute read.
    MifCtx().err.lastError = 0;
    (void)BifReadAttribute(file_, kBifHeaderSize);
    EXPECT_EQ(missing != 0, BifFailed(file_));
    EXPECT_EQ(missing != 0 ? 900 : 0, MifErrGetLast());
    (void)BifClose(file_);
    file_ = nullptr;
  }
}

TEST_F(BifCodecTest, BigEndianFileReadsTheSameNumbers) {
  // Order 1 stores the name, string length, u16 and int64 high byte first, yet they read as the
  // same numbers. The string's length comes back in the form bytes::Get32 reads.
  std::string h = Header("v1.0", 1, 4, 4, 4);
  auto* p = reinterpret_cast<uint8_t*>(h.data());
  bytes::Put32Be(p + kBifHdrName, 48);
  bytes::Put32Be(p + kBifHdrGroupCount, 0);
  h += Bytes({0, 0, 0, 3, 'x', 'y', 'z'});
  // The string takes offsets 48 to 54, so the u16 sits at 55 and the int64 at 57.
  h += Bytes({0x12, 0x34});
  h += Bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
  ASSERT_NE(nullptr, OpenBytes("be.bif", h));
  EXPECT_EQ(48u, BifReadHeader(file_).name);
  const uint8_t* s = BifReadString(file_, 48, nullptr);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(3u, bytes::Get32(s));
  EXPECT_EQ(0, std::memcmp(s + 4, "xyz", 3));
  EXPECT_EQ(0x1234, BifReadU16(file_, 55));
  EXPECT_EQ(0x0102030405060708ull, BifReadInt64(file_, 57));
}

TEST_F(BifCodecTest, LongStringsComeFromTheArena) {
  std::string h = Header("v1.0", 0, 4, 4, 4);
  // The first string takes 4 + 508 = 512 bytes, so the second starts at 48 + 512. A 508-byte
  // string comes back in place, while a 509-byte string takes one arena block that the caller
  // frees.
  for (uint32_t n : {508u, 509u}) {
    std::string len(4, '\0');
    bytes::Put32(reinterpret_cast<uint8_t*>(len.data()), n);
    h += len + std::string(n, 'q');
  }
  ASSERT_NE(nullptr, OpenBytes("long.bif", h));
  uint32_t before = MemArenaLiveBlocks(0);
  int allocated = -1;
  const uint8_t* s = BifReadString(file_, 48, &allocated);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(0, allocated);
  EXPECT_EQ(508u, bytes::Get32(s));
  EXPECT_EQ(before, MemArenaLiveBlocks(0));
  s = BifReadString(file_, 48 + 512, &allocated);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(1, allocated);
  EXPECT_EQ(509u, bytes::Get32(s));
  EXPECT_EQ('q', s[4 + 508]);
  EXPECT_EQ(before + 1, MemArenaLiveBlocks(0));
  MemArenaFree(const_cast<uint8_t*>(s), 0);
  EXPECT_EQ(before, MemArenaLiveBlocks(0));
}

// Reads that the file cannot satisfy: each registers 4900 once and fails
// the file, whose later reads give zeros without touching the disk.
TEST_F(BifCodecTest, ReadsBeyondTheFileFailIt) {
  std::string h = Header("v1.0", 0, 4, 4, 4);
  bytes::Put32(reinterpret_cast<uint8_t*>(h.data()) + kBifHdrName, 77);
  h += Bytes({0xFF, 0xFF, 0xFF, 0x7F, 'a'});  // a string claiming 2 GiB
  // 48 header bytes plus 5 bytes give 53. Each read below needs bytes past that: the u32 at 51
  // runs to 55, the u8 at 53 is one past the end, and the string at 48 claims far more than the
  // file holds.
  const uint32_t size = 53;
  struct Case {
    const char* what;
    void (*read)(BifFile*);
  } cases[] = {
      {"u32 across the end", [](BifFile* f) { (void)BifReadU32(f, size - 2); }},
      {"u8 at the end", [](BifFile* f) { (void)BifReadU8(f, size); }},
      {"int64 far away", [](BifFile* f) { (void)BifReadInt64(f, 0xFFFFFFF0u); }},
      {"date past the end", [](BifFile* f) { (void)BifReadDate(f, 40); }},
      {"string longer than the file", [](BifFile* f) { (void)BifReadString(f, 48, nullptr); }},
      {"string length past the end", [](BifFile* f) { (void)BifReadStringLength(f, 51); }},
      {"record past the end", [](BifFile* f) { (void)BifReadAttribute(f, 20); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(nullptr, OpenBytes("short.bif", h));
    ASSERT_FALSE(BifFailed(file_));
    MifCtx().err.lastError = 0;
    c.read(file_);
    EXPECT_EQ(900, MifErrGetLast());
    EXPECT_TRUE(BifFailed(file_));
    MifCtx().err.lastError = 0;
    // Counts file system calls from here on. After the failure, even the header field, which the
    // file does hold, must cost none.
    testfs::TestFs tfs(".");
    EXPECT_EQ(0u, BifReadOffset(file_, kBifHdrName)) << "a good field after the failure";
    EXPECT_EQ(nullptr, BifReadString(file_, 48, nullptr));
    EXPECT_EQ(0u, BifReadHeader(file_).name);
    EXPECT_EQ(0u, tfs.Calls()) << "no access after the failure";
    EXPECT_EQ(0, MifErrGetLast()) << "reported once";
    // Closing a failed file returns nonzero.
    EXPECT_NE(0, BifClose(file_)) << "a failed file does not close well";
    file_ = nullptr;
  }
  EXPECT_EQ(4000, MifErrGetMaxSeverity());
}

// Counts are checked against the file before anyone loops over them.
TEST_F(BifCodecTest, CountsTheFileCannotHoldAreRefused) {
  struct Case {
    const char* what;
    uint32_t countField;   // where the count goes in the record at 48
    uint32_t offsetField;  // where its offset goes
    uint32_t count;
    uint32_t offset;
    bool header;  // the fields are the header's
  } cases[] = {
      {"paths past the end", kBifHdrPathCount, kBifHdrPaths, 8, 48, true},
      {"groups near 4 GiB", kBifHdrGroupCount, kBifHdrGroups, 0xFFFFFFFFu, 48, true},
      {"groups at offset 0", kBifHdrGroupCount, kBifHdrGroups, 1, 0, true},
      {"keys", kBifGroupKeyCount, kBifGroupKeys, 0x40000000u, 48, false},
      {"attributes", kBifGroupAttrCount, kBifGroupAttrs, 3, 60, false},
      {"cells", kBifGroupCellCount, kBifGroupCells, 0xFFFFFFFFu, 48, false},
      {"cells at offset 0", kBifGroupCellCount, kBifGroupCells, 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A header plus a group record and 48 spare bytes. Each case sets one count and its offset in
    // the header, or in the group at 48.
    std::string h = Header("v1.0", 0, 4, 4, 4) + std::string(kBifGroupSize + 48, '\0');
    auto* p = reinterpret_cast<uint8_t*>(h.data());
    // The huge counts are refused as firmly as small ones that just overrun the file. A count of 1
    // at offset 0 is refused too, even though those bytes exist.
    uint32_t base = c.header ? 0 : 48;
    bytes::Put32(p + base + c.countField, c.count);
    bytes::Put32(p + base + c.offsetField, c.offset);
    ASSERT_NE(nullptr, OpenBytes("counts.bif", h));
    if (c.header) {
      (void)BifReadHeader(file_);
    } else {
      (void)BifReadGroup(file_, 48);
    }
    EXPECT_TRUE(BifFailed(file_));
    (void)BifClose(file_);
    file_ = nullptr;
  }
}

TEST_F(BifCodecTest, EnumerationAndPathCountsAreChecked) {
  std::string h = Header("v1.0", 0, 4, 4, 4) + std::string(kBifAttrSize, '\0');
  auto* p = reinterpret_cast<uint8_t*>(h.data());
  // From 48 to the file's end at 96 there are 48 bytes: six 8-byte entries fit, seven do not.
  bytes::Put32(p + 48 + kBifAttrEnumCount, 7);
  bytes::Put32(p + 48 + kBifAttrEnumEntries, 48);
  ASSERT_NE(nullptr, OpenBytes("enum.bif", h));
  (void)BifReadAttribute(file_, 48);
  EXPECT_TRUE(BifFailed(file_));
  (void)BifClose(file_);
  // The same bytes as a path record: 48 entries of 8 bytes at offset 0x30...
  ASSERT_NE(nullptr, OpenBytes("enum.bif", h));
  (void)BifReadPath(file_, 48 + kBifAttrEnumCount - kBifPathEntryCount);
  EXPECT_TRUE(BifFailed(file_));
  (void)BifClose(file_);
  // ... and six entries fit.
  bytes::Put32(p + 48 + kBifAttrEnumCount, 6);
  ASSERT_NE(nullptr, OpenBytes("enum.bif", h));
  // Six entries end exactly at the file's last byte, and the count reads back unchanged.
  EXPECT_EQ(6u, BifReadAttribute(file_, 48).enumCount);
  EXPECT_FALSE(BifFailed(file_));
}

// A group with a nonzero id, at least one key and no cells reports kBifEmptyTable as its cell
// count. An id of 0, or no keys, leaves the count at 0, and one cell is reported as 1.
TEST_F(BifCodecTest, KeyedGroupWithIdAndNoCellsReportsAnEmptyTable) {
  struct Case {
    uint32_t id, keyCount, cellCount, expected;
  } cases[] = {
      {3, 1, 0, kBifEmptyTable},
      {0, 1, 0, 0},  // a template
      {3, 0, 0, 0},  // a scalar group
      {3, 1, 1, 1},
  };
  for (const Case& c : cases) {
    // Packs id, key count and cell count into one number for the trace, for example 310 for the
    // first case.
    SCOPED_TRACE(c.id * 100 + c.keyCount * 10 + c.cellCount);
    std::string h = Header("v1.0", 0, 4, 4, 4) + std::string(kBifGroupSize + 16, '\0');
    auto* p = reinterpret_cast<uint8_t*>(h.data());
    bytes::Put32(p + 48 + kBifGroupId, c.id);
    bytes::Put32(p + 48 + kBifGroupKeyCount, c.keyCount);
    bytes::Put32(p + 48 + kBifGroupKeys, 48);
    bytes::Put32(p + 48 + kBifGroupCellCount, c.cellCount);
    bytes::Put32(p + 48 + kBifGroupCells, 48);
    ASSERT_NE(nullptr, OpenBytes("keyed.bif", h));
    EXPECT_EQ(c.expected, BifReadGroup(file_, 48).cellCount);
    Close();
  }
}

TEST_F(BifCodecTest, ValuesThatDoNotFitANarrowWidthAreNotWritten) {
  file_ = BifCreate("narrow-w.bif", 1, 2, 1);
  ASSERT_NE(nullptr, file_);
  // Offset width 1 takes 255 but not 256. A write that does not fit returns 0 bytes written.
  EXPECT_EQ(1u, BifWriteOffset(file_, 8, 255));
  EXPECT_EQ(0u, BifWriteOffset(file_, 12, 256));
  EXPECT_EQ(2u, BifWriteUnsigned(file_, 24, 0xFFFF));
  EXPECT_EQ(0u, BifWriteUnsigned(file_, 28, 0x10000));
  std::string big(256, 'b');
  // Length width 1 limits a string to 255 bytes. The 255-byte string is written as 1 + 255 = 256
  // bytes, so the file ends at 48 + 256.
  EXPECT_EQ(0u, BifWriteString(file_, 48, reinterpret_cast<const uint8_t*>(big.data()), 256));
  EXPECT_EQ(256u, BifWriteString(file_, 48, reinterpret_cast<const uint8_t*>(big.data()), 255));
  EXPECT_EQ(48u + 256u, BifFileSize(file_));
  Close();
  file_ = BifCreate("narrow-2.bif", 4, 4, 2);
  ASSERT_NE(nullptr, file_);
  std::string huge(0x8000, 'h');
  // With length width 2, 0x8000 is refused and 0x7FFF is written with its 2-byte length, giving
  // 0x7FFF + 2.
  EXPECT_EQ(0u, BifWriteString(file_, 8, reinterpret_cast<const uint8_t*>(huge.data()), 0x8000));
  EXPECT_EQ(0x7FFFu + 2,
            BifWriteString(file_, 8, reinterpret_cast<const uint8_t*>(huge.data()), 0x7FFF));
}

// Writes are held in memory and written out in pieces: fields written far
// apart, back and forth, across more than the held amount and across piece
// edges, must all be in the file, and reads in between see them.
TEST_F(BifCodecTest, ScatteredWritesAllReachTheFile) {
  file_ = BifCreate("scattered.bif", 4, 4, 4);
  ASSERT_NE(nullptr, file_);
  constexpr uint32_t kStride = 70001;  // not a divisor of any power of two
  constexpr uint32_t kFields = 120;    // about 8 MB of file
  for (uint32_t i = 0; i < kFields; ++i) {
    // Even i move forward from 8 and odd i move back from the far end plus 3. The writes swing
    // between the two ends of an 8.4 MB span, and the odd ones are unaligned.
    uint32_t at = i % 2 == 0 ? 8 + i * kStride : 8 + (kFields - i) * kStride + 3;
    ASSERT_EQ(4u, BifWriteU32(file_, at, 0xA0000000u + i));
  }
  // Read back before the close, so the value comes from the writes still held in memory.
  EXPECT_EQ(0xA0000000u + 2, BifReadU32(file_, 8 + 2 * kStride));
  // The four bytes at 65534 to 65537 straddle 65536.
  ASSERT_EQ(4u, BifWriteU32(file_, 65534, 0x11223344u));  // across a piece edge
  Close();
  ASSERT_NE(nullptr, file_ = BifOpen("scattered.bif"));
  for (uint32_t i = 0; i < kFields; ++i) {
    uint32_t at = i % 2 == 0 ? 8 + i * kStride : 8 + (kFields - i) * kStride + 3;
    EXPECT_EQ(0xA0000000u + i, BifReadU32(file_, at)) << "field " << i;
  }
  EXPECT_EQ(0x11223344u, BifReadU32(file_, 65534));
  EXPECT_EQ(0u, BifReadU32(file_, 12)) << "bytes never written read as zero";
}

TEST_F(BifCodecTest, WritesToAFileOpenedForReadingFail) {
  ASSERT_NE(nullptr, OpenBytes("ro.bif", Header("v1.0", 0, 4, 4, 4)));
  MifCtx().err.lastError = 0;
  // A file opened with BifOpen refuses writes: 0 bytes are written, the error is 900 and the file
  // is failed.
  EXPECT_EQ(0u, BifWriteU32(file_, 8, 1));
  EXPECT_EQ(900, MifErrGetLast());
  EXPECT_TRUE(BifFailed(file_));
}

// A held write that the disk refuses fails the file where it is written
// out: later writes do nothing, and the close writes nothing more and
// fails.
TEST_F(BifCodecTest, AFailedWriteOutEndsEveryLaterAccess) {
  file_ = BifCreate("full.bif", 4, 4, 4);
  ASSERT_NE(nullptr, file_);
  testfs::TestFs tfs(".");
  // The first write the disk sees fails with ENOSPC. Writes are held, so the failure shows only
  // when a piece is written out, after some BifWriteU32 calls have already returned.
  tfs.FailNth(1, ENOSPC, testfs::kOpWrite);
  constexpr uint32_t kStride = 70001;  // one field per held piece
  uint32_t i = 0;
  // Stops at the first call that leaves the file failed. i < 1000 below shows that this happened
  // before the loop ran out.
  for (; i < 1000 && !BifFailed(file_); ++i) (void)BifWriteU32(file_, 8 + i * kStride, i);
  ASSERT_TRUE(tfs.Failed());
  ASSERT_TRUE(BifFailed(file_)) << "the write-out that failed was seen";
  EXPECT_LT(i, 1000u);
  EXPECT_EQ(900, MifErrGetLast());
  // The call count is taken here. The write, read and close after it must not add any calls.
  uint64_t calls = tfs.Calls();
  EXPECT_EQ(0u, BifWriteU32(file_, 8, 1));
  EXPECT_EQ(0u, BifReadU32(file_, 8));
  EXPECT_NE(0, BifClose(file_));
  file_ = nullptr;
  EXPECT_EQ(calls, tfs.Calls()) << "no access after the failure";
}

// A file opened for reading that is small enough is read once, however
// its fields are visited; one that shrank after the open fails (4900) at
// the first field it no longer holds, as a short read is never data.
TEST_F(BifCodecTest, ASmallFileIsReadOnceAndAShortReadFails) {
  // 48 + 3 * 4096 = 12336 bytes, small enough that three reads at scattered offsets cost one file
  // system call.
  std::string h = Header("v1.0", 0, 4, 4, 4) + std::string(3 * 4096, '\0');
  bytes::Put32(reinterpret_cast<uint8_t*>(h.data()) + 12000, 0xC0FFEEu);
  ASSERT_NE(nullptr, OpenBytes("once.bif", h));
  {
    testfs::TestFs tfs(".");
    EXPECT_EQ(0u, BifReadU32(file_, 8000));
    EXPECT_EQ(0u, BifReadHeader(file_).name);
    EXPECT_EQ(0xC0FFEEu, BifReadU32(file_, 12000));
    EXPECT_EQ(1u, tfs.Calls());
  }
  Close();
  ASSERT_NE(nullptr, file_ = BifOpen("once.bif"));
  // Shrinking the file to 9000 bytes leaves offset 100 readable but 12000 beyond the end. The read
  // at 12000 is the one that fails.
  std::filesystem::resize_file("once.bif", 9000);
  MifCtx().err.lastError = 0;
  EXPECT_EQ(0u, BifReadU32(file_, 100));
  EXPECT_FALSE(BifFailed(file_));
  EXPECT_EQ(0u, BifReadU32(file_, 12000));
  EXPECT_TRUE(BifFailed(file_));
  EXPECT_EQ(900, MifErrGetLast());
}

TEST_F(BifCodecTest, OneFileAtATime) {
  ASSERT_NE(nullptr, OpenBytes("first.bif", Header("v1.0", 0, 4, 4, 4)));
  // While first.bif is open, both a second open and a create are refused.
  EXPECT_EQ(nullptr, BifOpen("first.bif"));
  EXPECT_EQ(nullptr, BifCreate("second.bif", 4, 4, 4));
  BifFile* stale = file_;
  Close();
  // The handle kept from before the close is refused: closing it again returns nonzero and its
  // size reads as 0.
  EXPECT_NE(0, BifClose(stale));
  EXPECT_EQ(0u, BifFileSize(stale));
}

TEST_F(BifCodecTest, FieldOffsets) {
  // Nominal offsets map to real ones: 44 in an attribute stays 44, 52 maps to 48, and 8 in a key
  // maps to 4. Header bytes 5 to 7 keep their offsets.
  EXPECT_EQ(44u, BifFieldOffset(BifRecordKind::kAttribute, 44));
  EXPECT_EQ(48u, BifFieldOffset(BifRecordKind::kAttribute, 52));
  EXPECT_EQ(4u, BifFieldOffset(BifRecordKind::kKey, 8));
  for (uint32_t n : {5u, 6u, 7u}) EXPECT_EQ(n, BifFieldOffset(BifRecordKind::kHeader, n));
  // Multiples of 4 do not depend on the open file's widths.
  ASSERT_NE(nullptr, OpenBytes("w1.bif", Header("v1.0", 0, 1, 1, 1)));
  EXPECT_EQ(44u, BifFieldOffset(BifRecordKind::kAttribute, 44));
  EXPECT_EQ(6u, BifFieldOffset(BifRecordKind::kHeader, 6));
  EXPECT_EQ(kBifAttrSize, BifRecordSize(BifRecordKind::kAttribute));
  EXPECT_EQ(kBifHeaderSize, BifRecordSize(BifRecordKind::kHeader));
}

}  // namespace
