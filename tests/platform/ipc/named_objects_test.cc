// The named objects across processes: the helper program is the other
// process (tests/platform/ipc/ipc_helper.cc).
#include <fcntl.h>
#include <grp.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/ipc/named_mapping.h"
#include "platform/ipc/named_sync.h"
#include "platform/ipc/object_directory.h"
#include "platform/ipc/process_handle.h"
#include "platform/os/ipc_name.h"
#include "tests/platform/ipc/child_process.h"
#include "tests/platform/os/other_account.h"

using namespace platform;

namespace {

constexpr const char kHelper[] = "platform_ipc_helper";
// Bound of a wait that must end because of something the test did.
constexpr uint32_t kSettleMs = 5000;
// A process end must be noticed within this time.
constexpr uint32_t kProcessEndMs = 500;

std::string PathOf(const std::string& name) {
  std::string p = IpcObjectPath(name);
  EXPECT_FALSE(p.empty());
  return p;
}

// The object folder, made as the service layer makes it at its start.
class ObjectFolder : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(IpcCreateObjectDirectory(kIpcNoGroup)) << LastError(); }
};
const ::testing::Environment* const kFolder =
    ::testing::AddGlobalTestEnvironment(new ObjectFolder);

TEST(NamedSemaphoreTest, ReleaseBeyondMaximumFailsAndLeavesTheCount) {
  NamedSemaphore s;
  ASSERT_TRUE(NamedSemaphore::Open("sem.max", 1, 2, IpcDisposition::kCreateNew, {}, &s));
  ChildProcess child;
  ASSERT_TRUE(child.Start(kHelper, {"release", "sem.max", "2"}));
  EXPECT_EQ(std::to_string(kErrorTooManyPosts), child.ReadLine());
  EXPECT_EQ(1, child.Wait());
  ChildProcess child2;
  ASSERT_TRUE(child2.Start(kHelper, {"release", "sem.max", "1"}));
  EXPECT_EQ("0", child2.ReadLine());
  EXPECT_EQ(0, child2.Wait());
  EXPECT_EQ(2u, s.Drain());
  EXPECT_EQ(kWaitTimeout, s.Wait(0));
  uint32_t previous = 99;
  EXPECT_FALSE(s.Release(0));
  EXPECT_EQ(kErrorInvalidParameter, LastError());
  ASSERT_TRUE(s.Release(1, &previous));
  EXPECT_EQ(0u, previous);
}

