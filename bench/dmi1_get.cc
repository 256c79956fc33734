// DmiGetAttributeCmd round trips from this process through Brevik and the
// service layer's shared-memory server in a child process, which answers
// them with task handler 0 from the database of the generated component
// (bench/generated_mif.h: 100 groups x 50 attributes), against, in the same
// run: the transport alone (a waiting command of the same size that the
// child confirms at once, the round trip of bench/shm_roundtrip), the
// handler alone (handler 0 on the same block in this process) and the
// database lookup alone (the attribute's value record found and read).
// Prints µs per call for each and the ratios after the runs.
//
// The child's dispatch is the smallest one that serves this command: it
// registers one management application and runs handler 0 on each get,
// then sends the confirm; the full command entry and task thread of the
// core are not in the path.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "bench/confirm_wait.h"
#include "bench/generated_mif.h"
#include "bench/run_times.h"
#include "dmi/shm_protocol.h"
#include "platform/ipc/process_handle.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/db_table.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/dbfiles/db_compile_load.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/platform/os_file.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/runtime/handlers/cmd_db_handler.h"
#include "servicelayer/runtime/handlers/cmd_find.h"
#include "servicelayer/runtime/response/language_state.h"
#include "servicelayer/runtime/server/shm_message.h"
#include "servicelayer/runtime/server/shm_server.h"
#include "tests/clients/dmi1/brevik_client.h"
#include "tests/servicelayer/runtime/server/test_server.h"

