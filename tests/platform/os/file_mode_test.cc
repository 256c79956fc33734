// A copy's mode and owner: the set-id bits go only with the owner they
// were given for.
#include "platform/os/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/platform/os/other_account.h"

namespace {

namespace fs = std::filesystem;

// An account that may not take the owner over gets the mode without the
// set-id bits: a root set-id program copied by another account never
// becomes a set-id program of that account.
TEST(FileModeTest, SetIdBitsStayWithTheOwnerTheyWereGivenFor) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the original";
  fs::path dir = fs::current_path() / "file_mode";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string like = (dir / "program").string();
  const std::string to = (dir / "copy").string();
  int likeFd = -1;
  int toFd = -1;
  OtherAccount other;
  OtherAccount::Result r = other.Start(
      [&] {
        likeFd = ::open(like.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        toFd = ::open(to.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        return likeFd >= 0 && toFd >= 0 && ::fchmod(likeFd, 04755) == 0 &&
               ::fchown(toFd, OtherAccount::kId, OtherAccount::kId) == 0;
      },
      [&] {
        struct stat st;
        return platform::CopyModeAndOwner(likeFd, toFd) && ::fstat(toFd, &st) == 0 &&
               (st.st_mode & 07777) == 0755;
      });
  other.Finish();
  if (r == OtherAccount::kCannotSwitch) GTEST_SKIP() << "cannot act as another account";
  EXPECT_EQ(OtherAccount::kDone, r);
  struct stat st;
  ASSERT_EQ(0, ::stat(to.c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 07777);
  EXPECT_EQ(OtherAccount::kId, st.st_uid);
  fs::remove_all(dir);
}

}  // namespace
