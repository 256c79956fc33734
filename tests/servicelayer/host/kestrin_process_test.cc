// Kestrin as a program: in process mode, as a service under svcctl, and
// run by hand without either.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <algorithm>

#include "base/bytes.h"
#include "platform/ipc/named_mapping.h"
#include "platform/ipc/named_object_internal.h"
#include "platform/ipc/object_directory.h"
#include "platform/os/eventlog.h"
#include "platform/os/module.h"
#include "platform/os/registry.h"
#include "platform/os/thread.h"
#include "platform/service/service_manager.h"
#include "platform/service/window.h"
#include "servicelayer/host/sl_host.h"
#include "servicelayer/host/sl_statistics.h"
#include "../../platform/service/service_test_support.h"
#include "tests/servicelayer/host/kestrin_scratch.h"

namespace {

namespace fs = std::filesystem;
using service_test::BinPath;
using service_test::RunCommand;

constexpr uint32_t kUpTimeoutMs = 20000;
constexpr uint32_t kSendTimeoutMs = 10000;
constexpr uint32_t kPollMs = 5;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A Kestrin in process mode; killed if the test did not stop it.
class KestrinProcess {
 public:
  // `env`: assignments for its environment ("NAME=value ..."); `output`:
  // a file for its standard output and error.
  explicit KestrinProcess(const char* args, const std::string& env = "",
                          const std::string& output = "") {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::string cmd = env + " exec " + BinPath("Kestrin") + " " + args;
      if (!output.empty()) cmd += " >" + output + " 2>&1";
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~KestrinProcess() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      (void)Wait();
    }
  }
  void Terminate() { ::kill(pid_, SIGTERM); }
  [[nodiscard]] pid_t pid() const { return pid_; }
  void Signal(int sig) { ::kill(pid_, sig); }
  // True once it ended; *status as Wait gives it.
  bool Ended(int* status) {
    int raw = 0;
    if (done_ || ::waitpid(pid_, &raw, WNOHANG) != pid_) return done_;
    done_ = true;
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return true;
  }
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    done_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
};

class KestrinTest : public ::testing::Test {
 protected:
  // Remote access waits for control 130: no endpoint mapper runs here, so
  // the remote server cannot start, and its start-up event would land in
  // "errors.log" at a moment of its own.
  void SetUp() override {
    // No Kestrin of this namespace runs between tests, but one a test ended
    // abruptly leaves its objects: the next test would open its statistics.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(ObjectFolder(), ec)) fs::remove(e.path(), ec);
    dmi_ = UseScratchDmiPath();
    ASSERT_EQ(0u, platform::RegSetDword(platform::kRegLocalMachine,
                                        "SOFTWARE\\Ombrel\\Halvard\\Current Version\\Service Provider\\Remoting",
                                        "Enable at Startup", 0));
  }

  // A first run that makes the database and its backup copy, then stops.
  static void StartAndStopOnce() {
    KestrinProcess first("-c -i");
    platform::NamedMapping stats;
    ASSERT_TRUE(OpenStatistics(&stats));
    first.Terminate();
    ASSERT_EQ(0, first.Wait());
  }

  // Waits for the statistics mapping of a started Kestrin, and for its
  // "created" mark: the block is filled just after the mapping appears.
  static bool OpenStatistics(platform::NamedMapping* mapping) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kUpTimeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if ((mapping->data() != nullptr ||
           platform::NamedMapping::Open(kSlStatisticsMapping, kGuiStatusBlockSize,
                                        platform::IpcDisposition::kOpenExisting,
                                        platform::IpcOpenOptions(), mapping)) &&
          bytes::Get32(mapping->data() + kGuiOffCreated) == 1) {
        return true;
      }
      platform::SleepMs(kPollMs);
    }
    return false;
  }

  // The window comes up on Kestrin's own thread, after the statistics
  // mapping may already be there: wait for it as for the mapping.
  static platform::WindowHandle FindKestrinWindow() {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kUpTimeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      platform::WindowHandle window = platform::FindWindow("Kestrin_CLASS", "KestrinWindow");
      if (window != 0) return window;
      platform::SleepMs(kPollMs);
    }
    return 0;
  }

  // The folder that holds this namespace's named objects.
  static fs::path ObjectFolder() { return fs::path(platform::IpcObjectPath("x")).parent_path(); }

  // The names in the object folder of objects `pid` made.
  static std::vector<std::string> ObjectsOf(pid_t pid) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(ObjectFolder(), ec)) {
      std::ifstream in(e.path(), std::ios::binary);
      uint8_t h[platform::kIpcOffCreator + 4] = {};
      if (in.read(reinterpret_cast<char*>(h), sizeof(h)) &&
          bytes::Get32(h + platform::kIpcOffMagic) == platform::kIpcMagic &&
          bytes::Get32(h + platform::kIpcOffCreator) == static_cast<uint32_t>(pid)) {
        names.push_back(e.path().filename().string());
      }
    }
    return names;
  }

  static size_t EventCount(uint32_t id) {
    size_t n = 0;
    for (const auto& r : platform::EventLogRead("Application")) n += r.eventId == id;
    return n;
  }

  std::string dmi_;
};

