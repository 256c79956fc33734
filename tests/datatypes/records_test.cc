// The record operations' own rules: string sizes, the data union by type,
// Free of null, what Copy leaves behind on failure, and where a pool-backed
// Dup puts its parts.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/datatypes/record_test_support.h"

namespace {

using dmitest::CountingDsc;
using dmitest::kInjectedStatus;

// Tests the record operations' rules case by case. Most tests build a value through the library,
// copy or duplicate it, and compare copy and source with dmitest::WalkOf, which compares by value
// and ignores where blocks live. CountingDsc stands in for the allocator where a test must prove a
// step failed at a chosen allocation, that its status came back unchanged, or that every block
// went back; small hand-written descriptors cover a refusal with status 0, a free that reports an
// error, and a heap that answers zero bytes with null. A pool descriptor checks where a
// duplicate's parts are placed.
struct StringCase {
  const char* name;
  // Builds the string under test and writes the library's status through the pointer.
  DmiString* (*make)(uint32_t* status);
  // Expected size in bytes, terminator included: "abc" gives 3 + 1 = 4; UCS-2 "abc" gives (3 + 1)
  // × 2 = 8.
  uint32_t size;
  std::string body;  // empty with size 0: a null body
};

// A null narrow text gives size 0 and no body, while a null UCS-2 text still gets a 2-byte
// terminator; the cases pin down both behaviours.
const StringCase kStringCases[] = {
    {"null text", [](uint32_t* s) { return DmiNewString(nullptr, nullptr, s); }, 0, ""},
    {"empty text", [](uint32_t* s) { return DmiNewString("", nullptr, s); }, 1, std::string(1, '\0')},
    {"text", [](uint32_t* s) { return DmiNewString("abc", nullptr, s); }, 4, std::string("abc", 4)},
    {"UCS-2 text", [](uint32_t* s) { return DmiNewUnicodeString(u"abc", nullptr, s); }, 8,
     std::string("a\0b\0c\0\0\0", 8)},
    {"null UCS-2 text", [](uint32_t* s) { return DmiNewUnicodeString(nullptr, nullptr, s); }, 2,
     std::string(2, '\0')},
};

TEST(StringSizes, CountTheTerminatorInTheTextsUnits) {
  for (const StringCase& c : kStringCases) {
    SCOPED_TRACE(c.name);
    // Starts nonzero so the test sees the call writing 0 on success.
    uint32_t status = 1;
    DmiString* s = c.make(&status);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(s->size, c.size);
    if (c.size == 0) {
      EXPECT_EQ(s->body, nullptr);
    } else {
      ASSERT_NE(s->body, nullptr);
      EXPECT_EQ(std::string(s->body, s->size), c.body);
    }
    DmiString* copy = nullptr;
    ASSERT_EQ(DmiDupString(&copy, s, nullptr), 0u);
    EXPECT_EQ(dmitest::WalkOf(copy).text, dmitest::WalkOf(s).text);
    // The copy must not share the source's body; with size 0 both bodies are null, so sharing
    // cannot be tested.
    EXPECT_TRUE(copy->size == 0 || copy->body != s->body);
    DmiFreeString(copy, nullptr);
    DmiFreeString(s, nullptr);
  }
}

TEST(OctetStrings, KeepTheirBytesWithoutTerminatorAndLengthZeroReadsNothing) {
  uint32_t status = 1;
  // Any read through this pointer would be caught by the sanitizers.
  DmiOctetString* empty =
      DmiNewOctetString(0, reinterpret_cast<const void*>(uintptr_t{8}), nullptr, &status);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(empty->size, 0u);
  EXPECT_EQ(empty->body, nullptr);
  DmiFreeOctetString(empty, nullptr);

  // Three bytes with a zero in the middle; size must stay 3, with no terminator added.
  DmiOctetString* bytes = DmiNewOctetString(3, "a\0b", nullptr, &status);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::string(bytes->body, bytes->size), std::string("a\0b", 3));
  DmiFreeOctetString(bytes, nullptr);
}

struct UnionCase {
  uint32_t type;
  // Filled through counter64, so the source's whole value slot is set, including bytes its type
  // does not use.
  uint64_t sourceSlot;    // the 8 value bytes of the source
  uint64_t expectedSlot;  // those of the copy, for the types that hold no pointer
};

