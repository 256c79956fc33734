#include "servicelayer/dbfiles/db_autoinstall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "servicelayer/db/database.h"
#include "servicelayer/db/db_files.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/object_store.h"
#include "servicelayer/dbfiles/db_compile_load.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/platform/os_locks.h"
#include "tests/servicelayer/db/db_files_test_util.h"
#include "tests/servicelayer/dbfiles/dbfiles_test_util.h"
#include "tests/support/test_fs.h"

namespace {

namespace fs = std::filesystem;
using dbtest::Counted;

// More records than the page cache holds pages: a change that makes them
// writes some of its pages to the file before it ends.
constexpr int kRecordsPastTheCache = 4 * static_cast<int>(kPfCachePages);

// Stands for the compile and load: the file's text names the component it
// creates; "fail" creates one and then fails, "warn" reports a warning;
// "fail big" fails after writing enough to leave the cache.
uint32_t fakeInstall(const char* path) {
  // A missing or unreadable file leaves the text empty, which still reaches DbCreateComponent as
  // an empty name.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // This warning is what gives TheErrorFileIsNamedAfterTheMif an error file to find.
  if (text == "warn") MifErrReport(3, 4, 2100);
  // The component is created for every text, failing ones included, so a failure return leaves a
  // change the install itself must undo.
  if (!DbRefIsSet(DbCreateComponent(Counted(text).data()))) return kSlErrFileError;
  // Filling kRecordsPastTheCache records of 400 bytes pushes pages out to the file before the
  // failure is returned.
  if (text == "fail big") {
    for (int i = 0; i < kRecordsPastTheCache; ++i)
      if (!DbRefIsSet(dbtest::StoreText(std::string(400, 'x')))) return kSlErrFileError;
  }
  // rfind at position 0 is a prefix test: "fail" and "fail big" both give kSlErrBadMifFile, and
  // every other text gives 0.
  return text.rfind("fail", 0) == 0 ? kSlErrBadMifFile : 0;
}

class DbAutoInstallTest : public dbtest::DmiPathTest {
 protected:
  void SetUp() override {
    OsGlobalLockGuard lock;
    DmiPathTest::SetUp();
    // Every test starts with the fake installer; the tests that need another one replace it.
    SlDbSetMifInstaller(fakeInstall);
    uint32_t existing = 0;
    ASSERT_EQ(0u, SlDbOpen(&existing));
  }
  void TearDown() override {
    OsGlobalLockGuard lock;
    // The installer is cleared so the fake is not left registered after the fixture.
    SlDbSetMifInstaller(nullptr);
    DmiPathTest::TearDown();
  }
  void Drop(const std::string& name, const std::string& text) const {
    // The temporary stream closes at the end of the statement, so the whole text is on disk before
    // any install reads it.
    std::ofstream(Mifs(name)) << text;
  }
  static std::vector<std::string> Components() {
    std::vector<std::string> out;
    uint32_t id = 0;
    while (const uint8_t* c = DbNextComponent(id, &id)) out.push_back(dbtest::Text(DbGetName(c)));
    return out;
  }
};

TEST_F(DbAutoInstallTest, DroppedFilesAreInstalledKeptAndRemoved) {
  OsGlobalLockGuard lock;
  // The backup directory is removed so the test shows the install creates it again.
  fs::remove_all(dir_ / "mifs" / "backup");  // made when missing
  Drop("a.mif", "Alpha");
  Drop("B.MIF", "Beta");
  Drop("notes.txt", "Gamma");
  // Neither notes.txt (another extension) nor folder.mif (a directory) is installed, while B.MIF
  // shows the extension test ignores case.
  fs::create_directories(Mifs("folder.mif"));
  uint32_t before = SlDbInstalledComponents();

  // Two .mif files are taken, giving two new components.
  EXPECT_EQ(2u, SlDbAutoInstallMifs());
  EXPECT_EQ(2u, SlDbInstalledComponents() - before);
  std::vector<std::string> names = Components();
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"Alpha", "Beta"}), names);
  EXPECT_FALSE(fs::exists(Mifs("a.mif")));
  EXPECT_FALSE(fs::exists(Mifs("B.MIF")));
  EXPECT_TRUE(fs::exists(Kept("a.mif")));
  EXPECT_TRUE(fs::exists(Kept("B.MIF")));
  EXPECT_TRUE(fs::exists(Mifs("notes.txt")));
  EXPECT_TRUE(fs::is_directory(Mifs("folder.mif")));
  EXPECT_TRUE(Events().empty());
  EXPECT_FALSE(fs::exists(SlDbSnapshotPath()));
  ASSERT_TRUE(fs::exists(SlDbBackupPath())) << "an install refreshes the backup copy";
  EXPECT_EQ(dbtest::FileBytes(SlDbLivePath()), dbtest::FileBytes(SlDbBackupPath()));
}

