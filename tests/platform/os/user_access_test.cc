// Opening a file for another account: the file's own bits and every
// folder on the way decide, for the account asked about.
#include "platform/os/user_access.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/os/account.h"
#include "platform/os/win32_error.h"

namespace {

namespace fs = std::filesystem;

TEST(UserAccessTest, OtherAccountNeedsTheBitsOfFileAndFolders) {
  fs::path dir = fs::current_path() / "ua";
  fs::remove_all(dir);
  fs::create_directories(dir / "closed");
  std::ofstream(dir / "open.mif") << "x";
  std::ofstream(dir / "private.mif") << "x";
  std::ofstream(dir / "closed" / "inside.mif") << "x";
  ::chmod((dir / "open.mif").c_str(), 0644);
  ::chmod((dir / "private.mif").c_str(), 0600);
  ::chmod((dir / "closed").c_str(), 0700);
  ::chmod((dir / "closed" / "inside.mif").c_str(), 0644);
  ::chmod(dir.c_str(), 0755);
  uint32_t me = platform::CurrentUid();
  uint32_t other = me == 65534 ? 65533 : 65534;  // owns nothing here, in no group of ours
  struct Case {
    const char* name;
    uint32_t uid;
    bool opens;
    uint32_t error;
  } cases[] = {
      {"open.mif", other, true, 0},
      {"private.mif", other, false, platform::kErrorAccessDenied},
      {"closed/inside.mif", other, false, platform::kErrorAccessDenied},
      {"private.mif", me, true, 0},
      {"closed/inside.mif", me, true, 0},
      {"missing.mif", me, false, platform::kErrorFileNotFound},
      {"closed", me, false, platform::kErrorAccessDenied},  // not a regular file
      {"private.mif", 0, true, 0},
  };
  for (const Case& c : cases) {
    platform::FileHandle h = platform::OpenFileForUser((dir / c.name).string(), c.uid);
    EXPECT_EQ(c.opens, h != platform::kInvalidFile) << c.name << " uid " << c.uid;
    if (h != platform::kInvalidFile) {
      platform::FileClose(h);
    } else {
      EXPECT_EQ(c.error, platform::LastError()) << c.name;
    }
  }
  fs::remove_all(dir);
}

// The path is walked as it is opened: a link anywhere on it is refused
// (it could be swapped between a check and the open), a relative path is
// refused, and ".." goes back to the folder checked before.
TEST(UserAccessTest, LinksOnTheWayAreRefusedAndDotDotIsWalked) {
  fs::path dir = fs::current_path() / "ua_links";
  fs::remove_all(dir);
  fs::create_directories(dir / "real");
  fs::create_directories(dir / "closed" / "inner");
  std::ofstream(dir / "real" / "a.mif") << "x";
  std::ofstream(dir / "closed" / "secret.mif") << "x";
  ::chmod((dir / "real" / "a.mif").c_str(), 0644);
  ::chmod((dir / "closed" / "secret.mif").c_str(), 0644);
  ::chmod((dir / "closed").c_str(), 0700);
  ::chmod((dir / "closed" / "inner").c_str(), 0755);
  ::chmod((dir / "real").c_str(), 0755);
  ::chmod(dir.c_str(), 0755);
  fs::create_directory_symlink(dir / "real", dir / "middle");
  fs::create_symlink(dir / "real" / "a.mif", dir / "real" / "end.mif");
  fs::create_symlink(dir / "closed" / "secret.mif", dir / "real" / "secret.mif");
  const std::string root = dir.string();
  uint32_t me = platform::CurrentUid();
  uint32_t other = me == 65534 ? 65533 : 65534;
  struct Case {
    std::string path;
    uint32_t uid;
    uint32_t error;  // 0: it opens
  } cases[] = {
      {root + "/real/a.mif", me, 0},
      {root + "//real/./a.mif", other, 0},
      {root + "/middle/a.mif", me, platform::kErrorAccessDenied},
      {root + "/real/end.mif", me, platform::kErrorAccessDenied},
      {root + "/real/secret.mif", 0, platform::kErrorAccessDenied},
      {root + "/real/../real/a.mif", other, 0},
      {root + "/closed/inner/../../real/a.mif", me, 0},
      // ".." leaves a folder the account may not search only through it.
      {root + "/closed/inner/../../real/a.mif", other, platform::kErrorAccessDenied},
      {root + "/real/..", me, platform::kErrorAccessDenied},
      {"real/a.mif", me, platform::kErrorBadPathname},
      {"", me, platform::kErrorBadPathname},
      {"/" + std::string(5000, 'a'), me, platform::kErrorFilenameExcedRange},
  };
  for (const Case& c : cases) {
    platform::FileHandle h = platform::OpenFileForUser(c.path, c.uid);
    EXPECT_EQ(c.error == 0, h != platform::kInvalidFile) << c.path << " uid " << c.uid;
    if (h != platform::kInvalidFile) {
      platform::FileClose(h);
    } else {
      EXPECT_EQ(c.error, platform::LastError()) << c.path << " uid " << c.uid;
    }
  }
  fs::remove_all(dir);
}

// Whether `path` was opened by anyone since the watch was set: one
// inotify watch per case, read without waiting.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) ok_ = ::inotify_add_watch(fd_, path.c_str(), IN_OPEN) >= 0;
  }
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  bool opened() const {
    alignas(struct inotify_event) char buf[4096];
    return ::read(fd_, buf, sizeof buf) > 0;
  }

 private:
  int fd_;
  bool ok_ = false;
};

// What is not a regular file the account may read is refused before it is
// opened: opening a device or a fifo can act on it by itself.
TEST(UserAccessTest, WhatIsRefusedIsNeverOpened) {
  fs::path dir = fs::current_path() / "ua_unopened";
  fs::remove_all(dir);
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  std::ofstream(dir / "open.mif") << "x";
  std::ofstream(dir / "private.mif") << "x";
  ::chmod((dir / "open.mif").c_str(), 0644);
  ::chmod((dir / "private.mif").c_str(), 0600);
  ASSERT_EQ(0, ::mkfifo((dir / "pipe").c_str(), 0666));
  uint32_t me = platform::CurrentUid();
  uint32_t other = me == 65534 ? 65533 : 65534;
  struct Case {
    const char* name;
    uint32_t uid;
    uint32_t error;  // 0: it opens
  } cases[] = {
      {"open.mif", other, 0},  // the watch sees an open
      {"pipe", me, platform::kErrorAccessDenied},
      {"pipe", 0, platform::kErrorAccessDenied},
      {"private.mif", other, platform::kErrorAccessDenied},
  };
  for (const Case& c : cases) {
    const std::string path = (dir / c.name).string();
    OpenWatch watch(path);
    ASSERT_TRUE(watch.ok()) << c.name;
    platform::FileHandle h = platform::OpenFileForUser(path, c.uid);
    EXPECT_EQ(c.error == 0, h != platform::kInvalidFile) << c.name << " uid " << c.uid;
    if (h != platform::kInvalidFile) {
      platform::FileClose(h);
    } else {
      EXPECT_EQ(c.error, platform::LastError()) << c.name << " uid " << c.uid;
    }
    EXPECT_EQ(c.error == 0, watch.opened()) << c.name << " uid " << c.uid;
  }
  platform::FileHandle h = platform::OpenFileForUser("/dev/null", 0);
  EXPECT_EQ(platform::kInvalidFile, h);
  if (h != platform::kInvalidFile) platform::FileClose(h);
  EXPECT_EQ(platform::kErrorAccessDenied, platform::LastError());
  fs::remove_all(dir);
}

}  // namespace
