// The indication block of an event: golden bytes, the data pieces of every
// type, the UCS-2 language rule and the failures that must leave nothing
// allocated.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/indication_event.h"
#include "dmi/shm_protocol.h"
#include "tests/support/indication_decoder.h"

namespace {

// A descriptor over the standard heap that counts what is live.
struct CountingHeap {
  // live counts allocations not yet freed, allocs counts every successful allocation, and errors
  // counts onError calls. Ending with allocs at 0 shows that a failure allocated nothing.
  int live = 0, allocs = 0, errors = 0;
  // When set, countAlloc refuses every request with kIndStatusNoMemory.
  bool fail = false;
};
// countError receives only a status and no user pointer, so it reaches the fixture's heap through
// this global, which SetUp sets to heap_ and TearDown clears.
CountingHeap* gHeap = nullptr;

// On success the status is 0 and both counters rise. On refusal the status carries
// kIndStatusNoMemory and nullptr is returned, with no counter changed.
void* countAlloc(uint32_t size, void* user, uint32_t* status) {
  auto* h = static_cast<CountingHeap*>(user);
  if (h->fail) {
    *status = kIndStatusNoMemory;
    return nullptr;
  }
  ++h->live;
  ++h->allocs;
  *status = 0;
  return ::operator new(size);
}
uint32_t countFree(void* p, void* user) {
  // Decrementing live on every free makes each block handed out and given back balance to zero.
  --static_cast<CountingHeap*>(user)->live;
  ::operator delete(p);
  return 0;
}
void countError(uint32_t) { ++gHeap->errors; }

class IndicationEventTest : public ::testing::Test {
 protected:
  void SetUp() override { gHeap = &heap_; }
  void TearDown() override { gHeap = nullptr; }

  // Flattens and copies the block out; empty on failure.
  std::vector<uint8_t> Flatten(const DmiString* lang, const DmiTimestamp* time,
                               const DmiMultiRowData* rows, uint32_t* status) {
    // On failure this returns nullptr and sets status, which is why callers seed status with 99 or
    // 0: it shows the value was overwritten.
    void* p = FlattenIndication(&dsc_, 1, lang, time, rows, status);
    if (p == nullptr) return {};
    // The total length is read from the block's own header, so the copy takes exactly what was
    // built; in the worked example that is 159 bytes.
    uint32_t total = bytes::Get32(static_cast<uint8_t*>(p) + kIndOffTotal);
    std::vector<uint8_t> out(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + total);
    // Freeing through the descriptor's own free, with its userData, is what brings heap_.live back
    // to 0.
    dsc_.free(p, dsc_.userData);
    return out;
  }