TEST_F(KestrinTest, ProcessModeServesAndRefusesASecondCopy) {
  KestrinProcess first("-c -i");
  platform::NamedMapping stats;
  ASSERT_TRUE(OpenStatistics(&stats));
  EXPECT_EQ(kGuiStatusBlockSize, stats.size());
  EXPECT_EQ(1u, bytes::Get32(stats.data() + kGuiOffCreated));
  std::string db = dmi_ + "/mifdb/sldb.dmi";
  db.resize(std::min<size_t>(db.size(), kGuiDatabasePathSize - 1));
  EXPECT_EQ(db, reinterpret_cast<const char*>(stats.data() + kGuiOffDatabasePath));
  for (const char* sub : {"/mifdb", "/mifs", "/mifs/backup"}) {
    EXPECT_TRUE(fs::is_directory(dmi_ + sub)) << sub;
  }
  // On the very first start "mifdb" did not exist when the log was opened.
  EXPECT_FALSE(fs::exists(dmi_ + "/mifdb/errors.log"));

  fs::create_directories(dmi_ + "/bin");
  std::ofstream(dmi_ + "/bin/VexaClient42").put('x');
  const size_t refusedBefore = EventCount(0xC002002E);
  {
    KestrinProcess second("-c -i");
    EXPECT_EQ(1, second.Wait());
  }
  EXPECT_EQ(refusedBefore + 1, EventCount(0xC002002E));
  // The first one serves on, its files untouched.
  EXPECT_NE(0u, FindKestrinWindow());
  EXPECT_TRUE(fs::exists(dmi_ + "/bin/VexaClient42"));
  EXPECT_EQ(1u, bytes::Get32(stats.data() + kGuiOffCreated));

  first.Terminate();
  EXPECT_EQ(0, first.Wait());
  // A clean stop leaves none of its objects, its own clients' included.
  const std::vector<std::string> left = ObjectsOf(first.pid());
  EXPECT_TRUE(left.empty()) << left.size() << " objects left, the first " << left.front();
  EXPECT_FALSE(fs::exists(dmi_ + "/bin/VexaClient42"));
  EXPECT_EQ(0u, bytes::Get32(stats.data() + kGuiOffCreated));  // zeroed at stop
  stats.Close();

  // The next start finds "mifdb" and writes the log's header.
  KestrinProcess again("-c -i");
  ASSERT_TRUE(OpenStatistics(&stats));
  EXPECT_EQ("Quennel  DMI Service Provider (Win32) V2.75\n", Slurp(dmi_ + "/mifdb/errors.log"));
  again.Terminate();
  EXPECT_EQ(0, again.Wait());
}

