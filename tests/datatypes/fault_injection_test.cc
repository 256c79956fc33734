// Every New and Dup under a descriptor that refuses its k-th allocation,
// for every k up to the first run that completes: a refused run gives null
// with the refusal's status and leaves nothing allocated; the complete run
// gives a deep copy that lives wholly in the descriptor's blocks and frees
// back to nothing.
#include <functional>

#include <gtest/gtest.h>

#include "tests/datatypes/record_test_support.h"

namespace {

using dmitest::CountingDsc;
using dmitest::kInjectedStatus;
using dmitest::Walk;

// One New or Dup call under test, held behind type-erased callables so a single parameterised test
// can sweep every record type; MakeCase and DupCase fill it in.
struct SweepCase {
  const char* name;
  // Builds the result through `dsc`; the reference result comes from the
  // system descriptor.
  std::function<void*(DmiMemDsc* dsc, uint32_t* status)> make;
  // Frees a result through the given descriptor and returns the library's status, which the sweep
  // expects to be 0.
  std::function<uint32_t(void* p, DmiMemDsc* dsc)> free;
  // The Walk's text is compared with the reference, and its pointers are compared with the
  // descriptor's live blocks.
  std::function<Walk(const void* p)> walk;
  // Pointers of the source tree, which no result may share.
  std::vector<const void*> sourcePointers;
};

// Adapts typed make and free functions to the void* signatures of SweepCase; sourcePointers stays
// empty, which suits the New cases since they have no source to share with.
template <class T>
SweepCase MakeCase(const char* name, std::function<T*(DmiMemDsc*, uint32_t*)> make,
                   uint32_t (*free)(T*, DmiMemDsc*)) {
  return {name,
          [make](DmiMemDsc* dsc, uint32_t* status) -> void* { return make(dsc, status); },
          [free](void* p, DmiMemDsc* dsc) { return free(static_cast<T*>(p), dsc); },
          [](const void* p) { return dmitest::WalkOf(static_cast<const T*>(p)); },
          {}};
}

// The sources of the Dup cases live until the program ends.
class SourceReleases {
 public:
  // Runs at static destruction and frees every kept source through the default descriptor.
  ~SourceReleases() {
    for (const auto& release : releases_) release();
  }
  void Add(std::function<void()> release) { releases_.push_back(std::move(release)); }