TEST_F(DbAutoInstallTest, ANameAlreadyKeptGetsTheNextNumber) {
  OsGlobalLockGuard lock;
  // An earlier kept "a.mif" makes the first install keep its copy as a.000 and the second as
  // a.001.
  std::ofstream(Kept("a.mif")) << "old";
  Drop("a.mif", "Alpha");
  EXPECT_EQ(1u, SlDbAutoInstallMifs());
  Drop("a.mif", "Beta");
  EXPECT_EQ(1u, SlDbAutoInstallMifs());
  EXPECT_TRUE(fs::exists(Kept("a.000")));
  EXPECT_TRUE(fs::exists(Kept("a.001")));
  EXPECT_EQ((std::vector<std::string>{"Alpha", "Beta"}), Components());
}

TEST_F(DbAutoInstallTest, AFailedInstallLeavesTheDroppedFileAndTheDatabase) {
  OsGlobalLockGuard lock;
  Drop("bad.mif", "fail");
  Drop("good.mif", "Good");
  // The count is 2 even though bad.mif fails, so it counts the files tried, not the ones
  // installed.
  EXPECT_EQ(2u, SlDbAutoInstallMifs());
  EXPECT_EQ(std::vector<std::string>{"Good"}, Components());
  EXPECT_TRUE(fs::exists(Mifs("bad.mif")));
  EXPECT_FALSE(fs::exists(Kept("bad.mif")));
  ASSERT_EQ(1u, Events().size());
  EXPECT_EQ(kSlDbEventMifNotInstalled, Events()[0].first);
  EXPECT_EQ("bad.mif", Events()[0].second);
  EXPECT_FALSE(fs::exists(SlDbSnapshotPath()));
}

// The compiler's scratch files run out of room: the event names the MIF,
// the scratch file that could not be written and what the system said,
// where the error file holds only the compiler's 4900.
testfs::TestFs* gRoomless = nullptr;
// Room is cut to zero only for the real compile and is restored before returning; gRoomless must
// point at a live TestFs while this installer is registered.
uint32_t compileWithoutRoom(const char* path) {
  gRoomless->LimitRoom(0);
  uint32_t rc = SlDbCompileAndLoad(path, SlDbMifdbDir());
  gRoomless->UnlimitRoom();
  return rc;
}

TEST_F(DbAutoInstallTest, AFullDiskUnderTheCompilerIsNamedWithItsFile) {
  OsGlobalLockGuard lock;
  testfs::TestFs files(dir_.string());
  gRoomless = &files;
  SlDbSetMifInstaller(compileWithoutRoom);
  Drop("tiny.mif", dbfilestest::SampleMif("en|US|iso8859-1", "x"));
  EXPECT_EQ(1u, SlDbAutoInstallMifs());
  // The pointer is cleared before files goes out of scope.
  gRoomless = nullptr;
  EXPECT_TRUE(files.OutOfRoom());
  EXPECT_TRUE(Components().empty());
  std::string said;
  for (const auto& [event, text] : Events()) {
    if (event == kSlDbEventMifNotInstalled) said = text;
  }
  // The event starts with the MIF name, followed by the path of a scratch file under mifdb whose
  // name begins with "install-".
  EXPECT_EQ(0u, said.rfind("tiny.mif: " + (dir_ / "mifdb").string() + "/install-", 0)) << said;
  const std::string cause = ": No space left on device";
  ASSERT_GT(said.size(), cause.size());
  EXPECT_EQ(cause, said.substr(said.size() - cause.size())) << said;
}

