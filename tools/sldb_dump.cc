// sldb-dump [--content] DBFILE: prints a database in the stable text form of
// docs/sldb-dump.md. The file is opened read-only and never written.
// Exit status: 0 printed, 1 the file cannot be opened as a database,
// 2 bad usage.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/os/program_usage.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/db_dump.h"
#include "servicelayer/db/paged_file.h"
#include "servicelayer/platform/os_file.h"
#include "servicelayer/platform/os_locks.h"

namespace {
constexpr char kUsage[] = "usage: sldb-dump [--content] DBFILE\n";
}  // namespace

int main(int argc, char** argv) {
  if (platform::AsksForHelp(argc, argv)) return platform::ShowHelp(kUsage);
  if (platform::AsksForVersion(argc, argv)) return platform::ShowVersion("sldb-dump");
  // One thread does all the work: it holds the global lock for the whole
  // run, as the service holds it around every database call.
  OsGlobalLockGuard lock;
  DbDumpOptions options;
  const char* path = nullptr;
  const char* why = "no DBFILE";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--content") == 0 && path == nullptr) {
      options.contentOnly = true;
    } else if (path == nullptr && argv[i][0] != '-') {
      path = argv[i];
    } else {
      why = argv[i][0] == '-' ? "unknown option or --content after DBFILE" : "one DBFILE only";
      path = nullptr;
      break;
    }
  }
  if (path == nullptr) return platform::UsageError("sldb-dump", kUsage, why);
  // As the live database the file is opened read-only; with write-back off
  // no page of it is ever written.
  OsSetDatabasePath(path);
  PfSetWriteBack(false);
  uint32_t rc = DbOpen(path, kDbHeaderText);
  if (rc != kDbOpenOk) {
    std::fprintf(stderr, "sldb-dump: %s cannot be opened as a database (result %u)\n", path, rc);
    return 1;
  }
  std::string out;
  bool whole = DbDump(options, &out);
  DbClose(0);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 && whole ? 0 : 1;
}
