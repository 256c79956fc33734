#include "servicelayer/host/sl_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/os/eventlog.h"
#include "platform/os/registry.h"

namespace {

namespace fs = std::filesystem;

class SlPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SlResetOptionsForTest();
    unsetenv(kSlDmiPathVariable);
    (void)platform::RegDeleteKey(platform::kRegLocalMachine, kSlEnvironmentKey);
    (void)platform::RegDeleteKey(platform::kRegLocalMachine, kSlServiceKey);
    root_ = fs::current_path().string() + "/t/" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(root_);
  }
  std::string root_;
};

TEST_F(SlPathsTest, TheRegistryWinsOverTheEnvironmentAndSeparatorsAreCut) {
  struct Case {
    const char* environment;  // null: unset
    const char* registry;     // null: none
    platform::RegType type;
    const char* expected;
  };
  const std::string longValue(kSlMaxPath + 5, 'x');
  const Case cases[] = {
      {nullptr, nullptr, platform::kRegSz, kSlDefaultDmiPath},
      {"/srv/dmi\\\\\\", nullptr, platform::kRegSz, "/srv/dmi"},
      {"/srv/dmi/ \t//", nullptr, platform::kRegSz, "/srv/dmi"},
      {"/srv/env", "/srv/reg/", platform::kRegSz, "/srv/reg"},
      // Not a plain string, or too long: not used; the environment stays.
      {"/srv/env", "/srv/reg", platform::kRegExpandSz, "/srv/env"},
      {"/srv/env", longValue.c_str(), platform::kRegSz, "/srv/env"},
      {nullptr, "/srv/reg", platform::kRegExpandSz, kSlDefaultDmiPath},
      {longValue.c_str(), nullptr, platform::kRegSz, kSlDefaultDmiPath},
  };
  for (const Case& c : cases) {
    if (c.environment != nullptr) {
      setenv(kSlDmiPathVariable, c.environment, 1);
    } else {
      unsetenv(kSlDmiPathVariable);
    }
    (void)platform::RegDeleteKey(platform::kRegLocalMachine, kSlEnvironmentKey);
    if (c.registry != nullptr) {
      ASSERT_EQ(0u, platform::RegSetString(platform::kRegLocalMachine, kSlEnvironmentKey,
                                           kSlDmiPathVariable, c.registry, c.type));
    }
    SlResolveDmiPath();
    EXPECT_EQ(c.expected, std::string(gSlPaths.dmiPath))
        << (c.environment ? c.environment : "-") << " " << (c.registry ? c.registry : "-");
  }
}

TEST_F(SlPathsTest, TheShrinkValueSetsAndClearsTheFlag) {
  gSlOptions.shrinkAtStart = true;  // "-r"
  char path[kSlMaxPath + 1];
  EXPECT_FALSE(SlReadRegistrySettings(path));
  EXPECT_TRUE(gSlOptions.shrinkAtStart);  // no value: unchanged
  ASSERT_EQ(0u, platform::RegSetDword(platform::kRegLocalMachine, kSlServiceKey, "shrink", 0));
  (void)SlReadRegistrySettings(path);
  EXPECT_FALSE(gSlOptions.shrinkAtStart);
  ASSERT_EQ(0u, platform::RegSetDword(platform::kRegLocalMachine, kSlServiceKey, "shrink", 7));
  (void)SlReadRegistrySettings(path);
  EXPECT_TRUE(gSlOptions.shrinkAtStart);
}

TEST_F(SlPathsTest, SetupCreatesTheTreeFromTheRootDown) {
  setenv(kSlDmiPathVariable, (root_ + "/a/b/").c_str(), 1);
  SlResolveDmiPath();
  ASSERT_TRUE(SlSetupPaths());
  for (const char* sub : {"/a/b/mifdb", "/a/b/mifs", "/a/b/mifs/backup"}) {
    EXPECT_TRUE(fs::is_directory(root_ + sub)) << sub;
  }
  EXPECT_FALSE(fs::exists(root_ + "/a/b/bin"));
  EXPECT_EQ(root_ + "/a/b/mifdb/errors.log", gSlPaths.errorsLog);
  EXPECT_EQ(root_ + "/a/b/mifdb/sldb.dmi", gSlPaths.database);
  EXPECT_EQ(root_ + "/a/b/mifs/backup/Kestrin.mif", gSlPaths.ownMif);
  EXPECT_EQ(root_ + "/a/b/mifdb/trace.log", gSlPaths.traceLog);
  EXPECT_TRUE(SlSetupPaths());  // existing folders are fine
}

TEST_F(SlPathsTest, AFolderThatCannotBeMadeIsReported) {
  fs::create_directories(root_);
  std::ofstream(root_ + "/file").put('x');
  fs::create_directories(root_ + "/elsewhere");
  fs::create_directories(root_ + "/linked");
  fs::create_directory_symlink(root_ + "/elsewhere", root_ + "/linked/mifdb");
  struct Case {
    std::string dmiPath;
    std::string failed;
  };
  const Case cases[] = {
      {root_ + "/file/sub", root_ + "/file"},
      {root_ + "/linked", root_ + "/linked/mifdb"},  // a link is no folder of ours
  };
  for (const Case& c : cases) {
    setenv(kSlDmiPathVariable, c.dmiPath.c_str(), 1);
    SlResolveDmiPath();
    const size_t before = platform::EventLogRead("Application").size();
    EXPECT_FALSE(SlSetupPaths()) << c.dmiPath;
    auto records = platform::EventLogRead("Application");
    ASSERT_EQ(before + 1, records.size());
    EXPECT_EQ(0xC0020020u, records.back().eventId);
    EXPECT_EQ(std::vector<std::string>{c.failed}, records.back().strings);
  }
}

TEST_F(SlPathsTest, OnlyClientMarkerFilesAreDeleted) {
  setenv(kSlDmiPathVariable, root_.c_str(), 1);
  SlResolveDmiPath();
  ASSERT_TRUE(SlSetupPaths());
  fs::create_directories(root_ + "/bin");
  for (const char* name : {"VexaClient1234", "vexaclient.x", "Other", "AVexaClient"}) {
    std::ofstream(root_ + "/bin/" + name).put('x');
  }
  SlDeleteClientFiles();
  EXPECT_FALSE(fs::exists(root_ + "/bin/VexaClient1234"));
  EXPECT_FALSE(fs::exists(root_ + "/bin/vexaclient.x"));
  EXPECT_TRUE(fs::exists(root_ + "/bin/Other"));
  EXPECT_TRUE(fs::exists(root_ + "/bin/AVexaClient"));
}

}  // namespace
