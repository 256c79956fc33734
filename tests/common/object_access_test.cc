/*
 * Checks how access settings for shared objects are set up from the registry. With the security
 * key deleted, InitObjectAccess gives mode 0660 and no group. With a group name stored, the mode
 * passed in is kept, and the group resolves to its gid; an unknown or empty name gives
 * kObjectAccessNoGroup.
 */
#include "common/object_access.h"

#include <gtest/gtest.h>

#include "platform/os/account.h"
#include "platform/os/registry.h"

namespace {

TEST(ObjectAccessTest, ModeAndTheDmiUsersGroup) {
  (void)platform::RegDeleteKey(platform::kRegLocalMachine, kObjectAccessSecurityKey);
  ObjectAccess a;
  InitObjectAccess(&a);
  EXPECT_EQ(0660u, a.mode);
  EXPECT_EQ(kObjectAccessNoGroup, a.gid);

  std::string name;
  // The name of gid 0 is looked up at run time, so the existing-group case holds on any host.
  ASSERT_TRUE(platform::GroupNameOfGid(0, &name));
  struct Case {
    std::string group;
    uint32_t gid;
  };
  const Case cases[] = {{name, 0}, {"no-such-group-here", kObjectAccessNoGroup},
                        {"", kObjectAccessNoGroup}};
  for (const Case& c : cases) {
    ASSERT_EQ(0u, platform::RegSetString(platform::kRegLocalMachine, kObjectAccessSecurityKey,
                                         kObjectAccessGroupValue, c.group));
    InitObjectAccess(&a, 0644);
    EXPECT_EQ(0644u, a.mode) << c.group;
    EXPECT_EQ(c.gid, a.gid) << c.group;
  }
}

}  // namespace
