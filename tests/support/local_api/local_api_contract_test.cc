// The contract of the local DMI 2.0 API, run against the scripted stand-in
// bound by ordinal as its callers bind it: where results are allocated,
// the descriptor exchange, the handle accessor, the transport entry, and
// the answers of the model its callers' tests rely on.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "dmi/local_api.h"
#include "dmi/mip_entry_table.h"
#include "platform/os/module.h"
#include "tests/support/local_api/scripted_local_api.h"

namespace {

// A descriptor that counts what lives in it.
struct Counter {
  int64_t liveBlocks = 0;
  int64_t allocations = 0;
};
void* CountingAlloc(uint32_t size, void* user, uint32_t* status) {
  auto* c = static_cast<Counter*>(user);
  ++c->liveBlocks;
  ++c->allocations;
  *status = 0;
  return std::malloc(size);
}
uint32_t CountingFree(void* p, void* user) {
  --static_cast<Counter*>(user)->liveBlocks;
  std::free(p);
  return 0;
}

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

class LocalApiContract : public testing::Test {
 protected:
  void SetUp() override {
    slapi::Reset();
    FillModel();
    module_ = platform::Module::LoadSystemLibrary(slapi::kLibrary);
    ASSERT_TRUE(module_.loaded()) << platform::Module::LastLoadError();
    reg_ = module_.OrdinalAs<DmiRegisterFn>(kOrdinalDmiRegister);
    unreg_ = module_.OrdinalAs<DmiUnregisterFn>(kOrdinalDmiUnregister);
    exchange_ = module_.OrdinalAs<SlExchangeThreadMemDscFn>(kOrdinalSlExchangeThreadMemDsc);
    listComponents_ = module_.OrdinalAs<DmiListComponentsFn>(205);
    listGroups_ = module_.OrdinalAs<DmiListGroupsFn>(209);
    getAttribute_ = module_.OrdinalAs<DmiGetAttributeFn>(219);
    getMultiple_ = module_.OrdinalAs<DmiGetMultipleFn>(220);
    setConfig_ = module_.OrdinalAs<DmiSetConfigFn>(204);
    getConfig_ = module_.OrdinalAs<DmiGetConfigFn>(203);
    mgmtHandle_ = module_.SymbolAs<DmiGetMgmtHandleFn>(kDmiGetMgmtHandleSymbol);
    ASSERT_TRUE(reg_ && unreg_ && exchange_ && listComponents_ && listGroups_ && getAttribute_ &&
                getMultiple_ && setConfig_ && getConfig_ && mgmtHandle_);
    ASSERT_EQ(reg_(&handle_), 0u);
  }

  // A request for one row of component 1, group 2.
  DmiRowRequest RowRequest(uint32_t mode, DmiAttributeValues* keys) {
    return DmiRowRequest{1, 2, mode, keys, nullptr};
  }

