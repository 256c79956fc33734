/*
 * Tests how the service layer finds its DMI folder, builds the folder tree under it and deletes
 * client marker files. SlPathsTest::SetUp resets the options, clears the path variable and both
 * registry keys, and gives each test an empty folder named after it. A test then sets the
 * environment or registry and calls SlResolveDmiPath, which fills gSlPaths.dmiPath. Only then does
 * it call SlSetupPaths, which makes the folders, fills the other gSlPaths file paths and reports
 * failures to the Application event log and stderr. Every test keeps this order, so the folders
 * are always made under the path that was just resolved.
 */
#include "servicelayer/host/sl_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/object_access.h"
#include "platform/os/account.h"
#include "platform/os/eventlog.h"
#include "platform/os/platform_events.h"
#include "platform/os/registry.h"
#include "tests/platform/os/other_account.h"

namespace {

namespace fs = std::filesystem;

class SlPathsTest : public ::testing::Test {
 protected:
  // Clears every input the path code reads, so nothing set by an earlier test or by the host
  // carries over. The registry deletions ignore their result because the keys may not exist.
  void SetUp() override {
    SlResetOptionsForTest();
    unsetenv(kSlDmiPathVariable);
    (void)platform::RegDeleteKey(platform::kRegLocalMachine, kSlEnvironmentKey);
    (void)platform::RegDeleteKey(platform::kRegLocalMachine, kSlServiceKey);
    // root_ is <cwd>/t/<test name>, for example .../t/SetupCreatesTheTreeFromTheRootDown. Removing
    // it at the start gives each test an empty folder even when an earlier run stopped halfway.
    root_ = fs::current_path().string() + "/t/" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(root_);
  }
  // The per-test scratch folder. Tests that point the DMI path at it get the whole tree built
  // inside it.
  std::string root_;
};

TEST_F(SlPathsTest, TheRegistryWinsOverTheEnvironmentAndSeparatorsAreCut) {
  struct Case {
    const char* environment;  // null: unset
    const char* registry;     // null: none
    platform::RegType type;
    const char* expected;
  };
  // kSlMaxPath + 5 characters is longer than the limit whichever way the limit counts the
  // terminator, so this value must be rejected wherever it appears.
  const std::string longValue(kSlMaxPath + 5, 'x');
  // Trailing slashes, backslashes, spaces and tabs are all cut, so "/srv/dmi/ \t//" becomes
  // "/srv/dmi". A kRegSz registry value beats the environment. A value of another type, or one
  // that is too long, is skipped and the next source is used: first the environment, then the
  // default.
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
    // The failure message names both inputs, with "-" for one that is unset, so the failing case
    // can be identified.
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
  // A DWORD of 0 clears the flag and any nonzero value, 7 here, sets it, so the value is read as a
  // boolean rather than compared with 1.
  ASSERT_EQ(0u, platform::RegSetDword(platform::kRegLocalMachine, kSlServiceKey, "shrink", 0));
  (void)SlReadRegistrySettings(path);
  EXPECT_FALSE(gSlOptions.shrinkAtStart);
  ASSERT_EQ(0u, platform::RegSetDword(platform::kRegLocalMachine, kSlServiceKey, "shrink", 7));
  (void)SlReadRegistrySettings(path);
  EXPECT_TRUE(gSlOptions.shrinkAtStart);
}

TEST_F(SlPathsTest, SetupCreatesTheTreeFromTheRootDown) {
  // The trailing slash and the two missing levels a and b test two things at once.
  // SlResolveDmiPath must cut the slash, so no "//" appears in the gSlPaths file paths checked
  // below. SlSetupPaths must create every missing level from root_ down.
  setenv(kSlDmiPathVariable, (root_ + "/a/b/").c_str(), 1);
  SlResolveDmiPath();
  ASSERT_TRUE(SlSetupPaths());
  for (const char* sub : {"/a/b/mifdb", "/a/b/mifs", "/a/b/mifs/backup"}) {
    EXPECT_TRUE(fs::is_directory(root_ + sub)) << sub;
  }
  // The clients' marker folder: every member of the group may add its own.
  EXPECT_EQ(fs::perms(03770), fs::status(root_ + "/a/b/bin").permissions() & fs::perms::mask);
  // Each file path is a fixed name under the resolved folder. The trace log and the error log sit
  // in mifdb, and the service's own MIF sits in mifs/backup.
  EXPECT_EQ(root_ + "/a/b/mifdb/errors.log", gSlPaths.errorsLog);
  EXPECT_EQ(root_ + "/a/b/mifdb/sldb.dmi", gSlPaths.database);
  EXPECT_EQ(root_ + "/a/b/mifs/backup/Kestrin.mif", gSlPaths.ownMif);
  EXPECT_EQ(root_ + "/a/b/mifdb/trace.log", gSlPaths.traceLog);
  EXPECT_TRUE(SlSetupPaths());  // existing folders are fine
}

TEST_F(SlPathsTest, AFolderThatCannotBeMadeIsReported) {
  // root_/file is a regular file, so nothing can be made beneath it. root_/linked/mifdb is a
  // symlink to a real folder, which SlSetupPaths refuses instead of following it.
  fs::create_directories(root_);
  std::ofstream(root_ + "/file").put('x');
  fs::create_directories(root_ + "/elsewhere");
  fs::create_directories(root_ + "/linked");
  fs::create_directory_symlink(root_ + "/elsewhere", root_ + "/linked/mifdb");
  // The event names the folder and why, in the system's words where the
  // system refused.
  struct Case {
    std::string dmiPath;
    std::string failed;
  };
  const Case cases[] = {
      {root_ + "/file/sub", root_ + "/file: Not a directory"},
      // a link is no folder of ours
      {root_ + "/linked",
       root_ + "/linked/mifdb: a link, or a folder of another account than the service's and root"},
  };
  for (const Case& c : cases) {
    setenv(kSlDmiPathVariable, c.dmiPath.c_str(), 1);
    SlResolveDmiPath();
    // Counting records first lets the check hold even though the Application log already holds
    // records from other tests. Exactly one record must be added per failure.
    const size_t before = platform::EventLogRead("Application").size();
    EXPECT_FALSE(SlSetupPaths()) << c.dmiPath;
    auto records = platform::EventLogRead("Application");
    ASSERT_EQ(before + 1, records.size());
    // The event's only string is "<folder>: <reason>". For root_/file/sub it names root_/file, the
    // existing part of the path that is not a folder, and gives the system's message for the
    // error.
    EXPECT_EQ(0xC0020020u, records.back().eventId);
    EXPECT_EQ(std::vector<std::string>{c.failed}, records.back().strings);
  }
}

// Collects the Application log records logged under the platform event source with
// kEventFolderModeSet and skips every other source and id. Records are moved out of the temporary
// vector that the loop walks.
std::vector<platform::EventRecord> FolderModeEvents() {
  std::vector<platform::EventRecord> found;
  for (auto& r : platform::EventLogRead("Application")) {
    if (r.source == platform::kPlatformEventSource && r.eventId == platform::kEventFolderModeSet) {
      found.push_back(std::move(r));
    }
  }
  return found;
}

// A "bin" of this account is given the group's mode whatever it had (with
// an event when it had another, 0700 as any); a link or another account's folder
// is refused, left as it is, and stderr says which and why.
TEST_F(SlPathsTest, TheMarkerFolderIsSetToItsModeUnlessALinkOrAnothers) {
  struct Case {
    fs::perms mode;
    bool link;
    uint32_t owner;
    const char* refusal;  // null: accepted
    bool event;           // kEventFolderModeSet
    bool absent = false;  // no "bin" yet: made now, without an event
  };
  // Reading the rows top to bottom: a missing bin is made at 03770 with no event, while an
  // existing 0700 bin is changed and logged. A bin already at 03770 needs no change and gets no
  // event. Every other mode is reset with an event, including 03777 and 01777, which carry extra
  // or fewer bits. A link, or a folder chowned to another account's id, is refused.
  const Case cases[] = {
      {fs::perms(0700), false, 0, nullptr, false, true},
      {fs::perms(0700), false, 0, nullptr, true},
      {fs::perms(03770), false, 0, nullptr, false},
      {fs::perms(0755), false, 0, nullptr, true},
      {fs::perms(0770), false, 0, nullptr, true},
      {fs::perms(03777), false, 0, nullptr, true},
      {fs::perms(01777), false, 0, nullptr, true},
      {fs::perms(0700), true, 0, "a symbolic link", false},
      {fs::perms(0700), false, 4321, "owned by another user", false},
  };
  for (const Case& c : cases) {
    // The mode is printed in octal, then the stream switches back to decimal for the owner.
    SCOPED_TRACE(::testing::Message() << std::oct << static_cast<int>(c.mode) << " link "
                                      << c.link << " owner " << std::dec << c.owner << " absent "
                                      << c.absent);
    // The tree is rebuilt for each case, because the previous case changed bin's mode or left a
    // link in its place.
    fs::remove_all(root_);
    fs::create_directories(root_ + "/elsewhere");
    if (c.link) {
      fs::create_directory_symlink(root_ + "/elsewhere", root_ + "/bin");
    } else if (!c.absent) {
      fs::create_directories(root_ + "/bin");
      fs::permissions(root_ + "/bin", c.mode);
      if (c.owner != 0) {
        // Giving a file to another uid needs root, so the ASSERT stops the test when it runs
        // without that privilege.
        ASSERT_EQ(0, ::chown((root_ + "/bin").c_str(), c.owner, c.owner));
      }
    }
    setenv(kSlDmiPathVariable, root_.c_str(), 1);
    SlResolveDmiPath();
    // Taken before the call so a refused folder can be checked as untouched. For the link case,
    // fs::status follows the link, so the mode checked is that of root_/elsewhere. For the absent
    // case, this value is never compared, because that case is accepted.
    const auto before = fs::status(root_ + "/bin").permissions();
    const size_t eventsBefore = FolderModeEvents().size();
    ::testing::internal::CaptureStderr();
    const bool ok = SlSetupPaths();
    // The refusal text goes to stderr. Capturing only around the call keeps other output out of
    // the comparison.
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.refusal == nullptr, ok);
    const auto after = fs::status(root_ + "/bin").permissions() & fs::perms::mask;
    // An accepted bin ends at 03770: rwx for owner and group plus the set-group-id and sticky
    // bits. Files made in it therefore take the folder's group, and only their owner may remove
    // them. A refused bin keeps the bits it had.
    EXPECT_EQ(ok ? fs::perms(03770) : before & fs::perms::mask, after);
    if (c.refusal != nullptr) {
      EXPECT_EQ(root_ + "/bin refused: " + c.refusal + "\n", said);
    } else {
      EXPECT_EQ("", said);
    }
    const auto events = FolderModeEvents();
    ASSERT_EQ(eventsBefore + (c.event ? 1 : 0), events.size());
    if (c.event) {
      char found[8];
      // The event's strings are the folder, its old mode as four octal digits and the new mode
      // "3770". For example, 0700 gives "0700" and 01777 gives "1777". found has room for these
      // digits plus the terminator.
      std::snprintf(found, sizeof found, "%04o", static_cast<unsigned>(c.mode));
      EXPECT_EQ((std::vector<std::string>{root_ + "/bin", found, "3770"}), events.back().strings);
    }
  }
}

