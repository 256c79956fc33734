// The DMI side through the real client front end: Coldra loaded at run time
// and bound by ordinal, with test transport modules "Lunmark" ("local") and
// "Dunholt" ("dce") over the in-memory service provider. The test runs
// from an install tree of its own (bin/ with the modules, lib/ with the
// system's libraries).
#include "tests/mapper/dmi/dmi_side_fixture.h"

namespace {

using dmiside::DmiSideTest;

constexpr uint32_t kC = 0x10000000u;

class ColdraPathTest : public DmiSideTest {
 protected:
  ColdraPathTest() {
    std::string why;
    bound_ = coldra_.Bind(&why);
    EXPECT_TRUE(bound_) << why;
    calls_ = &coldra_.Calls();
    Make();
  }
  ~ColdraPathTest() override {
    ci_.reset();
    ma_.reset();
  }
  CColdraBinding coldra_;
  bool bound_ = false;
};

TEST_F(ColdraPathTest, RegistersInstallsActivatesAndServesThroughTheFrontEnd) {
  ASSERT_TRUE(bound_);
  ASSERT_TRUE(ma_->Register());
  EXPECT_EQ("local/", sp_->defaultRpc);
  EXPECT_TRUE(sp_->listening);
  const uint32_t own = ma_->GetOwnComponentId();
  ASSERT_NE(0u, own);
  ci_->RegisterOwnComponent();
  AddMapped(kC, "ID-7", 7, "Acme|Disk|001", {1}, {{1, 1, "Index", true}, {2, 8, "Name"}}, 2);
  ASSERT_EQ(1u, ma_->ActivateMappedComponents(0));
  const uint32_t sp = Mapped(own)[0].id;
  EXPECT_EQ(1u, HotwireRows(own, 5));
  // A deletion reaches the mapper through the front end's forwarder.
  ASSERT_NE(nullptr, sp_->indications.componentDeleted);
  (void)sp_->indications.componentDeleted(1, nullptr, sp);
  ASSERT_EQ(1u, requests_.posts.size());
  EXPECT_EQ(kCmdMappedComponentDeleted, requests_.posts[0].command);
  EXPECT_EQ(sp, requests_.posts[0].component);
}

TEST_F(ColdraPathTest, FallsBackToDce) {
  ASSERT_TRUE(bound_);
  sp_->failingRpc = {"local/"};
  ASSERT_TRUE(ma_->Register());
  EXPECT_EQ("dce/ncalrpc", sp_->defaultRpc);
  EXPECT_NE(0u, ma_->GetOwnComponentId());
}

}  // namespace
