/*
 * Checks that SingleInstance gives one holder at a time a named lock backed by a file. The tests
 * cover the path and permissions of that file, refusal of a second holder, handing the lock over
 * by move, freeing it by Release or destruction, and freeing it when the holding process is
 * killed. They also cover refusal of files owned by another account or placed by a link, and
 * refusal of unsafe names. Every test uses the same name, so TearDown deletes the lock file after
 * each test.
 */
#include "platform/os/single_instance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "platform/os/ipc_name.h"
#include "platform/os/win32_error.h"
#include "tests/platform/os/other_account.h"

namespace platform {
namespace {

constexpr char kServiceLockName[] = "Ombrel_Kestrin_DMI_SP_UniqueSemName";

class SingleInstanceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ignored;
    // A released lock leaves its file behind, so the file is deleted here to start each test
    // without one; the error_code overload keeps a missing file from throwing.
    std::filesystem::remove(SingleInstance::LockPath(kServiceLockName), ignored);
  }

  static SingleInstance AcquireOrFail() {
    // All-ones starting value: if Acquire never wrote the error, the check against kErrorSuccess
    // fails.
    uint32_t error = 0xFFFFFFFF;
    SingleInstance lock = SingleInstance::Acquire(kServiceLockName, &error);
    EXPECT_EQ(kErrorSuccess, error);
    EXPECT_TRUE(lock.held());
    return lock;
  }

  static uint32_t SecondAcquire() {
    uint32_t error = 0;
    // Clearing the last error first means a match with LastError below comes from this Acquire,
    // not from an earlier call.
    SetLastError(kErrorSuccess);
    SingleInstance other = SingleInstance::Acquire(kServiceLockName, &error);
    EXPECT_FALSE(other.held());
    EXPECT_EQ(error, LastError());
    return error;
  }
};

TEST_F(SingleInstanceTest, LockFileCarriesTheNamespacePrefix) {
  SingleInstance lock = AcquireOrFail();
  const std::string expected =
      SingleInstanceDirectory() + "/" + IpcNamespacePrefix() + kServiceLockName + ".lock";
  EXPECT_EQ(expected, lock.path());
  EXPECT_EQ(expected, SingleInstance::LockPath(kServiceLockName));
  auto perms = std::filesystem::status(expected).permissions();
  // Neither group nor others may have any bit on the lock file.
  EXPECT_EQ(std::filesystem::perms::none,
            perms & (std::filesystem::perms::others_all | std::filesystem::perms::group_all));
}

TEST_F(SingleInstanceTest, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  {
    SingleInstance lock = AcquireOrFail();
    // A second open of the file in this same process conflicts as well.
    EXPECT_EQ(kErrorAlreadyExists, SecondAcquire());

    // Moving keeps the lock held.
    SingleInstance moved(std::move(lock));
    EXPECT_TRUE(moved.held());
    // The moved-from holder gave its lock to moved, so the name is still taken.
    EXPECT_EQ(kErrorAlreadyExists, SecondAcquire());

    moved.Release();
    EXPECT_FALSE(moved.held());
    // Release empties the path as well as dropping the lock.
    EXPECT_TRUE(moved.path().empty());
    // After Release the name can be taken by a new holder straight away.
    SingleInstance again = AcquireOrFail();
    EXPECT_EQ(kErrorAlreadyExists, SecondAcquire());
  }
  // Destroyed holder: free again, and the file stays.
  EXPECT_TRUE(std::filesystem::exists(SingleInstance::LockPath(kServiceLockName)));
  SingleInstance last = AcquireOrFail();
}

