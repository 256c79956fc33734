// The database part of the core's start: a fresh start installs the own
// MIF, writes its settings and a backup copy; a second start keeps the
// database; an older own component is reinstalled, and a reinstall that
// fails rolls back instead of losing the database; a broken own MIF on a
// fresh start leaves no database behind.
#include "servicelayer/runtime/startup/core_start.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/db_files.h"
#include "servicelayer/db/db_records.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/runtime/install/inst_indication.h"
#include "servicelayer/runtime/install/install_commands.h"
#include "servicelayer/runtime/namecache/name_cache.h"
#include "servicelayer/runtime/startup/internal_commands.h"
#include "tests/support/indication_decoder.h"
#include "tests/servicelayer/db/db_files_test_util.h"

namespace {

namespace fs = std::filesystem;

const std::string kOwnMif = std::string(DMI_SOURCE_DIR) + "/servicelayer/runtime/startup/Kestrin.mif";

class CoreStartTest : public dbtest::DmiPathTest {
 protected:
  void SetUp() override {
    DmiPathTest::SetUp();
    own_ = Kept("Kestrin.mif");
    fs::copy_file(kOwnMif, own_);
    options_.ownMifPath = own_.c_str();
  }
  void TearDown() override {
    NameCacheClear();
    DmiPathTest::TearDown();
  }
  // Closes the database as a stop does.
  void Stop() {
    ASSERT_EQ(0u, DbClose(1));
    DbResetCaches();
  }
  std::string Text(uint32_t group, uint32_t attribute) {
    const uint8_t* attr = DbFindAttribute(1, group, attribute);
    if (attr == nullptr) return "<none>";
    uint8_t value[kDbValueSize];
    std::memcpy(value, DbGetAttributeValue(attr, kPfRead), kDbValueSize);
    return dbtest::Text(DbGetValueData(value, kPfRead));
  }
  std::string own_;
  SrvStartOptions options_;
};

TEST_F(CoreStartTest, FreshStartInstallsWritesSettingsAndABackupCopy) {
  OsGlobalLockGuard lock;
  ASSERT_EQ(0u, SrvStartDatabase(options_));
  EXPECT_EQ(kSrvProviderDescription, Text(1, 3));
  EXPECT_EQ(SlDbMifdbDir(), Text(2, 1));
  EXPECT_TRUE(fs::exists(Kept("sldb.dmi")));
  EXPECT_TRUE(NameCacheIsOn());
  EXPECT_EQ(0u, SrvState().restrictShm);
  EXPECT_FALSE(SrvState().securityConfigured);  // "none"
  EXPECT_EQ(0, SrvOwnMifOutdated());
  Stop();
  // A second start keeps what is there.
  ASSERT_EQ(0u, SrvStartDatabase(options_));
  EXPECT_EQ(1u, DbGetHighestComponentId());
  EXPECT_EQ(kSrvProviderDescription, Text(1, 3));
}

TEST_F(CoreStartTest, InternalListAnswersFitTheIndications) {
  OsGlobalLockGuard lock;
  SrvInstallInternalCommands();
  ASSERT_EQ(0u, SrvStartDatabase(options_));
  std::vector<uint8_t> confirm;
  uint32_t count = 0;
  ASSERT_TRUE(SrvInternalList(0x200, 1, 0, &confirm, &count));
  EXPECT_EQ(1u, count);
  EXPECT_EQ(1u, bytes::Get32(confirm.data()));     // the component's id
  EXPECT_EQ(9u, bytes::Get32(confirm.data() + 12));  // its nine groups
  std::vector<uint8_t> block = InstComponentDeletedBlock(
      {confirm.data(), static_cast<uint32_t>(confirm.size()), count});
  ASSERT_FALSE(block.empty());
  std::string name;
  ASSERT_TRUE(indtest::Reader(block.data(), block.size()).Counted(bytes::Get32(block.data() + 80 + 8), &name));
  EXPECT_EQ("DMI Service Provider", name);
  ASSERT_TRUE(SrvInternalList(0x204, 1, 5, &confirm, &count));
  EXPECT_EQ(5u, bytes::Get32(confirm.data()));
  EXPECT_FALSE(InstGroupAddedBlock(1, {confirm.data(), static_cast<uint32_t>(confirm.size()), count},
                                   nullptr, nullptr).empty());
  InstSetHooks(nullptr);
}

TEST_F(CoreStartTest, StoredDescriptionDecidesTheReinstall) {
  OsGlobalLockGuard lock;
  ASSERT_EQ(0u, SrvStartDatabase(options_));
  struct Case {
    const char* stored;
    int outdated;
  } cases[] = {{"Quennel  DMI Service Provider (Win32) V2.74", 1},
               {"Quennel  DMI Service Provider (Win32) V2.75", 0},
               {"x V9.99", 0},
               {"abc", 1}};
  for (const Case& c : cases) {
    DbRef attr = DbFindAttributeRef(1, 1, 3);
    DbRef value, data;
    ASSERT_TRUE(DbGetFieldRef(attr, kDbAttrValue, &value));
    uint32_t n = static_cast<uint32_t>(std::strlen(c.stored)) + 4;
    ASSERT_TRUE(DbUpdateValue(value, n, n));
    ASSERT_TRUE(DbGetFieldRef(value, kDbValueData, &data));
    uint8_t* p = DbGetRecord(data, n, kPfDirty);
    bytes::Put32(p, n - 4);
    std::memcpy(p + 4, c.stored, n - 4);
    EXPECT_EQ(c.outdated, SrvOwnMifOutdated()) << c.stored;
  }
  // The last stored text ("abc") is older: the next start reinstalls.
  ASSERT_EQ(0u, DbCommit(DbHandle()));
  Stop();
  ASSERT_EQ(0u, SrvStartDatabase(options_));
  EXPECT_EQ(kSrvProviderDescription, Text(1, 3));
  EXPECT_EQ(1u, DbGetHighestComponentId()) << "reinstalled in place of component 1";
}

TEST_F(CoreStartTest, FailedReinstallRollsBackAndKeepsTheDatabase) {
  OsGlobalLockGuard lock;
  ASSERT_EQ(0u, SrvStartDatabase(options_));
  // Make the stored copy older, then break the own MIF on disk.
  DbRef attr = DbFindAttributeRef(1, 1, 3);
  DbRef value, data;
  ASSERT_TRUE(DbGetFieldRef(attr, kDbAttrValue, &value));
  ASSERT_TRUE(DbUpdateValue(value, 9, 9));
  ASSERT_TRUE(DbGetFieldRef(value, kDbValueData, &data));
  uint8_t* p = DbGetRecord(data, 9, kPfDirty);
  bytes::Put32(p, 5);
  std::memcpy(p + 4, "V1.00", 5);
  ASSERT_EQ(0u, DbCommit(DbHandle()));
  Stop();
  std::ofstream(own_, std::ios::trunc) << "Start Component\n  Name = \n";
  EXPECT_EQ(kSrvEvOwnMifFailed, SrvStartDatabase(options_));
  EXPECT_TRUE(fs::exists(Mifdb("sldb.dmi"))) << "the database is kept";
  EXPECT_EQ((std::vector<uint32_t>{kSrvEvOwnMifFailed}), EventIds());
  // The event names the file, how many errors it has and where they are.
  const std::string said = Events().back().second;
  const std::string errorFile = Mifdb(fs::path(own_).stem().string() + ".err");
  EXPECT_EQ(0u, said.rfind(own_ + ": ", 0)) << said;
  EXPECT_NE(std::string::npos, said.find(" error")) << said;
  const std::string tail = ", see " + errorFile + " (mifc " + own_ + " gives each message's meaning)";
  EXPECT_EQ(tail, said.substr(said.size() - std::min(said.size(), tail.size()))) << said;
  EXPECT_TRUE(fs::exists(errorFile));
  DbClose(0);
  DbResetCaches();
  // The good MIF back: the next start reinstalls over the rolled-back file.
  fs::copy_file(kOwnMif, own_, fs::copy_options::overwrite_existing);
  ASSERT_EQ(0u, SrvStartDatabase(options_));
  EXPECT_EQ(kSrvProviderDescription, Text(1, 3));
}

TEST_F(CoreStartTest, BrokenOwnMifOnAFreshStartLeavesNoDatabase) {
  OsGlobalLockGuard lock;
  struct Case {
    std::string text;
    bool present;
    uint32_t event;
  } cases[] = {
      {"Start Component\n  Name = \n", true, kSrvEvOwnMifFailed},
      {std::string("\xFF\xFES\0t\0", 6), true, kSrvEvOwnMifNotIso},  // UCS-2
      {"", false, kSrvEvOwnMifMissing},
  };
  for (const Case& c : cases) {
    fs::remove(own_);
    if (c.present) std::ofstream(own_, std::ios::binary) << c.text;
    EXPECT_EQ(c.event, SrvStartDatabase(options_)) << c.event;
    EXPECT_FALSE(fs::exists(Mifdb("sldb.dmi"))) << c.event;
    DbClose(0);
    DbResetCaches();
  }
}

}  // namespace
