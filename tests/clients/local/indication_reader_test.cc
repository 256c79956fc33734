// The indication reader: blocks built by the product's own builders read
// back equal (events of every value type, under a single-byte and a UCS-2
// language, and each of the service layer's types), and truncated or lying
// blocks refused with 513 having allocated nothing.
#include "clients/local/indication_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "common/indication_event.h"
#include "dmi/indication_block.h"
#include "servicelayer/runtime/install/inst_indication.h"
#include "tests/support/indication_decoder.h"

namespace {

using lunmark::FreeIndication;
using lunmark::Indication;
using lunmark::ReadIndication;

// A descriptor over the standard heap that counts what is live and can
// refuse the k-th allocation.
struct CountingHeap {
  // live counts allocations not yet freed, allocs counts every call including a refused one, and
  // failAt is compared against allocs before it grows, so the default of -1 never matches and
  // nothing is refused.
  int live = 0, allocs = 0;
  int failAt = -1;
};
// With failAt 2 the first two calls succeed and the third (allocs was 2) returns null with
// kIndStatusNoMemory. A refused call leaves live unchanged, so live only tracks memory really
// handed out. A zero size is raised to one byte so each success returns its own pointer.
void* countAlloc(uint32_t size, void* user, uint32_t* status) {
  auto* h = static_cast<CountingHeap*>(user);
  if (h->allocs++ == h->failAt) {
    *status = kIndStatusNoMemory;
    return nullptr;
  }
  ++h->live;
  *status = 0;
  return ::operator new(size == 0 ? 1 : size);
}
// Decrements live for every pointer given back, so a read followed by FreeIndication brings live
// back to zero.
uint32_t countFree(void* p, void* user) {
  --static_cast<CountingHeap*>(user)->live;
  ::operator delete(p);
  return 0;
}

// Appends v lowest byte first: 36 gives the bytes 24 00 00 00.
void Le32(std::vector<uint8_t>* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Raw bytes only, with no length word and no terminator.
void Text(std::vector<uint8_t>* b, const std::string& s) {
  b->insert(b->end(), s.begin(), s.end());
}
// A length word followed by the text without a terminator: "Desc" gives 04 00 00 00 then four
// letters. The tests still expect the read-back string to end in a zero byte these bytes lack.
std::vector<uint8_t> Counted(const std::string& s) {
  std::vector<uint8_t> b;
  Le32(&b, static_cast<uint32_t>(s.size()));
  Text(&b, s);
  return b;
}
// Overwrites the word at off in place; the caller keeps off + 4 within the vector's size.
void Put32(std::vector<uint8_t>* b, uint32_t off, uint32_t v) { bytes::Put32(b->data() + off, v); }

// The size counts any terminator, so expected strings carry their embedded zero. "<null>" lets a
// string comparison report a null pointer.
std::string Body(const DmiString* s) {
  return s == nullptr ? "<null>" : std::string(s->body, s->size);
}
// The size is given separately so it can cover the terminator: Str("abc", 4) spans a, b, c and the
// zero byte.
DmiString Str(const char* text, uint32_t size) { return DmiString{size, const_cast<char*>(text)}; }

// Copies sizeof(DmiTimestamp) bytes from text. The literals passed in end in spaces so they are
// long enough.
DmiTimestamp Date(const char* text) {
  DmiTimestamp t;
  std::memcpy(&t, text, sizeof t);
  return t;
}

// Every read and free goes through dsc_, so heap_ sees all of the reader's allocations. TearDown
// fails any test that leaves one live.
class IndicationReaderTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(0, heap_.live); }

  // Builds the block with the product's own writer, so the reader is tested against real output
  // rather than hand-made bytes.
  std::vector<uint8_t> Event(const DmiString* lang, const DmiTimestamp* time,
                             const DmiMultiRowData* rows) {
    IndicationWriter w(kIndEvent, nullptr);
    EXPECT_EQ(0u, BuildIndicationBlock(1, lang, time, rows, &w));
    return w.Take();
  }
  uint32_t Read(const std::vector<uint8_t>& b, Indication* out) {
    return ReadIndication(b.data(), b.size(), &dsc_, out);
  }