// Types 1, 3 and 5 carry four value bytes, 2 and 6 eight; any other tag
// without a pointer carries none.
const UnionCase kUnionCases[] = {
    {kDmiTypeCounter, 0xAAAAAAAA00000007, 7},
    {kDmiTypeCounter64, 0xAAAAAAAA00000007, 0xAAAAAAAA00000007},
    {kDmiTypeGauge, 0xBBBBBBBBFFFFFFFF, 0xFFFFFFFF},
    {4, 0xCCCCCCCCCCCCCCCC, 0},
    {kDmiTypeInteger, 0xAAAAAAAA00000007, 7},
    {kDmiTypeInteger64, 0x8000000000000001, 0x8000000000000001},
    {9, 0x1234, 0},
    {12, 0x1234, 0},
};

// The source is zero-initialised, then its full slot written; the copy's slot shows which bytes
// Dup carried: for a 32-bit tag the 0xAAAAAAAA half reads as zero, and tags 4, 9 and 12 carry
// nothing.
TEST(DataUnion, CopiesTheValueItsTypeCarries) {
  for (const UnionCase& c : kUnionCases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    DmiDataUnion source{};
    source.type = c.type;
    source.value.counter64 = c.sourceSlot;
    DmiDataUnion* copy = nullptr;
    ASSERT_EQ(DmiDupDataUnion(&copy, &source, nullptr), 0u);
    EXPECT_EQ(copy->type, c.type);
    EXPECT_EQ(copy->value.counter64, c.expectedSlot);
    EXPECT_EQ(DmiFreeDataUnion(copy, nullptr), 0u);
  }
}

// Each pointer tag gets its own deep copy through the counting descriptor; comparing through
// octetstring compares whichever pointer the union holds, since all three share its storage.
TEST(DataUnion, PointerTypesGetSeparateCopiesAndFreeWithTheUnion) {
  for (uint32_t type : {kDmiTypeOctetString, kDmiTypeDisplayString, kDmiTypeDate}) {
    SCOPED_TRACE("type " + std::to_string(type));
    DmiDataUnion* source = DmiNewDataUnion(nullptr, nullptr);
    dmitest::FillUnion(*source, type, 0);
    CountingDsc counting;
    DmiDataUnion* copy = nullptr;
    ASSERT_EQ(DmiDupDataUnion(&copy, source, counting.dsc()), 0u);
    EXPECT_NE(copy->value.octetstring, source->value.octetstring);
    EXPECT_EQ(dmitest::WalkOf(copy).text, dmitest::WalkOf(source).text);
    EXPECT_EQ(DmiFreeDataUnion(copy, counting.dsc()), 0u);
    // Empty after the union's Free proves every part of the copy went back through the same
    // descriptor.
    EXPECT_TRUE(counting.live().empty());
    DmiFreeDataUnion(source, nullptr);
  }
}

TEST(Free, NullIsAcceptedWithoutCallingTheDescriptor) {
  CountingDsc counting;
  DmiMemDsc* d = counting.dsc();
// DMI_RECORD_FAMILIES calls this macro once per record family, producing a DmiFree call on null
// for each.
#define DMI_FREE_NULL(T, ...) EXPECT_EQ(DmiFree##T(nullptr, d), 0u) << "DmiFree" #T;
  DMI_RECORD_FAMILIES(DMI_FREE_NULL)
#undef DMI_FREE_NULL
  EXPECT_EQ(DmiFreeSecurityInfo(nullptr, d), 0u);
  // No free call at all: Free of null must return 0 before consulting the descriptor.
  EXPECT_EQ(counting.frees(), 0u);
}

