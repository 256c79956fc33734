// kestrin-status: shows what a running Kestrin publishes: its statistics
// block and, in process mode, the remote-access state its window answers.
//
//   kestrin-status [--wait MS]
//
// The statistics count only while the Kestrin that made them lives (the
// mapping's creator, as the DMI 1.x client checks the service's): a mapping
// left by one that was killed is not a running service. --wait waits up to
// MS milliseconds for a live one. Exit status 0 when the statistics were
// read, 1 when there are none.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/bytes.h"
#include "platform/ipc/named_mapping.h"
#include "platform/ipc/object_directory.h"
#include "platform/ipc/process_handle.h"
#include "platform/os/program_usage.h"
#include "platform/os/thread.h"
#include "platform/service/window.h"
#include "servicelayer/host/sl_control.h"
#include "servicelayer/host/sl_host.h"
#include "servicelayer/host/sl_statistics.h"

namespace {

constexpr char kUsage[] = "usage: kestrin-status [--wait MS]\n";
constexpr uint32_t kPollMs = 20;
constexpr uint32_t kQueryTimeoutMs = 5000;

const char* const kCounterNames[] = {
    "client commands accepted", "client commands refused", "tasks queued",
    "indications delivered",    "management applications", "component instrumentations",
    "installed components"};

const char* remoteStateName(int64_t state) {
  switch (state) {
    case 0: return "never started";
    case 2: return "started";
    case 3: return "stopped";
    default: return "unknown";
  }
}

// The statistics of a live Kestrin: the mapping, made by a process that
// still exists and runs under the account that owns the mapping (its pid
// taken again by another account's process is not it).
bool openLiveStatistics(platform::NamedMapping* stats) {
  platform::IpcOpenOptions service;
  service.folderOwner = true;  // the service account's, never another's
  service.readOnly = true;     // the DMI users group may read it, not write it
  if (!platform::NamedMapping::Open(kSlStatisticsMapping, kGuiStatusBlockSize,
                                    platform::IpcDisposition::kOpenExisting, service, stats)) {
    return false;
  }
  platform::ProcessHandle creator;
  if (platform::ProcessHandle::Open(stats->creatorPid(), &creator) &&
      creator.uid() == stats->ownerUid()) {
    return true;
  }
  stats->Close();
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t waitMs = 0;
  if (platform::AsksForHelp(argc, argv)) return platform::ShowHelp(kUsage);
  if (platform::AsksForVersion(argc, argv)) return platform::ShowVersion("kestrin-status");
  if (argc == 3 && std::strcmp(argv[1], "--wait") == 0) {
    waitMs = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  } else if (argc != 1) {
    return platform::UsageError("kestrin-status", kUsage,
                                argc == 2 && std::strcmp(argv[1], "--wait") == 0
                                    ? "missing value after --wait"
                                    : "only --wait MS is known");
  }
  platform::NamedMapping stats;
  for (uint32_t waited = 0;; waited += kPollMs) {
    if (openLiveStatistics(&stats)) break;
    if (waited >= waitMs) {
      std::fputs(platform::IpcObjectDirectoryRefused()
                     ? "kestrin-status: no statistics (access refused to Kestrin's objects)\n"
                     : "kestrin-status: no statistics (is Kestrin running?)\n",
                 stderr);
      return 1;
    }
    platform::SleepMs(kPollMs);
  }
  // Read once into a private copy: the block changes under us.
  uint8_t block[kGuiStatusBlockSize];
  std::memcpy(block, stats.data(), sizeof(block));
  block[kGuiOffMifName + kGuiMifNameSize - 1] = '\0';
  block[kGuiOffDatabasePath + kGuiDatabasePathSize - 1] = '\0';
  std::printf("statistics block: %zu bytes, created %" PRIu32 "\n", sizeof(block),
              bytes::Get32(block + kGuiOffCreated));
  for (uint32_t i = 0; i < 7; ++i) {
    std::printf("  %-28s %" PRIu32 "\n", kCounterNames[i], bytes::Get32(block + 4 * i));
  }
  std::printf("  %-28s %s\n", "MIF being installed",
              reinterpret_cast<const char*>(block + kGuiOffMifName));
  std::printf("  %-28s %s\n", "database",
              reinterpret_cast<const char*>(block + kGuiOffDatabasePath));

  platform::WindowHandle window = platform::FindWindow(kSlWindowClass, kSlWindowName);
  if (window != 0) {
    int64_t state = -1;
    uint32_t message = platform::RegisterWindowMessage(kSlControlMessage);
    if (platform::SendMessageTimeout(window, message, kSlRequestQueryRemote, 0, kQueryTimeoutMs,
                                     &state)) {
      std::printf("window %s: remote access %s (%" PRId64 ")\n", kSlWindowName,
                  remoteStateName(state), state);
    }
  }
  return 0;
}