// A client of another account of the DMI users group makes its own marker
// in "bin" and cannot remove another's.
TEST_F(SlPathsTest, AMemberOfTheGroupMakesItsMarkerAndKeepsOffOthers) {
  // Names the group of OtherAccount::kId as the DMI users group in the registry before
  // SlSetupPaths, so bin is given that group. The value is deleted once the folder exists, because
  // the test needs it only for the setup.
  std::string group;
  ASSERT_TRUE(platform::GroupNameOfGid(OtherAccount::kId, &group));
  ASSERT_EQ(0u, platform::RegSetString(platform::kRegLocalMachine, kObjectAccessSecurityKey,
                                       kObjectAccessGroupValue, group));
  // A DMI path every account can reach, the folders above it included.
  char scratch[] = "/tmp/sl_paths_test.XXXXXX";
  // mkdtemp makes the folder with mode 0700. Widening it to 0755 lets the other account pass
  // through to bin.
  ASSERT_NE(nullptr, ::mkdtemp(scratch));
  const std::string shared = scratch;
  fs::permissions(shared, fs::perms(0755));
  setenv(kSlDmiPathVariable, shared.c_str(), 1);
  SlResolveDmiPath();
  ASSERT_TRUE(SlSetupPaths());
  (void)platform::RegDeleteKey(platform::kRegLocalMachine, kObjectAccessSecurityKey);
  struct stat st {};
  ASSERT_EQ(0, ::stat((shared + "/bin").c_str(), &st));
  // bin's group is the other account's group. Under 03770, that is what lets the other account
  // create files there.
  EXPECT_EQ(OtherAccount::kId, st.st_gid);
  const std::string mine = shared + "/bin/VexaClient1_1";
  std::ofstream(mine).put('x');
  const std::string theirs = shared + "/bin/VexaClient2_2";
  OtherAccount other;
  // Running as the other account, the second lambda must create its own marker, then fail both to
  // delete this account's marker and to replace it by renaming onto it. It returns true only when
  // all three hold.
  OtherAccount::Result r = other.Start([] { return true; }, [&] {
    const int fd = ::open(theirs.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return false;
    ::close(fd);
    return ::unlink(mine.c_str()) != 0 && ::rename(theirs.c_str(), mine.c_str()) != 0;
  });
  other.Finish();
  // The results are read before remove_all and before the possible skip, so the scratch folder
  // under /tmp is removed even when switching accounts was not possible.
  const bool mineKept = fs::exists(mine);
  const bool theirsMade = fs::exists(theirs);
  fs::remove_all(shared);
  if (r == OtherAccount::kCannotSwitch) GTEST_SKIP() << "cannot switch accounts";
  EXPECT_EQ(OtherAccount::kDone, r);
  EXPECT_TRUE(mineKept);
  EXPECT_TRUE(theirsMade);
}

// Only names that begin with the client prefix are deleted, and case does not matter:
// "vexaclient.x" goes but "AVexaClient" stays. Files such as "Other" are left alone.
TEST_F(SlPathsTest, OnlyClientMarkerFilesAreDeleted) {
  setenv(kSlDmiPathVariable, root_.c_str(), 1);
  SlResolveDmiPath();
  ASSERT_TRUE(SlSetupPaths());
  // SlSetupPaths has already made bin, so this call only guards the file creation below.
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