 private:
  std::vector<std::function<void()>> releases_;
};
// A function-local static is built on first use, so it exists before the first Keep call whatever
// the order of static initialisation.
SourceReleases& Releases() {
  static SourceReleases releases;
  return releases;
}
// Registers root to be freed at program end and returns it unchanged, so a source can be built and
// kept in a single expression.
template <class T>
T* Keep(T* root, uint32_t (*free)(T*, DmiMemDsc*)) {
  Releases().Add([root, free] { free(root, nullptr); });
  return root;
}

// Builds a case that copies source into a fresh result through the swept descriptor and records
// every pointer of the source's tree.
template <class T>
SweepCase DupCase(const char* name, T* source, uint32_t (*dup)(T**, const T*, DmiMemDsc*),
                  uint32_t (*free)(T*, DmiMemDsc*)) {
  SweepCase c = MakeCase<T>(
      name,
      [source, dup](DmiMemDsc* dsc, uint32_t* status) {
        // A non-null sentinel: refused runs expect null, so dup must write out even when it fails,
        // and a run that leaves out untouched cannot pass as either outcome.
        T* out = reinterpret_cast<T*>(0x1);  // must be overwritten either way
        *status = dup(&out, source, dsc);
        return out;
      },
      free);
  c.sourcePointers = dmitest::WalkOf(source).pointers;
  return c;
}

template <class T>
SweepCase NewRecordCase(const char* name, T* (*make)(DmiMemDsc*, uint32_t*),
                        uint32_t (*free)(T*, DmiMemDsc*)) {
  return MakeCase<T>(name, make, free);
}

// Each list constructor is swept with a count of 4 entries.
template <class T>
SweepCase NewListCase(const char* name, T* (*make)(uint32_t, DmiMemDsc*, uint32_t*),
                      uint32_t (*free)(T*, DmiMemDsc*)) {
  return MakeCase<T>(
      name, [make](DmiMemDsc* dsc, uint32_t* status) { return make(4, dsc, status); }, free);
}

// New cases come from DMI_RECORD_FAMILIES plus hand-written ones, and Dup cases copy sources built
// here through the default descriptor with a null status.
std::vector<SweepCase> AllCases() {
  using namespace dmitest;
  // DMI_NEW_CASE dispatches on each family's kind: RECORD and LIST families expand to a New case
  // of the matching shape, and OWN families expand to nothing here.
  std::vector<SweepCase> cases = {
#define DMI_NEW_CASE_RECORD(T) NewRecordCase<Dmi##T>("DmiNew" #T, DmiNew##T, DmiFree##T),
#define DMI_NEW_CASE_LIST(T) NewListCase<Dmi##T>("DmiNew" #T, DmiNew##T, DmiFree##T),
#define DMI_NEW_CASE_OWN(T)
#define DMI_NEW_CASE(T, kind, ...) DMI_NEW_CASE_##kind(T)
      DMI_RECORD_FAMILIES(DMI_NEW_CASE)
      NewRecordCase<DmiSecurityInfo>("DmiNewSecurityInfo", DmiNewSecurityInfo,
                                     DmiFreeSecurityInfo),
      MakeCase<DmiString>(
          "DmiNewString",
          [](DmiMemDsc* d, uint32_t* s) { return DmiNewString("text", d, s); }, DmiFreeString),
      MakeCase<DmiString>(
          "DmiNewUnicodeString",
          [](DmiMemDsc* d, uint32_t* s) { return DmiNewUnicodeString(u"wide", d, s); },
          DmiFreeString),
      MakeCase<DmiOctetString>(
          "DmiNewOctetString",
          [](DmiMemDsc* d, uint32_t* s) { return DmiNewOctetString(3, "a\0b", d, s); },
          DmiFreeOctetString),
      MakeCase<DmiNodeAddress>(
          "DmiNewNodeAddress",
          [](DmiMemDsc* d, uint32_t* s) {
            // Every text argument is given here; the next case passes null for the second one, so
            // both shapes are swept.
            return DmiNewNodeAddress("node", "DCE", "ncalrpc", d, s);
          },
          DmiFreeNodeAddress),
      MakeCase<DmiNodeAddress>(
          "DmiNewNodeAddress null rpc",
          [](DmiMemDsc* d, uint32_t* s) { return DmiNewNodeAddress("node", nullptr, "tcp", d, s); },
          DmiFreeNodeAddress),
  };

  // Each list source is made through the default descriptor, then its entries are filled in by
  // hand below; Keep frees it at exit.
  DmiMultiRowData* rows = Keep(DmiNewMultiRowData(2, nullptr, nullptr), DmiFreeMultiRowData);
  FillRow(rows->list[0], 1);
  FillRow(rows->list[1], 2);
  DmiMultiRowRequest* requests =
      Keep(DmiNewMultiRowRequest(2, nullptr, nullptr), DmiFreeMultiRowRequest);
  // Entry 0 carries both child pointers and entry 1 leaves both null, so the copy must handle
  // present and absent children alike.
  requests->list[0] = {1, 2, kDmiRequestFirst, ValuesOfEveryType(), SampleIds()};
  requests->list[1] = {3, 4, kDmiRequestNext, nullptr, nullptr};
  DmiGroupList* groups = Keep(DmiNewGroupList(1, nullptr, nullptr), DmiFreeGroupList);
  groups->list[0] = {5, Text("Group"), nullptr, Text("DMTF|Group|001"), Text("d"), SampleIds()};
  DmiComponentList* components =
      Keep(DmiNewComponentList(2, nullptr, nullptr), DmiFreeComponentList);
  components->list[0] = {1, Text("Component"), Text("p"), Text("description"), 1};
  // Entry 1 has null strings and a zero last field, giving the empty counterpart of entry 0.
  components->list[1] = {2, nullptr, nullptr, nullptr, 0};
  DmiFileDataList* files = Keep(DmiNewFileDataList(2, nullptr, nullptr), DmiFreeFileDataList);
  files->list[0] = {3, SampleOctets()};
  // A zero-length octet string with null data sits next to SampleOctets, so an empty payload is
  // copied too.
  files->list[1] = {4, DmiNewOctetString(0, nullptr, nullptr, nullptr)};
  DmiClassNameList* classes =
      Keep(DmiNewClassNameList(1, nullptr, nullptr), DmiFreeClassNameList);
  classes->list[0] = {9, Text("DMTF|ComponentID|001")};
  DmiFileTypeList* types = Keep(DmiNewFileTypeList(2, nullptr, nullptr), DmiFreeFileTypeList);
  types->list[0] = 3;
  types->list[1] = 7;
  DmiAttributeData* datum = Keep(DmiNewAttributeData(nullptr, nullptr), DmiFreeAttributeData);
  datum->id = 4;
  // The datum holds a date value and the lone union below holds a display string, so each Dup of a
  // union sweeps a different type.
  FillUnion(datum->data, kDmiTypeDate, 0);
  DmiDataUnion* value = Keep(DmiNewDataUnion(nullptr, nullptr), DmiFreeDataUnion);
  FillUnion(*value, kDmiTypeDisplayString, 0);
  // attributes also provides the AttributeInfo, EnumList and EnumInfo sources, which point inside
  // it and are freed with it.
  DmiAttributeList* attributes = Keep(SampleAttributeList(), DmiFreeAttributeList);

  // Sources taken by address inside a kept list, such as &requests->list[0], are not passed to
  // Keep, because their owner frees them.
  cases.insert(cases.end(), {
      DupCase("DmiDupRowData", Keep(SampleRow(), DmiFreeRowData), DmiDupRowData, DmiFreeRowData),
      DupCase("DmiDupMultiRowData", rows, DmiDupMultiRowData, DmiFreeMultiRowData),
      DupCase("DmiDupAttributeValues", Keep(ValuesOfEveryType(), DmiFreeAttributeValues), DmiDupAttributeValues,
              DmiFreeAttributeValues),
      DupCase("DmiDupAttributeList", attributes, DmiDupAttributeList, DmiFreeAttributeList),
      DupCase("DmiDupAttributeInfo", &attributes->list[1], DmiDupAttributeInfo,
              DmiFreeAttributeInfo),
      DupCase("DmiDupEnumList", attributes->list[1].enumList, DmiDupEnumList, DmiFreeEnumList),
      DupCase("DmiDupEnumInfo", &attributes->list[1].enumList->list[0], DmiDupEnumInfo,
              DmiFreeEnumInfo),
      DupCase("DmiDupStringList", Keep(SampleStringList(), DmiFreeStringList), DmiDupStringList, DmiFreeStringList),
      DupCase("DmiDupNodeAddress", Keep(SampleNodeAddress(), DmiFreeNodeAddress), DmiDupNodeAddress, DmiFreeNodeAddress),
      DupCase("DmiDupMultiRowRequest", requests, DmiDupMultiRowRequest, DmiFreeMultiRowRequest),
      DupCase("DmiDupRowRequest", &requests->list[0], DmiDupRowRequest, DmiFreeRowRequest),
      DupCase("DmiDupGroupList", groups, DmiDupGroupList, DmiFreeGroupList),
      DupCase("DmiDupGroupInfo", &groups->list[0], DmiDupGroupInfo, DmiFreeGroupInfo),
      DupCase("DmiDupComponentList", components, DmiDupComponentList, DmiFreeComponentList),
      DupCase("DmiDupComponentInfo", &components->list[0], DmiDupComponentInfo,
              DmiFreeComponentInfo),
      DupCase("DmiDupFileDataList", files, DmiDupFileDataList, DmiFreeFileDataList),
      DupCase("DmiDupFileDataInfo", &files->list[0], DmiDupFileDataInfo, DmiFreeFileDataInfo),
      DupCase("DmiDupClassNameList", classes, DmiDupClassNameList, DmiFreeClassNameList),
      DupCase("DmiDupClassNameInfo", &classes->list[0], DmiDupClassNameInfo,
              DmiFreeClassNameInfo),
      DupCase("DmiDupAttributeIds", Keep(SampleIds(), DmiFreeAttributeIds), DmiDupAttributeIds, DmiFreeAttributeIds),
      DupCase("DmiDupFileTypeList", types, DmiDupFileTypeList, DmiFreeFileTypeList),
      DupCase("DmiDupAttributeData", datum, DmiDupAttributeData, DmiFreeAttributeData),
      DupCase("DmiDupDataUnion", value, DmiDupDataUnion, DmiFreeDataUnion),
      DupCase("DmiDupTimestamp", Keep(SampleTimestamp(), DmiFreeTimestamp), DmiDupTimestamp, DmiFreeTimestamp),
      DupCase("DmiDupString", Keep(Text("string"), DmiFreeString), DmiDupString, DmiFreeString),
      DupCase("DmiDupOctetString", Keep(SampleOctets(), DmiFreeOctetString), DmiDupOctetString, DmiFreeOctetString),
  });
  return cases;
}

class FaultSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(FaultSweep, EveryRefusedAllocationUnwindsAndTheCompleteRunCopiesDeeply) {
  const SweepCase& c = GetParam();
  // Preset to 1 so the ASSERT below only passes if the reference call writes 0.
  uint32_t referenceStatus = 1;
  void* reference = c.make(nullptr, &referenceStatus);
  ASSERT_EQ(referenceStatus, 0u);
  // Only the text of the reference is kept; it is freed before the sweep, and its pointers would
  // differ from those of any result anyway.
  const Walk expected = c.walk(reference);
  c.free(reference, nullptr);