// The sleepers count of a semaphore (header +72) tells a release whether
// to wake. A sleeper counts itself there; a count that someone else wrote
// over with 0 makes the wake-up be skipped, and the sleeper, even one
// waiting without limit, still sees the release within its polling period.
TEST(NamedSemaphoreTest, ASleeperIsCountedAndAZeroedCountLosesNoRelease) {
  constexpr size_t kOffCount = 64, kOffSleepers = 72;
  NamedSemaphore s;
  ASSERT_TRUE(NamedSemaphore::Open("sem.sleepers", 0, 1, IpcDisposition::kCreateNew, {}, &s));
  const int fd = ::open(PathOf("sem.sleepers").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(MAP_FAILED, page);
  auto word = [page](size_t off) {
    return reinterpret_cast<std::atomic<uint32_t>*>(static_cast<uint8_t*>(page) + off);
  };
  for (bool zeroed : {false, true}) {
    SCOPED_TRACE(zeroed ? "count zeroed by someone else" : "count as kept");
    std::future<uint32_t> waiter =
        std::async(std::launch::async, [&s] { return s.Wait(kInfinite); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettleMs);
    while (word(kOffSleepers)->load() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(1u, word(kOffSleepers)->load());
    if (zeroed) word(kOffSleepers)->store(0);
    ChildProcess child;
    ASSERT_TRUE(child.Start(kHelper, {"release", "sem.sleepers", "1"}));
    EXPECT_EQ("0", child.ReadLine());
    EXPECT_EQ(0, child.Wait());
    const bool ended =
        waiter.wait_for(std::chrono::milliseconds(kSettleMs)) == std::future_status::ready;
    EXPECT_TRUE(ended);
    if (!ended) {
      // Not left asleep for ever: the thread must end before the test does.
      ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word(kOffCount)), FUTEX_WAKE, 1, nullptr,
                nullptr, 0);
    }
    EXPECT_EQ(kWaitObject0, waiter.get());
    word(kOffSleepers)->store(0);
  }
  ::munmap(page, 4096);
}

TEST(NamedEventTest, ManualResetEventStaysSetUntilReset) {
  NamedEvent e;
  ASSERT_TRUE(NamedEvent::Open("ev.manual", true, false, IpcDisposition::kCreateNew, {}, &e));
  EXPECT_EQ(kWaitTimeout, e.Wait(0));
  ChildProcess child;
  ASSERT_TRUE(child.Start(kHelper, {"set-event", "ev.manual"}));
  EXPECT_EQ(kWaitObject0, e.Wait(kSettleMs));
  EXPECT_EQ(kWaitObject0, e.Wait(0));
  EXPECT_EQ(0, child.Wait());
  e.Reset();
  EXPECT_EQ(kWaitTimeout, e.Wait(0));

  NamedEvent autoEvent;
  ASSERT_TRUE(NamedEvent::Open("ev.auto", false, true, IpcDisposition::kCreateNew, {}, &autoEvent));
  EXPECT_EQ(kWaitObject0, autoEvent.Wait(0));
  EXPECT_EQ(kWaitTimeout, autoEvent.Wait(0));
}

TEST(NamedMutexTest, HolderKilledGivesAbandonedToTheNextWaiter) {
  NamedMutex m;
  ASSERT_TRUE(NamedMutex::Open("mx.robust", false, IpcDisposition::kCreateNew, {}, &m));
  ChildProcess child;
  ASSERT_TRUE(child.Start(kHelper, {"hold-mutex", "mx.robust"}));
  ASSERT_EQ("held", child.ReadLine());
  EXPECT_EQ(kWaitTimeout, m.Wait(0));
  EXPECT_FALSE(m.Release());
  EXPECT_EQ(kErrorNotOwner, LastError());
  child.Kill();
  EXPECT_EQ(kWaitAbandoned, m.Wait(kSettleMs));
  // Recursive: the owner enters again and must leave as often.
  EXPECT_EQ(kWaitObject0, m.Wait(0));
  EXPECT_TRUE(m.Release());
  EXPECT_TRUE(m.HeldByCaller());
  EXPECT_TRUE(m.Release());
  EXPECT_FALSE(m.HeldByCaller());
  EXPECT_FALSE(m.Release());
}

TEST(NamedObjectTest, TwoProcessesRacingToCreateInitialiseOnce) {
  for (int round = 0; round < 5; ++round) {
    std::string name = "race." + std::to_string(round);
    // The racers are killed, so nobody unlinks their object.
    ::unlink(PathOf(name).c_str());
    NamedEvent go;
    ASSERT_TRUE(NamedEvent::Open("race.go", true, false, IpcDisposition::kCreateOrOpen, {}, &go));
    go.Reset();
    ChildProcess a, b;
    ASSERT_TRUE(a.Start(kHelper, {"race", name, "race.go"}));
    ASSERT_TRUE(b.Start(kHelper, {"race", name, "race.go"}));
    go.Set();
    std::string ta = a.ReadLine(), tb = b.ReadLine();
    ASSERT_FALSE(ta.empty());
    ASSERT_FALSE(tb.empty());
    // One object with five units: had each racer made its own, each would
    // have taken five.
    EXPECT_EQ(5, std::stoi(ta) + std::stoi(tb)) << ta << " " << tb;
    ::unlink(PathOf(name).c_str());
  }
}

TEST(IpcWaitAnyTest, ReportsTheSignalledIndexAndAProcessEnd) {
  NamedSemaphore a, b, c;
  ASSERT_TRUE(NamedSemaphore::Open("wa.a", 0, 1, IpcDisposition::kCreateNew, {}, &a));
  ASSERT_TRUE(NamedSemaphore::Open("wa.b", 0, 1, IpcDisposition::kCreateNew, {}, &b));
  ASSERT_TRUE(NamedSemaphore::Open("wa.c", 0, 1, IpcDisposition::kCreateNew, {}, &c));
  ChildProcess releaser;
  ASSERT_TRUE(releaser.Start(kHelper, {"release", "wa.c", "1"}));
  IpcWaitable* set[] = {&a, &b, &c};
  EXPECT_EQ(kWaitObject0 + 2, IpcWaitAny(set, kSettleMs));
  EXPECT_EQ(kWaitTimeout, IpcWaitAny(set, 0));
  ASSERT_TRUE(b.Release());
  ASSERT_TRUE(c.Release());
  EXPECT_EQ(kWaitObject0 + 1, IpcWaitAny(set, 0));  // lowest index first
  EXPECT_EQ(kWaitObject0 + 2, IpcWaitAny(set, 0));

  ChildProcess sleeper;
  ASSERT_TRUE(sleeper.Start(kHelper, {"pause"}));
  ASSERT_EQ("up", sleeper.ReadLine());
  ProcessHandle process;
  ASSERT_TRUE(ProcessHandle::Open(static_cast<uint32_t>(sleeper.pid()), &process));
  EXPECT_EQ(getuid(), process.uid());
  IpcWaitable* withProcess[] = {&a, &process};
  EXPECT_EQ(kWaitTimeout, IpcWaitAny(withProcess, 0));
  sleeper.Signal();
  EXPECT_EQ(kWaitObject0 + 1, IpcWaitAny(withProcess, kProcessEndMs));
  EXPECT_TRUE(process.HasEnded());
  sleeper.Wait();

  IpcWaitable* none[] = {nullptr};
  EXPECT_EQ(kWaitFailed, IpcWaitAny(none, 0));
}

TEST(NamedObjectTest, ObjectsOfAnotherAccountOrLinksAreRefused) {
  constexpr uid_t kOtherUid = 54321;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another account";
  std::string path = PathOf("squat.map");
  ::unlink(path.c_str());
  {
    NamedMapping m;
    ASSERT_TRUE(NamedMapping::Open("squat.map", 100, IpcDisposition::kCreateNew, {}, &m));
    m.data()[99] = 7;
    // The name stays while the object is open: a second opener sees it.
    NamedMapping again;
    ASSERT_TRUE(NamedMapping::Open("squat.map", 100, IpcDisposition::kCreateOrOpen, {}, &again));
    EXPECT_FALSE(again.created());
    EXPECT_EQ(7, again.data()[99]);
    NamedMapping wrongSize;
    EXPECT_FALSE(NamedMapping::Open("squat.map", 200, IpcDisposition::kOpenExisting, {}, &wrongSize));
    EXPECT_EQ(kErrorInvalidData, LastError());
    ASSERT_EQ(0, ::chown(path.c_str(), kOtherUid, static_cast<gid_t>(-1)));
    NamedMapping squatted;
    EXPECT_FALSE(NamedMapping::Open("squat.map", 100, IpcDisposition::kCreateOrOpen, {}, &squatted));
    EXPECT_EQ(kErrorAccessDenied, LastError());
    IpcOpenOptions accepting;
    accepting.owners = {kOtherUid};
    EXPECT_TRUE(NamedMapping::Open("squat.map", 100, IpcDisposition::kOpenExisting, accepting,
                                   &squatted));
  }
  // The creator unlinked its name on close.
  struct stat st;
  EXPECT_NE(0, ::lstat(path.c_str(), &st));

  // A link planted under the name is never followed.
  std::string target = PathOf("squat.target");
  std::string linkPath = PathOf("squat.link");
  ::unlink(linkPath.c_str());
  {
    NamedSemaphore t;
    ASSERT_TRUE(NamedSemaphore::Open("squat.target", 0, 1, IpcDisposition::kCreateNew, {}, &t));
    ASSERT_EQ(0, ::symlink(target.c_str(), linkPath.c_str()));
    NamedSemaphore viaLink;
    EXPECT_FALSE(NamedSemaphore::Open("squat.link", 0, 1, IpcDisposition::kCreateOrOpen, {}, &viaLink));
    EXPECT_EQ(kErrorAccessDenied, LastError());
  }
  ::unlink(linkPath.c_str());

  // A plain file of ours that is no object of the layout is refused too.
  std::string junk = PathOf("squat.junk");
  FILE* f = ::fopen(junk.c_str(), "w");
  ASSERT_NE(nullptr, f);
  ::fputs("not an object", f);
  ::fclose(f);
  NamedEvent e;
  EXPECT_FALSE(NamedEvent::Open("squat.junk", true, false, IpcDisposition::kCreateOrOpen, {}, &e));
  ::unlink(junk.c_str());
}

TEST(NamedObjectTest, StaleNameOfADeadCreatorIsReplacedOnlyWhenAsked) {
  ChildProcess child;
  ::unlink(PathOf("stale.sem").c_str());
  ASSERT_TRUE(child.Start(kHelper, {"create-sem", "stale.sem"}));
  ASSERT_EQ("made", child.ReadLine());
  child.Kill();
  {
    NamedSemaphore kept;
    ASSERT_TRUE(NamedSemaphore::Open("stale.sem", 0, 1, IpcDisposition::kCreateOrOpen, {}, &kept));
    EXPECT_FALSE(kept.created());
  }
  IpcOpenOptions replace;
  replace.replaceStale = true;
  NamedSemaphore fresh;
  ASSERT_TRUE(NamedSemaphore::Open("stale.sem", 0, 1, IpcDisposition::kCreateOrOpen, replace, &fresh));
  EXPECT_TRUE(fresh.created());
  EXPECT_EQ(static_cast<uint32_t>(getpid()), fresh.creatorPid());
}

// True once process `pid` has ended but is not reaped (a zombie), waiting
// up to kSettleMs.
bool BecomesZombie(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// A creator that ended and was not reaped yet is gone: its objects are
// removed and the mutex it held is abandoned, before its parent reaps it.
TEST(NamedObjectTest, AZombieCreatorIsGone) {
  ::unlink(PathOf("zombie.sem").c_str());
  NamedMutex m;
  ASSERT_TRUE(NamedMutex::Open("zombie.mx", false, IpcDisposition::kCreateNew, {}, &m));
  ChildProcess holder, maker;
  ASSERT_TRUE(holder.Start(kHelper, {"hold-mutex", "zombie.mx"}));
  ASSERT_EQ("held", holder.ReadLine());
  ASSERT_TRUE(maker.Start(kHelper, {"create-sem", "zombie.sem"}));
  ASSERT_EQ("made", maker.ReadLine());
  EXPECT_TRUE(IpcProcessAlive(static_cast<uint32_t>(maker.pid())));
  holder.Signal();
  maker.Signal();
  ASSERT_TRUE(BecomesZombie(holder.pid()));
  ASSERT_TRUE(BecomesZombie(maker.pid()));
  EXPECT_FALSE(IpcProcessAlive(static_cast<uint32_t>(maker.pid())));
  EXPECT_EQ(1u, IpcRemoveObjectsOfDeadCreators("zombie.s"));
  struct stat st;
  EXPECT_NE(0, ::stat(PathOf("zombie.sem").c_str(), &st));
  EXPECT_EQ(kWaitAbandoned, m.Wait(kSettleMs));
  EXPECT_TRUE(m.Release());
  EXPECT_TRUE(IpcProcessAlive(static_cast<uint32_t>(::getpid())));
}

TEST(NamedObjectTest, AStaleObjectOfOursIsReplacedWhateverItsSizeOrContents) {
  IpcOpenOptions replace;
  replace.replaceStale = true;
  for (const char* cut : {"truncate", "magic"}) {
    ChildProcess child;
    ::unlink(PathOf("stale.cut").c_str());
    ASSERT_TRUE(child.Start(kHelper, {"create-sem", "stale.cut"}));
    ASSERT_EQ("made", child.ReadLine());
    child.Kill();
    if (std::string(cut) == "truncate") {
      ASSERT_EQ(0, ::truncate(PathOf("stale.cut").c_str(), 16));
    } else {
      FILE* f = ::fopen(PathOf("stale.cut").c_str(), "r+");
      ASSERT_NE(nullptr, f);
      ::fputs("XXXX", f);
      ::fclose(f);
    }
    NamedSemaphore plain;
    EXPECT_FALSE(NamedSemaphore::Open("stale.cut", 0, 1, IpcDisposition::kCreateOrOpen, {}, &plain));
    EXPECT_EQ(kErrorInvalidData, LastError()) << cut;
    NamedSemaphore fresh;
    ASSERT_TRUE(NamedSemaphore::Open("stale.cut", 0, 1, IpcDisposition::kCreateOrOpen, replace,
                                     &fresh)) << cut;
    EXPECT_TRUE(fresh.created()) << cut;
  }
}

TEST(NamedObjectTest, AnObjectOpenToOthersIsRefused) {
  NamedEvent e;
  ASSERT_TRUE(NamedEvent::Open("mode.ev", true, false, IpcDisposition::kCreateNew, {}, &e));
  for (mode_t mode : {0666, 0664, 02660}) {
    ASSERT_EQ(0, ::chmod(PathOf("mode.ev").c_str(), mode));
    NamedEvent again;
    EXPECT_FALSE(NamedEvent::Open("mode.ev", true, false, IpcDisposition::kOpenExisting, {}, &again))
        << std::oct << mode;
    EXPECT_EQ(kErrorAccessDenied, LastError());
  }
}

TEST(ObjectFolderTest, OnlyTheServiceAndItsGroupGetIn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  const std::string dir = IpcObjectDirectory();
  struct stat st;
  ASSERT_EQ(0, ::lstat(dir.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(kIpcDirectoryMode, st.st_mode & 07777);
  // An account outside the group can put no name there first.
  const std::string squat = PathOf("folder.squat");
  OtherAccount stranger;
  EXPECT_EQ(OtherAccount::kDone, stranger.Start([] { return true; }, [&] {
    return ::open(squat.c_str(), O_CREAT | O_WRONLY, 0666) < 0 && errno == EACCES;
  }));
  stranger.Finish();

  // A folder of another owner, or a link in its place, is refused to
  // clients and to the service's start.
  const std::string aside = dir + ".aside";
  ASSERT_EQ(0, ::rename(dir.c_str(), aside.c_str()));
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 03770));
  ASSERT_EQ(0, ::chown(dir.c_str(), OtherAccount::kId, static_cast<gid_t>(-1)));
  NamedSemaphore s;
  EXPECT_FALSE(IpcCreateObjectDirectory(kIpcNoGroup));
  EXPECT_EQ(kErrorAccessDenied, LastError());
  ASSERT_EQ(0, ::rmdir(dir.c_str()));
  ASSERT_EQ(0, ::symlink(aside.c_str(), dir.c_str()));
  EXPECT_FALSE(NamedSemaphore::Open("folder.sem", 0, 1, IpcDisposition::kCreateOrOpen, {}, &s));
  EXPECT_EQ(kErrorAccessDenied, LastError());
  EXPECT_FALSE(IpcCreateObjectDirectory(kIpcNoGroup));
  ASSERT_EQ(0, ::unlink(dir.c_str()));
  ASSERT_EQ(0, ::rename(aside.c_str(), dir.c_str()));
  EXPECT_TRUE(NamedSemaphore::Open("folder.sem", 0, 1, IpcDisposition::kCreateOrOpen, {}, &s));
}

// A member of the object's group, which may read the service's mapping but
// not write it, opens it for reading only; for writing it is refused, and a
// read-only open that would create is a bad argument.
TEST(NamedObjectTest, AGroupMemberOpensAMappingItMayOnlyReadForReading) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  IpcOpenOptions service;
  service.access.mode = 0640;
  NamedMapping stats;
  ASSERT_TRUE(NamedMapping::Open("readonly.map", 64, IpcDisposition::kCreateNew, service, &stats));
  stats.data()[0] = 42;
  struct stat folder;
  ASSERT_EQ(0, ::stat(IpcObjectDirectory().c_str(), &folder));
  const gid_t group = folder.st_gid;
  IpcOpenOptions reader;
  reader.folderOwner = true;
  reader.readOnly = true;
  OtherAccount member;
  EXPECT_EQ(OtherAccount::kDone,
            member.Start([&] { return ::setgroups(1, &group) == 0; }, [&] {
              IpcOpenOptions writer;
              writer.folderOwner = true;
              NamedMapping rw;
              NamedMapping ro;
              return !NamedMapping::Open("readonly.map", 64, IpcDisposition::kOpenExisting,
                                         writer, &rw) &&
                     NamedMapping::Open("readonly.map", 64, IpcDisposition::kOpenExisting,
                                        reader, &ro) &&
                     ro.data()[0] == 42;
            }));
  member.Finish();
  NamedMapping made;
  EXPECT_FALSE(NamedMapping::Open("readonly.new", 64, IpcDisposition::kCreateOrOpen, reader, &made));
  EXPECT_EQ(kErrorInvalidParameter, LastError());
}

TEST(NamedObjectTest, KeepNameLeavesTheObjectForTheNextOpener) {
  IpcOpenOptions keep;
  keep.keepName = true;
  {
    NamedMutex m;
    ASSERT_TRUE(NamedMutex::Open("keep.mx", false, IpcDisposition::kCreateOrOpen, keep, &m));
    EXPECT_TRUE(m.created());
  }
  NamedMutex again;
  ASSERT_TRUE(NamedMutex::Open("keep.mx", false, IpcDisposition::kOpenExisting, {}, &again));
  // Its creator is alive (this process), so it is no stale name.
  EXPECT_FALSE(again.UnlinkIfCreatorDead());
  EXPECT_EQ(0, ::unlink(PathOf("keep.mx").c_str()));
}

TEST(NamedObjectTest, GrantOpensAnObjectToOneMoreUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kPeerUid = 54322;
  IpcOpenOptions own;
  own.access.mode = 0600;
  NamedSemaphore s;
  ASSERT_TRUE(NamedSemaphore::Open("grant.sem", 0, 1, IpcDisposition::kCreateNew, own, &s));
  std::string path = PathOf("grant.sem");
  auto peerCanOpen = [&] {
    // A thread cannot change its uid alone, so ask the kernel as the peer
    // through a child of its own (no threads of the test run in it).
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setresuid(kPeerUid, kPeerUid, kPeerUid) != 0) ::_exit(2);
      ::_exit(::access(path.c_str(), R_OK | W_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_FALSE(peerCanOpen());
  if (!s.Grant(kPeerUid)) GTEST_SKIP() << "no access-control lists here, error " << LastError();
  EXPECT_TRUE(peerCanOpen());
}

}  // namespace
