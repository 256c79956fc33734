// The page layer's buffering (the tracked file size, the clean page copies
// below the 8 entries) must not change a byte the engine writes: the
// compiler's benchmark component is compiled, written as BIF and loaded into
// a live database once with it and once without it, and the token table,
// the BIF file and the database must be the same bytes. Each run has a
// child process of its own, so that both start from the same process state
// (the compiler numbers tokens on from one compilation to the next).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/generated_mif.h"
#include "db_test_util.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/paged_file.h"
#include "servicelayer/mif/bif_loader.h"
#include "servicelayer/mif/bif_writer.h"
#include "servicelayer/mif/mif_compile.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/platform/memory.h"
#include "servicelayer/platform/os_file.h"
#include "servicelayer/platform/os_locks.h"

namespace {

constexpr uint32_t kFixedCreationTime = 0x5F000000;
constexpr int kLoaderArena = 0;
// How long one run may take in a sanitizer build on a busy machine.
constexpr int kRunTimeoutMs = 180000;

// The steps of the run that failed, as the child's exit status.
enum RunStep : int {
  kRunCompile = 1 << 0,
  kRunBif = 1 << 1,
  kRunCreate = 1 << 2,
  kRunLoad = 1 << 3,
  kRunCommit = 1 << 4,
  kRunClose = 1 << 5,
};

// Compile, BIF write and load into the live database of `dir`, as an
// install does them; the steps that failed.
int RunInstall(const std::filesystem::path& dir) {
  std::string source = (dir / "bench.mif").string();
  std::string tokens = (dir / "bench.tok").string();
  std::string errors = (dir / "bench.err").string();
  std::string bif = (dir / "bench.bif").string();
  std::string live = (dir / "sldb.dmi").string();
  std::ofstream(source, std::ios::binary) << benchmif::GenerateMif();
  int failed = 0;

  MifCompileIo io = MifCompileIo::kOk;
  int16_t severity = kMifCompileFailed + 1;
  if (MifErrFileOpen(errors.c_str()) == 0) {
    severity = MifCompile(source.c_str(), tokens.c_str(), &io);
    MifErrFileClose();
  }
  if (io != MifCompileIo::kOk || severity > kMifCompileFailed) failed |= kRunCompile;
  if (BifGenFile(bif.c_str()) != kBifGenOk) failed |= kRunBif;
  BifGenReset();
  MifCompilerReset();

  OsSetDatabasePath(live.c_str());
  if (DbCreate(live.c_str(), kDbHeaderText, kDbDefaultSlots) != 0 ||
      PfSetCreationTime(DbHandle(), kFixedCreationTime) != kPfOk)
    failed |= kRunCreate;
  if (BifLoadFile(bif.c_str()) != kBifLoadOk) failed |= kRunLoad;
  BifLoadReset();
  DbAttrIndexFree();
  MemArenaFreeAll(kLoaderArena);
  if (DbCommit(DbHandle()) != 0) failed |= kRunCommit;
  DbResetCaches();
  if (DbClose(0) != 0) failed |= kRunClose;
  return failed;
}

// Starts the run in a child process; -1 when it cannot.
pid_t StartRun(const std::filesystem::path& dir, bool buffering) {
  std::filesystem::create_directories(dir);
  pid_t pid = ::fork();
  if (pid == 0) {
    PfSetBufferingForTest(buffering);
    ::_exit(RunInstall(dir));
  }
  return pid;
}

// The child's exit status, or -1 when it did not exit by itself within
// kRunTimeoutMs (it is then killed).
int WaitRun(pid_t pid) {
  if (pid < 0) return -1;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd p{fd, POLLIN, 0};
  bool ended = fd >= 0 && ::poll(&p, 1, kRunTimeoutMs) == 1;
  if (fd >= 0) ::close(fd);
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

struct RunFiles {
  std::vector<uint8_t> tokens, bif, database;
};

RunFiles ReadRun(const std::filesystem::path& dir) {
  RunFiles out;
  out.tokens = dbtest::FileBytes((dir / "bench.tok").string());
  out.bif = dbtest::FileBytes((dir / "bench.bif").string());
  out.database = dbtest::FileBytes((dir / "sldb.dmi").string());
  EXPECT_EQ(0u, dbtest::RawFileSum((dir / "sldb.dmi").string())) << dir;
  // The token table's creation time is the clock's.
  if (out.tokens.size() >= kPfPageSize) std::memset(out.tokens.data() + kPfHdrCreated, 0, 4);
  return out;
}

using PagedFileSameBytesTest = dbtest::EngineTest;

// The offset of the first differing byte, or -1.
long FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<long>(i);
  return a.size() == b.size() ? -1 : static_cast<long>(n);
}

TEST_F(PagedFileSameBytesTest, CompileAndInstallWriteTheSameFilesWithAndWithoutBuffering) {
  OsGlobalLockGuard lock;
  pid_t withBuffering = StartRun(dir_ / "buffered", true);
  pid_t without = StartRun(dir_ / "plain", false);
  ASSERT_EQ(0, WaitRun(withBuffering)) << "the run with buffering (the bits name the failed steps)";
  ASSERT_EQ(0, WaitRun(without)) << "the run without buffering";
  RunFiles buffered = ReadRun(dir_ / "buffered");
  RunFiles plain = ReadRun(dir_ / "plain");

  // Big enough that the token table and the database overflow the 8
  // entries many times over.
  EXPECT_GT(plain.tokens.size(), 1000u * kPfPageSize);
  EXPECT_GT(plain.database.size(), 100u * kPfPageSize);
  EXPECT_GT(plain.bif.size(), 0u);
  const struct {
    const char* what;
    const std::vector<uint8_t>& a;
    const std::vector<uint8_t>& b;
  } files[] = {{"token table", buffered.tokens, plain.tokens},
               {"BIF file", buffered.bif, plain.bif},
               {"database", buffered.database, plain.database}};
  for (const auto& f : files) {
    EXPECT_EQ(f.b.size(), f.a.size()) << f.what;
    EXPECT_EQ(-1, FirstDifference(f.a, f.b)) << f.what << ": first differing byte";
  }
}

}  // namespace