  platform::Module module_;
  DmiRegisterFn reg_ = nullptr;
  DmiUnregisterFn unreg_ = nullptr;
  SlExchangeThreadMemDscFn exchange_ = nullptr;
  DmiListComponentsFn listComponents_ = nullptr;
  DmiListGroupsFn listGroups_ = nullptr;
  DmiGetAttributeFn getAttribute_ = nullptr;
  DmiGetMultipleFn getMultiple_ = nullptr;
  DmiSetConfigFn setConfig_ = nullptr;
  DmiGetConfigFn getConfig_ = nullptr;
  DmiGetMgmtHandleFn mgmtHandle_ = nullptr;
  DmiHandle handle_ = 0;
};

TEST_F(LocalApiContract, ResultsAreAllocatedOnlyThroughTheSlotZeroDescriptor) {
  Counter slot0, fallback;
  DmiMemDsc* counting = DmiCreateMemDsc(CountingAlloc, CountingFree, nullptr, &slot0, nullptr);
  DmiMemDsc* defaultDsc = DmiCreateMemDsc(CountingAlloc, CountingFree, nullptr, &fallback, nullptr);
  DmiMemDsc* oldDefault = DmiGetDefaultMemDsc(nullptr);
  ASSERT_EQ(DmiSetDefaultMemDsc(defaultDsc), 0u);

  DmiMemDsc* exchanged = counting;
  ASSERT_EQ(exchange_(&exchanged), 0u);
  EXPECT_EQ(exchanged, nullptr) << "the slot was empty";
  EXPECT_EQ(DmiGetMemDsc(0, nullptr), counting);

  DmiComponentList* components = nullptr;
  ASSERT_EQ(listComponents_(handle_, kDmiRequestFirst, 0, 1, 1, 0, &components), 0u);
  DmiGroupList* groups = nullptr;
  ASSERT_EQ(listGroups_(handle_, kDmiRequestFirst, 0, 0, 0, 1, 0, &groups), 0u);
  DmiDataUnion* value = nullptr;
  ASSERT_EQ(getAttribute_(handle_, 1, 1, 1, nullptr, &value), 0u);
  DmiRowRequest req = RowRequest(kDmiRequestFirst, nullptr);
  DmiMultiRowRequest request{1, &req};
  DmiMultiRowData* rows = nullptr;
  ASSERT_EQ(getMultiple_(handle_, &request, &rows), 0u);
  DmiString* language = nullptr;
  ASSERT_EQ(getConfig_(handle_, &language), 0u);
  EXPECT_GT(slot0.liveBlocks, 10);
  EXPECT_EQ(fallback.allocations, 0) << "nothing came from the process default";

  // The slot-0 descriptor owns every byte: freeing through it leaves none.
  DmiMemDsc* dsc = DmiGetMemDsc(0, nullptr);
  EXPECT_EQ(DmiFreeComponentList(components, dsc), 0u);
  EXPECT_EQ(DmiFreeGroupList(groups, dsc), 0u);
  EXPECT_EQ(DmiFreeDataUnion(value, dsc), 0u);
  EXPECT_EQ(DmiFreeMultiRowData(rows, dsc), 0u);
  EXPECT_EQ(DmiFreeString(language, dsc), 0u);
  EXPECT_EQ(slot0.liveBlocks, 0);

  // The second exchange puts the old slot back.
  ASSERT_EQ(exchange_(&exchanged), 0u);
  EXPECT_EQ(exchanged, counting);
  EXPECT_EQ(DmiGetMemDsc(0, nullptr), nullptr);

  // With the slot empty the process default serves.
  ASSERT_EQ(getConfig_(handle_, &language), 0u);
  EXPECT_EQ(fallback.liveBlocks, 2) << "the string and its body";
  EXPECT_EQ(DmiFreeString(language, nullptr), 0u);
  EXPECT_EQ(fallback.liveBlocks, 0);

  ASSERT_EQ(DmiSetDefaultMemDsc(oldDefault), 0u);
  DmiDestroyMemDsc(counting);
  DmiDestroyMemDsc(defaultDsc);
}

TEST_F(LocalApiContract, ExchangeIsPerThreadAndSwapsBackWhateverWasThere) {
  Counter a, b;
  DmiMemDsc* first = DmiCreateMemDsc(CountingAlloc, CountingFree, nullptr, &a, nullptr);
  DmiMemDsc* second = DmiCreateMemDsc(CountingAlloc, CountingFree, nullptr, &b, nullptr);
  ASSERT_EQ(DmiSetMemDsc(first, 0), 0u);
  DmiMemDsc* swap = second;
  ASSERT_EQ(exchange_(&swap), 0u);
  EXPECT_EQ(swap, first);
  std::thread([&] {
    EXPECT_EQ(DmiGetMemDsc(0, nullptr), nullptr) << "another thread's slot";
  }).join();
  ASSERT_EQ(exchange_(&swap), 0u);
  EXPECT_EQ(swap, second);
  EXPECT_EQ(DmiGetMemDsc(0, nullptr), first);
  ASSERT_EQ(DmiSetMemDsc(nullptr, 0), 0u);
  DmiDestroyMemDsc(first);
  DmiDestroyMemDsc(second);
}

TEST_F(LocalApiContract, HandlesMapToTheirManagementHandleUntilUnregistered) {
  DmiHandle other = 0;
  ASSERT_EQ(reg_(&other), 0u);
  uint32_t m1 = 0, m2 = 0;
  ASSERT_EQ(mgmtHandle_(handle_, &m1), 0u);
  ASSERT_EQ(mgmtHandle_(other, &m2), 0u);
  EXPECT_NE(m1, 0u);
  EXPECT_NE(m1, m2);
  EXPECT_NE(handle_, 0u);

  ASSERT_EQ(unreg_(other), 0u);
  EXPECT_EQ(mgmtHandle_(other, &m2), DMIERR_ILLEGAL_HANDLE);
  EXPECT_EQ(m2, 0u);
  EXPECT_EQ(mgmtHandle_(0, &m2), DMIERR_ILLEGAL_HANDLE);
  EXPECT_EQ(unreg_(other), DMIERR_ILLEGAL_HANDLE);
  DmiString* language = nullptr;
  EXPECT_EQ(getConfig_(other, &language), DMIERR_ILLEGAL_HANDLE);
}

TEST_F(LocalApiContract, TransportEntryAnswersAtMostVersion22) {
  auto getInfo = module_.SymbolAs<MipGetInfoFn>(kMipGetInfoSymbol);
  ASSERT_NE(getInfo, nullptr);
  struct Case {
    uint16_t askMajor, askMinor, major, minor;
  };
  for (Case c : {Case{2, 2, 2, 2}, Case{2, 1, 2, 1}, Case{2, 3, 2, 2}, Case{3, 0, 2, 2}}) {
    uint16_t major = c.askMajor, minor = c.askMinor;
    MipEntryTable table{};
    EXPECT_EQ(getInfo("local", &major, &minor, &table), 0u);
    EXPECT_EQ(major * 10 + minor, c.major * 10 + c.minor) << c.askMajor << "." << c.askMinor;
    EXPECT_EQ(reinterpret_cast<void*>(table.slot[MipSlotOfOrdinal(219)]), module_.Ordinal(219));
    EXPECT_NE(table.slot[kMipRemoteRegister], nullptr);
    EXPECT_NE(table.slot[kMipUnregister], nullptr);
  }
}

TEST_F(LocalApiContract, ListsFollowTheirRequestModes) {
  struct Case {
    uint32_t mode, maxCount;
    DmiId id;
    uint32_t status;
    std::vector<DmiId> ids;
  };
  const Case cases[] = {
      {kDmiRequestUnique, 0, 5, 0, {5}},   {kDmiRequestUnique, 0, 3, 258, {}},
      {kDmiRequestFirst, 0, 0, 0, {1, 5}}, {kDmiRequestFirst, 1, 0, 0, {1}},
      {kDmiRequestNext, 0, 1, 0, {5}},     {kDmiRequestNext, 0, 5, 258, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.id));
    DmiComponentList* list = nullptr;
    ASSERT_EQ(listComponents_(handle_, c.mode, c.maxCount, 0, 0, c.id, &list), c.status);
    if (c.status != 0) continue;
    std::vector<DmiId> got;
    for (uint32_t i = 0; i < list->size; ++i) got.push_back(list->list[i].id);
    EXPECT_EQ(got, c.ids);
    EXPECT_EQ(list->list[0].description, nullptr) << "not asked for";
    DmiFreeComponentList(list, nullptr);
  }
}

