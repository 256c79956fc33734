// Shared helpers of the database engine's tests: a scratch folder, counted
// strings, an independent whole-file summer, and a fixture that leaves the
// engine's process-wide state as a fresh process has it.
#ifndef TESTS_SERVICELAYER_DB_DB_TEST_UTIL_H_
#define TESTS_SERVICELAYER_DB_DB_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "servicelayer/db/database.h"
#include "servicelayer/db/db_directory.h"
#include "servicelayer/db/db_hooks.h"
#include "servicelayer/db/db_table.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/object_store.h"
#include "servicelayer/db/paged_file.h"
#include "servicelayer/platform/os_file.h"
#include "servicelayer/platform/os_locks.h"

namespace dbtest {

// A counted string {u32 size, bytes}; text bodies carry their terminator.
inline std::vector<uint8_t> Counted(const std::string& text, bool terminate = true) {
  uint32_t n = static_cast<uint32_t>(text.size() + (terminate ? 1 : 0));
  std::vector<uint8_t> out(4 + n, 0);
  out[0] = static_cast<uint8_t>(n);
  out[1] = static_cast<uint8_t>(n >> 8);
  out[2] = static_cast<uint8_t>(n >> 16);
  out[3] = static_cast<uint8_t>(n >> 24);
  std::memcpy(out.data() + 4, text.data(), text.size());
  return out;
}

// The text of a counted string without its terminator; "<null>" for null.
inline std::string Text(const uint8_t* counted) {
  if (counted == nullptr) return "<null>";
  uint32_t n = counted[0] | counted[1] << 8 | counted[2] << 16 | static_cast<uint32_t>(counted[3]) << 24;
  std::string s(reinterpret_cast<const char*>(counted + 4), n);
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// Stores the text as a counted-string record of the open database.
inline DbRef StoreText(const std::string& text) {
  std::vector<uint8_t> c = Counted(text);
  return DbStoreString(c.data());
}

inline std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes `path` hold exactly `b`.
inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Sums the file's little-endian u32 words with its own reads, sharing no
// code with the engine. Fails the test when the size is not whole words.
inline uint32_t RawFileSum(const std::string& path) {
  std::vector<uint8_t> b = FileBytes(path);
  EXPECT_EQ(0u, b.size() % 4);
  uint32_t sum = 0;
  for (size_t i = 0; i + 3 < b.size(); i += 4)
    sum += static_cast<uint32_t>(b[i]) | static_cast<uint32_t>(b[i + 1]) << 8 |
           static_cast<uint32_t>(b[i + 2]) << 16 | static_cast<uint32_t>(b[i + 3]) << 24;
  return sum;
}

// Every test starts with the engine's state as at process start and a
// fresh scratch folder; the open database is the live one at db().
// SetUp and TearDown take the global lock for their own calls; a test
// takes it for its body (or around each call, where it waits on a thread
// that takes it too).
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OsGlobalLockGuard lock;
    ResetEngine();
    dir_ = std::filesystem::current_path() /
           ("t_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    dbPath_ = Path("sldb.dmi");
    OsSetDatabasePath(dbPath_.c_str());
  }
  void TearDown() override {
    OsGlobalLockGuard lock;
    DbClose(0);
    // Every user of the database write handle closes it: a leak keeps the
    // live file open for writing and hides a missing close in the code.
    EXPECT_EQ(0u, PfWriterUsers()) << "the test leaked users of the database write handle";
    ResetEngine();
    std::filesystem::remove_all(dir_);
  }
  static void ResetEngine() {
    DbClose(0);
    PfCacheReset();
    PfSetWriteBack(true);
    PfDisarmWriteBackCounter();
    PfSetWriteBackSignal(nullptr);
    while (PfWriterUsers() > 0) PfCloseWriter();  // after a failure, the next test starts clean
    DbSetOwnComponentMode(false);
    DbSetInstallMode(false);
    DbSetLanguageHooks(nullptr);
    DbSetNameCacheHooks(nullptr);
    DbResetCaches();
    DbAttrIndexFree();
    DbTableCacheClear();
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  const std::string& db() const { return dbPath_; }

  // A fresh database at db(), committed once.
  void CreateDb() {
    ASSERT_EQ(0u, DbCreate(dbPath_.c_str(), kDbHeaderText, kDbDefaultSlots));
    ASSERT_EQ(0u, DbCommit(DbHandle()));
  }
  void Reopen() {
    ASSERT_EQ(0u, DbClose(1));
    DbResetCaches();
    DbAttrIndexFree();
    DbTableCacheClear();
    ASSERT_EQ(0u, DbOpen(dbPath_.c_str(), kDbHeaderText));
  }

  std::filesystem::path dir_;
  std::string dbPath_;
};

}  // namespace dbtest

#endif  // TESTS_SERVICELAYER_DB_DB_TEST_UTIL_H_
