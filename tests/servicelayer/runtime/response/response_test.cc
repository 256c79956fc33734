// Confirm building: entries and their strings placed to the byte, full
// buffers, enumeration items, and the merge of an instrumentation's answer
// (packed, or refused when it does not fit the buffer).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/response/counted_string.h"
#include "servicelayer/runtime/response/response.h"

namespace {

// A block of `code` (`length` bytes) followed by `confirm` bytes of
// confirm area.
struct TestBlock {
  TestBlock(uint32_t code, uint32_t confirm, uint32_t length = 80)
      : length(length), bytes(length + confirm, 0) {
    bytes::Put32(bytes.data() + 4, code);
    bytes::Put32(bytes.data() + 8, length);
    bytes::Put32(bytes.data() + 28, confirm);
    view = BlockView(bytes.data(), length, confirm);
  }
  uint8_t* c() { return bytes.data() + length; }
  uint32_t at(size_t off) { return bytes::Get32(c() + off); }
  uint32_t length;
  std::vector<uint8_t> bytes;
  BlockView view;
};

std::vector<uint8_t> str(const char* s) { return DmiStringMake(s); }
CmdString arg(const std::vector<uint8_t>& s) {
  return {s.data(), static_cast<uint32_t>(s.size())};
}

TEST(Response, TwoEntryComponentListGolden) {
  TestBlock b(0x200, 96);
  const auto a = str("A");
  const auto bc = str("BC");
  uint8_t* e1 = CmdAppendEntry(b.view, {arg(a), {nullptr, 8}});
  ASSERT_NE(nullptr, e1);
  bytes::Put32(e1, 7);
  uint8_t* e2 = CmdAppendEntry(b.view, {arg(bc), {nullptr, 0}});
  ASSERT_NE(nullptr, e2);
  bytes::Put32(e2, 9);
  EXPECT_EQ(2u, b.view.confirmCount());
  EXPECT_EQ(0u, b.view.status());
  std::vector<uint8_t> golden(96, 0);
  auto put = [&](size_t off, uint32_t v) { bytes::Put32(golden.data() + off, v); };
  put(0, 7);    // entry 1: component id
  put(8, 91);   // name "A" at 96 - 5
  put(16, 83);  // 8 bytes of group items below it
  put(28, 9);   // entry 2
  put(36, 77);  // name "BC" at 83 - 6
  put(44, 77);  // no group items
  std::memcpy(golden.data() + 77, bc.data(), bc.size());
  std::memcpy(golden.data() + 91, a.data(), a.size());
  EXPECT_EQ(golden, std::vector<uint8_t>(b.c(), b.c() + 96));
  // A third entry no longer fits above the strings: 1, nothing placed.
  const auto d = str("DEFGHIJKLMNOP");
  EXPECT_EQ(nullptr, CmdAppendEntry(b.view, {arg(d), {nullptr, 0}}));
  EXPECT_EQ(SLERR_NO_ERROR_MORE_DATA, b.view.status());
  EXPECT_EQ(2u, b.view.confirmCount());
}

TEST(Response, FullBuffer) {
  std::vector<uint8_t> big(604, 'x');
  bytes::Put32(big.data(), 600);
  {
    TestBlock b(0x300, 512);
    EXPECT_EQ(nullptr, CmdAppendEntry(b.view, {arg(big)}));
    EXPECT_EQ(SLERR_BUFFER_FULL, b.view.status());
    EXPECT_EQ(0u, b.view.confirmCount());
  }
  {
    TestBlock b(0x300, 512);
    const auto small = str("ok");
    ASSERT_NE(nullptr, CmdAppendEntry(b.view, {arg(small)}));
    EXPECT_EQ(nullptr, CmdAppendEntry(b.view, {arg(big)}));
    EXPECT_EQ(SLERR_NO_ERROR_MORE_DATA, b.view.status());
    EXPECT_EQ(1u, b.view.confirmCount());
  }
}

TEST(Response, AttributeWhoseEnumerationNamesDoNotFitIsTakenBack) {
  TestBlock b(0x208, 120);
  const auto n1 = str("first");
  const auto n2 = str("second-attribute");
  ASSERT_NE(nullptr, CmdAppendEntry(b.view, {arg(n1), {nullptr, 0}}));
  uint8_t* e = CmdAppendEntry(b.view, {arg(n2), {nullptr, 16}});  // two enum items
  ASSERT_NE(nullptr, e);
  ASSERT_EQ(2u, b.view.confirmCount());
  const auto red = str("red");
  uint8_t* item = CmdAppendEnumEntry(b.view, red.data(), static_cast<uint32_t>(red.size()), 7);
  ASSERT_NE(nullptr, item);
  EXPECT_EQ(7u, bytes::Get32(item));
  std::vector<uint8_t> longName(40, 'n');
  bytes::Put32(longName.data(), 36);
  EXPECT_EQ(nullptr, CmdAppendEnumEntry(b.view, longName.data(), 40, 8));
  EXPECT_EQ(1u, b.view.confirmCount());
  EXPECT_EQ(SLERR_NO_ERROR_MORE_DATA, b.view.status());
}

// A get with one value from the database and one from an instrumentation.
TEST(Response, InstrumentationAnswerIsMergedAndPacked) {
  TestBlock b(0x300, 128);
  bytes::Put32(b.view.data() + 36, 2);
  const uint8_t v1[4] = {1, 2, 3, 4};
  uint8_t* e = CmdAppendEntry(b.view, {{v1, 4}});
  ASSERT_NE(nullptr, e);
  bytes::Put32(e + 8, 5);  // integer
  ASSERT_EQ(124u, b.at(12));
  CmdFreeArea free;
  ASSERT_TRUE(CmdResponseFreeEnd(b.view, &free));
  EXPECT_EQ(16u, free.offset);
  EXPECT_EQ(108u, free.size);
  EXPECT_EQ(68u + 16u, b.view.Get32(48));
  EXPECT_EQ(16u, b.view.Get32(56));
  const CmdCiCallState call = CmdCiCallBegin(b.view);
  // The instrumentation writes its entry and a string in the middle.
  bytes::Put32(b.c() + 16, 3);
  bytes::Put32(b.c() + 20, 4);
  bytes::Put32(b.c() + 24, 8);
  bytes::Put32(b.c() + 28, 60);
  const auto s = str("hey");
  std::memcpy(b.c() + 60, s.data(), s.size());
  EXPECT_EQ(0u, CmdMergeCiReply(b.view, 0, call));
  EXPECT_EQ(2u, b.view.confirmCount());
  EXPECT_EQ(124u, b.at(12));
  EXPECT_EQ(117u, b.at(28));  // packed right below the first value
  EXPECT_EQ(0, std::memcmp(b.c() + 117, s.data(), s.size()));
  EXPECT_EQ(0, std::memcmp(b.c() + 124, v1, 4));
}

TEST(Response, HostileInstrumentationAnswersAreRefused) {
  struct Case {
    const char* what;
    uint32_t type;
    uint32_t offset;
    uint32_t length;  // of the counted string written at offset (types 7, 8)
  };
  const Case cases[] = {
      {"value past the buffer", 5, 126, 0},
      {"value offset far out", 5, 0xFFFFFFF0u, 0},
      {"string longer than the buffer", 8, 40, 0xFFFFFFFFu},
      {"value over the entries", 5, 8, 0},
      {"type without a size", 0xFFFF0001u, 40, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestBlock b(0x300, 128);
    bytes::Put32(b.view.data() + 36, 1);
    const CmdCiCallState call = CmdCiCallBegin(b.view);
    bytes::Put32(b.c() + 8, c.type);
    bytes::Put32(b.c() + 12, c.offset);
    if (c.length != 0 && c.offset < 124) bytes::Put32(b.c() + c.offset, c.length);
    EXPECT_EQ(CPERR_GET_ERROR, CmdMergeCiReply(b.view, 0, call));
    EXPECT_EQ(0u, b.view.confirmCount());
  }
  // A row answer whose value count runs past the buffer.
  TestBlock r(0x304, 64);
  const CmdCiCallState rowCall = CmdCiCallBegin(r.view);
  bytes::Put32(r.c() + 12, 100);
  EXPECT_EQ(CPERR_GET_ERROR, CmdMergeCiReply(r.view, 0, rowCall));
  // Overlapping values.
  TestBlock o(0x300, 128);
  bytes::Put32(o.view.data() + 40, 1);
  bytes::Put32(o.c() + 8, 8);
  bytes::Put32(o.c() + 12, 100);
  bytes::Put32(o.c() + 24, 8);
  bytes::Put32(o.c() + 28, 98);
  bytes::Put32(o.c() + 100, 10);
  bytes::Put32(o.c() + 98, 10);
  EXPECT_EQ(CPERR_GET_ERROR, CmdMergeCiReply(o.view, 0, CmdCiCallBegin(o.view)));
}

TEST(Response, InstrumentationStatusMapping) {
  TestBlock b(0x300, 128);
  EXPECT_EQ(SLERR_BUFFER_FULL, CmdMergeCiReply(b.view, SLERR_BUFFER_FULL, CmdCiCallBegin(b.view)));
  // One integer entry placed before the call.
  const uint8_t v[4] = {1, 2, 3, 4};
  ASSERT_NE(nullptr, CmdAppendEntry(b.view, {{v, 4}}));
  bytes::Put32(b.c() + 8, 5);
  const CmdCiCallState one = CmdCiCallBegin(b.view);
  EXPECT_EQ(SLERR_NO_ERROR_MORE_DATA, CmdMergeCiReply(b.view, SLERR_BUFFER_FULL, one));
  EXPECT_EQ(SLERR_COMMAND_CANCELED, CmdMergeCiReply(b.view, CPERR_CANCEL_ERROR, one));
  TestBlock set(0x301, 0);
  EXPECT_EQ(0u, CmdMergeCiReply(set.view, 0, CmdCiCallBegin(set.view)));
  EXPECT_EQ(1u, set.view.confirmCount());
}

// The counts of an answer are the instrumentation's claim: the merge starts
// from what the service layer had placed when it called (a get of three
// requests with one entry placed), so that an answer can neither end the
// command early nor pass on entries nobody checked, and a full buffer gives
// 1 only when something was placed.
TEST(Response, AnswerCountsComeFromTheCall) {
  struct Case {
    const char* what;
    uint32_t placed;   // entries before the call
    uint32_t status;   // of the answer
    uint32_t claimed;  // the answer's confirm count
    uint32_t wantStatus;
    uint32_t wantCount;
  };
  const Case cases[] = {
      {"claims every request answered", 1, 0, 3, 0, 2},
      {"claims nothing placed", 1, 0, 0, 0, 2},
      {"full, claiming entries", 1, SLERR_BUFFER_FULL, 3, SLERR_NO_ERROR_MORE_DATA, 1},
      {"more data, claiming entries", 1, SLERR_NO_ERROR_MORE_DATA, 3, SLERR_NO_ERROR_MORE_DATA, 1},
      {"more data with nothing placed", 0, SLERR_NO_ERROR_MORE_DATA, 2, SLERR_BUFFER_FULL, 0},
      {"full with nothing placed, claiming entries", 0, SLERR_BUFFER_FULL, 2, SLERR_BUFFER_FULL,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestBlock b(0x300, 128);
    bytes::Put32(b.view.data() + 36, 3);
    const uint8_t v1[4] = {1, 2, 3, 4};
    if (c.placed != 0) {
      uint8_t* e = CmdAppendEntry(b.view, {{v1, 4}});
      ASSERT_NE(nullptr, e);
      bytes::Put32(e + 8, 5);
    }
    CmdFreeArea free;
    ASSERT_TRUE(CmdResponseFreeEnd(b.view, &free));
    const CmdCiCallState call = CmdCiCallBegin(b.view);
    // The answer: its entry with an integer, and entries it did not fill.
    bytes::Put32(b.c() + free.offset + 8, 5);
    bytes::Put32(b.c() + free.offset + 12, 100);
    b.view.setConfirmCount(c.claimed);
    EXPECT_EQ(c.wantStatus, CmdMergeCiReply(b.view, c.status, call));
    EXPECT_EQ(c.wantCount, b.view.confirmCount());
    if (c.placed != 0) {
      EXPECT_EQ(0, std::memcmp(b.c() + b.at(12), v1, 4));
    }
  }
}

// A row answer adds exactly one value and keeps the call's key entries; a full
// buffer continues after the last value the service layer placed, whatever
// the answer wrote over it.
TEST(Response, RowAnswerCountsComeFromTheCall) {
  auto placeRow = [](TestBlock& b) {
    ASSERT_NE(nullptr, CmdPlaceRowHead(b.view, 4, 1));
    const uint8_t key[4] = {9, 9, 9, 9};
    uint8_t* k = CmdAppendRowKey(b.view, 4, key);
    ASSERT_NE(nullptr, k);
    bytes::Put32(k + 0, 1);
    bytes::Put32(k + 4, 5);
    const uint8_t v[4] = {7, 7, 7, 7};
    uint8_t* e = CmdAppendRowValue(b.view, 4, v);
    ASSERT_NE(nullptr, e);
    bytes::Put32(e + 0, 4);
    bytes::Put32(e + 4, 3);
    bytes::Put32(e + 8, 5);
    b.view.setConfirmCount(1);
  };
  {
    SCOPED_TRACE("full: back to the placed value");
    TestBlock b(0x304, 160, 84);
    placeRow(b);
    const CmdCiCallState call = CmdCiCallBegin(b.view);
    b.view.Put32(80, 5);               // the attribute asked for
    bytes::Put32(b.c() + 12, 4);       // four values claimed
    bytes::Put32(b.c() + 16 + 4, 1);   // the placed one's attribute rewritten
    EXPECT_EQ(SLERR_NO_ERROR_MORE_DATA, CmdMergeCiReply(b.view, SLERR_BUFFER_FULL, call));
    EXPECT_EQ(3u, b.view.Get32(80));
    EXPECT_EQ(1u, b.at(12));
    EXPECT_EQ(1u, b.view.confirmCount());
  }
  {
    SCOPED_TRACE("one value added");
    TestBlock b(0x304, 160, 84);
    placeRow(b);
    const CmdCiCallState call = CmdCiCallBegin(b.view);
    bytes::Put32(b.c() + 12, 2);
    bytes::Put32(b.c() + 32 + 8, 5);
    bytes::Put32(b.c() + 32 + 12, 60);
    EXPECT_EQ(0u, CmdMergeCiReply(b.view, 0, call));
    EXPECT_EQ(2u, b.at(12));
  }
  struct Case {
    const char* what;
    uint32_t at;
    uint32_t value;
  };
  const Case hostile[] = {
      {"two values added", 12, 3},
      {"a value taken away", 12, 0},
      {"no value added", 12, 1},
  };
  for (const Case& c : hostile) {
    SCOPED_TRACE(c.what);
    TestBlock b(0x304, 160, 84);
    placeRow(b);
    const CmdCiCallState call = CmdCiCallBegin(b.view);
    bytes::Put32(b.c() + 32 + 8, 5);
    bytes::Put32(b.c() + 32 + 12, 60);
    bytes::Put32(b.c() + 48 + 8, 5);
    bytes::Put32(b.c() + 48 + 12, 64);
    bytes::Put32(b.c() + c.at, c.value);
    EXPECT_EQ(CPERR_GET_ERROR, CmdMergeCiReply(b.view, 0, call));
  }
  {
    SCOPED_TRACE("key entries moved");
    TestBlock b(0x304, 160, 84);
    placeRow(b);
    const CmdCiCallState call = CmdCiCallBegin(b.view);
    bytes::Put32(b.c() + 4, 0);
    bytes::Put32(b.c() + 8, 0);
    bytes::Put32(b.c() + 12, 2);
    bytes::Put32(b.c() + 32 + 8, 5);
    bytes::Put32(b.c() + 32 + 12, 60);
    EXPECT_EQ(0u, CmdMergeCiReply(b.view, 0, call));
    EXPECT_EQ(1u, b.at(4));
    EXPECT_EQ(call.rowKeyOffset, b.at(8));
  }
}

// Keys an instrumentation answers, one per call as a row walk asks for
// them: each answer is placed at the top of the free area the service
// layer names (as the transport places it), counted as one row value and
// given to the key entry; the walk then stops counting it as a value.
// Every pair of key types ends with both keys intact.
TEST(Response, KeysAnsweredOneByOneKeepTheirValues) {
  const std::vector<uint8_t> text = str("disk one");
  const std::vector<uint8_t> counter64 = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<uint8_t> integer = {9, 8, 7, 6};
  const std::vector<uint8_t> other = {5, 4, 3, 2};
  const std::vector<uint8_t> longer = str("a much longer text");
  struct Key {
    uint32_t type;
    const std::vector<uint8_t>* value;
  };
  const struct Case {
    const char* what;
    Key first, second;
  } cases[] = {
      {"string, counter64", {8, &text}, {2, &counter64}},
      {"counter64, string", {2, &counter64}, {8, &text}},
      {"string, string", {8, &text}, {8, &longer}},
      {"integer, integer", {5, &integer}, {5, &other}},
      {"integer, counter64", {5, &integer}, {2, &counter64}},
      {"string, integer", {8, &longer}, {5, &integer}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TestBlock b(0x305, 200, 84);
    ASSERT_NE(nullptr, CmdPlaceRowHead(b.view, 4, 2));
    const Key keys[2] = {k.first, k.second};
    for (uint32_t i = 0; i < 2; ++i) {
      bytes::Put32(b.c() + 12, 0);  // an answered key is no row value
      uint8_t* entry = CmdAppendRowKey(b.view, 0, nullptr);
      ASSERT_NE(nullptr, entry);
      bytes::Put32(entry + 0, i + 1);
      bytes::Put32(entry + 4, keys[i].type);
      CmdFreeArea free;
      ASSERT_TRUE(CmdResponseFreeEnd(b.view, &free));
      const CmdCiCallState call = CmdCiCallBegin(b.view);
      const std::vector<uint8_t>& v = *keys[i].value;
      ASSERT_GE(free.size, v.size() + 16);
      const uint32_t at = free.offset + free.size - static_cast<uint32_t>(v.size());
      std::memcpy(b.c() + at, v.data(), v.size());
      bytes::Put32(b.c() + free.offset + 0, 4);
      bytes::Put32(b.c() + free.offset + 4, i + 1);
      bytes::Put32(b.c() + free.offset + 8, keys[i].type);
      bytes::Put32(b.c() + free.offset + 12, at);
      bytes::Put32(b.c() + 12, b.at(12) + 1);
      bytes::Put32(entry + 8, at);
      ASSERT_EQ(0u, CmdMergeCiReply(b.view, 0, call));
    }
    const uint32_t keyOff = b.at(8);
    ASSERT_EQ(2u, b.at(4));
    for (uint32_t i = 0; i < 2; ++i) {
      const uint32_t off = b.at(keyOff + i * 12 + 8);
      const std::vector<uint8_t>& v = *keys[i].value;
      ASSERT_LE(off + v.size(), keyOff);
      EXPECT_EQ(v, std::vector<uint8_t>(b.c() + off, b.c() + off + v.size())) << "key " << i + 1;
    }
  }
}

}  // namespace
