// Who may change component 1: the service layer itself, root and the
// members of the administrators' group; every other account is refused
// with 523, and other components are not guarded here.
#include "servicelayer/runtime/dispatch/privilege.h"

#include <grp.h>
#include <pwd.h>

#include <gtest/gtest.h>

#include <string>

#include "servicelayer/platform/sl_status.h"

namespace {

constexpr uint32_t kNobody = 65534;

// The name of nobody's primary group, or "" when the host has none.
std::string nobodysGroup() {
  const struct passwd* pw = ::getpwuid(kNobody);
  if (pw == nullptr) return "";
  const struct group* gr = ::getgrgid(pw->pw_gid);
  return gr != nullptr ? gr->gr_name : "";
}

TEST(SlPrivilege, OwnComponentChanges) {
  const std::string adminGroup = nobodysGroup();
  if (adminGroup.empty()) GTEST_SKIP() << "needs a named primary group for uid 65534";
  struct Case {
    const char* who;
    uint32_t uid;
    bool own;
    std::string adminGroup;
    uint32_t component;
    uint32_t status;
  } const cases[] = {
      {"a plain account, component 1", kNobody, false, "no-such-group-here", 1,
       SLERR_INSUFFICIENT_PRIVILEGES},
      {"a plain account, another component", kNobody, false, "no-such-group-here", 2, 0},
      {"root", 0, false, "no-such-group-here", 1, 0},
      {"a member of the administrators' group", kNobody, false, adminGroup, 1, 0},
      {"the service layer's own process", kNobody, true, "no-such-group-here", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    SlSetAdminGroupName(c.adminGroup);
    CallerInfo caller;
    caller.uid = c.uid;
    caller.ownProcess = c.own;
    EXPECT_EQ(c.status, SlCheckComponentChange(&caller, c.component));
  }
  EXPECT_EQ(0u, SlCheckComponentChange(nullptr, 1)) << "a command no client sent";
  SlSetAdminGroupName("Administrators");
}

}  // namespace