  CountingHeap heap_;
  // userData points at heap_, so countAlloc and countFree update this fixture's counters.
  DmiMemDsc dsc_{countAlloc, countFree, countError, &heap_};
};

// size is given explicitly and may count the terminator: "en|US|iso8859-1" has 15 characters and
// is given size 16.
DmiString Str(const char* text, uint32_t size) { return DmiString{size, const_cast<char*>(text)}; }

DmiAttributeData Int(uint32_t id, int32_t v) {
  DmiAttributeData a{};
  a.id = id;
  a.data.type = kDmiTypeInteger;
  a.data.value.integer = v;
  return a;
}

// Appends v least significant byte first, matching the block's little-endian layout.
void Le32(std::vector<uint8_t>* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

TEST_F(IndicationEventTest, WorkedExampleIsByteExact) {
  DmiAttributeData values[] = {Int(1, 7), Int(2, 9)};
  DmiAttributeValues list{2, values};
  DmiRowData row{1, 0, nullptr, nullptr, &list};
  DmiMultiRowData rows{1, &row};
  DmiString lang = Str("en|US|iso8859-1", 16);
  uint32_t status = 99;
  std::vector<uint8_t> got = Flatten(&lang, nullptr, &rows, &status);
  ASSERT_EQ(0u, status);

  // Offsets traced: four header words end at 16, and 28 zeros reach 44. Three words reach 56, the
  // 20-byte row list reaches 76, and one word reaches 80. The 16-byte group head reaches 96, two
  // 16-byte value entries reach 128, the integers sit at 128 and 132, and the language slot starts
  // at 136.
  std::vector<uint8_t> want;
  for (uint32_t v : {0x444D3230u, 1u, 159u, 1u}) Le32(&want, v);
  want.insert(want.end(), 28, 0);
  for (uint32_t v : {0u, 56u, 136u}) Le32(&want, v);           // +44, body, language slot
  for (uint32_t v : {1u, 1u, 0u, 1u, 76u}) Le32(&want, v);     // row list
  Le32(&want, 80);                                             // group-offset array
  for (uint32_t v : {0u, 0u, 0u, 2u}) Le32(&want, v);          // group piece head
  // Each value entry points at its data: the first at 128, where 7 lands, and the second at 132,
  // where 9 lands.
  for (uint32_t v : {0u, 1u, 5u, 128u, 0u, 2u, 5u, 132u}) Le32(&want, v);
  Le32(&want, 7);
  Le32(&want, 9);
  // The slot at 136 points at 140 and gives length 15, since the 16-byte language loses its zero
  // byte; 144 plus 15 makes 159 bytes.
  Le32(&want, 140);  // the language slot
  Le32(&want, 15);
  for (const char* c = "en|US|iso8859-1"; *c; ++c) want.push_back(static_cast<uint8_t>(*c));
  ASSERT_EQ(159u, want.size());
  EXPECT_EQ(want, got);
  EXPECT_EQ(0, heap_.live);
  // The whole block is one allocation.
  EXPECT_EQ(1, heap_.allocs);
}

TEST_F(IndicationEventTest, EveryDataTypeKeysClassAndTime) {
  static const char kOctets[] = {'\x01', '\0', '\x02'};
  DmiOctetString octets{3, const_cast<char*>(kOctets)};
  DmiString abc = Str("abc", 4);
  DmiTimestamp date;
  // A date here is 28 bytes: 25 text characters followed by three zero bytes, copied whole.
  std::memcpy(&date, "19991231235959.000000+060\0\0\0", 28);
  DmiAttributeData v[7] = {};
  v[0].id = 1, v[0].data.type = kDmiTypeCounter, v[0].data.value.counter = 0xA1B2C3D4;
  v[1].id = 2, v[1].data.type = kDmiTypeCounter64, v[1].data.value.counter64 = 0x1122334455667788;
  v[2].id = 3, v[2].data.type = kDmiTypeOctetString, v[2].data.value.octetstring = &octets;
  v[3].id = 4, v[3].data.type = kDmiTypeDisplayString, v[3].data.value.str = &abc;
  v[4].id = 5, v[4].data.type = kDmiTypeDate, v[4].data.value.date = &date;
  v[5].id = 6, v[5].data.type = kDmiTypeDate, v[5].data.value.date = nullptr;
  v[6].id = 7, v[6].data.type = kDmiTypeDisplayString, v[6].data.value.str = nullptr;
  DmiAttributeValues values{7, v};
  DmiAttributeData k[] = {Int(1, 42)};
  DmiAttributeValues keys{1, k};
  DmiString cls = Str("DMTF|Test|001", 14);
  // The second row has no class, keys or values, to show that absent lists become zero offsets
  // rather than failures.
  DmiRowData row[2] = {{3, 7, &cls, &keys, &values}, {4, 2, nullptr, nullptr, nullptr}};
  DmiMultiRowData rows{2, row};
  DmiTimestamp now;
  std::memcpy(&now, "20261215160000.000000+000\0\0\0", 28);
  uint32_t status = 99;
  std::vector<uint8_t> block = Flatten(nullptr, &now, &rows, &status);
  ASSERT_EQ(0u, status);
  indtest::Event e;
  ASSERT_TRUE(indtest::DecodeEvent(block, &e));
  // The given timestamp is stored in the header as its 28 raw bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&now), 28), e.header.date);
  ASSERT_EQ(2u, e.rows.size());
  const indtest::Row& r = e.rows[0];
  EXPECT_EQ(3u, r.compId);
  EXPECT_EQ(1u, r.one);
  EXPECT_EQ("DMTF|Test|001", r.className);  // its zero byte dropped
  EXPECT_EQ(7u, r.groupId);
  ASSERT_EQ(1u, r.keys.size());
  // The integer key 42 is stored as four little-endian bytes.
  EXPECT_EQ(std::string("\x2a\0\0\0", 4), r.keys[0].bytes);
  ASSERT_EQ(7u, r.values.size());
  // Counters go out little-endian: 0xA1B2C3D4 reads back as D4 C3 B2 A1, and the 64-bit counter is
  // reversed the same way over eight bytes.
  EXPECT_EQ(std::string("\xd4\xc3\xb2\xa1", 4), r.values[0].bytes);
  EXPECT_EQ(std::string("\x88\x77\x66\x55\x44\x33\x22\x11", 8), r.values[1].bytes);
  EXPECT_EQ(std::string(kOctets, 3), r.values[2].bytes);
  EXPECT_EQ("abc", r.values[3].bytes);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&date), 28), r.values[4].bytes);
  EXPECT_EQ(0u, r.values[5].offset);  // a null date has no piece
  EXPECT_EQ(0u, r.values[6].offset);
  // Every value datum carries the row's group id, 7.
  for (const indtest::Datum& d : r.values) EXPECT_EQ(7u, d.groupId);
  // Keys, then their data, then the values' data, in build order.
  EXPECT_LT(r.keyOffset, r.keys[0].offset);
  EXPECT_LT(r.keys[0].offset, r.values[0].offset);
  EXPECT_EQ(0u, e.rows[1].classOffset);
  EXPECT_EQ(0u, e.rows[1].keyOffset);
  EXPECT_TRUE(e.rows[1].values.empty());
  EXPECT_EQ(0u, e.languageOffset);  // no language given
}

