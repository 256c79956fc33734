// The cases of the local DMI 2.0 API's contract, over the model the
// running program provides (local_api_contract.h): where results are
// allocated, the descriptor exchange, the handle accessor, the transport
// entry, the list modes, the row walk, the get, the language.
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "dmi/mip_entry_table.h"
#include "tests/support/counting_heap.h"
#include "tests/support/local_api/local_api_contract.h"

namespace local_api_contract {

void LocalApiContract::SetUp() {
  // Asks the program for its model first, so every case starts from a model made ready for it.
  model_ = &PrepareModel();
  module_ = platform::Module::LoadSystemLibrary(model_->library);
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
  // Registers only after every entry is bound. TearDown treats a handle_ still 0 as never
  // registered.
  ASSERT_EQ(reg_(&handle_), 0u);
}

void LocalApiContract::TearDown() {
  // A SetUp that stopped early leaves handle_ 0 or unreg_ null, and then nothing is unregistered.
  if (handle_ != 0 && unreg_ != nullptr) {
    EXPECT_EQ(unreg_(handle_), 0u);
  }
}

namespace {

using test_support::CountingHeap;
using test_support::CountingHeapAlloc;
using test_support::CountingHeapFree;

// Drops trailing NULs, so a size that counts the terminator compares equal to the plain text: 16
// for "en|US|iso8859-1", which has 15 characters. A null string or body gives "".
std::string Body(const DmiString* s) {
  if (s == nullptr || s->body == nullptr) return "";
  std::string t(s->body, s->size);
  while (!t.empty() && t.back() == '\0') t.pop_back();
  return t;
}

}  // namespace

TEST_F(LocalApiContract, ResultsAreAllocatedOnlyThroughTheSlotZeroDescriptor) {
  // Two heaps, one behind the slot-0 descriptor and one behind the process default, so the test
  // can tell which one served each allocation.
  CountingHeap slot0, fallback;
  DmiMemDsc* counting =
      DmiCreateMemDsc(CountingHeapAlloc, CountingHeapFree, nullptr, &slot0, nullptr);
  DmiMemDsc* defaultDsc =
      DmiCreateMemDsc(CountingHeapAlloc, CountingHeapFree, nullptr, &fallback, nullptr);
  // The previous default is kept and restored at the end, so later cases see the process as it
  // was.
  DmiMemDsc* oldDefault = DmiGetDefaultMemDsc(nullptr);
  ASSERT_EQ(DmiSetDefaultMemDsc(defaultDsc), 0u);

  DmiMemDsc* exchanged = counting;
  // Swaps counting into this thread's slot 0 and hands back what was there before.
  ASSERT_EQ(exchange_(&exchanged), 0u);
  EXPECT_EQ(exchanged, nullptr) << "the slot was empty";
  EXPECT_EQ(DmiGetMemDsc(0, nullptr), counting);

  const DmiId c = model_->component;
  DmiComponentList* components = nullptr;
  // One call of each kind that returns allocated results, all made while counting sits in the
  // slot.
  ASSERT_EQ(listComponents_(handle_, kDmiRequestFirst, 0, 1, 1, 0, &components), 0u);
  DmiGroupList* groups = nullptr;
  ASSERT_EQ(listGroups_(handle_, kDmiRequestFirst, 0, 0, 0, c, 0, &groups), 0u);
  DmiDataUnion* value = nullptr;
  ASSERT_EQ(getAttribute_(handle_, c, 1, 1, nullptr, &value), 0u);
  DmiRowRequest req = RowRequest(kDmiRequestFirst, nullptr);
  DmiMultiRowRequest request{1, &req};
  DmiMultiRowData* rows = nullptr;
  ASSERT_EQ(getMultiple_(handle_, &request, &rows), 0u);
  DmiString en{16, const_cast<char*>("en|US|iso8859-1")};
  ASSERT_EQ(setConfig_(handle_, &en), 0u);
  DmiString* language = nullptr;
  ASSERT_EQ(getConfig_(handle_, &language), 0u);
  EXPECT_GT(slot0.live, 10);
  // calls counts refused allocations too, so zero means the default was never even asked.
  EXPECT_EQ(fallback.calls, 0) << "nothing came from the process default";

  // The slot-0 descriptor owns every byte: freeing through it leaves none.
  DmiMemDsc* dsc = DmiGetMemDsc(0, nullptr);
  EXPECT_EQ(DmiFreeComponentList(components, dsc), 0u);
  EXPECT_EQ(DmiFreeGroupList(groups, dsc), 0u);
  EXPECT_EQ(DmiFreeDataUnion(value, dsc), 0u);
  EXPECT_EQ(DmiFreeMultiRowData(rows, dsc), 0u);
  EXPECT_EQ(DmiFreeString(language, dsc), 0u);
  // Freeing each result through the same descriptor brings live back to 0, so every block of every
  // result came from slot 0.
  EXPECT_EQ(slot0.live, 0);

  // The second exchange puts the old slot back.
  ASSERT_EQ(exchange_(&exchanged), 0u);
  EXPECT_EQ(exchanged, counting);
  EXPECT_EQ(DmiGetMemDsc(0, nullptr), nullptr);

  // With the slot empty the process default serves.
  ASSERT_EQ(getConfig_(handle_, &language), 0u);
  // With the slot empty, the same call allocates from the default heap instead.
  EXPECT_EQ(fallback.live, 2) << "the string and its body";
  // A null descriptor frees through the default, bringing its count back to 0.
  EXPECT_EQ(DmiFreeString(language, nullptr), 0u);
  EXPECT_EQ(fallback.live, 0);

  // The default is restored before the descriptors are destroyed, so nothing still refers to them.
  ASSERT_EQ(DmiSetDefaultMemDsc(oldDefault), 0u);
  DmiDestroyMemDsc(counting);
  DmiDestroyMemDsc(defaultDsc);
}

TEST_F(LocalApiContract, ExchangeIsPerThreadAndSwapsBackWhateverWasThere) {
  CountingHeap a, b;
  DmiMemDsc* first = DmiCreateMemDsc(CountingHeapAlloc, CountingHeapFree, nullptr, &a, nullptr);
  DmiMemDsc* second = DmiCreateMemDsc(CountingHeapAlloc, CountingHeapFree, nullptr, &b, nullptr);
  ASSERT_EQ(DmiSetMemDsc(first, 0), 0u);
  DmiMemDsc* swap = second;
  ASSERT_EQ(exchange_(&swap), 0u);
  EXPECT_EQ(swap, first);
  // A new thread starts with an empty slot, even though this thread's slot holds second.
  std::thread([&] {
    EXPECT_EQ(DmiGetMemDsc(0, nullptr), nullptr) << "another thread's slot";
  }).join();
  ASSERT_EQ(exchange_(&swap), 0u);
  EXPECT_EQ(swap, second);
  EXPECT_EQ(DmiGetMemDsc(0, nullptr), first);
  // Empties the slot before first is destroyed.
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
  // m2 held the live value before this call, so 0 here shows the failed lookup clears the out
  // value.
  EXPECT_EQ(mgmtHandle_(other, &m2), DMIERR_ILLEGAL_HANDLE);
  EXPECT_EQ(m2, 0u);
  EXPECT_EQ(mgmtHandle_(0, &m2), DMIERR_ILLEGAL_HANDLE);
  // A second unregister of the same handle fails, and so does any call through it.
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
  // Asking for 2.2 or 2.1 gets exactly that, while 2.3 and 3.0 are capped at 2.2. Versions compare
  // as major * 10 + minor, so 2.2 is 22.
  for (Case c : {Case{2, 2, 2, 2}, Case{2, 1, 2, 1}, Case{2, 3, 2, 2}, Case{3, 0, 2, 2}}) {
    uint16_t major = c.askMajor, minor = c.askMinor;
    MipEntryTable table{};
    EXPECT_EQ(getInfo("local", &major, &minor, &table), 0u);
    EXPECT_EQ(major * 10 + minor, c.major * 10 + c.minor) << c.askMajor << "." << c.askMinor;
    // The table's slot for ordinal 219 must be the same function the library exports under that
    // ordinal.
    EXPECT_EQ(reinterpret_cast<void*>(table.slot[MipSlotOfOrdinal(219)]), module_.Ordinal(219));
    EXPECT_NE(table.slot[kMipRemoteRegister], nullptr);
    EXPECT_NE(table.slot[kMipUnregister], nullptr);
  }
}

TEST_F(LocalApiContract, ListsFollowTheirRequestModes) {
  const Model& m = *model_;
  struct Case {
    uint32_t mode, maxCount;
    DmiId id;
    uint32_t status;
    std::vector<DmiId> ids;
  };
  // Built from the model's own list, so the Next case holds for whatever components the model has.
  std::vector<DmiId> afterComponent;
  for (DmiId id : m.components) {
    if (id > m.component) afterComponent.push_back(id);
  }
  // Unique returns just the id asked for. First starts at the beginning, and a maxCount of 1 keeps
  // only one entry. Next returns the ids after the given one. A missing id, or Next from the last
  // one, fails.
  const Case cases[] = {
      {kDmiRequestUnique, 0, m.other, 0, {m.other}},
      {kDmiRequestUnique, 0, m.missing, 258, {}},
      {kDmiRequestFirst, 0, 0, 0, m.components},
      {kDmiRequestFirst, 1, 0, 0, {m.components.front()}},
      {kDmiRequestNext, 0, m.component, 0, afterComponent},
      {kDmiRequestNext, 0, m.components.back(), 258, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.id));
    DmiComponentList* list = nullptr;
    ASSERT_EQ(listComponents_(handle_, c.mode, c.maxCount, 0, 0, c.id, &list), c.status);
    if (c.status != 0) {
      EXPECT_EQ(list, nullptr) << "a failure leaves the out-pointer null";
      continue;
    }
    std::vector<DmiId> got;
    for (uint32_t i = 0; i < list->size; ++i) got.push_back(list->list[i].id);
    EXPECT_EQ(got, c.ids);
    EXPECT_EQ(list->list[0].description, nullptr) << "not asked for";
    DmiFreeComponentList(list, nullptr);
  }
}