// A second Kestrin on the same DMI path under another object namespace
// (so that no named object stops it) is refused by the path's own lock
// before it opens a file there.
TEST_F(KestrinTest, ASecondCopyUnderAnotherNamespaceTouchesNoFileOfTheFirst) {
  fs::create_directories(dmi_ + "/mifdb");
  fs::permissions(dmi_ + "/mifdb", fs::perms(0700));
  KestrinProcess first("-c -i");
  platform::NamedMapping stats;
  ASSERT_TRUE(OpenStatistics(&stats));
  const std::string log = Slurp(dmi_ + "/mifdb/errors.log");
  ASSERT_EQ("Quennel  DMI Service Provider (Win32) V2.75\n", log);
  const auto logWritten = fs::last_write_time(dmi_ + "/mifdb/errors.log");
  std::ofstream(dmi_ + "/bin/VexaClient42").put('x');
  const size_t refusedBefore = EventCount(0xC002002E);
  const char* ns = std::getenv("DMI_IPC_NAMESPACE");
  {
    KestrinProcess second("-c -i", std::string("DMI_IPC_NAMESPACE=") + (ns ? ns : "") + "other_",
                          dmi_ + "/../second.out");
    EXPECT_EQ(1, second.Wait());
  }
  EXPECT_NE(std::string::npos, Slurp(dmi_ + "/../second.out").find("Application already running"))
      << Slurp(dmi_ + "/../second.out");
  EXPECT_EQ(refusedBefore + 1, EventCount(0xC002002E));
  EXPECT_EQ(log, Slurp(dmi_ + "/mifdb/errors.log"));
  EXPECT_EQ(logWritten, fs::last_write_time(dmi_ + "/mifdb/errors.log"));  // not emptied again
  EXPECT_TRUE(fs::exists(dmi_ + "/bin/VexaClient42"));
  EXPECT_NE(0u, FindKestrinWindow());
  first.Terminate();
  EXPECT_EQ(0, first.Wait());
}

// The lock of the DMI path is never taken through a link another account
// could have planted: the start fails and the link's target stays as it was.
TEST_F(KestrinTest, ALinkInPlaceOfThePathLockStopsTheStart) {
  fs::create_directories(dmi_ + "/mifdb");
  fs::permissions(dmi_ + "/mifdb", fs::perms(0700));
  std::ofstream(dmi_ + "/victim") << "precious";
  fs::create_symlink(dmi_ + "/victim", dmi_ + "/mifdb/Kestrin.lck");
  KestrinProcess kestrin("-c -i", "", dmi_ + "/../kestrin.out");
  EXPECT_EQ(1, kestrin.Wait());
  EXPECT_EQ("precious", Slurp(dmi_ + "/victim"));
  EXPECT_FALSE(fs::exists(dmi_ + "/mifdb/sldb.dmi"));
}

// A start that fails reports it in its exit status (the index of the event
// it ended with, 7 here), with its message.
TEST_F(KestrinTest, WithoutItsOwnMifTheStartFailsWithItsEventAsStatus) {
  fs::remove(dmi_ + "/mifs/backup/Kestrin.mif");
  KestrinProcess kestrin("-c -i", "", dmi_ + "/../kestrin.out");
  EXPECT_EQ(7, kestrin.Wait());
  EXPECT_NE(std::string::npos, Slurp(dmi_ + "/../kestrin.out").find("KESTRIN.MIF file does not exist"))
      << Slurp(dmi_ + "/../kestrin.out");
}

// A start whose window cannot be made (its folder is open to other
// accounts, so it is refused) fails with its event and stops what it had
// started first: it ends by itself, not on a signal, and leaves none of
// its objects.
TEST_F(KestrinTest, AWindowThatCannotBeMadeEndsTheStartCleanly) {
  const std::string run = dmi_ + "/../open-run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms(0755));
  KestrinProcess kestrin("-c -i", "DMI_RUNTIME_DIR=" + run, dmi_ + "/../kestrin.out");
  EXPECT_EQ(1, kestrin.Wait());
  EXPECT_NE(std::string::npos, Slurp(dmi_ + "/../kestrin.out").find("Cant initialize resources"))
      << Slurp(dmi_ + "/../kestrin.out");
  const std::vector<std::string> left = ObjectsOf(kestrin.pid());
  EXPECT_TRUE(left.empty()) << left.size() << " objects left, the first " << left.front();
}

// A DMI path that cannot be made: the folder and the system's words, on
// standard error and in the event.
TEST_F(KestrinTest, ADmiPathThatCannotBeMadeIsNamedWithTheSystemsWords) {
  const std::string file = dmi_ + "/../afile";
  std::ofstream(file) << "a file";
  for (const std::string& below : {file + "/dmi", file}) {
    KestrinProcess kestrin("-c -i", "WIN32DMIPATH=" + below, dmi_ + "/../kestrin.out");
    EXPECT_EQ(1, kestrin.Wait()) << below;
    const std::string out = Slurp(dmi_ + "/../kestrin.out");
    EXPECT_NE(std::string::npos, out.find("afile: Not a directory")) << out;
  }
  bool logged = false;
  for (const auto& r : platform::EventLogRead("Application")) {
    logged = logged || (r.text.find("Error creating directory") == 0 &&
                        r.text.find("afile: Not a directory") != std::string::npos);
  }
  EXPECT_TRUE(logged);
}

