// The library's ordinal table, read through the module loader as a caller
// binding by ordinal reads it, against the list of exports and ordinals
// the library promises.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/module.h"

namespace {

// Loads the library through platform::Module, takes the ordinal table it reports and checks it
// against kExpected: each table row must match one listed ordinal and name, with an address the
// module also returns for that name and for that ordinal. A second test checks that ordinals just
// outside each listed range, and the gap at 313, resolve to nothing, as do several names absent
// from kExpected. A third resolves DmiAttachStatus by name and calls it. The fixture's SetUp stops
// each test before its body if loading, the attach status or the table lookup fails.
struct Expected {
  uint32_t ordinal;
  const char* name;
};

// Memory descriptors and pools 301 to 320 (313 unused); New and Free 330
// to 384; Copy and Dup 430 to 481.
const Expected kExpected[] = {
    {301, "DmiCreateMemDsc"}, {302, "DmiDestroyMemDsc"},
    {303, "DmiAlloc"}, {304, "DmiFree"},
    {305, "DmiSysAlloc"}, {306, "DmiSysFree"},
    {307, "DmiCreatePool"}, {308, "DmiDestroyPool"},
    {309, "DmiCreatePoolMemDsc"}, {310, "DmiDestroyPoolMemDsc"},
    {311, "DmiPoolAlloc"}, {312, "DmiPoolFree"},
    {314, "DmiSetDefaultMemDsc"}, {315, "DmiGetDefaultMemDsc"},
    {316, "DmiSetMemDsc"}, {317, "DmiGetMemDsc"},
    {318, "DmiGetNextPoolBlock"}, {319, "DmiGetFirstPoolBlock"},
    {320, "DmiGetSysMemDsc"}, {330, "DmiNewTimestamp"},
    {331, "DmiFreeTimestamp"}, {332, "DmiNewString"},
    {333, "DmiFreeString"}, {334, "DmiNewOctetString"},
    {335, "DmiFreeOctetString"}, {336, "DmiNewDataUnion"},
    {337, "DmiFreeDataUnion"}, {338, "DmiNewEnumInfo"},
    {339, "DmiFreeEnumInfo"}, {340, "DmiNewAttributeInfo"},
    {341, "DmiFreeAttributeInfo"}, {342, "DmiNewAttributeData"},
    {343, "DmiFreeAttributeData"}, {344, "DmiNewGroupInfo"},
    {345, "DmiFreeGroupInfo"}, {346, "DmiNewComponentInfo"},
    {347, "DmiFreeComponentInfo"}, {348, "DmiNewFileDataInfo"},
    {349, "DmiFreeFileDataInfo"}, {350, "DmiNewClassNameInfo"},
    {351, "DmiFreeClassNameInfo"}, {352, "DmiNewRowRequest"},
    {353, "DmiFreeRowRequest"}, {354, "DmiNewRowData"},
    {355, "DmiFreeRowData"}, {356, "DmiNewAttributeIds"},
    {357, "DmiFreeAttributeIds"}, {358, "DmiNewAttributeValues"},
    {359, "DmiFreeAttributeValues"}, {360, "DmiNewEnumList"},
    {361, "DmiFreeEnumList"}, {362, "DmiNewAttributeList"},
    {363, "DmiFreeAttributeList"}, {364, "DmiNewGroupList"},
    {365, "DmiFreeGroupList"}, {366, "DmiNewComponentList"},
    {367, "DmiFreeComponentList"}, {368, "DmiNewFileDataList"},
    {369, "DmiFreeFileDataList"}, {370, "DmiNewClassNameList"},
    {371, "DmiFreeClassNameList"}, {372, "DmiNewStringList"},
    {373, "DmiFreeStringList"}, {374, "DmiNewFileTypeList"},
    {375, "DmiFreeFileTypeList"}, {376, "DmiNewMultiRowRequest"},
    {377, "DmiFreeMultiRowRequest"}, {378, "DmiNewMultiRowData"},
    {379, "DmiFreeMultiRowData"}, {380, "DmiNewNodeAddress"},
    {381, "DmiFreeNodeAddress"}, {382, "DmiNewUnicodeString"},
    {383, "DmiNewSecurityInfo"}, {384, "DmiFreeSecurityInfo"},
    {430, "DmiCopyTimestamp"}, {431, "DmiDupTimestamp"},
    {432, "DmiCopyString"}, {433, "DmiDupString"},
    {434, "DmiCopyOctetString"}, {435, "DmiDupOctetString"},
    {436, "DmiCopyDataUnion"}, {437, "DmiDupDataUnion"},
    {438, "DmiCopyEnumInfo"}, {439, "DmiDupEnumInfo"},
    {440, "DmiCopyAttributeInfo"}, {441, "DmiDupAttributeInfo"},
    {442, "DmiCopyAttributeData"}, {443, "DmiDupAttributeData"},
    {444, "DmiCopyGroupInfo"}, {445, "DmiDupGroupInfo"},
    {446, "DmiCopyComponentInfo"}, {447, "DmiDupComponentInfo"},
    {448, "DmiCopyFileDataInfo"}, {449, "DmiDupFileDataInfo"},
    {450, "DmiCopyClassNameInfo"}, {451, "DmiDupClassNameInfo"},
    {452, "DmiCopyRowRequest"}, {453, "DmiDupRowRequest"},
    {454, "DmiCopyRowData"}, {455, "DmiDupRowData"},
    {456, "DmiCopyAttributeIds"}, {457, "DmiDupAttributeIds"},
    {458, "DmiCopyAttributeValues"}, {459, "DmiDupAttributeValues"},
    {460, "DmiCopyEnumList"}, {461, "DmiDupEnumList"},
    {462, "DmiCopyAttributeList"}, {463, "DmiDupAttributeList"},
    {464, "DmiCopyGroupList"}, {465, "DmiDupGroupList"},
    {466, "DmiCopyComponentList"}, {467, "DmiDupComponentList"},
    {468, "DmiCopyFileDataList"}, {469, "DmiDupFileDataList"},
    {470, "DmiCopyClassNameList"}, {471, "DmiDupClassNameList"},
    {472, "DmiCopyStringList"}, {473, "DmiDupStringList"},
    {474, "DmiCopyFileTypeList"}, {475, "DmiDupFileTypeList"},
    {476, "DmiCopyMultiRowRequest"}, {477, "DmiDupMultiRowRequest"},
    {478, "DmiCopyMultiRowData"}, {479, "DmiDupMultiRowData"},
    {480, "DmiCopyNodeAddress"}, {481, "DmiDupNodeAddress"},
};

// Fixture that loads the library again for every test and keeps the module and its ordinal table
// for the test body.
class OrdinalTable : public ::testing::Test {
 protected:
  void SetUp() override {
    uint32_t error = 0;
    // error receives the loader's failure code; it is only printed, and only when the load fails.
    module_ = platform::Module::LoadSystemLibrary("Tamsel.dll", &error);
    ASSERT_TRUE(module_.loaded()) << "error " << error;
    // A library can load and still report a nonzero attach status; every test requires 0 before
    // going on.
    ASSERT_EQ(module_.AttachStatus(), 0u);
    table_ = module_.Ordinals();
    // A fatal ASSERT in SetUp skips the test body, so the bodies dereference table_ without
    // checking it again.
    ASSERT_NE(table_, nullptr);
  }
  platform::Module module_;
  const platform::OrdinalTable* table_ = nullptr;
};

TEST_F(OrdinalTable, HoldsExactlyTheListedExportsEachAtItsOrdinal) {
  // The table's version must equal the platform's constant, so a layout change is caught before
  // any row is read.
  EXPECT_EQ(table_->version, platform::kOrdinalTableVersion);
  // ASSERT rather than EXPECT: the loop and the terminator check below index entries by count, so
  // a wrong count must end the test here.
  ASSERT_EQ(table_->count, std::size(kExpected));
  // The table holds count + 1 entries; the one at index count ends it and must carry ordinal 0.
  EXPECT_EQ(table_->entries[table_->count].ordinal, 0u) << "terminating entry";

  std::vector<std::pair<uint32_t, std::string>> got;
  for (uint32_t i = 0; i < table_->count; ++i) {
    const platform::OrdinalEntry& e = table_->entries[i];
    got.emplace_back(e.ordinal, e.name);
    // Each row is checked three ways: a non-null address, the same address looked up by name, and
    // the same address looked up by its ordinal, as a caller binding by ordinal would get it.
    EXPECT_NE(e.address, nullptr) << e.name;
    EXPECT_EQ(e.address, module_.Symbol(e.name)) << e.name << " is exported by name too";
    EXPECT_EQ(module_.Ordinal(e.ordinal), e.address) << e.name;
  }
  // Rows may come in any order; sorting pairs by ordinal, then name, makes the comparison
  // independent of order. kExpected is already in ascending ordinal order, so want needs no sort.
  std::sort(got.begin(), got.end());
  std::vector<std::pair<uint32_t, std::string>> want;
  for (const Expected& e : kExpected) want.emplace_back(e.ordinal, e.name);
  // One vector comparison catches a missing, extra, renamed or renumbered export and prints both
  // lists.
  EXPECT_EQ(got, want);
}

TEST_F(OrdinalTable, UnusedOrdinalsAndInternalNamesAreNotReachable) {
  // Each value lies just outside a listed range (300, 321, 329, 385, 429, 482) or in the gap at
  // 313; none may resolve to an address.
  for (uint32_t unused : {300u, 313u, 321u, 329u, 385u, 429u, 482u}) {
    EXPECT_EQ(module_.Ordinal(unused), nullptr) << unused;
  }
  // Names absent from kExpected that must not resolve by name either.
  for (const char* internal : {"DmiAllocZeroed", "InitThreadDscTable", "FreeThreadDscTable",
                               "DmiLibraryAttach", "DmiLibraryDetach", "WStrLen"}) {
    EXPECT_EQ(module_.Symbol(internal), nullptr) << internal;
  }
}

TEST_F(OrdinalTable, TheLoadedLibraryReportsASuccessfulAttach) {
  // DmiAttachStatus is not in kExpected, so it is reached by name only: the table test bounds the
  // ordinal table, not the set of names the module resolves.
  auto attachStatus = module_.SymbolAs<uint32_t (*)()>("DmiAttachStatus");
  ASSERT_NE(attachStatus, nullptr);
  // The library's own report must also be 0, as SetUp already required of the module's attach
  // status.
  EXPECT_EQ(attachStatus(), 0u);
}

}  // namespace
