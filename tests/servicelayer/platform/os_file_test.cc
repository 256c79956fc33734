/*
 * Runs the OS file layer against the real file system, each test in its own folder. It checks that
 * moves and copies do not overwrite, that copying a file onto itself fails whether the names are
 * the same or joined by symbolic or hard links, and that the lock file refuses links and special
 * files. It also covers cleanup after a failed copy, a data copy that keeps the source position,
 * reads and seeks, wildcard listing, a database path forced read-only, and temporary names. The
 * fixture empties and recreates the folder before each test and removes it afterwards. OsMoveFile
 * returns 0 on success, while OsCopyFile returns 0 on failure and leaves the reason in
 * platform::LastError.
 */
#include "servicelayer/platform/os_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/file_util.h"
#include "platform/os/file.h"
#include "platform/os/win32_error.h"
#include "servicelayer/platform/memory.h"

namespace {

// A fresh folder per test, below the test's working folder.
class OsFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // Named after the running test, so each test gets its own folder below the working folder.
    dir_ = std::string("osfile_") + testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears anything left by an earlier run that stopped before TearDown, so the folder is
    // created empty.
    RemoveTree();
    ASSERT_TRUE(platform::CreateDirectories(dir_));
  }
  void TearDown() override { RemoveTree(); }

  std::string Path(const char* name) const { return dir_ + "/" + name; }
  void Write(const char* name, const std::string& data) const {
    ASSERT_TRUE(platform::WriteWholeFile(Path(name), data.data(), data.size()));
  }
  std::string Read(const std::string& path) const {
    std::string s;
    EXPECT_TRUE(platform::ReadWholeFile(path, &s)) << path;
    return s;
  }

 private:
  // ListFiles returns files only, and sub.mif is the one subfolder any test makes, so files are
  // deleted by name and that folder is removed on its own before the test folder.
  void RemoveTree() {
    std::vector<std::string> names;
    if (platform::ListFiles(dir_ + "/*", &names)) {
      for (const auto& n : names) platform::DeleteFile(dir_ + "/" + n);
    }
    platform::RemoveDirectory(dir_ + "/sub.mif");
    platform::RemoveDirectory(dir_);
  }

  std::string dir_;
};

TEST_F(OsFileTest, RenameOntoAnExistingTargetFails) {
  Write("a", "new");
  Write("b", "old");
  // A move onto an existing name fails and leaves both files as they were.
  EXPECT_NE(OsMoveFile(Path("a").c_str(), Path("b").c_str()), 0);
  EXPECT_EQ(Read(Path("b")), "old");
  EXPECT_EQ(Read(Path("a")), "new");
  // The move onto a free name succeeds, and afterwards the source name is gone.
  EXPECT_EQ(OsMoveFile(Path("a").c_str(), Path("c").c_str()), 0);
  EXPECT_EQ(Read(Path("c")), "new");
  EXPECT_EQ(FileExists(Path("a").c_str()), 0);
}

TEST_F(OsFileTest, CopyWithFailIfExistsLeavesTheTarget) {
  Write("from", "fresh");
  Write("to", "kept");
  // With failIfExists set, the copy fails and the existing target keeps its data.
  EXPECT_EQ(OsCopyFile(Path("from").c_str(), Path("to").c_str(), 1), 0);
  EXPECT_EQ(Read(Path("to")), "kept");
  // With failIfExists clear, the existing target is replaced.
  EXPECT_NE(OsCopyFile(Path("from").c_str(), Path("to").c_str(), 0), 0);
  EXPECT_EQ(Read(Path("to")), "fresh");
  // A target that does not exist is created even with failIfExists set.
  EXPECT_NE(OsCopyFile(Path("from").c_str(), Path("new").c_str(), 1), 0);
  EXPECT_EQ(Read(Path("new")), "fresh");
}

