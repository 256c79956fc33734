// MifInstallFile: its results, the work files it leaves (none outside
// install mode), and install mode loading a kept BIF without compiling.
#include "servicelayer/runtime/install/mif_install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "servicelayer/db/database.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/platform/sl_status.h"
#include "tests/servicelayer/db/db_files_test_util.h"
#include "tests/servicelayer/dbfiles/dbfiles_test_util.h"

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

TEST_F(MifInstallTest, InstallModeReusesKeptTokenAndBifFiles) {
  OsGlobalLockGuard lock;
  DbSetInstallMode(true);
  std::string mif = Write("kept.mif", dbfilestest::SampleMif("en|US|iso8859-1", "Acme"));
  uint64_t before = MifInstallCompilations();
  ASSERT_EQ(0u, MifInstallFile(mif.c_str()));
  EXPECT_EQ(before + 1, MifInstallCompilations());
  EXPECT_TRUE(fs::exists(Mifdb("kept.tok")));
  EXPECT_TRUE(fs::exists(Mifdb("kept.bif")));
  // The source is gone now: only the kept files can give the component.
  fs::remove(mif);
  ASSERT_EQ(0u, MifInstallFile(mif.c_str()));
  EXPECT_EQ(before + 1, MifInstallCompilations());
  EXPECT_EQ(2u, DbGetHighestComponentId());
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
