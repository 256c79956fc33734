// The local RPC folder: what another account could have made of it must
// not let the server listen there, nor a client trust it.
#include "platform/rpc/transport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace platform::rpc;

// Each test gets its own folder under the working folder, named after the test and emptied first.
class LocalFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char* cwd = ::getcwd(nullptr, 0);
    base_ = std::string(cwd) + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::free(cwd);
    // Clearing what an earlier run left keeps the mkdir and symlink calls below from failing
    // because the paths already exist.
    std::filesystem::remove_all(base_);
    ::mkdir(base_.c_str(), 0755);
  }
  void Use(const std::string& dir) { ::setenv("DMI_RPC_DIR", dir.c_str(), 1); }
  std::string base_;
};

TEST_F(LocalFolderTest, UnsafeFoldersAreRefused) {
  std::string open = base_ + "/open";
  ASSERT_EQ(0, ::mkdir(open.c_str(), 0777));
  // The chmod is needed because the umask can drop the group and other write bits from the mode
  // given to mkdir.
  ASSERT_EQ(0, ::chmod(open.c_str(), 0777));
  std::string real = base_ + "/real";
  ASSERT_EQ(0, ::mkdir(real.c_str(), 0755));
  std::string link = base_ + "/link";
  // The link points at a folder with mode 0755, so refusing it can only be due to the path being a
  // symbolic link.
  ASSERT_EQ(0, ::symlink(real.c_str(), link.c_str()));
  for (const std::string& dir : {open, link}) {
    SCOPED_TRACE(dir);
    Use(dir);
    std::vector<Listener> out;
    EXPECT_EQ(kRpcCantCreateEndpoint, ListenLocal("ep", &out));
    Socket s;
    EXPECT_EQ(kRpcServerUnavailable, ConnectLocal("ep", 1000, &s));
  }
}

TEST_F(LocalFolderTest, CreatedPrivateWithOpenSockets) {
  // Neither folder exists yet, so ListenLocal has to make both.
  std::string dir = base_ + "/a/b";
  Use(dir);
  std::vector<Listener> out;
  ASSERT_EQ(kRpcOk, ListenLocal("", &out));  // a fresh name
  ASSERT_EQ(1u, out.size());
  EXPECT_TRUE(ValidLocalEndpoint(out[0].endpoint));
  struct stat st;
  ASSERT_EQ(0, ::lstat(dir.c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 07777);
  ASSERT_EQ(0, ::lstat(out[0].path.c_str(), &st));
  EXPECT_EQ(0666u, st.st_mode & 07777);
  Socket s;
  EXPECT_EQ(kRpcOk, ConnectLocal(out[0].endpoint, 1000, &s));
  // Each bad name fails the check and makes ConnectLocal return the format error.
  for (const char* bad : {"", ".hidden", "a/b", "..", "x y", "\xff"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ValidLocalEndpoint(bad));
    EXPECT_EQ(kRpcInvalidEndpointFormat, ConnectLocal(bad, 1000, &s));
  }
}

}  // namespace
