// A file-operations table for tests, installed under everything that goes
// through platform::Fs(). It passes every call to the real files and can:
//  - count the calls (every member but close);
//  - fail the n-th call once with a chosen errno, optionally only calls of
//    chosen kinds (EIO on a read, ENOSPC on a write, ...);
//  - "stop the machine" at the k-th call: that call and every later one
//    fails with EIO and does nothing, so the code under test runs its
//    failure paths without touching the disk;
//  - kill the process with SIGKILL at the k-th call, before it runs;
//  - run out of room: with a limit set, writes and extending cuts that
//    would make files grow by more than the room left write what fits and
//    fail with ENOSPC, as a full file system does (overwriting bytes a
//    file has needs no room; a cut gives room back);
//  - lose power: with tracking on it remembers, per file (inode), the
//    bytes it had at its last sync, and every create, rename, link and
//    remove that no sync of its folders has made durable yet; PowerLoss()
//    undoes those in reverse order and puts every file back to its synced
//    bytes, as a machine that lost its page cache would find the disk;
//    TornPowerLoss() does the same but lets every other 512-byte block
//    written since the last sync reach the disk (a partial write-back, in
//    an order other than the writes').
// Syncs are modelled, never passed on: a test that does not cut the power
// has no use for them, and they would only make it slow. Syncs of files
// can be switched off (they still reach the disk, but the
// fake forgets nothing), to show that a test depends on them.
//
// One instance at a time (the table has no context); the scope restores
// the table it replaced. Thread-safe: one mutex guards the state.
#ifndef TESTS_SUPPORT_TEST_FS_H_
#define TESTS_SUPPORT_TEST_FS_H_

#include <cstdint>
#include <string>

#include "platform/os/file_ops.h"

namespace testfs {

enum OpKind : uint32_t {
  kOpOpen = 1u << 0,
  kOpRead = 1u << 1,  // read and readAt
  kOpWrite = 1u << 2,  // write and writeAt
  kOpSync = 1u << 3,
  kOpTruncate = 1u << 4,
  kOpRename = 1u << 5,  // rename and replace
  kOpLink = 1u << 6,
  kOpRemove = 1u << 7,
  kOpSyncDir = 1u << 8,
  kOpLock = 1u << 9,
  kOpList = 1u << 10,
  kOpCreateTemp = 1u << 11,
  kOpOther = 1u << 12,  // seek, size, unlock
  kOpAll = 0xFFFFFFFFu,
};

class TestFs {
 public:
  // `root` is the folder under which PowerLoss() looks for files to put
  // back; its stash of removed and replaced files lives in it too.
  explicit TestFs(const std::string& root);
  ~TestFs();
  TestFs(const TestFs&) = delete;
  TestFs& operator=(const TestFs&) = delete;

  // Calls counted so far.
  [[nodiscard]] uint64_t Calls() const;
  void ResetCount();
  // The n-th counted call of a kind in `mask` from now on (1-based) fails
  // once with `err`; 0 disarms.
  void FailNth(uint64_t n, int err, uint32_t mask = kOpAll);
  [[nodiscard]] bool Failed() const;  // the armed failure has happened
  // From the k-th counted call on (1-based) every call fails with EIO.
  void StopAt(uint64_t k);
  [[nodiscard]] bool Stopped() const;
  // At the k-th counted call from now on (1-based) the process kills
  // itself with SIGKILL before the call runs; 0 disarms.
  void KillAt(uint64_t k);
  // From now on files may grow by `bytes` more in all (see above), until
  // UnlimitRoom(). OutOfRoom() tells that a call failed for want of room.
  void LimitRoom(uint64_t bytes);
  void UnlimitRoom();
  [[nodiscard]] bool OutOfRoom() const;
  // Remembering what was not synced (off at start).
  void Track(bool on);
  void IgnoreFileSyncs(bool on);
  // Drops every unsynced write and entry (see above), forgets them, and
  // lets calls pass again.
  void PowerLoss();
  // PowerLoss, but of each file's blocks changed since its last sync those
  // of even (or odd) index keep their new bytes.
  void TornPowerLoss(bool evenBlocks);

 private:
  void LosePower(int keep);
};

}  // namespace testfs

#endif  // TESTS_SUPPORT_TEST_FS_H_