TEST(Dup, OfNullGivesNullAndNoAllocation) {
  CountingDsc counting;
  DmiMemDsc* d = counting.dsc();
#define DMI_DUP_NULL(T, ...)                                  \
  {                                                           \
    Dmi##T* out = reinterpret_cast<Dmi##T*>(uintptr_t{8});     \
    EXPECT_EQ(DmiDup##T(&out, nullptr, d), 0u) << "DmiDup" #T; \
    EXPECT_EQ(out, nullptr) << "DmiDup" #T;                    \
  }
  DMI_RECORD_FAMILIES(DMI_DUP_NULL)
#undef DMI_DUP_NULL
  EXPECT_EQ(counting.allocs(), 0u);
}

TEST(Copy, ARecordWhoseLastStringFailsIsLeftZeroed) {
  DmiComponentInfo source = {4, dmitest::Text("name"), dmitest::Text("pragma"),
                             dmitest::Text("description"), 1};
  // Allocations: name record and body, pragma record and body, then the
  // description record.
  CountingDsc counting(5);
  DmiComponentInfo dst{};
  // The descriptor's own status must come back unchanged, not a generic error.
  EXPECT_EQ(DmiCopyComponentInfo(&dst, &source, counting.dsc()), kInjectedStatus);
  const DmiComponentInfo zero{};
  EXPECT_EQ(std::memcmp(&dst, &zero, sizeof dst), 0);
  // The four blocks allocated before the failure were all freed.
  EXPECT_TRUE(counting.live().empty());

  for (DmiString* s : {source.name, source.pragma, source.description}) DmiFreeString(s, nullptr);
}

TEST(Copy, AFailedListCopyKeepsTheArrayWithEveryElementCleared) {
  DmiStringList* source = dmitest::SampleStringList();
  // DmiNewStringList makes allocations 1 and 2; Copy makes 3 and 4 for "first", then the fifth,
  // for "third", fails.
  CountingDsc counting(5);  // the list, its array, "first" and its body, then "third"
  DmiStringList* dst = DmiNewStringList(source->size, counting.dsc(), nullptr);
  ASSERT_NE(dst, nullptr);
  DmiString** array = dst->list;
  EXPECT_EQ(DmiCopyStringList(dst, source, counting.dsc()), kInjectedStatus);
  EXPECT_EQ(dst->size, source->size);
  // The list keeps its size and the same array; only the elements are cleared.
  EXPECT_EQ(dst->list, array);
  for (uint32_t i = 0; i < dst->size; ++i) EXPECT_EQ(dst->list[i], nullptr);
  // The two blocks left are the list record and its array, which the following Free returns.
  EXPECT_EQ(counting.live().size(), 2u);
  EXPECT_EQ(DmiFreeStringList(dst, counting.dsc()), 0u);
  EXPECT_TRUE(counting.live().empty());
  DmiFreeStringList(source, nullptr);
}

TEST(Copy, IntoAZeroedListRecordMakesItsArray) {
  DmiAttributeIds* source = dmitest::SampleIds();
  DmiAttributeIds* dst = DmiNewAttributeIds(0, nullptr, nullptr);
  // The array is freed and the record zeroed, so Copy sees no array and must allocate one for the
  // three ids.
  DmiFree(dst->list, nullptr);
  *dst = DmiAttributeIds{};
  ASSERT_EQ(DmiCopyAttributeIds(dst, source, nullptr), 0u);
  EXPECT_EQ(dmitest::WalkOf(dst).text, dmitest::WalkOf(source).text);
  DmiFreeAttributeIds(dst, nullptr);
  DmiFreeAttributeIds(source, nullptr);
}

TEST(NodeAddress, ANullTextLeavesItsFieldNull) {
  DmiNodeAddress* node = dmitest::SampleNodeAddress();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->rpc, nullptr);
  ASSERT_NE(node->address, nullptr);
  ASSERT_NE(node->transport, nullptr);
  EXPECT_STREQ(node->address->body, "node7[1234]");
  EXPECT_STREQ(node->transport->body, "ncacn_ip_tcp");
  DmiFreeNodeAddress(node, nullptr);
}

// A descriptor that refuses without saying why.
void* SilentRefusal(uint32_t, void*, uint32_t* status) {
  *status = 0;
  return nullptr;
}
uint32_t NoFree(void*, void*) { return 0; }

TEST(Failures, AreNeverReportedAsSuccess) {
  DmiMemDsc silent = {SilentRefusal, NoFree, nullptr, nullptr};
  uint32_t status = 0;
  EXPECT_EQ(DmiNewRowData(&silent, &status), nullptr);
  EXPECT_EQ(status, DMIERR_OUT_OF_MEMORY);
  DmiString* copy = reinterpret_cast<DmiString*>(uintptr_t{8});
  DmiString* source = dmitest::Text("x");
  EXPECT_EQ(DmiDupString(&copy, source, &silent), DMIERR_OUT_OF_MEMORY);
  EXPECT_EQ(copy, nullptr);
  DmiFreeString(source, nullptr);

  // A count whose array would not fit a 32-bit size is refused before the
  // descriptor is asked.
  CountingDsc counting;
  // 0xFFFFFFFF elements of any size overflow a 32-bit byte count, so the request is refused with
  // zero allocations made.
  EXPECT_EQ(DmiNewMultiRowData(0xFFFFFFFF, counting.dsc(), &status), nullptr);
  EXPECT_EQ(status, DMIERR_OUT_OF_MEMORY);
  EXPECT_EQ(counting.allocs(), 0u);
}

