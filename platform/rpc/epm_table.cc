#include "platform/rpc/epm_table.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace platform::rpc {
namespace {

// /proc/PID/stat: "pid (comm) state ppid ..."; the start time is field 22,
// the 20th after the ")" that closes the command name (which may itself
// hold blanks and parentheses).
constexpr int kStartTimeFieldAfterComm = 20;

// A map cursor's top bit: the walk is in the group of untrusted owners.
constexpr EpmCursor kUntrustedGroup = EpmCursor{1} << 63;

bool SameBinding(const EpmEntry& e, const Tower& t) {
  return e.decoded.interface == t.interface && e.decoded.transferSyntax == t.transferSyntax &&
         e.decoded.protseq == t.protseq;
}

bool VersionPasses(const SyntaxId& have, const EpmFilter& f) {
  if (have.uuid != f.iface.uuid) return false;
  switch (f.versOption) {
    case kVersCompatible:
      return have.versMajor == f.iface.versMajor && have.versMinor >= f.iface.versMinor;
    case kVersExact:
      return have.versMajor == f.iface.versMajor && have.versMinor == f.iface.versMinor;
    case kVersMajorOnly:
      return have.versMajor == f.iface.versMajor;
    case kVersUpTo:
      return have.versMajor < f.iface.versMajor ||
             (have.versMajor == f.iface.versMajor && have.versMinor <= f.iface.versMinor);
    default:  // kVersAll and anything unknown
      return true;
  }
}

bool Passes(const EpmEntry& e, const EpmFilter& f) {
  bool byIf = f.inquiry == kEpMatchByIf || f.inquiry == kEpMatchByBoth;
  bool byObj = f.inquiry == kEpMatchByObj || f.inquiry == kEpMatchByBoth;
  if (byIf && !VersionPasses(e.decoded.interface, f)) return false;
  if (byObj && e.object != f.object) return false;
  return true;
}

bool Serves(const EpmEntry& e, const Tower& q, const Uuid& object) {
  const SyntaxId& have = e.decoded.interface;
  return e.object == object && have.uuid == q.interface.uuid && have.versMajor == q.interface.versMajor &&
         have.versMinor >= q.interface.versMinor && e.decoded.transferSyntax == q.transferSyntax &&
         e.decoded.protseq == q.protseq;
}

}  // namespace

uint64_t ProcessStartTime(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int i = 0; i < kStartTimeFieldAfterComm && fields >> field; ++i) {
  }
  if (!fields) return 0;
  try {
    return std::stoull(field);
  } catch (const std::exception&) {
    return 0;
  }
}

std::vector<uint32_t> DefaultTrustedUids() {
  uint32_t self = static_cast<uint32_t>(::geteuid());
  return self == 0 ? std::vector<uint32_t>{0} : std::vector<uint32_t>{0, self};
}

bool ProcessAlive(const EpmOwner& owner) {
  if (owner.pid == 0) return false;
  if (owner.startTime != 0) return ProcessStartTime(owner.pid) == owner.startTime;
  return ::kill(static_cast<pid_t>(owner.pid), 0) == 0 || errno == EPERM;
}

uint32_t EpmTable::Insert(const std::vector<NewEntry>& entries, bool replace, const EpmOwner& owner) {
  if (entries.empty()) return kRpcOk;
  std::vector<EpmEntry> made;
  for (const NewEntry& n : entries) {
    EpmEntry e;
    if (DecodeTower(n.tower, &e.decoded) != kRpcOk || n.annotation.size() >= kMaxAnnotationSize) {
      return kEptInvalidEntry;
    }
    e.object = n.object;
    e.tower = n.tower;
    e.annotation = n.annotation;
    e.owner = owner;
    made.push_back(std::move(e));
  }
  std::lock_guard<std::mutex> lock(mu_);
  SweepIfDueLocked();
  // The table as it would stand before the new entries go in, and whether
  // they fit.
  std::vector<EpmEntry> kept;
  auto fits = [&] {
    kept.clear();
    for (const EpmEntry& old : entries_) {
      bool drop = false;
      for (const EpmEntry& e : made) {
        if (old.owner.uid != owner.uid) break;
        if (replace ? old.object == e.object && SameBinding(old, e.decoded)
                    : old.object == e.object && old.tower == e.tower) {
          drop = true;
          break;
        }
      }
      if (!drop) kept.push_back(old);  // a copy: a refused insert leaves the table as it was
    }
    // Without replace an equal entry is dropped and added again: the
    // newest annotation and owner stand.
    size_t ofUid =
        std::count_if(kept.begin(), kept.end(), [&](const EpmEntry& e) { return e.owner.uid == owner.uid; });
    return kept.size() + made.size() <= kMaxEntries && ofUid + made.size() <= kMaxEntriesPerUid;
  };
  // Only an insert that a bound would refuse reads every owner's process
  // state at once: the entries of ended processes may make the room.
  if (!fits()) {
    SweepLocked();
    if (!fits()) return kEptCantPerformOp;
  }
  for (EpmEntry& e : made) {
    e.sequence = nextSequence_++;
    kept.push_back(std::move(e));
  }
  entries_ = std::move(kept);
  return kRpcOk;
}