  // k picks which allocation is refused: k=1 refuses the first, k=2 lets one through and refuses
  // the second. For a call needing 3 allocations, k=1 to 3 fail and k=4 completes with allocs()
  // equal to 3.
  for (uint32_t k = 1;; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " refused");
    // A fresh descriptor for each k, so the counts and the live set start empty.
    CountingDsc counting(k);
    uint32_t status = 0;
    void* result = c.make(counting.dsc(), &status);
    // The refusal was reached, so the call must return null with the injected status and must have
    // released every block it got, and only those.
    if (counting.failed()) {
      EXPECT_EQ(result, nullptr);
      EXPECT_EQ(status, kInjectedStatus);
      // allocs() includes the refused attempt, so the successful allocations, one fewer, must all
      // have been freed.
      EXPECT_EQ(counting.allocs() - 1, counting.frees());
      EXPECT_TRUE(counting.live().empty());
      EXPECT_EQ(counting.foreignFrees(), 0u);
      // Ends the sweep with a failure at 200 refusals instead of looping forever when no run ever
      // completes.
      ASSERT_LT(k, 200u) << "no run completed";
      continue;
    }
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(status, 0u);
    const Walk got = c.walk(result);
    EXPECT_EQ(got.text, expected.text);
    const std::set<const void*> reached(got.pointers.begin(), got.pointers.end());
    // Equality works in both directions: every part of the copy came from this descriptor, and no
    // live block lies outside the copy.
    EXPECT_EQ(reached, counting.live()) << "every part of the copy, and nothing else, is allocated";
    for (const void* p : c.sourcePointers) EXPECT_EQ(reached.count(p), 0u) << "shared pointer";
    // Freeing through the same descriptor must empty the live set without freeing anything it did
    // not hand out.
    EXPECT_EQ(c.free(result, counting.dsc()), 0u);
    EXPECT_TRUE(counting.live().empty());
    EXPECT_EQ(counting.foreignFrees(), 0u);
    // Completion at k means exactly k-1 allocations were made, so every allocation point of the
    // call was refused once in an earlier run.
    EXPECT_EQ(counting.allocs(), k - 1) << "the complete run is the first that did not fail";
    break;
  }
}

INSTANTIATE_TEST_SUITE_P(AllNewAndDup, FaultSweep, ::testing::ValuesIn(AllCases()),
                         [](const auto& info) {
                           // Test names accept only letters, digits and underscores, so
                           // "DmiNewNodeAddress null rpc" becomes DmiNewNodeAddress_null_rpc.
                           std::string n = info.param.name;
                           for (char& ch : n) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

}  // namespace
