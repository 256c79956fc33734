// The cost of one audit entry: DmiGenerateLog (the record's strings, the
// JSON line, the writers' lock, the append and its sync) against its
// baseline, a plain write of a line of the same length plus fdatasync to a
// file in the same folder.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "dmi/audit_log_record.h"
#include "extensions/auditlog/audit_log_entry.h"
#include "platform/os/eventlog.h"

namespace {

// A scratch event-log folder and registry for the whole run.
struct Scratch {
  Scratch() {
    char pattern[] = "/tmp/audit_write.XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    root = pattern;
    dir = root + "/eventlog";
    setenv("DMI_EVENTLOG_DIR", dir.c_str(), 1);
    setenv("DMI_REGISTRY", (root + "/registry.reg").c_str(), 1);
    if (platform::EventLogRegisterSource(platform::kDefaultEventLog, fennick::kAuditSource,
                                         fennick::kAuditMessageLibrary) != 0) {
      std::abort();
    }
  }
  ~Scratch() { std::filesystem::remove_all(root); }
  std::string root;
  std::string dir;
};

Scratch& TheScratch() {
  static Scratch scratch;
  return scratch;
}

struct Names {
  DmiString component{12, const_cast<char*>("Motherboard")};
  DmiString group{7, const_cast<char*>("Memory")};
  DmiString attribute{5, const_cast<char*>("Size")};
  DmiString account{12, const_cast<char*>("HOST\\nobody")};
};

AuditLogRecord Refusal(Names& n) {
  AuditLogRecord r{};
  r.command = 534;
  r.status = 523;
  r.compId = 5;
  r.groupId = 2;
  r.attrId = 1;
  r.messageIndex = 2;
  r.componentName = &n.component;
  r.groupName = &n.group;
  r.attributeName = &n.attribute;
  r.account = &n.account;
  return r;
}

void BM_GenerateLog(benchmark::State& state) {
  (void)TheScratch();
  fennick::CAuditLogEntry entry;
  Names names;
  AuditLogRecord r = Refusal(names);
  for (auto _ : state) {
    if (!entry.Write(r)) state.SkipWithError("entry not written");
  }
}
BENCHMARK(BM_GenerateLog);

// The length of one entry's line in the log (one entry written first).
size_t EntryLineLength(const Scratch& s) {
  fennick::CAuditLogEntry entry;
  Names names;
  AuditLogRecord r = Refusal(names);
  if (!entry.Write(r)) return 0;
  const size_t lines = platform::EventLogRead(platform::kDefaultEventLog).size();
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(s.dir + "/Application.jsonl", ec);
  return ec || lines == 0 ? 0 : static_cast<size_t>(bytes) / lines;
}

// The baseline: a line of the same length, appended and synced.
void BM_WriteAndSync(benchmark::State& state) {
  Scratch& s = TheScratch();
  const size_t length = EntryLineLength(s);
  const int fd = ::open((s.dir + "/baseline.jsonl").c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (length == 0 || fd < 0) {
    state.SkipWithError("no entry to match");
    if (fd >= 0) ::close(fd);
    return;
  }
  const std::string line = std::string(length - 1, 'x') + "\n";
  for (auto _ : state) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fdatasync(fd) != 0) {
      state.SkipWithError("baseline write failed");
      break;
    }
  }
  ::close(fd);
}
BENCHMARK(BM_WriteAndSync);

}  // namespace

BENCHMARK_MAIN();
