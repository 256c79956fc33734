// The contract of the local DMI 2.0 API (local_api_contract_cases.cc) run
// against the scripted stand-in bound by ordinal as its callers bind it,
// and what only the stand-in offers its callers' tests: the model it
// keeps, injected faults and latches, the forwarder's senders.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "dmi/local_api.h"
#include "dmi/mip_entry_table.h"
#include "platform/os/module.h"
#include "tests/support/local_api/local_api_contract.h"
#include "tests/support/local_api/scripted_local_api.h"

namespace {

slapi::Value Integer(int64_t n) { return slapi::Value{kDmiTypeInteger, n, {}}; }
slapi::Value Text(const char* s) { return slapi::Value{kDmiTypeDisplayString, 0, s}; }

// Component 1 with a scalar group 1 and a table group 2 keyed by attribute
// 1, three rows; component 5 with no groups.
void FillModel() {
  slapi::Component c;
  c.id = 1;
  c.name = "Service Layer";
  c.description = "the first";
  slapi::Group scalar;
  scalar.id = 1;
  scalar.name = "ComponentID";
  scalar.className = "DMTF|ComponentID|001";
  scalar.attributes = {{1, "Manufacturer", kDmiAccessReadOnly, Text("Maker")},
                       {2, "Version", kDmiAccessReadOnly, Integer(7)}};
  slapi::Group table;
  table.id = 2;
  table.name = "Logging";
  table.className = "DMTF|Logging|001";
  table.keys = {1};
  table.attributes = {{1, "Index", kDmiAccessReadOnly, Integer(0)},
                      {2, "Mask", kDmiAccessReadWrite, Integer(0)}};
  for (int64_t k : {10, 20, 30}) table.rows.push_back({{1, Integer(k)}, {2, Integer(k * 2)}});
  c.groups = {scalar, table};
  slapi::AddComponent(c);
  slapi::AddComponent(slapi::Component{5, "Other", "the second", {}});
}

}  // namespace

namespace local_api_contract {
const Model& PrepareModel() {
  static const Model model{slapi::kLibrary, 1, 5, 3, {1, 5}, false};
  slapi::Reset();
  FillModel();
  return model;
}
}  // namespace local_api_contract

namespace {

using local_api_contract::LocalApiContract;

// A language of null is accepted and leaves the earlier one in place: the second call still
// returns 0 and the model keeps "fr|FR|iso8859-1".
TEST_F(LocalApiContract, SetConfigKeepsTheLanguageANullOneLeavesItAlone) {
  // The size 16 is the exact length of the text; the library reads at most size bytes of body, up
  // to the first NUL.
  DmiString fr{16, const_cast<char*>("fr|FR|iso8859-1")};
  ASSERT_EQ(setConfig_(handle_, &fr), 0u);
  ASSERT_EQ(setConfig_(handle_, nullptr), 0u);
  EXPECT_EQ(slapi::Language(), "fr|FR|iso8859-1");
  DmiString* language = nullptr;
  ASSERT_EQ(getConfig_(handle_, &language), 0u);
  EXPECT_STREQ(language->body, "fr|FR|iso8859-1");
  // The reply string is allocated by the library through its result descriptor, so the test must
  // free it.
  DmiFreeString(language, nullptr);
}

TEST_F(LocalApiContract, FaultsAndLatchesAreInjectable) {
  // Ordinal 219 is what both attribute gets count under. With a count of 2 the first two calls
  // return the status, the third runs normally, and the fault is then dropped.
  slapi::FailNext(219, DMIERR_SP_INACTIVE, 2);
  DmiDataUnion* value = nullptr;
  EXPECT_EQ(getAttribute_(handle_, 1, 1, 2, nullptr, &value), DMIERR_SP_INACTIVE);
  EXPECT_EQ(getAttribute_(handle_, 1, 1, 2, nullptr, &value), DMIERR_SP_INACTIVE);
  ASSERT_EQ(getAttribute_(handle_, 1, 1, 2, nullptr, &value), 0u);
  DmiFreeDataUnion(value, nullptr);
  // Calls are counted before any fault is checked, so the two faulted calls count too, giving 3.
  EXPECT_EQ(slapi::CallCount(219), 3u);

  // Ordinal 220 is DmiGetMultiple, so the call on the other thread blocks inside the library until
  // ReleaseLatch or the latch timeout.
  slapi::LatchOn(220);
  auto held = std::async(std::launch::async, [&] {
    DmiRowRequest req = RowRequest(kDmiRequestFirst, nullptr);
    DmiMultiRowRequest request{1, &req};
    DmiMultiRowData* rows = nullptr;
    uint32_t status = getMultiple_(handle_, &request, &rows);
    DmiFreeMultiRowData(rows, nullptr);
    return status;
  });
  // Returns only once the held call has reached the latch, so the next call really runs while that
  // one waits.
  ASSERT_TRUE(slapi::WaitLatched());
  // Other calls go on while one is latched.
  ASSERT_EQ(getAttribute_(handle_, 1, 1, 2, nullptr, &value), 0u);
  DmiFreeDataUnion(value, nullptr);
  slapi::ReleaseLatch();
  // After release the held call finishes normally and returns 0.
  EXPECT_EQ(held.get(), 0u);
}

// Ordinals 500 to 503 are the four forwarder exports in the library's ordinal table; they do not
// count calls or take faults or latches.
TEST_F(LocalApiContract, IndicationForwarderKeepsSendersByRpcName) {
  auto startUp = module_.OrdinalAs<StartUpIndicationForwarderFn>(500);
  auto shutDown = module_.OrdinalAs<ShutDownIndicationForwarderFn>(501);
  auto start = module_.OrdinalAs<StartForwardingIndicationFn>(502);
  auto stop = module_.OrdinalAs<StopForwardingIndicationFn>(503);
  ASSERT_TRUE(startUp && shutDown && start && stop);
  ASSERT_EQ(startUp(), 0u);
  EXPECT_TRUE(slapi::ForwarderStarted());
  DmiIndicationCallbacks senders{};
  ASSERT_EQ(start(&senders, "DCE RPC", "DCE"), 0u);
  // Senders are stored by the exact rpc name, so "DCE RPC" and "DCE" are two separate entries.
  ASSERT_EQ(start(&senders, "DCE", "DCE"), 0u);
  EXPECT_NE(slapi::Senders("DCE RPC"), nullptr);
  ASSERT_EQ(stop("DCE RPC"), 0u);
  EXPECT_EQ(slapi::Senders("DCE RPC"), nullptr);
  EXPECT_NE(slapi::Senders("DCE"), nullptr);
  // Shutting down drops every stored sender as well as clearing the started flag.
  shutDown();
  EXPECT_FALSE(slapi::ForwarderStarted());
}

}  // namespace
