/*
 * Keeps the loss counts in a fixed file of two checked slots, guarded between threads by lock_ and
 * between processes by the file's advisory lock. Each public call opens the file on first need
 * (OpenLocked), takes the file lock (FileLockScope) and reads the newest whole slot (ReadLocked).
 * Add then writes the summed counts to the other slot under the next sequence and syncs. PutSlot
 * and GetSlot encode and decode one slot, and both agree on it through CheckOf.
 */
#include "extensions/auditlog/loss_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>

#include "base/bytes.h"
#include "platform/os/eventlog.h"
#include "platform/os/file_ops.h"
#include "platform/os/thread.h"
#include "platform/os/win32_error.h"

namespace fennick {
namespace {

// What the counts say of other accounts' requests is the service's own.
constexpr uint32_t kLossStoreMode = 0600;
constexpr size_t kLossFileSize = kLossSlotSize * kLossSlots;
constexpr uint32_t kLockRetryMs = 1;

// Byte offsets inside one slot: kCheckAt plus 8 is 56, which fills kLossSlotSize exactly.
constexpr size_t kMagicAt = 0;
constexpr size_t kSequenceAt = 8;
constexpr size_t kUncarriedAt = 16;
constexpr size_t kUntoldAt = 24;  // one u64 per channel
constexpr size_t kUnsummedAt = 40;
constexpr size_t kCheckAt = 48;

// Mixes the sequence, then each count in slot order, by multiply-and-rotate steps; GetSlot
// recomputes it from the bytes it read and compares it with the stored check.
uint64_t CheckOf(uint64_t sequence, const LossCounts& c) {
  uint64_t h = kLossCheckSeed ^ sequence;
  h = std::rotl(h, 17) ^ c.uncarried;
  for (uint64_t u : c.untold) h = std::rotl(h * 0x100000001B3ull, 17) ^ u;
  return std::rotl(h * 0x100000001B3ull, 17) ^ c.unsummed;
}

void PutSlot(uint8_t* p, uint64_t sequence, const LossCounts& c) {
  bytes::Put32(p + kMagicAt, kLossSlotMagic);
  bytes::Put32(p + kMagicAt + 4, 0);
  bytes::Put64(p + kSequenceAt, sequence);
  bytes::Put64(p + kUncarriedAt, c.uncarried);
  for (size_t i = 0; i < kLossChannels; ++i) bytes::Put64(p + kUntoldAt + 8 * i, c.untold[i]);
  bytes::Put64(p + kUnsummedAt, c.unsummed);
  bytes::Put64(p + kCheckAt, CheckOf(sequence, c));
}

// A whole slot: its counts and sequence.
bool GetSlot(const uint8_t* p, uint64_t* sequence, LossCounts* c) {
  // A wrong magic, as in a slot of zeros, fails before any count is read; the counts are built in
  // a local copy, so *c is left untouched when the check does not match.
  if (bytes::Get32(p + kMagicAt) != kLossSlotMagic) return false;
  LossCounts counts;
  *sequence = bytes::Get64(p + kSequenceAt);
  counts.uncarried = bytes::Get64(p + kUncarriedAt);
  for (size_t i = 0; i < kLossChannels; ++i) counts.untold[i] = bytes::Get64(p + kUntoldAt + 8 * i);
  counts.unsummed = bytes::Get64(p + kUnsummedAt);
  if (bytes::Get64(p + kCheckAt) != CheckOf(*sequence, counts)) return false;
  *c = counts;
  return true;
}

// Adds a signed change and clamps it to the uint64 range, so counts never wrap: 5 plus -7 gives 0,
// and UINT64_MAX - 1 plus 3 gives UINT64_MAX.
uint64_t AddClamped(uint64_t value, int64_t change) {
  if (change >= 0) {
    const uint64_t up = static_cast<uint64_t>(change);
    return value > UINT64_MAX - up ? UINT64_MAX : value + up;
  }
  // Negates without signed overflow: for INT64_MIN, -(change + 1) is INT64_MAX, and adding 1 as
  // unsigned gives 2^63; for -3 it gives 2 + 1 = 3.
  const uint64_t down = static_cast<uint64_t>(-(change + 1)) + 1;
  return value > down ? value - down : 0;
}

// Holds the file's advisory lock for a scope.
class FileLockScope {
 public:
  // Retries every kLockRetryMs while the lock fails only because another holder has it, until
  // kLossStoreLockWaitMs pass; any other error ends the wait at once with held() false.
  explicit FileLockScope(platform::FileHandle h) : h_(h) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(kLossStoreLockWaitMs);
    while (!(held_ = platform::Fs().lock(h_, platform::FileLockKind::kExclusive))) {
      if (platform::LastError() != platform::kErrorLockViolation ||
          std::chrono::steady_clock::now() >= deadline) {
        return;
      }
      platform::SleepMs(kLockRetryMs);
    }
  }
  ~FileLockScope() {
    if (held_) (void)platform::Fs().unlock(h_);
  }
  FileLockScope(const FileLockScope&) = delete;
  FileLockScope& operator=(const FileLockScope&) = delete;
  [[nodiscard]] bool held() const { return held_; }

