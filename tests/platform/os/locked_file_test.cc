// The registry and INI files under a hostile local account: locks it may
// hold, links and odd files it may plant, modes and owners it may leave.
#include "platform/os/locked_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/env.h"
#include "platform/os/eventlog.h"
#include "platform/os/platform_events.h"
#include "platform/os/profile.h"
#include "platform/os/registry.h"
#include "platform/os/win32_error.h"
#include "tests/platform/os/test_files.h"
#include "tests/platform/os/other_account.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// How long a call may take before the test counts it as hanging.
constexpr auto kHangBound = std::chrono::seconds(5);
// The writers' wait while a test holds the lock on purpose.
constexpr uint32_t kShortLockWaitMs = 100;

constexpr const char kKey[] = "SOFTWARE\\Ombrel\\T";
constexpr const char kSample[] =
    "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ombrel\\T]\n"
    "\"V\"=\"old\"\n";

// Runs `call` on a thread of its own; false when it does not return within
// kHangBound (the thread is then left to finish once the test lets go).
template <typename T>
bool Bounded(std::future<T>& f) {
  return f.wait_for(kHangBound) == std::future_status::ready;
}

class LockedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = RegistryFilePath();
    ini_ = (fs::current_path() / "settings.ini").string();
    for (const std::string& p : {path_, ini_, LockedFileLockPath(path_), LockedFileLockPath(ini_)}) {
      fs::remove(p);
    }
    fs::remove_all(GetEnv("DMI_EVENTLOG_DIR").value_or("eventlog"));
  }
  void TearDown() override {
    SetLockedFileWaitMsForTesting(0);
    SetLockedFileStepHookForTesting(nullptr);
    fs::remove(path_);
    fs::remove(ini_);
  }

  static bool Refused(const std::string& path, const std::string& reason) {
    for (const EventRecord& r : EventLogRead(kDefaultEventLog)) {
      if (r.source == kPlatformEventSource && r.eventId == kEventConfigRefused &&
          r.strings == std::vector<std::string>{path, reason}) {
        return true;
      }
    }
    return false;
  }

  std::string path_;
  std::string ini_;
};