namespace {

// The component, group and attribute every get in this process names; BM_Dmi1Get and BM_DbLookup
// both check the answer against 42, so moving to another attribute means changing those checks
// too.
constexpr uint32_t kComponent = 1;
constexpr uint32_t kGroup = 50;
constexpr uint32_t kAttribute = 4;  // an integer, 42
// Every command block is this long; BM_HandlerAlone puts its confirm area right after these bytes,
// where the child finds it at blk + blen.
constexpr uint32_t kBlockLength = 96;
// The confirm buffer handed with each command; the child's register branch answers only when it
// has at least 12 bytes of it.
constexpr uint32_t kConfirmLength = 512;
// The child's dispatch tells only register and get apart; any other code, this echo among them,
// takes the echo branch.
constexpr uint32_t kGetCode = 0x300;
constexpr uint32_t kEchoCode = 0x400;  // waits: DmiInvoke returns with the confirm
constexpr uint32_t kRegisterCode = 0x100;
// The handle the child returns in the register confirm; registerMa checks for it and getBlock puts
// it in every get.
constexpr uint32_t kHandle = 1;
// The same cap holds in the child and in BM_HandlerAlone, so both run the handler the same number
// of steps; a handler still returning kTmContinue after 16 steps is cut off there.
constexpr int kMaxSteps = 16;
// Bounds of one confirm wait and of the server's stop.
constexpr auto kConfirmWait = std::chrono::seconds(10);
// How long main waits, in milliseconds, for the child to exit after closing the control pipe
// before killing it.
constexpr uint32_t kChildStopMs = 10000;

// Set in main before registering and cleared before teardown; every invoke and token in this
// process goes through it.
BrevikApi *g_api = nullptr;
// Only the forked child writes it, on register; in this process it stays 0.
uint32_t g_responseToken = 0;  // the child keeps the registration's function

// --- the child: server and the smallest dispatch ----------------------------

void sendConfirm(const ShmClientRef &client, uint8_t *blk, uint32_t blen, uint32_t conf,
                 uint32_t tag, uint32_t responseFn) {
  // The shared-memory header lies kMsgOffBlock bytes before the block in the received message, so
  // the confirm is built in place over the command's own header.
  uint8_t *h = blk - shm::kMsgOffBlock;
  std::memset(h, 0, shm::kShmHeaderSize);
  bytes::Put32(h, shm::SHMMSG_CONFIRM);
  bytes::Put32(h + shm::kHdrOffTag, tag);
  bytes::Put32(h + shm::kHdrOff40, responseFn);
  // As the service layer's outboxes send it: at once when the client's
  // area is free, else waiting for it.
  const uint32_t length = static_cast<uint32_t>(shm::kMsgOffBlock + blen + conf);
  if (ShmTrySend(client, h, length) == 0) (void)ShmSend(client, h, length, nullptr, 0);
}

// The server's message hook, run once per received message. It refuses anything that is not a
// command or whose block and confirm do not fit, then answers by code: register records the
// response token and returns kHandle, get runs handler 0 under the global lock, anything else is
// echoed. Each accepted command gets exactly one confirm and a return of 0.
uint32_t dispatch(ShmMessage m, const ShmClientRef &client, void *) {
  uint8_t *msg = m.bytes.get();
  if (bytes::Get32(msg) != shm::SHMMSG_COMMAND) return shm::kStatusRefused;
  size_t off = 0;
  uint32_t blen = 0, nameLen = 0;
  if (!ShmCommandBlock(msg, m.length, &off, &blen, &nameLen)) return shm::kStatusRefused;
  uint8_t *blk = msg + off;
  const uint32_t conf = bytes::Get32(msg + shm::kHdrOffConfirmLength);
  // The confirm is written right after the block, so both must fit past off; with 96 and 512 the
  // message needs 608 bytes there. The sum is taken as size_t so large values cannot wrap.
  if (static_cast<size_t>(blen) + conf > m.size - off) return shm::kStatusRefused;
  const uint32_t tag = bytes::Get32(msg + shm::kHdrOffTag);
  const uint32_t code = bytes::Get32(blk + shm::kBlkOffCode);
  uint8_t *confirm = blk + blen;
  // The status is cleared for every code before any branch writes its answer.
  bytes::Put32(blk + shm::kBlkOffStatus, 0);
  if (code == kRegisterCode && conf >= 12) {
    // registerMa put the response token at offset 64; later get confirms carry it back.
    g_responseToken = bytes::Get32(blk + 64);
    std::memset(confirm, 0, 12);
    bytes::Put32(confirm + 8, kHandle);
    bytes::Put32(blk + 40, 1);
    sendConfirm(client, blk, blen, conf, tag, g_responseToken);
  } else if (code == kGetCode) {
    // As the command entry's checks leave a block: nothing confirmed yet.
    bytes::Put32(blk + 40, 0);
    BlockView view(blk, blen, conf);
    TmData data;
    // The lock is held only around the handler loop and let go before the confirm is sent, as the
    // server's thread takes it around each command.
    OsEnterGlobalLock();
    uint32_t r = kTmContinue;
    for (int i = 0; i < kMaxSteps && r == kTmContinue; ++i) r = CmdDbHandler(view, data);
    OsLeaveGlobalLock();
    sendConfirm(client, blk, blen, conf, tag, g_responseToken);
  } else {
    // Fills the confirm by repeating the block's bytes, so any confirm length works; with a
    // 96-byte block, confirm[100] is blk[4].
    for (uint32_t i = 0; i < conf; ++i) confirm[i] = blk[i % blen];
    sendConfirm(client, blk, blen, conf, tag, 0);
  }
  return 0;
}

// Runs in the forked child and never returns: opens its copy of the database, starts the server
// with dispatch as hook, writes one byte to reportFd once serving, then blocks on controlFd and
// exits 0 when it closes, or 1 if the database or server failed.
[[noreturn]] void serveChild(const std::string &dmiPath, const std::string &db, int controlFd,
                             int reportFd) {
  OsLocksInit();
  OsSetDatabasePath(db.c_str());
  {
    OsGlobalLockGuard lock;  // the server's thread takes it around each command
    if (DbOpen(db.c_str(), kDbHeaderText) != 0) ::_exit(1);
  }
  LangInstallDbHooks();
  ShmConfig cfg;
  cfg.instance = {static_cast<uint32_t>(std::time(nullptr)), 0, static_cast<uint32_t>(::getpid())};
  cfg.dmiPath = dmiPath;
  cfg.hooks.pfnDispMessage = dispatch;
  TestServer server;
  if (!server.Start(cfg)) ::_exit(1);
  const char ready = 1;
  (void)!::write(reportFd, &ready, 1);
  char c;
  // read returns 0 only once the parent closes control[1], which is the stop signal; any bytes
  // written are ignored.
  while (::read(controlFd, &c, 1) > 0) {
  }
  server.Stop();
  ::_exit(0);
}

// --- this process
// -------------------------------------------------------------

uint32_t onIndication(void *) { return 0; }

// The component, group and attribute go at offsets 64, 68 and 80, where the handler reads them
// both in the child and in BM_HandlerAlone.
std::vector<uint8_t> getBlock(uint32_t handle) {
  std::vector<uint8_t> b = CommandBlock(kGetCode, kBlockLength);
  bytes::Put32(b.data() + 12, handle);
  bytes::Put32(b.data() + 36, 1);
  bytes::Put32(b.data() + 64, kComponent);
  bytes::Put32(b.data() + 68, kGroup);
  bytes::Put32(b.data() + 80, kAttribute);
  return b;
}

// False when no confirm arrives within kConfirmWait.
bool invokeAndWait(std::vector<uint8_t> &block) {
  return benchdmi1::InvokeAndWait(g_api, block, kConfirmWait);
}

// The confirm buffer is a local vector, so its check of offset 8 has to come after invokeAndWait
// has returned with the confirm.
bool registerMa() {
  uint32_t response =
      g_api->tokenCreate(kDmiTokenFunction, reinterpret_cast<void *>(&benchdmi1::OnConfirm), 0);
  uint32_t indication =
      g_api->tokenCreate(kDmiTokenFunction, reinterpret_cast<void *>(&onIndication), 0);
  std::vector<uint8_t> confirm(kConfirmLength, 0);
  uint32_t token = g_api->tokenCreate(kDmiTokenConfirmBuffer, confirm.data(), kConfirmLength);
  std::vector<uint8_t> b = CommandBlock(kRegisterCode, kBlockLength);
  bytes::Put32(b.data() + shm::kBlkOffConfirmLength, kConfirmLength);
  bytes::Put32(b.data() + shm::kBlkOffConfirmBuffer, token);
  bytes::Put32(b.data() + 64, response);
  bytes::Put32(b.data() + 68, indication);
  return invokeAndWait(b) && bytes::Get32(confirm.data() + 8) == kHandle;
}

// Both fields are written again on each iteration, so every call starts from the same block
// whatever the previous round trip left.
void BM_Dmi1Get(benchmark::State &st) {
  std::vector<uint8_t> confirm(kConfirmLength, 0);
  const uint32_t token = g_api->tokenCreate(kDmiTokenConfirmBuffer, confirm.data(), kConfirmLength);
  std::vector<uint8_t> block = getBlock(kHandle);
  for (auto _ : st) {
    bytes::Put32(block.data() + shm::kBlkOffConfirmLength, kConfirmLength);
    bytes::Put32(block.data() + shm::kBlkOffConfirmBuffer, token);
    if (!invokeAndWait(block)) {
      st.SkipWithError("no confirm");
      break;
    }
  }
  // Checked once after the loop: offset 44 of the block must be 0, and the word at offset 12 of
  // the confirm says where the value lies; if it holds 16, the value is read at confirm[16].
  if (!st.error_occurred() &&
      (bytes::Get32(block.data() + 44) != 0 ||
       bytes::Get32(confirm.data() + bytes::Get32(confirm.data() + 12)) != 42))
    st.SkipWithError("the get did not answer 42");
}

// Because the echo code waits, invoke alone returns with the confirm; only its status is checked,
// not the echoed bytes.
void BM_Transport(benchmark::State &st) {
  std::vector<uint8_t> confirm(kConfirmLength, 0);
  const uint32_t token = g_api->tokenCreate(kDmiTokenConfirmBuffer, confirm.data(), kConfirmLength);
  std::vector<uint8_t> block = CommandBlock(kEchoCode, kBlockLength);
  for (auto _ : st) {
    bytes::Put32(block.data() + shm::kBlkOffConfirmLength, kConfirmLength);
    bytes::Put32(block.data() + shm::kBlkOffConfirmBuffer, token);
    if (g_api->invoke(block.data()) != 0) {
      st.SkipWithError("DmiInvoke failed");
      break;
    }
  }
}

// Runs handler 0 on this process's own copy of the database; the block is widened so the confirm
// area follows it as in the child's message, and offset 40 is cleared each time as dispatch does.
void BM_HandlerAlone(benchmark::State &st) {
  std::vector<uint8_t> bytesOf = getBlock(kHandle);
  bytesOf.resize(kBlockLength + kConfirmLength, 0);
  for (auto _ : st) {
    bytes::Put32(bytesOf.data() + 40, 0);
    BlockView view(bytesOf.data(), kBlockLength, kConfirmLength);
    TmData data;
    uint32_t r = kTmContinue;
    for (int i = 0; i < kMaxSteps && r == kTmContinue; ++i) r = CmdDbHandler(view, data);
    benchmark::DoNotOptimize(r);
  }
  if (bytes::Get32(bytesOf.data() + 44) != 0) st.SkipWithError("the get failed");
}

// No owner and no keys, so only finding and reading the one value record is timed.
void BM_DbLookup(benchmark::State &st) {
  uint32_t value = 0;
  for (auto _ : st) {
    uint32_t row = 0;
    DbRef ref;
    if (!CmdFindValue(nullptr, kComponent, kGroup, kAttribute, nullptr, 0, CmdRowMode::kByKeys,
                      false, &row, &ref)) {
      st.SkipWithError("no value");
      break;
    }
    const uint8_t *v = DbGetRecord(ref, kDbValueSize, kPfRead);
    const uint8_t *d = v != nullptr ? DbGetValueData(v, kPfRead) : nullptr;
    value = d != nullptr ? bytes::Get32(d) : 0;
    benchmark::DoNotOptimize(value);
  }
  if (!st.error_occurred() && value != 42) st.SkipWithError("the value is not 42");
}

class RatioReporter : public RunTimesReporter {
 public:
  // Looks each time up by benchmark name and prints nothing if any of the four is missing, as when
  // a filter skipped one.
  void PrintRatios() const {
    double e2e = 0, transport = 0, handler = 0, lookup = 0;
    if (!Time("BM_Dmi1Get", &e2e) || !Time("BM_Transport", &transport) ||
        !Time("BM_HandlerAlone", &handler) || !Time("BM_DbLookup", &lookup))
      return;
    std::printf("\n%-22s %12s\n", "us per call", "");
    std::printf("%-22s %12.3f\n", "get end to end", e2e / 1000.0);
    std::printf("%-22s %12.3f\n", "transport alone", transport / 1000.0);
    std::printf("%-22s %12.3f\n", "handler alone", handler / 1000.0);
    std::printf("%-22s %12.3f\n", "database lookup alone", lookup / 1000.0);
    std::printf("ratio get/transport %.2f, get/handler %.2f, get/lookup %.2f\n", e2e / transport,
                e2e / handler, e2e / lookup);
  }
};

// Overwrite is off, so a value already in the environment wins; WIN32DMIPATH below is forced to
// this run's folder instead.
void setDefault(const char *name, const std::string &value) { ::setenv(name, value.c_str(), 0); }

// Compiles the generated MIF into a new database and closes it. ok is computed first, so the error
// file is closed and the compiler reset whatever happened, and DbClose runs even when ok is false.
bool buildDatabase(const std::filesystem::path &dir, const std::string &db) {
  OsGlobalLockGuard lock;  // released before the server process is forked
  OsSetDatabasePath(db.c_str());
  std::string mif = (dir / "bench.mif").string();
  std::ofstream(mif) << benchmif::GenerateMif();
  bool ok = DbCreate(db.c_str(), kDbHeaderText, kDbDefaultSlots) == 0 &&
            MifErrFileOpen((dir / "bench.err").string().c_str()) == 0 &&
            SlDbCompileAndLoad(mif.c_str(), dir.string().c_str()) == 0;
  MifErrFileClose();
  MifCompilerReset();
  return DbClose(1) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  // The pid names both the scratch folder and the IPC namespace, so runs at the same time stay
  // apart.
  const std::string pid = std::to_string(::getpid());
  const auto dir = std::filesystem::temp_directory_path() / ("dmi1_get." + pid);
  std::filesystem::create_directories(dir / "dmi" / "bin");
  setDefault(platform::kIpcNamespaceVariable, "bench" + pid + "_");
  setDefault("DMI_REGISTRY", (dir / "registry.reg").string());
  setDefault("DMI_EVENTLOG_DIR", (dir / "eventlog").string());
  const std::string dmiPath = (dir / "dmi").string();
  ::setenv("WIN32DMIPATH", dmiPath.c_str(), 1);
  const std::string childDb = (dir / "child.dmi").string();
  const std::string ownDb = (dir / "sldb.dmi").string();
  int rc = 1;
  std::error_code ec;
  // The child opens its own copy, so the two processes never share one database file.
  if (!buildDatabase(dir, ownDb) || !std::filesystem::copy_file(ownDb, childDb, ec)) {
    std::fprintf(stderr, "dmi1_get: the database could not be built\n");
    return 1;
  }
  int control[2], report[2];
  // control runs parent to child and stops it when closed; report carries the child's single ready
  // byte back.
  if (::pipe(control) != 0 || ::pipe(report) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(control[1]);
    ::close(report[0]);
    serveChild(dmiPath, childDb, control[0], report[1]);
  }
  ::close(control[0]);
  ::close(report[1]);
  platform::ProcessHandle server;
  char ready = 0;
  // A child that exits before serving closes its end of report, so the read returns 0 and started
  // is false.
  const bool started = child > 0 &&
                       platform::ProcessHandle::Open(static_cast<uint32_t>(child), &server) &&
                       ::read(report[0], &ready, 1) == 1;
  ::close(report[0]);
  // Runs after the fork; the child sets up its own locks in serveChild.
  OsLocksInit();
  // Only this thread uses the database in this process.
  OsGlobalLockGuard lock;
  OsSetDatabasePath(ownDb.c_str());
  LangInstallDbHooks();
  BrevikApi api;
  g_api = &api;
  // Every failure branch leaves rc at 1 and still falls through to stopping the child and removing
  // the folder.
  if (!started || DbOpen(ownDb.c_str(), kDbHeaderText) != 0) {
    std::fprintf(stderr, "dmi1_get: the server or the database did not start\n");
  } else if (!api.Load() || api.attachStatus() != 0 || !registerMa()) {
    std::fprintf(stderr, "dmi1_get: Brevik did not attach or register: %s\n",
                 platform::Module::LastLoadError().c_str());
  } else {
    benchmark::RegisterBenchmark("BM_Dmi1Get", BM_Dmi1Get);
    benchmark::RegisterBenchmark("BM_Transport", BM_Transport);
    benchmark::RegisterBenchmark("BM_HandlerAlone", BM_HandlerAlone);
    benchmark::RegisterBenchmark("BM_DbLookup", BM_DbLookup);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    rc = 0;
  }
  g_api = nullptr;
  ::close(control[1]);
  if (child > 0) {
    // The run fails if the child did not exit within kChildStopMs or exited with anything but 0,
    // even when every benchmark ran.
    const bool ended = server.valid() && server.Wait(kChildStopMs) == platform::kWaitObject0;
    if (!ended) ::kill(child, SIGKILL);  // our own child
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !ended || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
      rc = 1;
  }
  DbClose(0);
  std::filesystem::remove_all(dir, ec);
  benchmark::Shutdown();
  return rc;
}
