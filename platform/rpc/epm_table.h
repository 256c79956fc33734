// The endpoint mapper's entry table: which server endpoint (a tower) serves
// which interface and object, who registered it, in memory only.
//
// Every entry records its owner: the uid and the process (pid and the
// process's start time, so that a reused pid is not taken for the owner)
// of the local caller that inserted it. Entries of a process that has ended
// are dropped by a sweep of the whole table, which an insert, a lookup or a
// map runs at most once per sweep interval (kLivenessSweepInterval), so a
// caller cannot make the table read every owner's process state on each
// call; an insert that the bounds would refuse sweeps at once as well and
// is weighed again. A lookup may list an entry of a process that ended
// since the last sweep. A map checks the owner of each tower it hands out
// and of each entry that decides which object a group serves, so it never
// sends a client to the endpoint of an ended process (whose port another
// account may have taken since). The liveness test is a parameter, for
// tests.
//
// Rules:
// - Insert with replace drops the owner uid's entries of the same object,
//   interface (UUID and both versions), transfer syntax and protocol
//   sequence before adding; entries of other uids are never replaced.
//   Without replace an entry equal to one there (object and tower bytes)
//   is not added twice. An insert is all or nothing.
// - Delete removes entries equal in object and tower bytes; an entry that
//   is not there gives kEptNotRegistered, an entry of another uid
//   kRpcAccessDenied, and then nothing is removed.
// - Lookup reads in insertion order, from a cursor (the sequence number of
//   the last entry given) and at most `max` entries a call.
// - Map gives the towers of trusted owners (root and the uids the table is
//   told to trust: the mapper's own and the service's) before those of
//   other accounts, each group in insertion order, so an account that
//   registers an interface before its real server cannot take that
//   server's clients: a client resolving a partial binding takes the first
//   tower. Its cursor holds the group and the sequence number.
// - The table holds at most kMaxEntries entries, kMaxEntriesPerUid of one
//   uid; beyond that an insert gives kEptCantPerformOp.
//
// Thread-safe: one lock guards the table; no call is made under it but the
// liveness test.
#ifndef PLATFORM_RPC_EPM_TABLE_H_
#define PLATFORM_RPC_EPM_TABLE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rpc/epm_tower.h"
#include "platform/rpc/rpc_status.h"
#include "platform/rpc/uuid.h"

namespace platform::rpc {

// Statuses of the endpoint mapper's wire (DCE ept_s_* codes).
inline constexpr uint32_t kEptCantPerformOp = 0x16c9a0cd;
inline constexpr uint32_t kEptInvalidEntry = 0x16c9a0d3;
inline constexpr uint32_t kEptInvalidContext = 0x16c9a0d5;
inline constexpr uint32_t kEptNotRegistered = 0x16c9a0d6;

inline constexpr size_t kMaxEntries = 4096;
inline constexpr size_t kMaxEntriesPerUid = 1024;
// The longest annotation, its NUL included.
inline constexpr size_t kMaxAnnotationSize = 64;

// Lookup inquiry types and version options.
inline constexpr uint32_t kEpAllElements = 0;
inline constexpr uint32_t kEpMatchByIf = 1;
inline constexpr uint32_t kEpMatchByObj = 2;
inline constexpr uint32_t kEpMatchByBoth = 3;
inline constexpr uint32_t kVersAll = 1;
inline constexpr uint32_t kVersCompatible = 2;
inline constexpr uint32_t kVersExact = 3;
inline constexpr uint32_t kVersMajorOnly = 4;
inline constexpr uint32_t kVersUpTo = 5;

struct EpmOwner {
  uint32_t uid = 0;
  uint32_t pid = 0;
  uint64_t startTime = 0;  // the process's start in clock ticks since boot; 0 unknown
};

struct EpmEntry {
  Uuid object;
  std::vector<uint8_t> tower;  // as inserted
  Tower decoded;               // the same, read
  std::string annotation;      // without its NUL
  EpmOwner owner;
  uint64_t sequence = 0;  // insertion order, from 1
};

struct EpmFilter {
  uint32_t inquiry = kEpAllElements;
  Uuid object;
  SyntaxId iface;
  uint32_t versOption = kVersAll;
};

// A cursor's position: 0 starts at the beginning.
using EpmCursor = uint64_t;

// How long a liveness sweep of the whole table stands before an insert, a
// lookup or a map runs the next one.
inline constexpr std::chrono::milliseconds kLivenessSweepInterval{1000};

// Root and the effective uid of this process.
[[nodiscard]] std::vector<uint32_t> DefaultTrustedUids();

struct EpmTableOptions {
  // Owners whose towers a map gives first (see above).
  std::vector<uint32_t> trustedUids = DefaultTrustedUids();
  std::chrono::milliseconds sweepInterval = kLivenessSweepInterval;
};

// The start time of process `pid` (0 when it cannot be read).
[[nodiscard]] uint64_t ProcessStartTime(uint32_t pid);
// True while the process of `owner` runs (the same pid and start time).
[[nodiscard]] bool ProcessAlive(const EpmOwner& owner);

class EpmTable {
 public:
  using AliveFn = std::function<bool(const EpmOwner&)>;
  explicit EpmTable(AliveFn alive = ProcessAlive, EpmTableOptions options = {})
      : alive_(std::move(alive)), options_(std::move(options)) {}

  // What a caller sends: object, tower bytes, annotation. Towers that do
  // not decode give kEptInvalidEntry; an annotation of kMaxAnnotationSize
  // bytes or more kEptInvalidEntry.
  struct NewEntry {
    Uuid object;
    std::vector<uint8_t> tower;
    std::string annotation;
  };
  [[nodiscard]] uint32_t Insert(const std::vector<NewEntry>& entries, bool replace, const EpmOwner& owner);
  [[nodiscard]] uint32_t Delete(const std::vector<NewEntry>& entries, uint32_t uid);

  // Up to `max` entries after `*cursor` that pass `filter`; *cursor moves
  // past the last one given, *more tells whether any further entry passes.
  void Lookup(const EpmFilter& filter, size_t max, EpmCursor* cursor, std::vector<EpmEntry>* out, bool* more);
  // Up to `max` towers of the entries after `*cursor` that serve the
  // query tower's interface (same UUID and major version, a minor version
  // not below the query's), transfer syntax and protocol sequence, for
  // `object`, trusted owners' first; a non-nil object without entries of
  // its own (among the trusted owners' or among the others') is served by
  // the entries of the nil object.
  void Map(const Tower& query, const Uuid& object, size_t max, EpmCursor* cursor,
           std::vector<std::vector<uint8_t>>* out, bool* more);

  [[nodiscard]] size_t size();

 private:
  void SweepLocked();
  void SweepIfDueLocked();
  [[nodiscard]] bool Trusted(const EpmOwner& owner) const;
  AliveFn alive_;
  const EpmTableOptions options_;
  std::mutex mu_;
  std::vector<EpmEntry> entries_;  // ascending sequence
  uint64_t nextSequence_ = 1;
  bool swept_ = false;  // lastSweep_ holds a time
  std::chrono::steady_clock::time_point lastSweep_;
};

}  // namespace platform::rpc

#endif  // PLATFORM_RPC_EPM_TABLE_H_