// Frees the block, then reports the nonzero status 0x4D2.
uint32_t RefusingFree(void* p, void*) {
  std::free(p);
  return 0x4D2;
}

TEST(Free, PassesOnTheDescriptorsStatusForRecordsAndLists) {
  DmiMemDsc refusing = {DmiSysAlloc, RefusingFree, nullptr, nullptr};
  // The descriptor's failure status is returned from Free of a record and, on the next line, of a
  // list.
  EXPECT_EQ(DmiFreeGroupInfo(DmiNewGroupInfo(&refusing, nullptr), &refusing), 0x4D2u);
  EXPECT_EQ(DmiFreeGroupList(DmiNewGroupList(2, &refusing, nullptr), &refusing), 0x4D2u);
}

TEST(PoolDescriptor, ADupLivesWhollyInThePoolAndGoesWithIt) {
  DmiMemDsc* pool = DmiCreatePoolMemDsc(nullptr, nullptr);
  ASSERT_NE(pool, nullptr);
  DmiAttributeList* source = dmitest::SampleAttributeList();
  DmiAttributeList* copy = nullptr;
  ASSERT_EQ(DmiDupAttributeList(&copy, source, pool), 0u);
  // The source came from the default descriptor and is freed normally; the pool then holds only
  // the copy's blocks.
  DmiFreeAttributeList(source, nullptr);

  std::set<const void*> blocks;
  auto* p = static_cast<DmiPool*>(pool->userData);
  uint32_t status = 0;
  for (void* b = DmiGetFirstPoolBlock(p, &status); b != nullptr;
       b = DmiGetNextPoolBlock(b, p, &status)) {
    blocks.insert(b);
  }
  const dmitest::Walk walk = dmitest::WalkOf(copy);
  // Set equality: each pool block is a pointer of the copy and each pointer of the copy is a pool
  // block.
  EXPECT_EQ(std::set<const void*>(walk.pointers.begin(), walk.pointers.end()), blocks);
  // The copy is never freed on its own; destroying the pool releases it.
  EXPECT_EQ(DmiDestroyPoolMemDsc(pool), 0u);  // the copy goes with the pool
}

}  // namespace

namespace {

// A descriptor whose heap answers a request of 0 bytes with null.
void* NullForZeroAlloc(uint32_t size, void* /*userData*/, uint32_t* status) {
  // Zero bytes give null with DMIERR_OUT_OF_MEMORY, so any zero-byte allocation by the library
  // makes the call fail.
  void* p = size != 0 ? std::malloc(size) : nullptr;
  *status = p != nullptr ? DMIERR_NO_ERROR : DMIERR_OUT_OF_MEMORY;
  return p;
}
uint32_t PlainFree(void* p, void* /*userData*/) {
  std::free(p);
  return DMIERR_NO_ERROR;
}

// An empty list, its duplicate and an empty string list must be made and freed through this
// descriptor with no 0-byte request.
TEST(EmptyLists, NeedNoZeroByteAllocation) {
  DmiMemDsc dsc{NullForZeroAlloc, PlainFree, nullptr, nullptr};
  uint32_t status = 1;
  DmiAttributeIds* ids = DmiNewAttributeIds(0, &dsc, &status);
  ASSERT_NE(ids, nullptr);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(ids->size, 0u);
  DmiAttributeIds* copy = nullptr;
  EXPECT_EQ(DmiDupAttributeIds(&copy, ids, &dsc), 0u);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->size, 0u);
  DmiStringList* strings = DmiNewStringList(0, &dsc, &status);
  ASSERT_NE(strings, nullptr);
  EXPECT_EQ(DmiFreeStringList(strings, &dsc), 0u);
  EXPECT_EQ(DmiFreeAttributeIds(copy, &dsc), 0u);
  EXPECT_EQ(DmiFreeAttributeIds(ids, &dsc), 0u);
}

}  // namespace
