// The durable count of lost audit entries, kept beside the trail so that a
// kill, a crash or a power cut does not make losses vanish: the file
// "<event-log folder>/.KestrinAudit.losses" (0600, a regular file of the
// writer, never a link) holds how many lost entries no written entry has
// carried yet, how many "errors.log" and the System log have not been
// told of, and how many refusals wait for their caller's summary entry
// (refusal_limiter.h; a kill before it is written makes them losses).
//
// Layout (little-endian, fixed): two slots of kLossSlotSize bytes; a
// change is written to the slot after the newer one and synced, so that a
// write torn by a power cut leaves the slot before it whole:
//   0  u32 magic kLossSlotMagic
//   4  u32 0
//   8  u64 sequence (the newer slot has the higher one)
//  16  u64 entries lost, not carried yet
//  24  u64 not told to "errors.log"
//  32  u64 not told to the System log
//  40  u64 refusals counted for a summary not written yet
//  48  u64 check (kLossCheckSeed mixed with the five above)
// The file is made at its full size when first opened, so that a change is
// an overwrite in place that needs no room on a full disk.
//
// Changes are additions (results never go below 0), made under the file's
// advisory lock and this object's mutex: two writers in one or two
// processes add up, never overwrite each other. Thread-safe.
#ifndef EXTENSIONS_AUDITLOG_LOSS_STORE_H_
#define EXTENSIONS_AUDITLOG_LOSS_STORE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/thread_annotations.h"
#include "platform/os/file.h"
#include "platform/os/sync.h"

namespace fennick {

inline constexpr const char kLossStoreName[] = ".KestrinAudit.losses";
inline constexpr size_t kLossSlotSize = 56;
inline constexpr size_t kLossSlots = 2;
inline constexpr uint32_t kLossSlotMagic = 0x314C4C41;  // "ALL1"
inline constexpr uint64_t kLossCheckSeed = 0x9E3779B97F4A7C15ull;
// How long a change waits for another process's lock on the file.
inline constexpr uint32_t kLossStoreLockWaitMs = 2000;

// Where a loss is told.
enum LossChannel : size_t { kLossErrorsLog = 0, kLossSystemLog = 1, kLossChannels = 2 };

struct LossCounts {
  uint64_t uncarried = 0;
  std::array<uint64_t, kLossChannels> untold{};
  uint64_t unsummed = 0;
  bool operator==(const LossCounts&) const = default;
};

// A change: each part is added (negative: taken away).
struct LossChange {
  int64_t uncarried = 0;
  std::array<int64_t, kLossChannels> untold{};
  int64_t unsummed = 0;
};

// The store's default path, in the event-log folder in force.
[[nodiscard]] std::string DefaultLossStorePath();

class CLossStore {
 public:
  // An empty path keeps nothing (every call fails).
  explicit CLossStore(std::string path) : path_(std::move(path)) {}
  ~CLossStore();
  CLossStore(const CLossStore&) = delete;
  CLossStore& operator=(const CLossStore&) = delete;

  // The counts in the file: zero when it is missing, refused or holds no
  // whole slot.
  [[nodiscard]] LossCounts Load();
  // Adds `change` to the file's counts and syncs. Opens (making it at its
  // full size, then syncing it and its folder) on first need; false when
  // the file cannot be opened, is refused, or the write or sync fails.
  bool Add(const LossChange& change);

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  bool OpenLocked() EXCLUSIVE_LOCKS_REQUIRED(lock_);
  [[nodiscard]] LossCounts ReadLocked(uint64_t* sequence) EXCLUSIVE_LOCKS_REQUIRED(lock_);

  const std::string path_;
  platform::CriticalSection lock_;
  platform::FileHandle file_ GUARDED_BY(lock_) = platform::kInvalidFile;
};

}  // namespace fennick

#endif  // EXTENSIONS_AUDITLOG_LOSS_STORE_H_