TEST_F(OsFileTest, CopyOntoItselfFailsAndKeepsTheFile) {
  Write("a", "precious");
  // Two symbolic links and one hard link all name the file a, so every pair below resolves to a
  // single file.
  ASSERT_EQ(0, ::symlink("a", Path("link").c_str()));
  ASSERT_EQ(0, ::symlink("a", Path("link2").c_str()));
  ASSERT_EQ(0, ::link(Path("a").c_str(), Path("hard").c_str()));
  const std::pair<const char*, const char*> pairs[] = {
      {"a", "a"}, {"a", "link"}, {"a", "hard"}, {"link", "a"}, {"link", "link2"}, {"hard", "link"}};
  for (const auto& [from, to] : pairs) {
    SCOPED_TRACE(std::string(from) + " onto " + to);
    for (int failIfExists : {0, 1}) {
      // Both flag values make the copy fail, and a keeps its data each time; the error is
      // file-exists when failIfExists is set and a sharing violation otherwise.
      EXPECT_EQ(OsCopyFile(Path(from).c_str(), Path(to).c_str(), failIfExists), 0);
      EXPECT_EQ(platform::LastError(),
                failIfExists ? platform::kErrorFileExists : platform::kErrorSharingViolation);
      EXPECT_EQ(Read(Path("a")), "precious");
    }
  }
  for (const char* name : {"link", "link2", "hard"}) ::unlink(Path(name).c_str());
}