 private:
  platform::FileHandle h_;
  bool held_ = false;
};

}  // namespace

std::string DefaultLossStorePath() {
  return platform::JoinPath(platform::EventLogFolder(), kLossStoreName);
}

CLossStore::~CLossStore() {
  platform::CriticalSectionGuard guard(lock_);
  if (file_ != platform::kInvalidFile) (void)platform::Fs().close(file_);
}

// Keeps the first handle it opens for the object's life; the file is opened without following a
// link and is made with mode 0600 when missing.
bool CLossStore::OpenLocked() {
  if (file_ != platform::kInvalidFile) return true;
  if (path_.empty()) return false;
  const platform::FileOps& fs = platform::Fs();
  platform::FileHandle h = fs.openNoFollow(path_, platform::FileAccess::kReadWrite,
                                           platform::FileDisposition::kOpenAlways, kLossStoreMode);
  if (h == platform::kInvalidFile) return false;
  // The file is refused unless the effective uid owns it and no group or other permission bit is
  // set.
  struct stat st {};
  // Only the writer's own file: another account's could hide or fake losses.
  if (::fstat(h, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    (void)fs.close(h);
    return false;
  }
  // A size of zero or below writes the whole file as zeros. A short size such as 60 bytes after a
  // crash writes only bytes 60 to 111, so a whole slot 0 stays readable. The file and its folder
  // are synced before the handle is kept.
  const int64_t size = fs.size(h);
  if (size < static_cast<int64_t>(kLossFileSize)) {
    // Made (or cut short by a crash while it was made): its full size now,
    // keeping a whole slot it may hold.
    uint8_t zeros[kLossFileSize] = {};
    const uint64_t from = size > 0 ? static_cast<uint64_t>(size) : 0;
    if (fs.writeAt(h, zeros + from, kLossFileSize - from, from) !=
            static_cast<int64_t>(kLossFileSize - from) ||
        !fs.sync(h) || !platform::SyncFolderOf(path_)) {
      (void)fs.close(h);
      return false;
    }
  }
  file_ = h;
  return true;
}

// Picks the slot with the highest sequence among those GetSlot accepts. With no such slot, or a
// short read, it gives zero counts and *sequence 0, so the next Add writes sequence 1 into slot 1.
LossCounts CLossStore::ReadLocked(uint64_t* sequence) {
  *sequence = 0;
  LossCounts newest;
  uint8_t buf[kLossFileSize] = {};
  if (platform::Fs().readAt(file_, buf, kLossFileSize, 0) != static_cast<int64_t>(kLossFileSize)) {
    return newest;
  }
  bool found = false;
  for (size_t i = 0; i < kLossSlots; ++i) {
    uint64_t seq = 0;
    LossCounts c;
    if (GetSlot(buf + i * kLossSlotSize, &seq, &c) && (!found || seq > *sequence)) {
      found = true;
      *sequence = seq;
      newest = c;
    }
  }
  return newest;
}

LossCounts CLossStore::Load() {
  platform::CriticalSectionGuard guard(lock_);
  if (!OpenLocked()) return {};
  FileLockScope fileLock(file_);
  if (!fileLock.held()) return {};
  uint64_t sequence = 0;
  return ReadLocked(&sequence);
}

bool CLossStore::Add(const LossChange& change) {
  platform::CriticalSectionGuard guard(lock_);
  if (!OpenLocked()) return false;
  FileLockScope fileLock(file_);
  if (!fileLock.held()) return false;
  uint64_t sequence = 0;
  LossCounts c = ReadLocked(&sequence);
  c.uncarried = AddClamped(c.uncarried, change.uncarried);
  for (size_t i = 0; i < kLossChannels; ++i) c.untold[i] = AddClamped(c.untold[i], change.untold[i]);
  c.unsummed = AddClamped(c.unsummed, change.unsummed);
  // The new sequence picks the slot after the newest: sequence 5 sits in slot 1, so sequence 6
  // goes to slot 0, and slot 1 stays whole if this write is torn.
  ++sequence;
  uint8_t slot[kLossSlotSize];
  PutSlot(slot, sequence, c);
  const uint64_t at = (sequence % kLossSlots) * kLossSlotSize;
  return platform::Fs().writeAt(file_, slot, kLossSlotSize, at) ==
             static_cast<int64_t>(kLossSlotSize) &&
         platform::Fs().sync(file_);
}

}  // namespace fennick
