// MifInstallFile: its results, the work files it leaves (none outside
// install mode), and install mode loading a kept BIF without compiling.
#include "servicelayer/runtime/install/mif_install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/os/file_ops.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/platform/sl_status.h"
#include "tests/servicelayer/db/db_files_test_util.h"
#include "tests/servicelayer/dbfiles/dbfiles_test_util.h"
#include "tests/support/test_fs.h"

namespace {

namespace fs = std::filesystem;

class MifInstallTest : public dbtest::DmiPathTest {
 protected:
  void SetUp() override {
    OsGlobalLockGuard lock;
    DmiPathTest::SetUp();
    CreateDb();
  }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = Path(name);
    std::ofstream(path) << text;
    return path;
  }
  size_t MifdbFiles() {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(dir_ / "mifdb")) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
};

TEST_F(MifInstallTest, ResultsAndNoWorkFilesLeft) {
  OsGlobalLockGuard lock;
  std::string good = Write("good.mif", dbfilestest::SampleMif("en|US|iso8859-1", "Acme"));
  std::string bad = Write("bad.mif", "Start Component\n Name = \n");
  struct Case {
    std::string path;
    uint32_t rc;
  } cases[] = {
      {good, 0},
      {bad, SLERR_BAD_MIF_FILE},
      {Path("missing.mif"), SLERR_FILE_ERROR},
      {std::string(DMI_SOURCE_DIR) + "/tests/mif/invalid/keys_128.mif", SLERR_TOO_MANY_KEYS_IN_GROUP},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.rc, MifInstallFile(c.path.c_str())) << c.path;
    EXPECT_EQ(0u, MifdbFiles()) << c.path;
  }
  EXPECT_EQ(1u, DbGetHighestComponentId());
}

// Install mode keeps the work files of a MIF and loads its kept BIF the
// next time the same MIF comes; another MIF of the same base name, from
// another folder, is compiled, never given the first one's component.
TEST_F(MifInstallTest, InstallModeReusesKeptFilesOnlyForTheSameMif) {
  OsGlobalLockGuard lock;
  DbSetInstallMode(true);
  std::string mif = Write("kept.mif", dbfilestest::SampleMif("en|US|iso8859-1", "Acme"));
  std::filesystem::create_directories(dir_ / "other");
  std::string twin = Write("other/kept.mif", dbfilestest::SampleMif("en|US|iso8859-1", "Other"));
  struct Step {
    std::string path;
    uint64_t compiled;  // compilations it runs
    const char* description;
  } steps[] = {
      {mif, 1, "Acme"},
      {mif, 0, "Acme"},
      {twin, 1, "Other"},
      {twin, 0, "Other"},
      {mif, 1, "Acme"},
  };
  uint32_t id = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.path);
    uint64_t before = MifInstallCompilations();
    ASSERT_EQ(0u, MifInstallFile(s.path.c_str()));
    EXPECT_EQ(before + s.compiled, MifInstallCompilations());
    EXPECT_EQ(++id, DbGetHighestComponentId());
    EXPECT_EQ(s.description, dbtest::Text(DbGetComponentDescription(id)));
    EXPECT_TRUE(fs::exists(Mifdb("kept.tok")));
    EXPECT_TRUE(fs::exists(Mifdb("kept.bif")));
  }
  EXPECT_EQ(3u, MifdbFiles()) << "the token table, the BIF and the copy of their MIF";
  // Without its source nothing is reused: the kept files cannot show that
  // they are its own.
  fs::remove(mif);
  EXPECT_EQ(SLERR_FILE_ERROR, MifInstallFile(mif.c_str()));
  EXPECT_EQ(id, DbGetHighestComponentId());
  DbSetInstallMode(false);
}

// The machine may write any file back at any moment before a power cut;
// whatever of the kept copy survives the cut, the files it vouches for
// survive whole with it. Here the copy and the folder's entries were
// written back, the BIF's bytes were not unless the install made them
// durable: the MIF installs as itself after the cut.
TEST_F(MifInstallTest, APowerCutNeverLeavesAKeptCopyBesideAnUnwrittenBif) {
  OsGlobalLockGuard lock;
  DbSetInstallMode(true);
  std::string mif = Write("kept.mif", dbfilestest::SampleMif("en|US|iso8859-1", "Acme"));
  std::filesystem::create_directories(dir_ / "other");
  std::string twin = Write("other/kept.mif", dbfilestest::SampleMif("en|US|iso8859-1", "Other"));
  ASSERT_EQ(0u, MifInstallFile(mif.c_str()));
  {
    testfs::TestFs disk((dir_ / "mifdb").string());
    disk.Track(true);
    ASSERT_EQ(0u, MifInstallFile(twin.c_str()));
    platform::UniqueFile copy(platform::Fs().open(Mifdb("kept.src"), platform::FileAccess::kRead,
                                                  platform::FileDisposition::kOpenExisting, 0));
    ASSERT_TRUE(copy.valid());
    ASSERT_TRUE(platform::Fs().sync(copy.get()));
    copy.reset();
    ASSERT_TRUE(platform::SyncFolderOf(Mifdb("kept.src")));
    disk.PowerLoss();
  }
  for (const auto& [path, description] :
       {std::pair{twin, "Other"}, std::pair{twin, "Other"}, std::pair{mif, "Acme"}}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(0u, MifInstallFile(path.c_str()));
    EXPECT_EQ(description, dbtest::Text(DbGetComponentDescription(DbGetHighestComponentId())));
  }
  DbSetInstallMode(false);
}

TEST(MifBaseNameTest, FolderAndExtensionGo) {
  OsGlobalLockGuard lock;
  struct Case {
    const char* path;
    const char* base;
  } cases[] = {{"/a/b/sample.mif", "sample"}, {"c:\\dmi\\x.y.mif", "x.y"}, {"plain", "plain"},
               {"dir/", ""}, {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(c.base, MifBaseName(c.path)) << c.path;
}

}  // namespace