// A broken own MIF: standard error and the event log name the file, its
// number of errors and the error file; the previous run's "errors.log"
// stays as "errors.log.1".
TEST_F(KestrinTest, ABrokenOwnMifIsNamedInWordsAndTheLastErrorsLogIsKept) {
  const std::string own = dmi_ + "/mifs/backup/Kestrin.mif";
  std::ofstream(own, std::ios::trunc) << "Start Component\n  Name = \n";
  const std::string words = own + ": ";
  const std::string see = ", see " + dmi_ + "/mifdb/Kestrin.err";
  // The first start makes "mifdb"; the log is kept from the second on.
  for (int run = 1; run <= 3; ++run) {
    KestrinProcess kestrin("-c -i", "", dmi_ + "/../kestrin.out");
    EXPECT_NE(0, kestrin.Wait()) << run;
    const std::string out = Slurp(dmi_ + "/../kestrin.out");
    const size_t at = out.find("\n  " + words);
    EXPECT_NE(std::string::npos, at) << out;
    if (at != std::string::npos) {
      EXPECT_NE(std::string::npos,
                out.find(see + " (mifc " + own + " gives each message's meaning)\n", at))
          << out;
    }
    EXPECT_TRUE(fs::exists(dmi_ + "/mifdb/Kestrin.err"));
    if (run == 2) {
      ASSERT_TRUE(fs::copy_file(dmi_ + "/mifdb/errors.log", dmi_ + "/../errors.second",
                                fs::copy_options::overwrite_existing));
    }
  }
  EXPECT_EQ(Slurp(dmi_ + "/../errors.second"), Slurp(dmi_ + "/mifdb/errors.log.1"));
  bool logged = false;
  for (const auto& r : platform::EventLogRead("Application")) {
    logged = logged || (r.text.find("Error installing KESTRIN.MIF file: " + words) == 0 &&
                        r.text.find(see) != std::string::npos);
  }
  EXPECT_TRUE(logged);
}