TEST_F(DbAutoInstallTest, TheErrorFileIsNamedAfterTheMif) {
  OsGlobalLockGuard lock;
  // The file is outside the mifs directory, so only the direct request installs it.
  std::ofstream(dir_ / "w.mif") << "warn";
  SlDbInstallRequest request;
  std::string path = (dir_ / "w.mif").string();
  request.path = path.c_str();
  ASSERT_EQ(0u, SlDbInstallMif(&request));
  EXPECT_EQ(1u, request.installedCount);
  EXPECT_EQ(1u, request.componentId);
  // The error file takes the MIF's base name with an .err extension, inside mifdb.
  EXPECT_TRUE(fs::exists(dir_ / "mifdb" / "w.err"));
}

TEST_F(DbAutoInstallTest, InstallResults) {
  OsGlobalLockGuard lock;
  struct Case {
    const char* what;
    const char* text;
    bool installer;
    uint32_t result;
  } cases[] = {
      {"success", "Alpha", true, 0},
      {"a failing compile", "fail", true, kSlErrBadMifFile},
      {"no installer", "Beta", false, kSlErrFileError},
  };
  std::string path = (dir_ / "x.mif").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(path, std::ios::trunc) << c.text;
    SlDbSetMifInstaller(c.installer ? fakeInstall : nullptr);
    SlDbInstallRequest request;
    request.path = path.c_str();
    // installedCount starts at 9 so that the check below shows each call overwrites it with 1 or
    // 0.
    request.installedCount = 9;
    EXPECT_EQ(c.result, SlDbInstallMif(&request));
    EXPECT_EQ(c.result == 0 ? 1u : 0u, request.installedCount);
    // Only "Alpha" is ever present: the component the failing compile created is undone, and with
    // no installer nothing is made.
    EXPECT_EQ(std::vector<std::string>{"Alpha"}, Components());
    EXPECT_FALSE(fs::exists(SlDbSnapshotPath()));
  }
  SlDbInstallRequest none;
  // A request with no path is refused as ill formed.
  EXPECT_EQ(kSlErrIllFormedCommand, SlDbInstallMif(&none));
}

// In install mode a refused install leaves nothing, also when its pages
// reached the file before it was refused: the file is as before, sums to
// 0 and a normal start keeps it.
TEST_F(DbAutoInstallTest, AFailedInstallInInstallModeKeepsTheDatabase) {
  OsGlobalLockGuard lock;
  struct Case {
    const char* what;
    const char* text;
  } cases[] = {{"within the cache", "fail"}, {"past the cache", "fail big"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a new, empty live file, so "before" holds only Alpha.
    DbClose(0);
    fs::remove(SlDbLivePath());
    uint32_t existing = 0;
    ASSERT_EQ(0u, SlDbOpen(&existing));
    DbSetInstallMode(true);
    std::string path = (dir_ / "x.mif").string();
    SlDbInstallRequest request;
    request.path = path.c_str();
    std::ofstream(path, std::ios::trunc) << "Alpha";
    ASSERT_EQ(0u, SlDbInstallMif(&request));
    const std::vector<uint8_t> before = dbtest::FileBytes(SlDbLivePath());
    std::ofstream(path, std::ios::trunc) << c.text;
    EXPECT_EQ(kSlErrBadMifFile, SlDbInstallMif(&request));
    EXPECT_EQ(std::vector<std::string>{"Alpha"}, Components());
    // After the refusal the database has been reopened, so DbHandle is a real file again.
    ASSERT_NE(kOsInvalidFile, DbHandle()) << "the database is open again";
    EXPECT_FALSE(fs::exists(SlDbSnapshotPath()));
    ASSERT_EQ(0u, DbClose(0));
    EXPECT_EQ(before, dbtest::FileBytes(SlDbLivePath()));

    DbSetInstallMode(false);
    // A normal start finds the one existing database and raises no event, which shows it accepted
    // the rolled-back file.
    ASSERT_EQ(0u, SlDbRecover(0, &existing));
    EXPECT_EQ(1u, existing);
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(std::vector<std::string>{"Alpha"}, Components());
  }
}

}  // namespace