TEST_F(LockedFileTest, AnotherAccountHoldingTheFileStopsNeitherReadersNorWriters) {
  WriteFile(path_, kSample);
  ASSERT_EQ(kErrorSuccess, RegSetString(kRegLocalMachine, kKey, "V", "mine"));
  int fd = -1;
  // The forked child sets fd in its own copy of memory, so the parent's fd stays -1; the child's
  // descriptor and its flock live on until other.Finish() lets the child exit.
  OtherAccount other;
  // The other account opens what it may read, then locks it for good.
  OtherAccount::Result r = other.Start(
      [&] { return (fd = ::open(path_.c_str(), O_RDONLY)) >= 0; },
      [&] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; });
  // Start reports kCannotSwitch when setresgid or setresuid fails in the child, which happens when
  // the test does not have the rights to change account.
  if (r == OtherAccount::kCannotSwitch) GTEST_SKIP() << "cannot switch to uid 65534";
  ASSERT_EQ(OtherAccount::kDone, r);

  // Each call runs on its own thread, so a call blocked on the other account's flock shows up as a
  // false from Bounded instead of hanging the test.
  auto read = std::async(std::launch::async, [] { return RegGetString(kRegLocalMachine, kKey, "V"); });
  auto write =
      std::async(std::launch::async, [] { return RegSetString(kRegLocalMachine, kKey, "W", "w"); });
  // Both waits finish before Finish releases the child; releasing it first would drop its lock and
  // let a blocked call through unnoticed.
  const bool readDone = Bounded(read);
  const bool writeDone = Bounded(write);
  // This must come before the assertions. The futures are declared after `other`, so they are
  // destroyed first, and a hung call's future would block its destructor until the lock goes away.
  other.Finish();
  ASSERT_TRUE(readDone) << "a read waited on the other account's lock";
  ASSERT_TRUE(writeDone) << "a write waited on the other account's lock";
  EXPECT_EQ("mine", read.get());
  EXPECT_EQ(kErrorSuccess, write.get());

  // The writers' lock itself is out of the other account's reach.
  struct stat st {};
  // A successful write leaves the writers' lock file in place with mode 0600, so only its owner
  // can open it.
  ASSERT_EQ(0, ::stat(LockedFileLockPath(path_).c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  // The intruder's prepare step does nothing, so the open runs only after the account switch;
  // kFailed means that open was refused.
  OtherAccount intruder;
  EXPECT_EQ(OtherAccount::kFailed,
            intruder.Start([] { return true; },
                           [&] { return ::open(LockedFileLockPath(path_).c_str(), O_RDONLY) >= 0; }));
}

TEST_F(LockedFileTest, AWriterWaitsForTheLockOnlySoLong) {
  WriteFile(path_, kSample);
  ASSERT_EQ(kErrorSuccess, RegSetString(kRegLocalMachine, kKey, "V", "mine"));
  // Snapshot used to show that the timed-out write left the file unchanged, byte for byte.
  const std::string before = ReadFile(path_);
  ASSERT_TRUE(ProfileSetString(ini_, "S", "k", "v"));
  // Both lock files exist because of the writes just made; opening without O_CREAT fails
  // otherwise, and the ASSERT_GE lines catch that.
  int held = ::open(LockedFileLockPath(path_).c_str(), O_RDWR | O_CLOEXEC);
  int heldIni = ::open(LockedFileLockPath(ini_).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_GE(heldIni, 0);
  ASSERT_EQ(0, ::flock(held, LOCK_EX));
  ASSERT_EQ(0, ::flock(heldIni, LOCK_EX));
  // With the wait cut to 100 ms, each writer gives up with kErrorTimeout instead of blocking while
  // this test holds both locks.
  SetLockedFileWaitMsForTesting(kShortLockWaitMs);
  EXPECT_EQ(kErrorTimeout, RegSetString(kRegLocalMachine, kKey, "V", "late"));
  // ProfileSetString only returns a bool, so the timeout is read back through LastError.
  EXPECT_FALSE(ProfileSetString(ini_, "S", "k", "w"));
  EXPECT_EQ(kErrorTimeout, LastError());
  EXPECT_EQ("mine", RegGetString(kRegLocalMachine, kKey, "V"));  // readers go on
  EXPECT_EQ("v", ProfileGetString(ini_, "S", "k", ""));
  ::close(held);
  ::close(heldIni);
  // The timed-out write changed nothing, and once both descriptors are closed a write gets the
  // lock again.
  EXPECT_EQ(before, ReadFile(path_));
  EXPECT_EQ(kErrorSuccess, RegSetString(kRegLocalMachine, kKey, "V", "now"));
}

// What may stand at the file's path instead of a regular file.
enum class Odd { kDanglingLink, kLinkToFile, kFifo, kDirectory };

TEST_F(LockedFileTest, LinksAndOddFilesAreAnErrorAtOnce) {
  // The links point here. It is removed before each case so that the dangling-link case really
  // dangles.
  const std::string target = (fs::current_path() / "target.reg").string();
  const struct {
    Odd odd;
    const char* what;
  } cases[] = {{Odd::kDanglingLink, "a symbolic link"},
               {Odd::kLinkToFile, "a symbolic link"},
               {Odd::kFifo, "not a regular file"},
               {Odd::kDirectory, "not a regular file"}};
  for (const auto& c : cases) {
    for (const std::string& path : {path_, ini_}) {
      SCOPED_TRACE(path + " " + c.what);
      // remove_all, because the case before may have left a directory at this path.
      fs::remove_all(path);
      fs::remove(target);
      switch (c.odd) {
        case Odd::kDanglingLink: fs::create_symlink(target, path); break;
        case Odd::kLinkToFile:
          WriteFile(target, kSample);
          fs::create_symlink(target, path);
          break;
        case Odd::kFifo: ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600)); break;
        case Odd::kDirectory: fs::create_directory(path); break;
      }
      // Reads and writes run on threads because opening a FIFO for reading blocks until a writer
      // appears; the text starts as "junk" to prove a refused read empties it.
      auto read = std::async(std::launch::async, [&] {
        std::string text = "junk";
        uint32_t rc = ReadLockedFile(path, &text);
        return rc == kErrorAccessDenied && text.empty();
      });
      auto write = std::async(std::launch::async, [&] {
        // The updater appends a section; it must not take effect, and no file may replace what
        // stands at the path.
        return UpdateLockedFile(path, [](std::string& text) {
          text += "[S]\nk=v\n";
          return kErrorSuccess;
        });
      });
      ASSERT_TRUE(Bounded(read));
      ASSERT_TRUE(Bounded(write));
      EXPECT_TRUE(read.get());
      EXPECT_EQ(kErrorAccessDenied, write.get());
      // Each refusal is logged with the path and the reason; the reason strings are shared by the
      // two link cases and by the FIFO and directory cases.
      EXPECT_TRUE(Refused(path, c.what));
      // Nothing was put in its place, and a link's target is untouched.
      EXPECT_EQ(c.odd == Odd::kDanglingLink || c.odd == Odd::kLinkToFile,
                fs::is_symlink(fs::symlink_status(path)));
      if (c.odd == Odd::kLinkToFile) {
        EXPECT_EQ(kSample, ReadFile(target));
      }
      fs::remove_all(path);
    }
  }
  // Every case removes what it planted, so the registry path is empty at the end and V reads as
  // absent.
  EXPECT_EQ(std::nullopt, RegGetString(kRegLocalMachine, kKey, "V"));
}

