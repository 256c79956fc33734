// The local DMI 2.0 API's contract suite (tests/support/local_api) run
// against libLunmark.so bound by ordinal, over a Kestrin started in
// process mode on a scratch DMI path with the model's two components
// installed through dmi1.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/servicelayer/host/kestrin_process.h"
#include "tests/servicelayer/host/kestrin_scratch.h"
#include "tests/support/local_api/local_api_contract.h"

namespace {

const std::string kHere = std::string(DMI_SOURCE_DIR) + "/tests/clients/local/";

// Kestrin with the model installed, for the whole run.
class ModelEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    (void)UseScratchDmiPath();
    ASSERT_TRUE(kestrin_.StartAndWait());
    const DmiId component = install("contract_component.mif");
    const DmiId other = install("contract_other.mif");
    ASSERT_NE(component, 0u);
    ASSERT_EQ(other, component + 1);
    // Component 1 is the service layer's own.
    model_ = local_api_contract::Model{"Lunmark.dll", component, other, other + 1,
                                       {1, component, other}, true};
  }
  void TearDown() override { EXPECT_EQ(kestrin_.Stop(), 0); }

  static const local_api_contract::Model& model() { return model_; }

 private:
  static DmiId install(const char* mif) {
    const kestrin_test::RunResult r = kestrin_test::dmi1("install --text " + kHere + mif);
    DmiId id = 0;
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_EQ(std::sscanf(r.out.c_str(), "component %u", &id), 1) << r.out;
    return id;
  }

  kestrin_test::KestrinProcess kestrin_;
  static local_api_contract::Model model_;
};
local_api_contract::Model ModelEnvironment::model_;

[[maybe_unused]] testing::Environment* const kEnvironment =
    testing::AddGlobalTestEnvironment(new ModelEnvironment);

}  // namespace

namespace local_api_contract {
const Model& PrepareModel() { return ModelEnvironment::model(); }
}  // namespace local_api_contract
