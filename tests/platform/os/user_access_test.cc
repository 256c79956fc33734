// Opening a file for another account: the file's own bits and every
// folder on the way decide, for the account asked about.
#include "platform/os/user_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