uint32_t EpmTable::Delete(const std::vector<NewEntry>& entries, uint32_t uid) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<bool> doomed(entries_.size(), false);
  for (const NewEntry& n : entries) {
    bool found = false;
    for (size_t i = 0; i < entries_.size(); ++i) {
      const EpmEntry& e = entries_[i];
      if (e.object != n.object || e.tower != n.tower) continue;
      if (e.owner.uid != uid) return kRpcAccessDenied;
      doomed[i] = true;
      found = true;
    }
    if (!found) return kEptNotRegistered;
  }
  std::vector<EpmEntry> kept;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (!doomed[i]) kept.push_back(std::move(entries_[i]));
  }
  entries_ = std::move(kept);
  return kRpcOk;
}

void EpmTable::Lookup(const EpmFilter& filter, size_t max, EpmCursor* cursor, std::vector<EpmEntry>* out,
                      bool* more) {
  std::lock_guard<std::mutex> lock(mu_);
  SweepIfDueLocked();
  out->clear();
  *more = false;
  for (const EpmEntry& e : entries_) {
    if (e.sequence <= *cursor || !Passes(e, filter)) continue;
    if (out->size() == max) {
      *more = true;
      break;
    }
    out->push_back(e);
  }
  if (!out->empty()) *cursor = out->back().sequence;
}

void EpmTable::Map(const Tower& query, const Uuid& object, size_t max, EpmCursor* cursor,
                   std::vector<std::vector<uint8_t>>* out, bool* more) {
  std::lock_guard<std::mutex> lock(mu_);
  SweepIfDueLocked();
  out->clear();
  *more = false;
  // Each group (trusted owners, then the others) on its own: the object's
  // entries when the group has any, else the nil object's.
  // Only a live owner's entry of the object counts: one of an owner that
  // ended since the last sweep would hide the group's nil-object towers.
  // Each tower handed out is checked live too; an ended owner's entries go.
  std::vector<std::pair<uint32_t, uint64_t>> gone;
  Uuid wanted[2] = {object, object};
  for (int group = 0; group < 2 && !object.IsNil(); ++group) {
    bool own = std::any_of(entries_.begin(), entries_.end(), [&](const EpmEntry& e) {
      if (Trusted(e.owner) != (group == 0) || !Serves(e, query, object)) return false;
      std::pair<uint32_t, uint64_t> key{e.owner.pid, e.owner.startTime};
      if (std::find(gone.begin(), gone.end(), key) != gone.end()) return false;
      if (alive_(e.owner)) return true;
      gone.push_back(key);
      return false;
    });
    if (!own) wanted[group] = Uuid{};
  }
  // The candidates in answer order: the cursor value of each entry.
  std::vector<std::pair<EpmCursor, size_t>> order;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const EpmEntry& e = entries_[i];
    int group = Trusted(e.owner) ? 0 : 1;
    EpmCursor at = e.sequence | (group == 0 ? 0 : kUntrustedGroup);
    if (at > *cursor && Serves(e, query, wanted[group])) order.emplace_back(at, i);
  }
  std::sort(order.begin(), order.end());
  for (const auto& [at, i] : order) {
    const EpmEntry& e = entries_[i];
    std::pair<uint32_t, uint64_t> key{e.owner.pid, e.owner.startTime};
    if (std::find(gone.begin(), gone.end(), key) != gone.end()) continue;
    if (out->size() == max) {
      *more = true;
      break;
    }
    if (!alive_(e.owner)) {
      gone.push_back(key);
      continue;
    }
    out->push_back(e.tower);
    *cursor = at;
  }
  if (!gone.empty()) {
    std::erase_if(entries_, [&](const EpmEntry& e) {
      return std::find(gone.begin(), gone.end(), std::pair{e.owner.pid, e.owner.startTime}) != gone.end();
    });
  }
}

size_t EpmTable::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

bool EpmTable::Trusted(const EpmOwner& owner) const {
  return std::find(options_.trustedUids.begin(), options_.trustedUids.end(), owner.uid) !=
         options_.trustedUids.end();
}

void EpmTable::SweepIfDueLocked() {
  if (swept_ && std::chrono::steady_clock::now() - lastSweep_ < options_.sweepInterval) return;
  SweepLocked();
}

void EpmTable::SweepLocked() {
  swept_ = true;
  lastSweep_ = std::chrono::steady_clock::now();
  std::vector<std::pair<uint32_t, uint64_t>> gone;
  std::vector<std::pair<uint32_t, uint64_t>> alive;
  std::erase_if(entries_, [&](const EpmEntry& e) {
    std::pair<uint32_t, uint64_t> key{e.owner.pid, e.owner.startTime};
    if (std::find(alive.begin(), alive.end(), key) != alive.end()) return false;
    if (std::find(gone.begin(), gone.end(), key) != gone.end()) return true;
    bool live = alive_(e.owner);
    (live ? alive : gone).push_back(key);
    return !live;
  });
}

}  // namespace platform::rpc
