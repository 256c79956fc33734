// The token table's file, byte for byte: each source below was built once
// by the page-cache writer that the table used before it kept its own
// image, and the file's size and FNV-1a hash (creation time masked) were
// recorded here. Whatever buffers the table's pages, the file stays that.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/bytes.h"

#include "servicelayer/db/paged_file.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/mif/mif_source.h"
#include "servicelayer/mif/mif_token_table.h"
#include "servicelayer/platform/os_locks.h"
#include "tests/servicelayer/mif/mif_test_util.h"

namespace {

using miftest::Encoding;

// A component of `groups` x `attributes` in the shape the compiler's
// benchmark uses, with some long texts.
std::string Component(int groups, int attributes) {
  std::string s = "Language = \"en|US|iso8859-1\"\r\nStart Component\r\n  Name = \"Bytes\"\r\n";
  for (int g = 1; g <= groups; ++g) {
    s += "  Start Group\n    Name = \"Group " + std::to_string(g) + "\"\n";
    s += "    Class = \"Test|Group" + std::to_string(g) + "|001\"\n    Id = " + std::to_string(g) + "\n";
    for (int a = 1; a <= attributes; ++a) {
      s += "    Start Attribute\n      Name = \"Attribute " + std::to_string(a) + "\"\n";
      s += "      Id = " + std::to_string(a) + "\n      Description = \"generated\"\n";
      s += a % 2 == 0 ? "      Type = String(32)\n      Value = \"text\"\n"
                      : "      Type = Integer\n      Value = 0x2A\n";
      s += "    End Attribute\n";
    }
    s += "  End Group\n";
  }
  return s + "End Component\n";
}

// Texts that fill, cut and cross pages: joined strings over many pages and
// up to the length limit, texts of the longest kept size, identifiers cut.
std::string LongTexts() {
  std::string s;
  for (int i = 0; i < 7; ++i) s += "\"" + std::string(300 + i, static_cast<char>('a' + i)) + "\"\n";
  s += "after " + std::string(600, 'x') + " 1234567 , ;\n";
  for (int i = 0; i < 140; ++i) s += "\"" + std::string(500, 'q') + "\"";
  s += " tail \"" + std::string(507, 'z') + "\" \"\" \"\" x \"y\" \"" + std::string(506, 'w') + "\"\n";
  for (int i = 0; i < 3000; ++i) s += i % 3 == 0 ? "{" : i % 3 == 1 ? "id" + std::to_string(i) : "\"s\"";
  return s;
}

struct Case {
  const char* name;
  std::string text;
  Encoding encoding;
  uint64_t size;
  uint64_t hash;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

uint64_t Fnv1a(const std::string& bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// One token of the walk, with its text as the walk fetches it.
struct Walked {
  MifToken token;
  std::string bytes;
  bool operator==(const Walked& o) const {
    const MifToken& a = token;
    const MifToken& b = o.token;
    return a.self == b.self && a.number == b.number && a.line == b.line && a.column == b.column &&
           a.length == b.length && a.type == b.type && a.keyword == b.keyword && a.text == b.text &&
           a.prev == b.prev && a.next == b.next && bytes == o.bytes;
  }
};

class MifTokenTableBytesTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { MifCompilerReset(); }
  void TearDown() override {
    TokTableSetImageLimit(kTokImageLimit);
    MifCompilerReset();
  }

  // Builds the table of `c` from token number 1 into bytes.tok; the table
  // stays open.
  void Build(const Case& c) {
    MifCompilerReset();
    MifCtx().tokenCounter = 1;
    miftest::WriteSource("bytes.mif", miftest::Encode(c.text, c.encoding));
    EXPECT_EQ(0, MifErrFileOpen("bytes.err"));
    EXPECT_EQ(0, MifSrcOpen("bytes.mif"));
    EXPECT_EQ(0, TokTableOpen("bytes.tok"));
    EXPECT_LT(TokTableBuild(), kMifFatalResult);
    MifSrcClose();
  }

  // Builds the table of `c` and walks it from the start to the end of
  // file and back to the start; the table stays open.
  std::vector<Walked> BuildAndWalk(const Case& c) {
    Build(c);
    std::vector<Walked> out;
    auto take = [&out] {
      const MifToken& t = TokCurrent();
      std::string text;
      if (DbRefIsSet(t.text)) {
        const uint8_t* b = TokGetBytes(t);
        text.assign(reinterpret_cast<const char*>(b), std::min<size_t>(t.length, kMifTokenTextSize));
        const uint8_t* counted = TokGetString(t.text);
        text.append(reinterpret_cast<const char*>(counted), 4 + bytes::Get32(counted));
      }
      out.push_back(Walked{t, text});
    };
    // No source has more tokens than bytes: a broken chain ends the walk.
    const size_t steps = c.text.size() + 2;
    take();
    for (size_t i = 0; i < steps && TokCurrent().type != TokenType::kEndOfFile; ++i) {
      TokNext();
      take();
    }
    for (size_t i = 0; i < steps && TokCurrent().type != TokenType::kStart; ++i) {
      TokPrev();
      take();
    }
    EXPECT_EQ(TokenType::kStart, out.back().token.type);
    return out;
  }

  // Builds the table of `c` and returns its closed file.
  std::string BuildFile(const Case& c) {
    Build(c);
    TokTableClose();
    MifErrFileClose();
    std::string file = miftest::ReadFile("bytes.tok");
    if (file.size() >= kPfHdrCreated + 4) file.replace(kPfHdrCreated, 4, 4, '\0');
    return file;
  }
};

TEST_P(MifTokenTableBytesTest, FileIsAsTheCacheWroteIt) {
  OsGlobalLockGuard lock;
  const Case& c = GetParam();
  std::string file = BuildFile(c);
  EXPECT_EQ(c.size, file.size());
  EXPECT_EQ(c.hash, Fnv1a(file)) << std::hex << "0x" << Fnv1a(file) << "ull";
}

// With no room for the image the build streams its pages to the file and
// the walk reads them back through the page cache: the same file, and the
// same tokens and texts as the walk of the image.
TEST_P(MifTokenTableBytesTest, WithoutTheImageTheFileAndTheWalkAreTheSame) {
  OsGlobalLockGuard lock;
  const Case& c = GetParam();
  std::vector<Walked> fromImage = BuildAndWalk(c);
  TokTableSetImageLimit(0);
  std::vector<Walked> fromFile = BuildAndWalk(c);
  EXPECT_TRUE(fromImage == fromFile);
  EXPECT_GT(fromFile.size(), 2u);
  std::string file = BuildFile(c);
  EXPECT_EQ(c.size, file.size());
  EXPECT_EQ(c.hash, Fnv1a(file)) << std::hex << "0x" << Fnv1a(file) << "ull";
}

INSTANTIATE_TEST_SUITE_P(
    Sources, MifTokenTableBytesTest,
    ::testing::Values(Case{"component", Component(40, 25), Encoding::k8Bit, 786432, 0x37bcbbadd0d6c569ull},
                      Case{"component_ucs2le", Component(12, 20), Encoding::kUcs2Le, 202752, 0x6cc66074fe44cc6ull},
                      Case{"component_ucs2be", Component(3, 7), Encoding::kUcs2Be, 19456, 0x7b1d6362aca855efull},
                      Case{"long_texts", LongTexts(), Encoding::k8Bit, 189440, 0x28f4a8c48cd0f2fbull},
                      Case{"long_texts_ucs2", LongTexts(), Encoding::kUcs2Le, 194048, 0x80d3d7062dc0bf6dull},
                      Case{"empty", "  ", Encoding::k8Bit, 1024, 0xfb5bb57fee1dd1dcull}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
