// Instrumentation registrations: their checks, overrides newest first,
// group 0, and who may take a registration back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/dispatch/registrations.h"
#include "tests/servicelayer/runtime/dispatch/fake_env.h"

namespace {

using fake::Block;
using fake::Put;

// Each item takes 8 bytes after an 80-byte head, so n items give a block of 80 + 8n. The access
// and cancel functions default to nonzero values, so a row leaves one out by passing 0.
std::vector<uint8_t> ciBlock(uint32_t component, std::vector<CiItem> items, uint32_t access = 0x21,
                             uint32_t cancel = 0x22) {
  std::vector<uint8_t> b = Block(0x400, static_cast<uint32_t>(80 + 8 * items.size()), 0, 512);
  Put(b, 64, component);
  Put(b, 68, access);
  Put(b, 72, cancel);
  Put(b, 76, static_cast<uint32_t>(items.size()));
  for (size_t i = 0; i < items.size(); ++i) {
    Put(b, 80 + 8 * i, items[i].group);
    Put(b, 84 + 8 * i, items[i].attribute);
  }
  return b;
}

// Registers and returns the status of the confirm sent to the client.
uint32_t registerCi(const ShmClientRef& ci, const std::vector<uint8_t>& block) {
  fake::Env& env = *fake::CurrentEnv();
  // Cleared so that sent[0] is the confirm of this registration alone.
  env.sent.clear();
  // DispMessage returns 0 even for registrations the table expects to fail; the failure shows only
  // in the confirm status read below.
  EXPECT_EQ(0u, DispMessage(fake::Command(block, *ci, "ci"), ci));
  fake::RunAll();
  EXPECT_EQ(1u, env.sent.size());
  // Returns 0xFFFFFFFF, a value no row expects, when no confirm arrived.
  if (env.sent.empty()) return 0xFFFFFFFF;
  EXPECT_EQ(shm::SHMMSG_CONFIRM, env.sent[0].kind());
  EXPECT_EQ(0u, env.sent[0].at(40));  // confirmed without a response function
  // The status is the word at +44 of the block, which follows the 52-byte message header.
  return env.sent[0].at(52 + 44);
}

TEST(CiRegistration, StatusTable) {
  struct Case {
    const char* what;
    std::vector<uint8_t> block;
    uint32_t status;
  };
  const Case cases[] = {
      {"whole component", ciBlock(2, {{0, 0}}), SLERR_NO_ERROR},
      {"a group and an attribute", ciBlock(2, {{2, 0}, {3, 4}}), SLERR_NO_ERROR},
      {"no access function", ciBlock(2, {{0, 0}}, 0, 0x22), SLERR_NULL_ACCESS_FUNCTION},
      {"no cancel function", ciBlock(2, {{0, 0}}, 0x21, 0), SLERR_ILLEGAL_COMMAND},
      {"missing component", ciBlock(9, {{0, 0}}), DBERR_COMPONENT_NOT_FOUND},
      {"missing group", ciBlock(2, {{9, 0}}), DBERR_ATTRIBUTE_NOT_FOUND},
      {"missing attribute", ciBlock(2, {{2, 9}}), DBERR_ATTRIBUTE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::Scope scope;
    ShmClientRef ci = fake::Client(40);
    EXPECT_EQ(c.status, registerCi(ci, c.block));
    // A registration is stored only when its status is 0.
    EXPECT_EQ(c.status == 0 ? 1u : 0u, CiCount());
  }
}

// Component 1 is the service layer's own configuration: only root, an
// administrator or the service layer itself may instrument it.
TEST(CiRegistration, ComponentOneIsForPrivilegedCallersOnly) {
  struct Case {
    const char* who;
    uint32_t uid;
    bool own;
    uint32_t status;
  } const cases[] = {
      {"a plain account", 1040, false, SLERR_INSUFFICIENT_PRIVILEGES},
      {"root", 0, false, SLERR_NO_ERROR},
      {"the service layer itself", 1040, true, SLERR_NO_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    fake::Scope scope;
    ShmClientRef ci = fake::Client(40, 1, c.own);
    // Overrides the account set by fake::Client, so the same client stands in for a plain user and
    // for root.
    ci->uid = c.uid;
    EXPECT_EQ(c.status, registerCi(ci, ciBlock(1, {{2, 3}})));
    EXPECT_EQ(c.status == 0 ? 1u : 0u, CiCount());
  }
}

TEST(CiRegistration, SecondForTheSameGroupIsServedNewestFirst) {
  fake::Scope scope;
  ShmClientRef a = fake::Client(40);
  ShmClientRef b = fake::Client(41);
  ASSERT_EQ(0u, registerCi(a, ciBlock(2, {{2, 0}})));
  testing::internal::CaptureStdout();
  // Group 2 is already covered by a, so this second registration overlaps it and is announced as
  // an override.
  ASSERT_EQ(0u, registerCi(b, ciBlock(2, {{2, 3}})));
  EXPECT_EQ("CI override registration for comp id 2\n", testing::internal::GetCapturedStdout());
  const uint32_t attrs[] = {3};
  // Attribute 3 is covered by both registrations, and the newer one, b's, is returned.
  CiRegistrationPtr r = CiFindRegistration(2, 2, attrs, 1, 0, nullptr);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(b.get(), r->client.get());
  const uint32_t other[] = {4};
  // Attribute 4 is covered only by a's whole-group registration, so the lookup falls back to a.
  r = CiFindRegistration(2, 2, other, 1, 0, nullptr);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(a.get(), r->client.get());
}

TEST(CiRegistration, OverrideLinePrintedAtMostFiftyTimes) {
  fake::Scope scope;
  ShmClientRef a = fake::Client(40);
  ASSERT_EQ(0u, registerCi(a, ciBlock(2, {{0, 0}})));
  testing::internal::CaptureStdout();
  for (int i = 0; i < 52; ++i) (void)registerCi(a, ciBlock(2, {{2, 0}}));
  const std::string out = testing::internal::GetCapturedStdout();
  size_t lines = 0;
  for (char ch : out) lines += ch == '\n';
  EXPECT_EQ(50u, lines);
}

TEST(CiRegistration, OverrideRefusedWhenTheCharacteristicSaysSo) {
  fake::Scope scope;
  // Starts from the current hooks so that only the refusal hook changes.
  SlRuntimeHooks h = SlRuntime();
  h.pfnRefuseCiOverride = []() { return 1; };
  ASSERT_TRUE(SlSetRuntimeHooks(&h));
  ShmClientRef a = fake::Client(40);
  ASSERT_EQ(0u, registerCi(a, ciBlock(2, {{2, 0}})));
  testing::internal::CaptureStdout();
  // The refused override is a privilege error, and the count stays at the one earlier
  // registration.
  EXPECT_EQ(SLERR_INSUFFICIENT_PRIVILEGES, registerCi(a, ciBlock(2, {{2, 5}})));
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(1u, CiCount());
  // Another group of the component does not overlap.
  EXPECT_EQ(0u, registerCi(a, ciBlock(2, {{3, 0}})));
}

TEST(CiRegistration, GroupZeroServesEveryGroup) {
  fake::Scope scope;
  ShmClientRef a = fake::Client(40);
  ASSERT_EQ(0u, registerCi(a, ciBlock(2, {{0, 0}})));
  // Component 2 was registered with group 0, and every group from 1 to 5 finds it.
  for (uint32_t g = 1; g <= 5; ++g) {
    const uint32_t attrs[] = {1, 2};
    EXPECT_NE(nullptr, CiFindRegistration(2, g, attrs, 2, 0, nullptr));
  }
  const uint32_t attrs[] = {1};
  // Group 0 covers only its own component, so component 3 finds nothing.
  EXPECT_EQ(nullptr, CiFindRegistration(3, 1, attrs, 1, 0, nullptr));
}

TEST(CiRegistration, PartialCoverage) {
  fake::Scope scope;
  ShmClientRef a = fake::Client(40);
  ASSERT_EQ(0u, registerCi(a, ciBlock(2, {{2, 1}})));
  const uint32_t attrs[] = {1, 2};
  bool partial = false;
  // Only attribute 1 is covered. Asking for 1 and 2 finds no registration but sets partial.
  EXPECT_EQ(nullptr, CiFindRegistration(2, 2, attrs, 2, 0, &partial));
  EXPECT_TRUE(partial);
}

TEST(CiRegistration, OnlyTheOwnerUnregisters) {
  fake::Scope scope;
  ShmClientRef a = fake::Client(40);
  ShmClientRef b = fake::Client(41);
  ASSERT_EQ(0u, registerCi(a, ciBlock(2, {{0, 0}})));
  const uint32_t handle = CiList()[0]->handle;
  // The unregister block carries the registration handle at +64, with no handle of its own in the
  // block.
  std::vector<uint8_t> un = Block(0x401, 68);
  Put(un, 64, handle);
  // A handle owned by another client gets the same status as an unknown one.
  EXPECT_EQ(SLERR_UNKNOWN_CI_REGISTRY, DispMessage(fake::Command(un, *b, "ci"), b));
  EXPECT_EQ(1u, CiCount());
  EXPECT_EQ(0u, DispMessage(fake::Command(un, *a, "ci"), a));
  EXPECT_EQ(0u, CiCount());
}

TEST(CiRegistration, AClientThatGoesAwayLosesItsRegistrations) {
  fake::Scope scope;
  ShmClientRef a = fake::Client(40);
  ShmClientRef ma = fake::Client(41);
  (void)fake::RegisterMa(ma);
  ASSERT_EQ(0u, registerCi(a, ciBlock(2, {{0, 0}})));
  // Dropping each connection takes back what it registered, both the instrumentation registration
  // and the management application.
  DispDropConnection(a);
  DispDropConnection(ma);
  EXPECT_EQ(0u, CiCount());
  EXPECT_EQ(0u, MaCount());
}

}  // namespace