// Starts with First and no keys. Each later request carries a copy of the returned row's keys with
// Next, until the table runs out after key 30.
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
    EXPECT_EQ(Body(row.className), "DMTF|Logging|001");
    keys.push_back(row.keyList->list[0].data.value.integer);
    // Stops a walk that never reports the end, instead of looping forever.
    ASSERT_LE(keys.size(), 3u) << "the walk does not end";
    // The next request names this row's keys.
    DmiFreeAttributeValues(req.keyList, nullptr);
    req.keyList = nullptr;
    // The keys are copied because rows, which owns row.keyList, is freed at the end of the loop.
    // The previous copy is freed just before.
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
  // Names only attribute 2 of the scalar group, so exactly one value comes back.
  DmiRowRequest scalar{model_->component, 1, kDmiRequestUnique, nullptr, &ids};
  request.list = &scalar;
  ASSERT_EQ(getMultiple_(handle_, &request, &rows), 0u);
  ASSERT_EQ(rows->list[0].values->size, 1u);
  EXPECT_EQ(rows->list[0].values->list[0].data.value.integer, 7);
  DmiFreeMultiRowData(rows, nullptr);
  scalar.requestMode = kDmiRequestNext;
  // Reset so the check below shows that a failure leaves the out-pointer null.
  rows = nullptr;
  EXPECT_EQ(getMultiple_(handle_, &request, &rows), DMIERR_ROW_NOT_FOUND);
  EXPECT_EQ(rows, nullptr);
}