TEST_F(SingleInstanceTest, LockDiesWithItsProcess) {
  int ready[2];
  // The pipe lets the child report whether it got the lock before the parent tests for a conflict.
  ASSERT_EQ(0, ::pipe(ready));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    SingleInstance lock = SingleInstance::Acquire(kServiceLockName);
    char state = lock.held() ? 'y' : 'n';
    if (::write(ready[1], &state, 1) != 1 || !lock.held()) ::_exit(1);
    // The child never returns into the test body; only SIGKILL from the parent ends it.
    for (;;) ::pause();  // held until the parent kills this process
  }
  ::close(ready[1]);
  char state = 0;
  ssize_t got = ::read(ready[0], &state, 1);
  ::close(ready[0]);
  // Failure path: the child is killed and reaped before FAIL so no stray process keeps the lock.
  if (got != 1 || state != 'y') {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    FAIL() << "the child could not take the lock";
  }

  // A lock held by another process is refused just like one held in this process.
  EXPECT_EQ(kErrorAlreadyExists, SecondAcquire());

  ASSERT_EQ(0, ::kill(child, SIGKILL));
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  // Killed by a signal, the child ran no destructors, so the successful Acquire below shows the
  // lock is freed by the process ending.
  ASSERT_TRUE(WIFSIGNALED(status));

  SingleInstance lock = AcquireOrFail();
}

TEST_F(SingleInstanceTest, AnotherAccountCannotSquatTheLock) {
  // Where any account may create files, another one takes the name first
  // and holds it.
  std::string qualified;
  // The squatter builds the path by hand from the qualified name, with the /dev/shm prefix, to
  // stand where a shared directory would put the lock.
  ASSERT_TRUE(IpcQualifiedName(kServiceLockName, &qualified));
  const std::string squatted = "/dev/shm/" + qualified + ".lock";
  std::error_code ignored;
  std::filesystem::remove(squatted, ignored);
  OtherAccount squatter;
  int fd = -1;
  OtherAccount::Result r = squatter.Start([] { return true; }, [&] {
    fd = ::open(squatted.c_str(), O_RDONLY | O_CREAT, 0644);
    // The other account opens the file and holds a shared flock on it, so anyone using that path
    // would be blocked.
    return fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) == 0;
  });
  // Where this process cannot change to the other account, the test is skipped rather than failed.
  if (r == OtherAccount::kCannotSwitch) GTEST_SKIP() << "cannot switch to uid 65534";
  ASSERT_EQ(OtherAccount::kDone, r);
  {
    SingleInstance lock = AcquireOrFail();
    // The service's lock lives elsewhere, so the squatted file neither blocks it nor is used.
    EXPECT_NE(squatted, lock.path());
  }
  squatter.Finish();
  std::filesystem::remove(squatted, ignored);

  // A lock file that is not the service's own is refused, link or not.
  const std::string path = SingleInstance::LockPath(kServiceLockName);
  std::filesystem::remove(path, ignored);
  // Symlink to a target that does not exist: Acquire must refuse it and must not create the target
  // through the link, as checked below.
  std::filesystem::create_symlink("/tmp/elsewhere", path);
  uint32_t error = 0;
  EXPECT_FALSE(SingleInstance::Acquire(kServiceLockName, &error).held());
  EXPECT_EQ(kErrorAccessDenied, error);
  EXPECT_FALSE(std::filesystem::exists("/tmp/elsewhere"));
  std::filesystem::remove(path);
  // The lock is a temporary, so it is destroyed at the end of this statement and only the file
  // remains, owned by this process.
  ASSERT_TRUE(SingleInstance::Acquire(kServiceLockName).held());
  // Handing the file to the other account's id makes it not the service's own, so the next Acquire
  // is refused.
  ASSERT_EQ(0, ::chown(path.c_str(), OtherAccount::kId, OtherAccount::kId));
  EXPECT_FALSE(SingleInstance::Acquire(kServiceLockName, &error).held());
  EXPECT_EQ(kErrorAccessDenied, error);
}

TEST_F(SingleInstanceTest, UnsafeNamesAreRefusedWith87) {
  // Empty, containing a slash, absolute, exactly "..", and containing "..": each is refused before
  // any file is touched, and LockPath returns an empty string.
  const char* const kBad[] = {"", "a/b", "/abs", "..", "x..y", "../etc/passwd"};
  for (const char* name : kBad) {
    uint32_t error = 0;
    SingleInstance lock = SingleInstance::Acquire(name, &error);
    EXPECT_FALSE(lock.held()) << name;
    EXPECT_EQ(kErrorInvalidParameter, error) << name;
    EXPECT_EQ("", SingleInstance::LockPath(name)) << name;
  }
}

}  // namespace
}  // namespace platform