TEST_F(IndicationEventTest, DisplayStringsLoseTwoZerosOnlyUnderAUcs2Language) {
  // "ab" in UCS-2, with a two-byte terminator plus one more zero byte: six bytes in all.
  static const char kWide[] = {'a', '\0', 'b', '\0', '\0', '\0'};
  DmiString wide{6, const_cast<char*>(kWide)};
  DmiAttributeData v{};
  v.id = 1;
  v.data.type = kDmiTypeDisplayString;
  v.data.value.str = &wide;
  DmiAttributeValues values{1, &v};
  DmiRowData row{1, 2, nullptr, nullptr, &values};
  DmiMultiRowData rows{1, &row};
  struct Case {
    const char* language;
    std::string piece;
  } cases[] = {
      {"en|US|unicode", std::string("a\0b\0", 4)},
      {"fr|FR|UNICODE", std::string("a\0b\0", 4)},
      {"en|US|iso8859-1", std::string("a\0b\0\0", 5)},
      {"en|unicode", std::string("a\0b\0\0", 5)},
  };
  // If the third part of a three-part language is unicode in any case, the string loses two zero
  // bytes, going from 6 to 4. Otherwise only one byte goes, 6 to 5, and that includes the two-part
  // "en|unicode".
  for (const Case& c : cases) {
    DmiString lang = Str(c.language, static_cast<uint32_t>(std::strlen(c.language) + 1));
    uint32_t status = 99;
    indtest::Event e;
    ASSERT_TRUE(indtest::DecodeEvent(Flatten(&lang, nullptr, &rows, &status), &e)) << c.language;
    EXPECT_EQ(c.piece, e.rows[0].values[0].bytes) << c.language;
    // The language reads back as the text given, without its terminator.
    EXPECT_EQ(c.language, e.language);
  }
}

