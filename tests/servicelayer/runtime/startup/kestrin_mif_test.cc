// The service layer's own MIF: it compiles, installs as component 1 and
// has every group and attribute the core, the secure provider and the
// monitor look for, with the shapes they check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.h"
#include "servicelayer/db/db_records.h"
#include "servicelayer/platform/os_locks.h"
#include "tests/servicelayer/db/db_test_util.h"
#include "tests/servicelayer/dbfiles/dbfiles_test_util.h"

namespace {

const std::string kOwnMif = std::string(DMI_SOURCE_DIR) + "/servicelayer/runtime/startup/Kestrin.mif";

class KestrinMifTest : public dbtest::EngineTest {
 protected:
  void SetUp() override {
    OsGlobalLockGuard lock;
    EngineTest::SetUp();
    CreateDb();
    ASSERT_EQ(0u, dbfilestest::CompileAndLoad(kOwnMif.c_str(), dir_.string()));
    ASSERT_EQ(1u, DbGetHighestComponentId());
  }
  // The id of the only group of component 1 with `cls`; 0 when not exactly one.
  uint32_t GroupOfClass(const std::string& cls) {
    uint32_t found = 0, count = 0;
    for (uint32_t g = 1; g < 64; ++g) {
      if (DbFindGroup(1, g) != nullptr && dbtest::Text(DbGetGroupClass(1, g)) == cls) {
        found = g;
        ++count;
      }
    }
    return count == 1 ? found : 0;
  }
  // Types (and access modes) of the group's attributes in list order.
  std::vector<uint32_t> Field(uint32_t group, uint32_t offset) {
    std::vector<uint32_t> out;
    for (uint32_t a = 0;;) {
      const uint8_t* attr = DbScanNextAttribute(1, group, a);
      if (attr == nullptr) break;
      a = bytes::Get32(attr + kDbRecId);
      out.push_back(bytes::Get32(attr + offset) & 0x7FFFFFFF);
    }
    return out;
  }
  std::string Value(uint32_t group, uint32_t attribute) {
    const uint8_t* attr = DbFindAttribute(1, group, attribute);
    if (attr == nullptr) return "<none>";
    const uint8_t* value = DbGetAttributeValue(attr, kPfRead);
    if (value == nullptr) return "<none>";
    const uint8_t* data = DbGetValueData(value, kPfRead);
    return data == nullptr ? "<none>" : dbtest::Text(data);
  }
};

TEST_F(KestrinMifTest, OwnComponentHasTheConfigurationGroups) {
  OsGlobalLockGuard lock;
  ASSERT_NE(nullptr, DbFindComponent(1));
  EXPECT_EQ("Quennel  DMI Service Provider (Win32) V2.75", Value(1, 3));
  EXPECT_EQ("none", Value(3, 1));
  // Group 3: library, entry point and 26 command flags, all read-only.
  std::vector<uint32_t> types = Field(3, kDbAttrType);
  ASSERT_EQ(28u, types.size());
  EXPECT_EQ(8u, types[0]);
  EXPECT_EQ(8u, types[1]);
  for (size_t i = 2; i < types.size(); ++i) EXPECT_EQ(5u, types[i]) << i + 1;
  for (uint32_t access : Field(3, kDbAttrAccess)) EXPECT_EQ(1u, access);
  EXPECT_EQ((std::vector<uint32_t>{8, 5, 5}), Field(2, kDbAttrType));
}

TEST_F(KestrinMifTest, GroupsFoundByClassHaveTheirShapes) {
  OsGlobalLockGuard lock;
  struct Case {
    const char* cls;
    std::vector<uint32_t> types;
    bool readOnly;
  } cases[] = {
      {"DMTF|SP Characteristics|001", {5, 5}, true},
      {"DMTF|POLICY_DB|001", {8, 5, 5, 8, 5, 8, 5, 7}, false},
      {"DMTF|SP Logging and Security Indication Characteristics|001", {5, 5, 5, 8}, false},
      {"EventGeneration|DMTF^^Security Indication|001", {5, 5, 5, 5, 8, 5, 5}, true},
      {"DMTF|SP Indication Subscription|001", {8, 8, 8, 5, 11, 11, 5}, false},
      {"DMTF|SPFilterInformation|001", {8, 8, 8, 5, 5, 8, 5}, false},
  };
  for (const Case& c : cases) {
    uint32_t g = GroupOfClass(c.cls);
    ASSERT_NE(0u, g) << c.cls;
    EXPECT_EQ(c.types, Field(g, kDbAttrType)) << c.cls;
    if (c.readOnly) {
      for (uint32_t access : Field(g, kDbAttrAccess)) EXPECT_EQ(1u, access) << c.cls;
    }
  }
}

}  // namespace