TEST_F(LockedFileTest, FilesOthersCanChangeAreRefusedWithAnEvent) {
  const struct {
    uint32_t mode;
    uid_t owner;
    const char* reason;
  } cases[] = {{0666, 0, "writable by others"},
               {0646, 0, "writable by others"},
               {0664, 0, "writable by its group"},
               {0620, 0, "writable by its group"},
               {0644, OtherAccount::kId, "owned by another user"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    WriteFile(path_, kSample);
    ASSERT_EQ(0, ::chmod(path_.c_str(), c.mode));
    // A gid of -1 leaves the group unchanged, so only the owner changes.
    ASSERT_EQ(0, ::chown(path_.c_str(), c.owner, static_cast<gid_t>(-1)));
    // A refused file gives no value at all, not its "old" value, and a set is denied without
    // touching the text or loosening or tightening its mode.
    EXPECT_EQ(std::nullopt, RegGetString(kRegLocalMachine, kKey, "V"));
    EXPECT_EQ(kErrorAccessDenied, RegSetString(kRegLocalMachine, kKey, "V", "new"));
    EXPECT_EQ(kSample, ReadFile(path_));
    struct stat st {};
    ASSERT_EQ(0, ::stat(path_.c_str(), &st));
    EXPECT_EQ(c.mode, st.st_mode & 07777);
    EXPECT_TRUE(Refused(path_, c.reason));
    fs::remove(path_);
  }
  // A trusted file is read and rewritten as before, its mode kept.
  WriteFile(path_, kSample);
  // 0640 lets the group read but not write, so this file is accepted.
  ASSERT_EQ(0, ::chmod(path_.c_str(), 0640));
  EXPECT_EQ("old", RegGetString(kRegLocalMachine, kKey, "V"));
  EXPECT_EQ(kErrorSuccess, RegSetString(kRegLocalMachine, kKey, "V", "new"));
  struct stat st {};
  ASSERT_EQ(0, ::stat(path_.c_str(), &st));
  // The rewrite keeps 0640 instead of giving the file the mode of a newly made one.
  EXPECT_EQ(0640u, st.st_mode & 07777);
}

TEST_F(LockedFileTest, TemporaryFilesOfADeadWriterGoAtTheNextWrite) {
  WriteFile(path_, kSample);
  const fs::path dir = fs::path(path_).parent_path();
  const std::string base = fs::path(path_).filename().string();
  // Leftover temporaries are named "." + file name + ".tmp-" + six characters, as a writer that
  // died before renaming would leave them.
  WriteFile((dir / ("." + base + ".tmp-Ab12Cd")).string(), "half written");
  WriteFile((dir / ("." + base + ".tmp-Zz99Yy")).string(), "");
  // Shares the suffix but not the leading-dot prefix of the registry file, so the cleanup must not
  // touch it.
  WriteFile((dir / "unrelated.tmp-Ab12Cd").string(), "kept");
  ASSERT_EQ(kErrorSuccess, RegSetString(kRegLocalMachine, kKey, "V", "new"));
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // Any other name containing ".tmp-" fails the test, including one the write itself might have
    // left behind.
    if (name.find(".tmp-") != std::string::npos && name != "unrelated.tmp-Ab12Cd") {
      ADD_FAILURE() << "left behind: " << name;
    }
  }
  EXPECT_TRUE(fs::exists(dir / "unrelated.tmp-Ab12Cd"));
}