// Only a three-part string whose third part equals unicode, ignoring case, counts. A longer or
// shorter third part, two parts, an empty string or a null pointer do not.
TEST(IndicationLanguageTest, Ucs2Rule) {
  struct Case {
    const char* text;
    bool ucs2;
  } cases[] = {
      {"en|US|unicode", true}, {"en|US|Unicode", true}, {"||unicode", true},
      {"en|US|iso8859-1", false}, {"en|US|unicodeX", false}, {"en|US|unicod", false},
      {"en|unicode", false}, {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.ucs2, IndicationLanguageIsUcs2(c.text, static_cast<uint32_t>(std::strlen(c.text) + 1)))
        << c.text;
  }
  EXPECT_FALSE(IndicationLanguageIsUcs2(nullptr, 0));
}

TEST_F(IndicationEventTest, FailuresYieldNoBufferAndLeaveNothingAllocated) {
  DmiAttributeData bad[] = {Int(1, 7), Int(2, 9)};
  // Type 4 is not accepted for a value, so the whole build fails with kIndStatusValueUnknown.
  bad[1].data.type = 4;
  DmiAttributeValues badValues{2, bad};
  DmiRowData badRow{1, 2, nullptr, nullptr, &badValues};
  DmiMultiRowData badRows{1, &badRow};
  DmiAttributeData good[] = {Int(1, 7)};
  DmiAttributeValues goodValues{1, good};
  DmiRowData goodRow{1, 2, nullptr, nullptr, &goodValues};
  // A row count of 0 is ill formed even with a valid row pointer.
  DmiMultiRowData noRows{0, &goodRow};
  DmiMultiRowData nullList{1, nullptr};
  struct Case {
    const char* name;
    const DmiMultiRowData* rows;
    uint32_t status;
  } cases[] = {
      {"type 4 value", &badRows, kIndStatusValueUnknown},
      {"no rows", &noRows, kIndStatusIllFormed},
      {"null row array", &nullList, kIndStatusIllFormed},
      {"null rows", nullptr, kIndStatusIllFormed},
  };
  for (const Case& c : cases) {
    uint32_t status = 0;
    EXPECT_EQ(nullptr, FlattenIndication(&dsc_, 1, nullptr, nullptr, c.rows, &status)) << c.name;
    EXPECT_EQ(c.status, status) << c.name;
    // Each of these failures is found before the block is allocated, so allocs stays 0.
    EXPECT_EQ(0, heap_.allocs) << c.name;
  }
  // A build into a writer that holds pieces already drops only its own.
  IndicationWriter w(kIndEvent, nullptr);
  // The writer's size before the build is the mark that the failed build must return it to.
  uint32_t mark = w.Size();
  EXPECT_EQ(kIndStatusValueUnknown, BuildIndicationBlock(1, nullptr, nullptr, &badRows, &w));
  // Only the failed build's own pieces are dropped; whatever the writer held before stays.
  EXPECT_EQ(mark, w.Size());
  // The caller's descriptor failing: its status, its onError once.
  heap_.fail = true;
  DmiMultiRowData rows{1, &goodRow};
  uint32_t status = 0;
  EXPECT_EQ(nullptr, FlattenIndication(&dsc_, 1, nullptr, nullptr, &rows, &status));
  EXPECT_EQ(kIndStatusNoMemory, status);
  // The caller's onError runs exactly once for the refused allocation.
  EXPECT_EQ(1, heap_.errors);
  // A null descriptor is reported the same way, as kIndStatusNoMemory.
  EXPECT_EQ(nullptr, FlattenIndication(nullptr, 1, nullptr, nullptr, &rows, &status));
  EXPECT_EQ(kIndStatusNoMemory, status);
}