TEST_F(LocalApiContract, GetAttributeFindsScalarsAndRowsByKey) {
  const DmiId c = model_->component;
  DmiDataUnion* value = nullptr;
  ASSERT_EQ(getAttribute_(handle_, c, 1, 1, nullptr, &value), 0u);
  EXPECT_EQ(value->type, uint32_t{kDmiTypeDisplayString});
  EXPECT_EQ(Body(value->value.str), "Maker");
  DmiFreeDataUnion(value, nullptr);

  DmiAttributeData key{1, {}};
  key.data.type = kDmiTypeInteger;
  key.data.value.integer = 20;
  DmiAttributeValues keyList{1, &key};
  // Group 2, attribute 2 of the row keyed 20 is twice the key, so 40.
  ASSERT_EQ(getAttribute_(handle_, c, 2, 2, &keyList, &value), 0u);
  EXPECT_EQ(value->value.integer, 40);
  DmiFreeDataUnion(value, nullptr);

  value = nullptr;
  key.data.value.integer = 21;
  // No row is keyed 21, since the model's keys are 10, 20 and 30.
  EXPECT_EQ(getAttribute_(handle_, c, 2, 2, &keyList, &value), DMIERR_ROW_NOT_FOUND);
  // An unknown attribute, an unknown group and a missing component each fail with their own
  // status, and none of them sets value.
  EXPECT_EQ(getAttribute_(handle_, c, 1, 9, nullptr, &value), 256u);
  EXPECT_EQ(getAttribute_(handle_, c, 9, 1, nullptr, &value), 260u);
  EXPECT_EQ(getAttribute_(handle_, model_->missing, 1, 1, nullptr, &value), 258u);
  EXPECT_EQ(value, nullptr);
}

TEST_F(LocalApiContract, SetConfigGivesBackTheLanguageAndANullOneLeavesOrClearsIt) {
  DmiString fr{16, const_cast<char*>("fr|FR|iso8859-1")};
  ASSERT_EQ(setConfig_(handle_, &fr), 0u);
  DmiString* language = nullptr;
  ASSERT_EQ(getConfig_(handle_, &language), 0u);
  EXPECT_EQ(Body(language), "fr|FR|iso8859-1");
  DmiFreeString(language, nullptr);

  // What a null language does depends on the library, as the model's nullLanguageClears says.
  ASSERT_EQ(setConfig_(handle_, nullptr), 0u);
  language = nullptr;
  ASSERT_EQ(getConfig_(handle_, &language), 0u);
  EXPECT_EQ(Body(language), model_->nullLanguageClears ? "" : "fr|FR|iso8859-1");
  DmiFreeString(language, nullptr);
}

}  // namespace local_api_contract