TEST_F(LocalApiContract, GetMultipleWalksATableToRowNotFound) {
  std::vector<int32_t> keys;
  DmiRowRequest req = RowRequest(kDmiRequestFirst, nullptr);
  DmiMultiRowRequest request{1, &req};
  DmiMultiRowData* rows = nullptr;
  uint32_t status;
  while ((status = getMultiple_(handle_, &request, &rows)) == 0) {
    ASSERT_EQ(rows->size, 1u);
    const DmiRowData& row = rows->list[0];
    ASSERT_NE(row.keyList, nullptr);
    ASSERT_EQ(row.values->size, 2u);
    EXPECT_EQ(row.values->list[1].data.value.integer, row.keyList->list[0].data.value.integer * 2);
    EXPECT_STREQ(row.className->body, "DMTF|Logging|001");
    keys.push_back(row.keyList->list[0].data.value.integer);
    // The next request names this row's keys.
    DmiFreeAttributeValues(req.keyList, nullptr);
    req.keyList = nullptr;
    ASSERT_EQ(DmiDupAttributeValues(&req.keyList, row.keyList, nullptr), 0u);
    req.requestMode = kDmiRequestNext;
    DmiFreeMultiRowData(rows, nullptr);
  }
  DmiFreeAttributeValues(req.keyList, nullptr);
  EXPECT_EQ(status, DMIERR_ROW_NOT_FOUND);
  EXPECT_EQ(keys, (std::vector<int32_t>{10, 20, 30}));

  // A scalar group answers mode 0 with its values, and has no next row.
  DmiAttributeIds ids{1, nullptr};
  DmiId two = 2;
  ids.list = &two;
  DmiRowRequest scalar{1, 1, kDmiRequestUnique, nullptr, &ids};
  request.list = &scalar;
  ASSERT_EQ(getMultiple_(handle_, &request, &rows), 0u);
  ASSERT_EQ(rows->list[0].values->size, 1u);
  EXPECT_EQ(rows->list[0].values->list[0].data.value.integer, 7);
  DmiFreeMultiRowData(rows, nullptr);
  scalar.requestMode = kDmiRequestNext;
  EXPECT_EQ(getMultiple_(handle_, &request, &rows), DMIERR_ROW_NOT_FOUND);
}