// Counts and lengths that, multiplied by their entry size in 32 bits, would
// wrap to a small piece (the entries then written over other pieces or the
// copy run past the block), and a block over the writer's limit: each
// fails with 516 before the caller's arrays are read past their first
// entry, and leaves nothing allocated.
TEST_F(IndicationEventTest, OversizedCountsAndLengthsFail) {
  DmiAttributeData one[] = {Int(1, 7)};
  DmiAttributeValues manyValues{0x10000001, one};  // x 16 wraps to 16
  DmiAttributeValues manyKeys{0x15555556, one};    // x 12 wraps to 8
  static const char kByte[] = {'x'};
  DmiOctetString wrapping{0xFFFFFFFD, const_cast<char*>(kByte)};  // 4 + size wraps to 1
  // One byte beyond kIndMaxBlockSize, so the payload alone passes the limit before any header or
  // entry is added.
  std::vector<char> big(kIndMaxBlockSize + 1, 'b');
  DmiOctetString overLimit{static_cast<uint32_t>(big.size()), big.data()};
  DmiAttributeData wrapValue{}, bigValue{};
  wrapValue.id = bigValue.id = 1;
  wrapValue.data.type = bigValue.data.type = kDmiTypeOctetString;
  wrapValue.data.value.octetstring = &wrapping;
  bigValue.data.value.octetstring = &overLimit;
  DmiAttributeValues wrapList{1, &wrapValue};
  DmiAttributeValues bigList{1, &bigValue};
  struct Case {
    const char* name;
    DmiRowData row;
  } cases[] = {
      {"value count", {1, 2, nullptr, nullptr, &manyValues}},
      {"key count", {1, 2, nullptr, &manyKeys, nullptr}},
      {"octet string length", {1, 2, nullptr, nullptr, &wrapList}},
      {"block over the limit", {1, 2, nullptr, nullptr, &bigList}},
  };
  for (const Case& c : cases) {
    // c.row is const in the loop; the cast only meets the non-const row pointer of
    // DmiMultiRowData.
    DmiMultiRowData rows{1, const_cast<DmiRowData*>(&c.row)};
    uint32_t status = 0;
    EXPECT_EQ(nullptr, FlattenIndication(&dsc_, 1, nullptr, nullptr, &rows, &status)) << c.name;
    EXPECT_EQ(kIndStatusNoMemory, status) << c.name;
    // These size checks come before allocation, so the counting heap is never reached.
    EXPECT_EQ(0, heap_.allocs) << c.name;
  }
}

// The largest block a writer builds goes out whole behind the header of
// any message that carries an indication; one byte more fails the writer.
TEST(IndicationWriterTest, TheLargestBlockFitsInTheLargestMessage) {
  IndicationWriter w(kIndComponentDeleted, nullptr);
  // room is the space left behind the event message's header; the writer is filled from its
  // current size up to exactly room.
  const uint64_t room = shm::kShmMaxMessageLength - shm::kEventOffBlock;
  // A zero return marks a refused append, so filling exactly to room must succeed.
  ASSERT_NE(0u, w.AppendZeros(room - w.Size()));
  EXPECT_FALSE(w.Failed());
  // One byte more is refused, and the writer then stays failed.
  EXPECT_EQ(0u, w.AppendZeros(1));
  EXPECT_TRUE(w.Failed());
  // Both headers that carry an indication must leave room for kIndMaxBlockSize, so a maximal block
  // always fits.
  for (size_t header : {shm::kEventOffBlock, shm::kIndConfirmOffBlock}) {
    EXPECT_LE(header + uint64_t{kIndMaxBlockSize}, shm::kShmMaxMessageLength) << header;
  }
}

TEST(IndicationWriterTest, PatchOutsideTheBlockFailsTheWriter) {
  IndicationWriter w(kIndComponentDeleted, nullptr);
  uint32_t at = w.Append32(5);
  // The first append lands right after the header, at kIndicationHeaderSize.
  EXPECT_EQ(kIndicationHeaderSize, at);
  // A 32-bit patch at at + 1 covers bytes at + 1 to at + 4, one byte past the four-byte piece.
  w.Put32At(at + 1, 1);  // runs past the end
  EXPECT_TRUE(w.Failed());
  // A failed writer hands back an empty block.
  EXPECT_TRUE(w.Take().empty());
}

}  // namespace