  CountingHeap heap_;
  // Declared after heap_, so &heap_ is valid when handed to both callbacks as their user pointer.
  DmiMemDsc dsc_{countAlloc, countFree, nullptr, &heap_};
};

// One value of each type, keys of two types and a class: every value
// comes back as it went, display strings with the terminator the
// language's width asks for.
TEST_F(IndicationReaderTest, EventsReadBackEqualUnderBothLanguageWidths) {
  // Two-byte characters, low byte first, ending in a two-byte zero: 6 bytes for two characters and
  // the terminator.
  static const char kWide[] = {'a', 0, 'b', 0, 0, 0};  // u"ab" with its terminator
  // text goes into the block and want is the expected read-back. The terminator's width follows
  // the language: 4 bytes for "abc" under the single-byte language, 6 under the UCS-2 one.
  struct Case {
    const char* language;
    DmiString text;
    std::string want;
  } cases[] = {
      {"en|US|iso8859-1", Str("abc", 4), std::string("abc\0", 4)},
      {"ja|JP|Unicode", DmiString{6, const_cast<char*>(kWide)}, std::string(kWide, 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    DmiString text = c.text;
    // The zero byte in the middle checks that octet strings are copied by length, not cut at the
    // first zero.
    DmiOctetString octets{3, const_cast<char*>("\x01\x00\x02")};
    DmiTimestamp when = Date("20010301123045.250000+060   ");
    DmiAttributeData values[9]{};
    const uint32_t types[] = {kDmiTypeCounter, kDmiTypeCounter64, kDmiTypeGauge,
                              kDmiTypeInteger, kDmiTypeInteger64, kDmiTypeOctetString,
                              kDmiTypeDisplayString, kDmiTypeDate, kDmiTypeDisplayString};
    for (uint32_t i = 0; i < 9; ++i) {
      values[i].id = i + 1;
      values[i].data.type = types[i];
    }
    // Edge values: the largest 32-bit counter, a 64-bit counter whose eight distinct bytes expose
    // any byte-order slip, and -0x100000001, which needs the upper 32 bits and so shows
    // truncation.
    values[0].data.value.counter = 0xFFFFFFFFu;
    values[1].data.value.counter64 = 0x0102030405060708ull;
    values[2].data.value.gauge = 77;
    values[3].data.value.integer = -5;
    values[4].data.value.integer64 = -0x100000001ll;
    values[5].data.value.octetstring = &octets;
    values[6].data.value.str = &text;
    values[7].data.value.date = &when;
    values[8].data.value.str = nullptr;  // a null string stays null
    DmiAttributeData keys[2]{};
    keys[0].id = 1;
    keys[0].data.type = kDmiTypeInteger;
    keys[0].data.value.integer = 3;
    keys[1].id = 2;
    keys[1].data.type = kDmiTypeDisplayString;
    keys[1].data.value.str = &text;
    DmiAttributeValues valueList{9, values}, keyList{2, keys};
    DmiString cls = Str("DMTF|Test|001", 14);
    // The second row has no class and no keys but shares the same values, so absent optional parts
    // are exercised beside present ones.
    DmiRowData rowList[2] = {{2, 5, &cls, &keyList, &valueList},
                             {3, 6, nullptr, nullptr, &valueList}};
    DmiMultiRowData rows{2, rowList};
    // The language's size counts its terminator, and the check below expects that terminator back.
    DmiString lang = Str(c.language, static_cast<uint32_t>(std::strlen(c.language) + 1));
    DmiTimestamp stamp = Date("19990101000000.000000+000   ");

    Indication ind;
    // The block is a temporary that is destroyed at the end of this statement. Every check below
    // therefore reads memory the reader copied into allocations from dsc_, not into the block.
    ASSERT_EQ(0u, Read(Event(&lang, &stamp, &rows), &ind));
    EXPECT_EQ(kIndEvent, ind.type);
    // Expects the first row's component, 2, rather than the 1 passed to BuildIndicationBlock.
    EXPECT_EQ(2u, ind.compId);
    EXPECT_EQ(std::string(c.language) + '\0', Body(ind.language));
    ASSERT_NE(nullptr, ind.time);
    EXPECT_EQ(0, std::memcmp(ind.time, &stamp, sizeof stamp));
    ASSERT_NE(nullptr, ind.rows);
    ASSERT_EQ(2u, ind.rows->size);
    const DmiRowData& r = ind.rows->list[0];
    EXPECT_EQ(2u, r.compId);
    EXPECT_EQ(5u, r.groupId);
    EXPECT_EQ(std::string("DMTF|Test|001\0", 14), Body(r.className));
    ASSERT_NE(nullptr, r.keyList);
    ASSERT_EQ(2u, r.keyList->size);
    EXPECT_EQ(3, r.keyList->list[0].data.value.integer);
    EXPECT_EQ(c.want, Body(r.keyList->list[1].data.value.str));
    // Both rows were built from one valueList, so both must read back the same nine values.
    for (const DmiRowData* row : {&ind.rows->list[0], &ind.rows->list[1]}) {
      ASSERT_NE(nullptr, row->values);
      ASSERT_EQ(9u, row->values->size);
      const DmiAttributeData* v = row->values->list;
      for (uint32_t i = 0; i < 9; ++i) {
        EXPECT_EQ(i + 1, v[i].id);
        EXPECT_EQ(types[i], v[i].data.type);
      }
      EXPECT_EQ(0xFFFFFFFFu, v[0].data.value.counter);
      EXPECT_EQ(0x0102030405060708ull, v[1].data.value.counter64);
      EXPECT_EQ(77u, v[2].data.value.gauge);
      EXPECT_EQ(-5, v[3].data.value.integer);
      EXPECT_EQ(-0x100000001ll, v[4].data.value.integer64);
      ASSERT_NE(nullptr, v[5].data.value.octetstring);
      EXPECT_EQ(std::string("\x01\x00\x02", 3),
                std::string(v[5].data.value.octetstring->body, v[5].data.value.octetstring->size));
      EXPECT_EQ(c.want, Body(v[6].data.value.str));
      ASSERT_NE(nullptr, v[7].data.value.date);
      EXPECT_EQ(0, std::memcmp(v[7].data.value.date, &when, sizeof when));
      EXPECT_EQ(nullptr, v[8].data.value.str);
    }
    EXPECT_EQ(3u, ind.rows->list[1].compId);
    EXPECT_EQ(nullptr, ind.rows->list[1].className);
    EXPECT_EQ(nullptr, ind.rows->list[1].keyList);
    // Freed inside the loop so each language's allocations are returned before the next pass.
    // TearDown then checks that nothing is left after both.
    FreeIndication(&ind, &dsc_);
  }
}

// The 159-byte block of one row of component 1, group 0, two integers 7
// and 9, language "en|US|iso8859-1" and no date.
TEST_F(IndicationReaderTest, TheWorkedExampleReads) {
  DmiAttributeData values[2]{};
  for (uint32_t i = 0; i < 2; ++i) {
    values[i].id = i + 1;
    values[i].data.type = kDmiTypeInteger;
    values[i].data.value.integer = i == 0 ? 7 : 9;
  }
  DmiAttributeValues list{2, values};
  DmiRowData row{1, 0, nullptr, nullptr, &list};
  DmiMultiRowData rows{1, &row};
  DmiString lang = Str("en|US|iso8859-1", 16);
  std::vector<uint8_t> block = Event(&lang, nullptr, &rows);
  // The exact size is asserted, so any change in the builder's layout shows here first.
  ASSERT_EQ(159u, block.size());
  Indication ind;
  ASSERT_EQ(0u, Read(block, &ind));
  EXPECT_EQ(1u, ind.compId);
  EXPECT_EQ(nullptr, ind.time);  // no date: the service layer stamps it
  EXPECT_EQ(std::string("en|US|iso8859-1\0", 16), Body(ind.language));
  ASSERT_EQ(1u, ind.rows->size);
  EXPECT_EQ(0u, ind.rows->list[0].groupId);
  ASSERT_EQ(2u, ind.rows->list[0].values->size);
  EXPECT_EQ(7, ind.rows->list[0].values->list[0].data.value.integer);
  EXPECT_EQ(9, ind.rows->list[0].values->list[1].data.value.integer);
  FreeIndication(&ind, &dsc_);
}

// A component list answer: component 7 "Sample" with its group 1 "Grp1".
std::vector<uint8_t> ComponentList() {
  // Offsets count from the start of the answer. Word 2 (44) locates the counted name "Sample".
  // Word 4 (28) locates a count of 1 followed by 36, where the counted "Grp1" begins. "Sample"
  // carries its terminator in its length of 7.
  std::vector<uint8_t> b;
  for (uint32_t v : {7u, 0u, 44u, 1u, 28u, 0u, 0u}) Le32(&b, v);
  Le32(&b, 1);
  Le32(&b, 36);
  Text(&b, std::string("\x04\0\0\0Grp1", 8));
  Text(&b, std::string("\x07\0\0\0Sample\0", 11));
  return b;
}
// A group list answer: group 4 "Grp" of class "C|D|1" keyed by attribute 2.
std::vector<uint8_t> GroupList() {
  // The five header words and the three words after them fill 32 bytes. Name offset 32 locates the
  // counted "Grp", 39 locates the counted "C|D|1", and 20 locates the key words starting with
  // attribute 2.
  std::vector<uint8_t> b;
  for (uint32_t v : {4u, 32u, 39u, 1u, 20u}) Le32(&b, v);
  for (uint32_t v : {2u, 0u, 0u}) Le32(&b, v);
  Text(&b, std::string("\x03\0\0\0Grp", 7));
  Text(&b, std::string("\x05\0\0\0C|D|1", 9));
  return b;
}

std::vector<uint8_t> ComponentAdded() {
  std::vector<uint8_t> list = ComponentList(), d = Counted("Desc"), p = Counted("P1");
  return InstComponentAddedBlock({list.data(), static_cast<uint32_t>(list.size()), 1}, d.data(),
                                 p.data());
}
std::vector<uint8_t> GroupAdded() {
  std::vector<uint8_t> list = GroupList(), d = Counted("Gdesc");
  return InstGroupAddedBlock(9, {list.data(), static_cast<uint32_t>(list.size()), 1}, d.data(),
                             nullptr);
}

// One block of each service-layer type is read into the same Indication in turn. Each read is
// freed before the next so its allocations do not pile up.
TEST_F(IndicationReaderTest, TheServiceLayersTypesReadBack) {
  std::vector<uint8_t> components = ComponentList();
  std::vector<uint8_t> fr = Counted("fr|FR|iso8859-1");
  Indication ind;

  ASSERT_EQ(0u, Read(ComponentAdded(), &ind));
  EXPECT_EQ(7u, ind.compId);
  ASSERT_NE(nullptr, ind.component);
  EXPECT_EQ(7u, ind.component->id);
  EXPECT_EQ(std::string("Sample\0", 7), Body(ind.component->name));
  EXPECT_EQ(std::string("Desc\0", 5), Body(ind.component->description));
  EXPECT_EQ(std::string("P1\0", 3), Body(ind.component->pragma));
  EXPECT_EQ(1u, ind.component->exactMatch);
  FreeIndication(&ind, &dsc_);

  // A deleted component carries only its id, so component stays null.
  ASSERT_EQ(0u, Read(InstComponentDeletedBlock({components.data(),
                                                static_cast<uint32_t>(components.size()), 1}),
                     &ind));
  EXPECT_EQ(kIndComponentDeleted, ind.type);
  EXPECT_EQ(7u, ind.compId);
  EXPECT_EQ(nullptr, ind.component);
  FreeIndication(&ind, &dsc_);

  // Both language types come from one builder and read back alike.
  for (uint32_t type : {kIndLanguageAdded, kIndLanguageDeleted}) {
    ASSERT_EQ(0u, Read(InstLanguageBlock(type, 9, fr.data()), &ind));
    EXPECT_EQ(type, ind.type);
    EXPECT_EQ(9u, ind.compId);
    EXPECT_EQ(std::string("fr|FR|iso8859-1\0", 16), Body(ind.language));
    FreeIndication(&ind, &dsc_);
  }

  ASSERT_EQ(0u, Read(GroupAdded(), &ind));
  EXPECT_EQ(9u, ind.compId);
  ASSERT_NE(nullptr, ind.group);
  EXPECT_EQ(4u, ind.group->id);
  EXPECT_EQ(std::string("Grp\0", 4), Body(ind.group->name));
  EXPECT_EQ(std::string("C|D|1\0", 6), Body(ind.group->className));
  EXPECT_EQ(std::string("Gdesc\0", 6), Body(ind.group->description));
  EXPECT_EQ(nullptr, ind.group->pragma);
  ASSERT_NE(nullptr, ind.group->keyList);
  ASSERT_EQ(1u, ind.group->keyList->size);
  EXPECT_EQ(2u, ind.group->keyList->list[0]);
  FreeIndication(&ind, &dsc_);

  ASSERT_EQ(0u, Read(InstGroupDeletedBlock(9, 4), &ind));
  EXPECT_EQ(kIndGroupDeleted, ind.type);
  EXPECT_EQ(9u, ind.compId);
  EXPECT_EQ(4u, ind.groupId);
  FreeIndication(&ind, &dsc_);
}

// An event of one row of group 5, class "C", key 1 an integer, values a
// display string and an integer, language "en|US|iso8859-1".
std::vector<uint8_t> SmallEvent() {
  // Sizes count the terminators. The key and the second value keep the zero integers from
  // value-initialisation. These locals go out of scope on return, so the returned bytes must hold
  // copies of them.
  DmiString text = Str("xyz", 4), cls = Str("C", 2), lang = Str("en|US|iso8859-1", 16);
  DmiAttributeData keys[1]{}, values[2]{};
  keys[0].id = 1;
  keys[0].data.type = kDmiTypeInteger;
  values[0].id = 1;
  values[0].data.type = kDmiTypeDisplayString;
  values[0].data.value.str = &text;
  values[1].id = 2;
  values[1].data.type = kDmiTypeInteger;
  DmiAttributeValues keyList{1, keys}, valueList{2, values};
  DmiRowData row{2, 5, &cls, &keyList, &valueList};
  DmiMultiRowData rows{1, &row};
  IndicationWriter w(kIndEvent, nullptr);
  EXPECT_EQ(0u, BuildIndicationBlock(1, &lang, nullptr, &rows, &w));
  return w.Take();
}

TEST_F(IndicationReaderTest, TruncatedAndLyingBlocksGive513AndAllocateNothing) {
  using Bytes = std::vector<uint8_t>;
  // Offsets are taken by decoding the real block rather than being written out, so the cases
  // follow the builder's layout.
  const Bytes event = SmallEvent();
  indtest::Event e;
  ASSERT_TRUE(indtest::DecodeEvent(event, &e));
  const indtest::Row& row = e.rows[0];
  const uint32_t g = row.groupOffset, list = e.header.body;
  const uint32_t string = row.values[0].offset;
  // Takes the block by value, so each case patches its own copy.
  auto patch = [](Bytes b, uint32_t off, uint32_t v) {
    Put32(&b, off, v);
    return b;
  };
  // Shortens the block and rewrites the length word to match. Only checks deeper than the header's
  // length check can then catch it.
  auto cut = [](Bytes b, size_t n) {
    b.resize(n);
    Put32(&b, kIndOffTotal, static_cast<uint32_t>(n));
    return b;
  };
  const Bytes added = ComponentAdded(), group = GroupAdded();
  const uint32_t groupRecord = bytes::Get32(group.data() + kIndOffBody);
  // Two hops: the body word locates the group record, and the record's first word locates the
  // group entry.
  const uint32_t groupEntry = bytes::Get32(group.data() + groupRecord);
  struct Case {
    const char* what;
    Bytes block;
  } cases[] = {
      {"shorter than a header", Bytes(event.begin(), event.begin() + 40)},
      {"length word past the bytes", patch(event, kIndOffTotal, uint32_t(event.size() + 1))},
      {"length word below a header", patch(event, kIndOffTotal, 20)},
      {"wrong magic", patch(event, kIndOffMagic, 0x30324D44)},
      {"unknown type", patch(event, kIndOffType, 5)},
      {"language string crosses the end", cut(event, event.size() - 1)},
      {"language slot past the end", patch(event, kIndOffLanguageSlot, 0xFFFFFFFC)},
      {"language slot absent", patch(event, kIndOffLanguageSlot, 0)},
      {"body inside the header", patch(event, kIndOffBody, 8)},
      {"no rows", patch(event, list, 0)},
      {"row count times 16 wraps 32 bits", patch(event, list, 0x10000000)},
      {"row count past the end", patch(event, list, 0xFFFFFFFF)},
      {"class past the end", patch(event, list + 8, 0x7FFFFFFF)},
      {"group entry past the end", patch(event, list + 16, uint32_t(event.size()))},
      {"group piece past the end", patch(event, row.groupEntry, uint32_t(event.size() - 8))},
      {"value count wraps", patch(event, g + 12, 0x10000001)},
      {"key count wraps", patch(event, g + 4, 0x15555556)},
      {"keys absent but counted", patch(event, g + 8, 0)},
      {"value type unknown", patch(event, g + 16 + 8, 9)},
      {"key type unknown", patch(event, row.keyOffset + 4, 12)},
      {"integer without a piece", patch(event, g + 16 + 16 + 12, 0)},
      {"value piece past the end", patch(event, g + 16 + 12, uint32_t(event.size() - 2))},
      {"string length lies", patch(event, string, 0xFFFFFFF0)},
      {"integer piece crosses the end", patch(event, g + 16 + 16 + 12, uint32_t(event.size() - 3))},
      {"component entry crosses the end", patch(added, kIndOffBody, uint32_t(added.size() - 20))},
      {"component name past the end", patch(added, bytes::Get32(added.data() + kIndOffBody) + 8,
                                            uint32_t(added.size()))},
      {"component pragma length lies", patch(added, bytes::Get32(added.data() + 60), 1000)},
      {"group key count wraps", patch(group, groupEntry + 12, 0x15555556)},
      {"group name absent", patch(group, groupEntry + 4, 0)},
      {"group entry inside the header", patch(group, groupRecord, 4)},
      {"group record past the end", patch(group, kIndOffBody, uint32_t(group.size() - 4))},
      {"group deleted without its group", patch(InstGroupDeletedBlock(9, 4), 56, 0)},
      {"language without its text", patch(InstLanguageBlock(kIndLanguageAdded, 9, nullptr), 84, 0)},
  };
  // compId is preset so the test sees the reader reset its output on failure. allocs must stay at
  // zero across all cases, which shows each block is refused before anything is allocated, not
  // allocated and then freed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Indication ind;
    ind.compId = 99;
    EXPECT_EQ(513u, Read(c.block, &ind));
    EXPECT_EQ(0, heap_.allocs);
    EXPECT_EQ(0u, ind.compId);
    EXPECT_EQ(nullptr, ind.rows);
  }
  Indication ind;
  // A null block of length zero is refused the same way.
  EXPECT_EQ(513u, ReadIndication(nullptr, 0, &dsc_, &ind));
}

// Every allocation of a read refused in turn: the descriptor's status,
// nothing left allocated.
TEST_F(IndicationReaderTest, AFailedAllocationLeavesNothingAllocated) {
  // 0x10000000 rows times 16 wraps to 0, and 0x10000001 values at the 16-byte stride seen in the
  // value offsets wraps to 16. A bounds check that multiplies first would pass both cases.
  const std::vector<uint8_t> blocks[] = {SmallEvent(), ComponentAdded(), GroupAdded()};
  for (const std::vector<uint8_t>& b : blocks) {
    // Pass k refuses the k-th allocation. Once k exceeds the number of allocations a read makes,
    // the refusal never triggers, the read succeeds and the loop ends.
    for (int k = 0;; ++k) {
      // Resetting the heap also clears live, so a leak in one pass is caught by the check below
      // rather than by TearDown.
      heap_ = CountingHeap{};
      heap_.failAt = k;
      Indication ind;
      uint32_t st = Read(b, &ind);
      // Only a successful read owns memory, so only it is freed; after a refusal the reader must
      // already have returned everything.
      if (st == 0) {
        FreeIndication(&ind, &dsc_);
        break;
      }
      EXPECT_EQ(kIndStatusNoMemory, st);
      EXPECT_EQ(0, heap_.live) << "failing allocation " << k;
    }
  }
}

}  // namespace