// RecordStep takes no context of its own, so it reaches the test's vector and the step to fail
// through these globals; the test sets them and clears gSteps afterwards.
std::vector<std::string>* gSteps = nullptr;
const char* gFailStep = nullptr;

// Records "step filename" for each step the writer reports. The step named by gFailStep fails with
// kErrorDiskFull set as last error; returning true lets the writer go on.
bool RecordStep(const char* step, const std::string& path) {
  gSteps->push_back(std::string(step) + " " + fs::path(path).filename().string());
  if (gFailStep != nullptr && std::string_view(step) == gFailStep) {
    SetLastError(kErrorDiskFull);
    return false;
  }
  return true;
}

TEST_F(LockedFileTest, AReplaceIsSyncedRenamedAndItsFolderSynced) {
  std::vector<std::string> steps;
  gSteps = &steps;
  gFailStep = nullptr;
  SetLockedFileStepHookForTesting(RecordStep);
  ASSERT_EQ(kErrorSuccess, RegSetString(kRegLocalMachine, kKey, "V", "one"));
  const std::string base = fs::path(path_).filename().string();
  const std::string dir = fs::path(path_).parent_path().filename().string();
  // A plain write reports exactly three steps: syncing the temporary file, renaming it over the
  // registry file, then syncing the folder that holds it.
  ASSERT_EQ(3u, steps.size());
  EXPECT_TRUE(steps[0].starts_with("sync ." + base + ".tmp-")) << steps[0];
  EXPECT_EQ("rename " + base, steps[1]);
  EXPECT_EQ("syncdir " + dir, steps[2]);

  // A step that fails is reported, and before the rename the file stays.
  for (const char* failing : {"sync", "rename", "syncdir"}) {
    SCOPED_TRACE(failing);
    steps.clear();
    gFailStep = failing;
    EXPECT_EQ(kErrorDiskFull, RegSetString(kRegLocalMachine, kKey, "V", failing));
    gFailStep = nullptr;
    // A failed "syncdir" comes after the rename, so its new value is already in place; a failed
    // "sync" or "rename" leaves the earlier "one".
    EXPECT_EQ(std::string_view(failing) == "syncdir" ? failing : "one",
              RegGetString(kRegLocalMachine, kKey, "V"));
    // Resets V to "one" so that the next failing step is compared against a known value.
    ASSERT_EQ(kErrorSuccess, RegSetString(kRegLocalMachine, kKey, "V", "one"));
  }
  SetLockedFileStepHookForTesting(nullptr);
  gSteps = nullptr;
}

}  // namespace
}  // namespace platform