TEST_F(LocalApiContract, GetAttributeFindsScalarsAndRowsByKey) {
  DmiDataUnion* value = nullptr;
  ASSERT_EQ(getAttribute_(handle_, 1, 1, 1, nullptr, &value), 0u);
  EXPECT_EQ(value->type, uint32_t{kDmiTypeDisplayString});
  EXPECT_STREQ(value->value.str->body, "Maker");
  DmiFreeDataUnion(value, nullptr);

  DmiAttributeData key{1, {}};
  key.data.type = kDmiTypeInteger;
  key.data.value.integer = 20;
  DmiAttributeValues keyList{1, &key};
  ASSERT_EQ(getAttribute_(handle_, 1, 2, 2, &keyList, &value), 0u);
  EXPECT_EQ(value->value.integer, 40);
  DmiFreeDataUnion(value, nullptr);

  key.data.value.integer = 21;
  EXPECT_EQ(getAttribute_(handle_, 1, 2, 2, &keyList, &value), DMIERR_ROW_NOT_FOUND);
  EXPECT_EQ(getAttribute_(handle_, 1, 1, 9, nullptr, &value), 256u);
  EXPECT_EQ(getAttribute_(handle_, 1, 9, 1, nullptr, &value), 260u);
  EXPECT_EQ(getAttribute_(handle_, 9, 1, 1, nullptr, &value), 258u);
}

TEST_F(LocalApiContract, SetConfigKeepsTheLanguageANullOneLeavesItAlone) {
  DmiString fr{16, const_cast<char*>("fr|FR|iso8859-1")};
  ASSERT_EQ(setConfig_(handle_, &fr), 0u);
  ASSERT_EQ(setConfig_(handle_, nullptr), 0u);
  EXPECT_EQ(slapi::Language(), "fr|FR|iso8859-1");
  DmiString* language = nullptr;
  ASSERT_EQ(getConfig_(handle_, &language), 0u);
  EXPECT_STREQ(language->body, "fr|FR|iso8859-1");
  DmiFreeString(language, nullptr);
}

TEST_F(LocalApiContract, FaultsAndLatchesAreInjectable) {
  slapi::FailNext(219, DMIERR_SP_INACTIVE, 2);
  DmiDataUnion* value = nullptr;
  EXPECT_EQ(getAttribute_(handle_, 1, 1, 2, nullptr, &value), DMIERR_SP_INACTIVE);
  EXPECT_EQ(getAttribute_(handle_, 1, 1, 2, nullptr, &value), DMIERR_SP_INACTIVE);
  ASSERT_EQ(getAttribute_(handle_, 1, 1, 2, nullptr, &value), 0u);
  DmiFreeDataUnion(value, nullptr);
  EXPECT_EQ(slapi::CallCount(219), 3u);

  slapi::LatchOn(220);
  auto held = std::async(std::launch::async, [&] {
    DmiRowRequest req = RowRequest(kDmiRequestFirst, nullptr);
    DmiMultiRowRequest request{1, &req};
    DmiMultiRowData* rows = nullptr;
    uint32_t status = getMultiple_(handle_, &request, &rows);
    DmiFreeMultiRowData(rows, nullptr);
    return status;
  });
  ASSERT_TRUE(slapi::WaitLatched());
  // Other calls go on while one is latched.
  ASSERT_EQ(getAttribute_(handle_, 1, 1, 2, nullptr, &value), 0u);
  DmiFreeDataUnion(value, nullptr);
  slapi::ReleaseLatch();
  EXPECT_EQ(held.get(), 0u);
}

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
  ASSERT_EQ(start(&senders, "DCE", "DCE"), 0u);
  EXPECT_NE(slapi::Senders("DCE RPC"), nullptr);
  ASSERT_EQ(stop("DCE RPC"), 0u);
  EXPECT_EQ(slapi::Senders("DCE RPC"), nullptr);
  EXPECT_NE(slapi::Senders("DCE"), nullptr);
  shutDown();
  EXPECT_FALSE(slapi::ForwarderStarted());
}

}  // namespace