// A database whose version word (its magic) is damaged is replaced at the
// next start by the backup copy: standard error and the event log name
// the file, what is wrong with it, where it was kept aside and the backup
// copy served.
TEST_F(KestrinTest, ACorruptDatabaseIsNamedInWordsAndTheBackupIsServed) {
  ASSERT_NO_FATAL_FAILURE(StartAndStopOnce());
  const std::string live = dmi_ + "/mifdb/sldb.dmi";
  {
    std::fstream db(live, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(db.good());
    db.seekp(0);
    db.write("\xff\xff", 2);  // the version word, the file's magic
  }
  const std::string words = live + " has a corrupt version word";
  const std::string served = "; the backup copy " + dmi_ + "/mifs/backup/sldb.dmi of ";
  KestrinProcess kestrin("-c -i", "", dmi_ + "/../kestrin.out");
  platform::NamedMapping stats;
  ASSERT_TRUE(OpenStatistics(&stats)) << Slurp(dmi_ + "/../kestrin.out");
  kestrin.Terminate();
  EXPECT_EQ(0, kestrin.Wait());
  const std::string out = Slurp(dmi_ + "/../kestrin.out");
  const size_t at = out.find(words);
  EXPECT_NE(std::string::npos, at) << out;
  if (at != std::string::npos) {
    EXPECT_NE(std::string::npos, out.find(served, at)) << out;
    EXPECT_NE(std::string::npos, out.find(" is served\n", at)) << out;
  }
  bool logged = false;
  for (const auto& r : platform::EventLogRead("Application")) {
    const size_t in = r.text.find(words);
    logged = logged || (in != std::string::npos && r.text.find(served, in) != std::string::npos);
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(fs::exists(dmi_ + "/mifdb/sldb.000")) << "the damaged file is kept aside";
}

// A live file and a backup copy that both fail to open: each start fails
// with exit status 10 (the backup could not be copied), names both, and
// leaves the files as they were, keeping no further copy aside.
TEST_F(KestrinTest, WhenNeitherFileOpensTheStartFailsWithTenAndKeepsNothingMoreAside) {
  ASSERT_NO_FATAL_FAILURE(StartAndStopOnce());
  const std::string live = dmi_ + "/mifdb/sldb.dmi";
  const std::string backup = dmi_ + "/mifs/backup/sldb.dmi";
  for (const std::string& f : {live, backup}) {
    std::fstream db(f, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(db.good());
    db.seekp(0);
    db.write("\xff\xff", 2);  // the version word
  }
  const std::string liveBytes = Slurp(live);
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    KestrinProcess kestrin("-c -i", "", dmi_ + "/../kestrin.out");
    EXPECT_EQ(10, kestrin.Wait());
    const std::string out = Slurp(dmi_ + "/../kestrin.out");
    EXPECT_NE(std::string::npos, out.find(live + " has a corrupt version word")) << out;
    EXPECT_NE(std::string::npos, out.find(backup + ": does not open as a database")) << out;
    EXPECT_EQ(liveBytes, Slurp(live));
    EXPECT_FALSE(fs::exists(dmi_ + "/mifdb/sldb.000")) << "nothing is kept aside";
  }
}

// The scratch files of installs that a killed run left in "mifdb" go at
// the next start; only names of their own pattern, and only regular files
// of the service's account.
TEST_F(KestrinTest, TheNextStartRemovesScratchFilesOfAKilledRun) {
  const std::string mifdb = dmi_ + "/mifdb";
  fs::create_directories(mifdb);
  fs::permissions(mifdb, fs::perms(0700));
  std::ofstream(dmi_ + "/victim").put('v');
  const std::vector<std::string> leftovers = {"mifcopy-AbC123", "miftext-x0y1z2",
                                              "install-tok-Q9w8e7", "install-bif-000000"};
  const std::vector<std::string> kept = {"mifcopy-toolongname", "install-tok-", "mifcopy-ab.def",
                                         "install-bif-LINK01", "install-tok-OTHER1",
                                         "miftext-DIR000"};
  for (const std::string& name : leftovers) std::ofstream(mifdb + "/" + name).put('x');
  for (const char* name : {"mifcopy-toolongname", "install-tok-", "mifcopy-ab.def"})
    std::ofstream(mifdb + "/" + name).put('x');
  fs::create_symlink(dmi_ + "/victim", mifdb + "/install-bif-LINK01");
  std::ofstream(mifdb + "/install-tok-OTHER1").put('x');
  ASSERT_EQ(0, ::chown((mifdb + "/install-tok-OTHER1").c_str(), 4321, 4321));
  fs::create_directories(mifdb + "/miftext-DIR000");
  KestrinProcess kestrin("-c -i");
  platform::NamedMapping stats;
  ASSERT_TRUE(OpenStatistics(&stats));
  for (const std::string& name : leftovers) EXPECT_FALSE(fs::exists(mifdb + "/" + name)) << name;
  for (const std::string& name : kept)
    EXPECT_TRUE(fs::exists(fs::symlink_status(mifdb + "/" + name))) << name;
  EXPECT_TRUE(fs::exists(dmi_ + "/victim"));
  kestrin.Terminate();
  EXPECT_EQ(0, kestrin.Wait());
}

// kestrin-status waits for a live service: the statistics mapping a killed
// Kestrin left is not one.
TEST_F(KestrinTest, StatusWaitsForALiveServiceNotTheMappingOfAKilledOne) {
  const std::string status = BinPath("kestrin-status");
  std::string out;
  {
    KestrinProcess kestrin("-c -i");
    ASSERT_EQ(0, RunCommand(status + " --wait 20000", &out)) << out;
  }  // killed with SIGKILL
  EXPECT_EQ(1, RunCommand(status + " --wait 200", &out)) << out;
  KestrinProcess again("-c -i");
  EXPECT_EQ(0, RunCommand(status + " --wait 20000", &out)) << out;
  again.Terminate();
  EXPECT_EQ(0, again.Wait());
}

TEST_F(KestrinTest, TheWindowMessageRunsRemoteAccessRequests) {
  KestrinProcess kestrin("-c -i");
  platform::NamedMapping stats;
  ASSERT_TRUE(OpenStatistics(&stats));
  platform::WindowHandle window = FindKestrinWindow();
  ASSERT_NE(0u, window);
  const uint32_t message = platform::RegisterWindowMessage("Ombrel_Kestrin_ControlMessageName");
  struct Case {
    uint64_t request;
    int64_t result;
  };
  // No endpoint mapper runs: the remote server does not start.
  const Case cases[] = {{4, 0}, {2, -1}, {4, 0}, {3, 1}, {4, 3}, {7, -1}, {0, -1}};
  for (const Case& c : cases) {
    int64_t result = 99;
    ASSERT_TRUE(platform::SendMessageTimeout(window, message, c.request, 0, kSendTimeoutMs,
                                             &result));
    EXPECT_EQ(c.result, result) << c.request;
  }
  kestrin.Terminate();
  EXPECT_EQ(0, kestrin.Wait());
}

// A hang-up is nothing to a service: it serves on, and stops as asked.
TEST_F(KestrinTest, SighupLeavesItRunning) {
  KestrinProcess kestrin("-c -i");
  platform::NamedMapping stats;
  ASSERT_TRUE(OpenStatistics(&stats));
  kestrin.Signal(SIGHUP);
  // Pending together, the hang-up is delivered first.
  kestrin.Terminate();
  EXPECT_EQ(0, kestrin.Wait());
}

// A hang-up while the libraries initialise, before main runs, leaves it
// running: the program ignores SIGHUP from its own first code on. (The
// sanitizers' runtime must then not insist on coming first.)
TEST_F(KestrinTest, AHangupBeforeMainLeavesItRunning) {
  const std::string env = "LD_PRELOAD=" + BinPath("hangup_at_load.so") +
                          " ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\"";
  KestrinProcess kestrin("-c -i", env);
  platform::NamedMapping stats;
  ASSERT_TRUE(OpenStatistics(&stats)) << "it started and serves";
  kestrin.Terminate();
  EXPECT_EQ(0, kestrin.Wait());
}

// A "bin" made beforehand by the service's account with what mkdir gives
// is taken on, set to the group's mode.
TEST_F(KestrinTest, ABinFolderOfItsOwnWithAnotherModeIsSetAndTheStartGoesOn) {
  fs::create_directories(dmi_ + "/bin");
  fs::permissions(dmi_ + "/bin", fs::perms(0755));
  KestrinProcess kestrin("-c -i", "", dmi_ + "/../kestrin.out");
  platform::NamedMapping stats;
  ASSERT_TRUE(OpenStatistics(&stats)) << Slurp(dmi_ + "/../kestrin.out");
  EXPECT_EQ(fs::perms(03770), fs::status(dmi_ + "/bin").permissions() & fs::perms::mask);
  kestrin.Terminate();
  EXPECT_EQ(0, kestrin.Wait());
}

// A registry file its group may write is refused, with an event that says
// so; the start goes on without it or fails cleanly, never by a crash.
TEST_F(KestrinTest, AGroupWritableRegistryIsRefusedWithoutACrash) {
  const char* registry = std::getenv("DMI_REGISTRY");
  ASSERT_NE(nullptr, registry);
  ASSERT_TRUE(fs::exists(registry));
  const fs::perms mode = fs::status(registry).permissions() & fs::perms::mask;
  fs::permissions(registry, fs::perms(0664));
  int status = 0;
  bool ended = false;
  {
    KestrinProcess kestrin("-c -i", "", dmi_ + "/../kestrin.out");
    platform::NamedMapping stats;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kUpTimeoutMs);
    while (!(ended = kestrin.Ended(&status)) && std::chrono::steady_clock::now() < deadline &&
           !platform::NamedMapping::Open(kSlStatisticsMapping, kGuiStatusBlockSize,
                                         platform::IpcDisposition::kOpenExisting,
                                         platform::IpcOpenOptions(), &stats)) {
      platform::SleepMs(kPollMs);
    }
    if (!ended) {
      kestrin.Terminate();
      status = kestrin.Wait();
      ended = true;
    }
  }
  fs::permissions(registry, mode);
  EXPECT_TRUE(status == 0 || status == 1) << status << "\n" << Slurp(dmi_ + "/../kestrin.out");
  bool told = false;
  for (const auto& r : platform::EventLogRead("Application")) {
    told = told || (r.source == "DmiPlatform" && r.eventId == 1 && r.strings.size() == 2 &&
                    r.strings[0] == registry && r.strings[1] == "writable by its group");
  }
  EXPECT_TRUE(told);
}

TEST_F(KestrinTest, AsAServiceUnderSvcctl) {
  const std::string svcctl = BinPath("svcctl");
  std::string out;
  (void)RunCommand(svcctl + " delete Kestrin", &out);
  ASSERT_EQ(0, RunCommand(svcctl + " create Kestrin " + BinPath("Kestrin"), &out)) << out;
  ASSERT_EQ(0, RunCommand(svcctl + " start Kestrin", &out)) << out;
  platform::ServiceStatus s;
  ASSERT_TRUE(service_test::WaitForState("Kestrin", platform::kServiceRunning, &s));
  EXPECT_EQ(uint32_t{platform::kServiceAcceptStop | platform::kServiceAcceptShutdown},
            s.controlsAccepted);
  EXPECT_TRUE(fs::is_directory(dmi_ + "/mifs/backup"));

  struct Case {
    const char* control;
    const char* code;
  };
  const Case cases[] = {{"132", "0 (0)"}, {"130", "4294967295 (-1)"}, {"131", "1 (1)"},
                        {"132", "3 (3)"}, {"200", "0 (0)"}};
  for (const Case& c : cases) {
    ASSERT_EQ(0, RunCommand(svcctl + " control " + c.control + " Kestrin", &out)) << out;
    EXPECT_NE(std::string::npos, out.find(std::string("SERVICE_EXIT_CODE: ") + c.code + "\n"))
        << c.control << ": " << out;
  }
  ASSERT_EQ(0, RunCommand(svcctl + " stop Kestrin", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("STATE: 1 STOPPED\nCONTROLS_ACCEPTED: 0x0\n"
                                        "WIN32_EXIT_CODE: 0\nSERVICE_EXIT_CODE: 0 (0)\n"))
      << out;

  // A service start while a process-mode copy runs is refused with 46.
  KestrinProcess process("-c -i");
  platform::NamedMapping stats;
  ASSERT_TRUE(OpenStatistics(&stats));
  fs::create_directories(dmi_ + "/bin");
  std::ofstream(dmi_ + "/bin/VexaClient7").put('x');
  ASSERT_EQ(0, RunCommand(svcctl + " start Kestrin", &out)) << out;
  ASSERT_TRUE(service_test::WaitForState("Kestrin", platform::kServiceStopped, &s));
  EXPECT_EQ(1066u, s.win32ExitCode);
  EXPECT_EQ(46u, s.serviceSpecificExitCode);
  EXPECT_TRUE(service_test::WaitForProcessEnd(s.processId));
  // The refused copy touched nothing of the running one.
  EXPECT_TRUE(fs::exists(dmi_ + "/bin/VexaClient7"));
  EXPECT_NE(0u, FindKestrinWindow());
  process.Terminate();
  EXPECT_EQ(0, process.Wait());
  EXPECT_EQ(0, RunCommand(svcctl + " delete Kestrin", &out)) << out;
}

TEST_F(KestrinTest, RunByHandWithoutDashCTheDispatcherFailsAndItEnds) {
  unsetenv("DMI_SERVICE_NAME");
  KestrinProcess kestrin("-i", "", dmi_ + "/../kestrin.out");
  // It says so, and ends as a usage error does.
  EXPECT_EQ(2, kestrin.Wait());
  EXPECT_EQ(0u, Slurp(dmi_ + "/../kestrin.out").rfind("Kestrin: not started by svcctl; run \"Kestrin -c\"", 0))
      << Slurp(dmi_ + "/../kestrin.out");
  // Nothing beside the installed own MIF: the program made nothing.
  std::vector<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(dmi_))
    entries.push_back(fs::relative(e.path(), dmi_).string());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ((std::vector<std::string>{"mifs", "mifs/backup", "mifs/backup/Kestrin.mif"}), entries);
}

// A termination signal during a step of the start that does not end (the
// monitor's start, held by a stand-in) ends the process once the grace
// time has passed, with the start's failure status. (Last: the ended
// process leaves its objects behind, as a killed one does.)
TEST_F(KestrinTest, ATerminationSignalDuringAStartStepIsHonoured) {
  const std::string marker = dmi_ + "/slow-monitor.started";
  KestrinProcess kestrin("-c -i", "KESTRIN_TEST_MONITOR=SlowMonitor.dll");
  const auto up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kUpTimeoutMs);
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < up) platform::SleepMs(kPollMs);
  ASSERT_TRUE(fs::exists(marker)) << "the monitor's start was not reached";
  kestrin.Terminate();
  int status = -1;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kSlStartStopGraceMs + kUpTimeoutMs);
  while (!kestrin.Ended(&status) && std::chrono::steady_clock::now() < deadline) platform::SleepMs(kPollMs);
  ASSERT_TRUE(kestrin.Ended(&status)) << "alive after the signal";
  EXPECT_EQ(kSlExitStartFailed, status);
}

}  // namespace
