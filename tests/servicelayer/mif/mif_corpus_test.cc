// The MIF corpus of tests/mif: every valid file compiles to its golden
// model dump in all three encodings, every invalid file reproduces its
// golden error file byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "servicelayer/mif/mif_compile.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/platform/os_locks.h"
#include "tests/servicelayer/mif/mif_test_util.h"

namespace {

namespace fs = std::filesystem;

// Holds the valid, invalid, ucs2le, ucs2be and invalid_ucs2 directories, with golden .dump and
// .err files beside the sources.
const fs::path kCorpus = fs::path(DMI_SOURCE_DIR) / "tests" / "mif";

struct Result {
  int16_t severity = 0;
  std::string errors;  // the error file, "<none>" when none was left
  std::string dump;
};

// The dump must be taken before the second reset, because the reset discards the model. The error
// file goes to "corpus.err" in the working directory and is closed before being read.
Result Compile(const fs::path& source) {
  MifCompilerReset();
  Result r;
  EXPECT_EQ(0, MifErrFileOpen("corpus.err"));
  MifCompileIo io;
  r.severity = MifCompile(source.c_str(), "corpus.tok", &io);
  EXPECT_EQ(MifCompileIo::kOk, io) << source;
  r.dump = MifModelDump();
  MifErrFileClose();
  MifCompilerReset();
  r.errors = miftest::ReadFile("corpus.err");
  return r;
}

std::vector<fs::path> Files(const char* dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(kCorpus / dir)) {
    if (e.path().extension() == ".mif") out.push_back(e.path());
  }
  // Sorted because directory_iterator gives no fixed order, which keeps traces and failures
  // repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// What may differ between encodings: the character set of the language,
// and string sizes taken from a value's bytes.
std::string Normalize(const std::string& dump) {
  // Drops the language line. If there were no newline, npos + 1 wraps to 0 and the whole dump is
  // kept.
  std::string s = dump.substr(dump.find('\n') + 1);
  // String types 7 and 8 take their size from the value's bytes, which grow in UCS-2, so their
  // sizes are blanked.
  return std::regex_replace(s, std::regex("type ([78]) size [0-9]+"), "type $1 size *");
}

fs::path Sibling(const fs::path& p, const char* ext) {
  fs::path q = p;
  return q.replace_extension(ext);
}

TEST(MifCorpusTest, ValidFilesCompileToTheirModelInEveryEncoding) {
  OsGlobalLockGuard lock;
  std::vector<fs::path> files = Files("valid");
  ASSERT_GE(files.size(), 5u);
  for (const fs::path& f : files) {
    SCOPED_TRACE(f.filename().string());
    Result r = Compile(f);
    EXPECT_LE(r.severity, kMifCompileFailed);
    EXPECT_EQ(miftest::ReadFile(Sibling(f, ".dump")), r.dump);
    fs::path golden = Sibling(f, ".err");
    EXPECT_EQ(fs::exists(golden) ? miftest::ReadFile(golden) : "<none>", r.errors);

    std::string original = miftest::ReadFile(f);
    const struct {
      const char* dir;
      miftest::Encoding enc;
    } copies[] = {{"ucs2le", miftest::Encoding::kUcs2Le}, {"ucs2be", miftest::Encoding::kUcs2Be}};
    for (const auto& c : copies) {
      SCOPED_TRACE(c.dir);
      fs::path copy = kCorpus / c.dir / f.filename();
      // The encoded copies must equal the encoding of the valid source, so a stale copy fails here
      // before it is compiled.
      ASSERT_EQ(miftest::Encode(original, c.enc), miftest::ReadFile(copy))
          << "rebuild the copies with tests/mif/make-ucs2.sh";
      Result w = Compile(copy);
      EXPECT_LE(w.severity, kMifCompileFailed);
      EXPECT_EQ(Normalize(r.dump), Normalize(w.dump));
      EXPECT_EQ(0u, w.dump.rfind("language \"", 0));
      // A UCS-2 source must yield a language line ending in "|unicode\"".
      EXPECT_NE(std::string::npos, w.dump.substr(0, w.dump.find('\n')).find("|unicode\""));
    }
  }
}

TEST(MifCorpusTest, InvalidFilesReproduceTheirErrorFiles) {
  OsGlobalLockGuard lock;
  for (const char* dir : {"invalid", "invalid_ucs2"}) {
    std::vector<fs::path> files = Files(dir);
    ASSERT_FALSE(files.empty()) << dir;
    for (const fs::path& f : files) {
      SCOPED_TRACE(f.filename().string());
      Result r = Compile(f);
      EXPECT_EQ(miftest::ReadFile(Sibling(f, ".err")), r.errors);
      // An invalid file must fail, not merely reproduce its messages.
      EXPECT_GT(r.severity, kMifCompileFailed);
    }
  }
}

}  // namespace