// The lock file is opened where it is, never through a link: a link there
// (to a file or to nothing) and anything but a regular file are refused,
// and nothing is created elsewhere.
TEST_F(OsFileTest, TheLockFileIsNeverOpenedThroughALink) {
  // The link in the first case points here, and these contents must survive every attempt.
  Write("elsewhere", "theirs");
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"a link to a file", [&](const std::string& at) {
         ASSERT_EQ(0, ::symlink(Path("elsewhere").c_str(), at.c_str()));
       }},
      {"a dangling link", [&](const std::string& at) {
         // The link target does not exist, so following the link would create it; the check below
         // makes sure it never appears.
         ASSERT_EQ(0, ::symlink(Path("made").c_str(), at.c_str()));
       }},
      {"a pipe", [](const std::string& at) { ASSERT_EQ(0, ::mkfifo(at.c_str(), 0600)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string lock = Path("sldb.dmi.lck");
    ::unlink(lock.c_str());
    // Puts the link or pipe at the lock path, where the open must refuse it.
    c.plant(lock);
    OsFile h = OsOpenLocked(lock.c_str());
    EXPECT_EQ(h, kOsInvalidFile);
    // Closing the invalid handle must not disturb the error from the refused open, which is
    // checked after it.
    OsCloseFile(h);
    // Each refused entry gives access denied, whatever was planted.
    EXPECT_EQ(platform::LastError(), platform::kErrorAccessDenied);
    EXPECT_EQ(Read(Path("elsewhere")), "theirs");
    EXPECT_FALSE(platform::EntryExists(Path("made"))) << "nothing is created through a link";
  }
  ::unlink(Path("sldb.dmi.lck").c_str());
  // A regular file, or none, is the lock: a second open finds it held.
  OsFile held = OsOpenLocked(Path("sldb.dmi.lck").c_str());
  ASSERT_NE(held, kOsInvalidFile);
  // A second open while the first handle is held fails with a lock violation instead of opening
  // again.
  EXPECT_EQ(OsOpenLocked(Path("sldb.dmi.lck").c_str()), kOsInvalidFile);
  EXPECT_EQ(platform::LastError(), platform::kErrorLockViolation);
  OsCloseFile(held);
}

TEST_F(OsFileTest, AFailedCopyRemovesOnlyATargetItMade) {
  // The kernel's memory file opens as a file and fails the first read.
  const char* unreadable = "/proc/self/mem";
  Write("old", "existing");
  // The target already existed, so the failed copy leaves it in place.
  EXPECT_EQ(OsCopyFile(unreadable, Path("old").c_str(), 0), 0);
  EXPECT_EQ(FileExists(Path("old").c_str()), 1);
  // This time the copy made the target itself, so the failure removes it.
  EXPECT_EQ(OsCopyFile(unreadable, Path("new").c_str(), 0), 0);
  EXPECT_EQ(FileExists(Path("new").c_str()), 0);
}

TEST_F(OsFileTest, CopyFileDataKeepsTheSourcePosition) {
  // Sizes 0, 4096 and 10000 give start positions 0, 1365 and 3333.
  for (size_t size : {size_t{0}, size_t{4096}, size_t{10000}}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    // A nonconstant byte pattern, so data shifted or read from the wrong offset shows up in the
    // comparison.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7);
    Write("src", data);
    OsFile from = OsOpenFile(Path("src").c_str());
    OsFile to = OsCreateFile(Path("dst").c_str());
    ASSERT_NE(from, kOsInvalidFile);
    ASSERT_NE(to, kOsInvalidFile);
    int64_t position = size / 3;
    ASSERT_EQ(OsSeekFile(from, position, kOsSeekBegin), position);
    // The copy starts at the beginning of the file, not at the current position, because dst must
    // equal all of data.
    EXPECT_EQ(OsCopyFileData(from, to), 1);
    // Seeking 0 from the current place reports the position, which must still be the one set
    // before the copy.
    EXPECT_EQ(OsSeekFile(from, 0, kOsSeekCurrent), position);
    OsCloseFile(from);
    OsCloseFile(to);
    EXPECT_EQ(Read(Path("dst")), data);
  }
}

TEST_F(OsFileTest, WriteWholeFileIntoAMissingFolderGives525) {
  // A missing parent folder is not created: the call returns 525, while a successful write returns
  // 0.
  EXPECT_EQ(OsWriteWholeFile(Path("no/such/file").c_str(), "x", 1), 525u);
  EXPECT_EQ(OsWriteWholeFile(Path("here").c_str(), "xyz", 3), 0u);
  EXPECT_EQ(Read(Path("here")), "xyz");
}

TEST_F(OsFileTest, WildcardListingIgnoresCaseAndSkipsFolders) {
  Write("One.MIF", "1");
  Write("two.mif", "2");
  Write("three.txt", "3");
  ASSERT_TRUE(platform::CreateDirectory(Path("sub.mif")));
  std::vector<std::string> names;
  // Matching ignores case, so One.MIF is listed, and the folder sub.mif is left out although its
  // name matches.
  ASSERT_TRUE(platform::ListFiles(Path("*.mif"), &names));
  // Sorted so that the check does not rely on listing order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"One.MIF", "two.mif"}));
  // ? matches one character and case is ignored, so only two.mif matches; the vector's old
  // contents are replaced, not appended to.
  ASSERT_TRUE(platform::ListFiles(Path("T?O.*"), &names));
  EXPECT_EQ(names, (std::vector<std::string>{"two.mif"}));
}

TEST_F(OsFileTest, ReadSeekAndSize) {
  Write("f", "0123456789");
  OsFile h = OsOpenFile(Path("f").c_str());
  ASSERT_NE(h, kOsInvalidFile);
  EXPECT_EQ(OsFileSize(h), 10);
  char buf[8] = {};
  uint32_t got = 0;
  // Seeking -3 from the end of a 10-byte file lands at 7 and returns that position.
  EXPECT_EQ(OsSeekFile(h, -3, kOsSeekEnd), 7);
  // Eight bytes are asked for with only three left.
  EXPECT_EQ(OsReadFile(h, buf, sizeof buf, &got), 1);  // a short read at the end succeeds
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(std::string(buf, got), "789");
  // An unknown whence value such as 7 fails with -1.
  EXPECT_EQ(OsSeekFile(h, 0, 7), -1);
  OsCloseFile(h);
  // A read through a closed handle fails with -1.
  EXPECT_EQ(OsReadFile(h, buf, 1), -1);
  EXPECT_EQ(OsOpenFile(Path("missing").c_str()), kOsInvalidFile);
}

TEST_F(OsFileTest, TheDatabasePathOpensReadOnly) {
  Write("sldb.dmi", "db");
  Write("other", "x");
  // Once this path is registered, opening it gives a read-only handle, while other files stay
  // writable.
  OsSetDatabasePath(Path("sldb.dmi").c_str());
  OsFile db = OsOpenFile(Path("sldb.dmi").c_str());
  OsFile other = OsOpenFile(Path("other").c_str());
  EXPECT_LT(platform::FileWrite(db, "y", 1), 0);
  EXPECT_EQ(platform::FileWrite(other, "y", 1), 1);
  OsCloseFile(db);
  OsCloseFile(other);
  // Clears the registered path so later tests open that name normally.
  OsSetDatabasePath("");
}

TEST_F(OsFileTest, TempFileNamesAreFreshFilesInTheNamedFolder) {
  // Path("") is the folder with a trailing slash; the returned name keeps this prefix as given.
  char* a = OsTempFileName(("./" + Path("")).c_str());
  char* b = OsTempFileName(("./" + Path("")).c_str());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Two calls give different names, and each already exists as a regular file.
  EXPECT_STRNE(a, b);
  EXPECT_EQ(std::string(a).rfind("./" + Path(""), 0), 0u) << a;
  EXPECT_EQ(platform::GetPathKind(a), platform::PathKind::kFile);
  // A folder that does not exist gives null.
  EXPECT_EQ(OsTempFileName(Path("missing").c_str()), nullptr);
  // The names are allocated in kMemPool, so the caller frees them there.
  MemFree(a, kMemPool);
  MemFree(b, kMemPool);
}

}  // namespace
