// The reader of forwarded calls and the answer writer of the local DMI 2.0
// API's instrumentation, over messages built here: a get, a set and a row
// read as the service layer sends them, and each with one field made to
// lie (a table of cases): nothing is decoded from a message that fails a
// check, and an answer is placed only inside the free space.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "clients/local/ci_access.h"
#include "dmi/shm_protocol.h"

namespace {

using namespace lunmark;

constexpr uint32_t kBlock = 128;
constexpr uint32_t kConfirm = 64;
constexpr size_t kB = shm::kMsgOffBlock;  // the block in the message
constexpr size_t kC = kB + kBlock;        // the confirm area

// A get of attribute 4 of group 2 of component 9, keyed by 1=integer:7,
// in language "en|US|iso8859-1"; `code` 0x306 makes it a row read of the
// same, 0x301 a set of "abc" without keys.
std::vector<uint8_t> message(uint32_t code = kCiGet) {
  std::vector<uint8_t> m(kC + kConfirm, 0);
  uint8_t* h = m.data();
  bytes::Put32(h + shm::kHdrOffKind, shm::SHMMSG_CI_ACCESS);
  bytes::Put32(h + shm::kHdrOffTag, 77);
  bytes::Put32(h + shm::kHdrOff40, 5);
  bytes::Put32(h + shm::kHdrOff44, kBlock);
  bytes::Put32(h + shm::kHdrOff48, kConfirm);
  uint8_t* b = h + kB;
  bytes::Put32(b + 4, code);
  bytes::Put32(b + 8, kBlock);
  bytes::Put32(b + 20, 100);  // the language
  bytes::Put32(b + 100, 15);
  std::memcpy(b + 104, "en|US|iso8859-1", 15);
  bytes::Put32(b + 64, 9);
  // One key {1, integer, at 96}: 7.
  bytes::Put32(b + 84, 1);
  bytes::Put32(b + 88, 5);
  bytes::Put32(b + 92, 96);
  bytes::Put32(b + 96, 7);
  uint8_t* c = h + kC;
  if (code == kCiGetNextRow) {
    bytes::Put32(b + 68, 2);
    bytes::Put32(b + 72, 1);   // key count
    bytes::Put32(b + 76, 84);  // key list
    // The row's head {group, 1 key at 52, no values}, its empty key 4.
    bytes::Put32(b + 52, 36);
    bytes::Put32(b + 56, 16);
    bytes::Put32(c, 2);
    bytes::Put32(c + 4, 1);
    bytes::Put32(c + 8, 52);
    bytes::Put32(c + 52, 4);
    bytes::Put32(c + 56, 5);
    bytes::Put32(c + 60, 52);
    bytes::Put32(c + 16, 2);
    bytes::Put32(c + 20, 4);
    bytes::Put32(c + 24, 5);
    return m;
  }
  // The request at +68 {group, key count, key list, attribute (, value)}.
  bytes::Put32(b + 48, 68);
  bytes::Put32(b + 68, 2);
  bytes::Put32(b + 72, 1);
  bytes::Put32(b + 76, 84);
  bytes::Put32(b + 80, 4);
  if (code == kCiSet) {
    // No keys; the value {3, "abc"} at 120.
    bytes::Put32(b + 72, 0);
    bytes::Put32(b + 84, 120);
    bytes::Put32(b + 120, 3);
    std::memcpy(b + 124, "abc", 3);
    return m;
  }
  bytes::Put32(b + 52, kConfirm);
  bytes::Put32(b + 56, 0);
  bytes::Put32(c, 2);
  bytes::Put32(c + 4, 4);
  bytes::Put32(c + 8, 5);
  return m;
}

TEST(CiAccessTest, AGetARowReadAndASetDecode) {
  std::vector<uint8_t> m = message();
  CiRequest r;
  ASSERT_TRUE(DecodeCiAccess(m.data(), m.size(), &r));
  EXPECT_EQ(r.tag, 77u);
  EXPECT_EQ(r.token, 5u);
  EXPECT_EQ(r.code, kCiGet);
  EXPECT_EQ(r.component, 9u);
  EXPECT_EQ(r.group, 2u);
  EXPECT_EQ(r.attribute, 4u);
  EXPECT_EQ(r.type, 5u);
  EXPECT_EQ(r.language, std::optional<std::string>("en|US|iso8859-1"));
  ASSERT_EQ(r.keys.size(), 1u);
  EXPECT_EQ(r.keys[0].attribute, 1u);
  EXPECT_EQ(bytes::Get32(r.keys[0].value.bytes.data()), 7u);

  m = message(kCiGetNextRow);
  ASSERT_TRUE(DecodeCiAccess(m.data(), m.size(), &r));
  EXPECT_EQ(r.attribute, 4u) << "from the entry at the write position";
  EXPECT_EQ(r.keys.size(), 1u);

  m = message(kCiSet);
  ASSERT_TRUE(DecodeCiAccess(m.data(), m.size(), &r));
  EXPECT_EQ(r.attribute, 4u);
  std::optional<WireValue> v = DecodeCiSetValue(m.data(), m.size(), r, 8);
  ASSERT_TRUE(v);
  EXPECT_EQ(std::string(v->bytes.begin() + 4, v->bytes.end()), "abc");
  EXPECT_FALSE(DecodeCiSetValue(m.data(), m.size(), r, 99)) << "no DMI type";
  bytes::Put32(m.data() + kB + 120, 1000);  // the string runs past the block
  EXPECT_FALSE(DecodeCiSetValue(m.data(), m.size(), r, 8));
}

TEST(CiAccessTest, AMessageThatLiesDecodesNothing) {
  struct Case {
    const char* what;
    uint32_t code;
    std::function<void(std::vector<uint8_t>&)> lie;
  };
  const auto put = [](size_t at, uint32_t v) {
    return [at, v](std::vector<uint8_t>& m) { bytes::Put32(m.data() + at, v); };
  };
  const Case cases[] = {
      {"too short for the header", kCiGet, [](std::vector<uint8_t>& m) { m.resize(40); }},
      {"block and confirm past the message", kCiGet, put(shm::kHdrOff48, 0xFFFFFFF0)},
      {"block shorter than its fields", kCiGet, put(shm::kHdrOff44, 32)},
      {"block ending before its component", kCiGet,
       [](std::vector<uint8_t>& m) {
         bytes::Put32(m.data() + shm::kHdrOff44, 64);
         bytes::Put32(m.data() + shm::kHdrOff48, 0);
         bytes::Put32(m.data() + kB + 8, 64);
         bytes::Put32(m.data() + kB + 20, 0);
         m = std::vector<uint8_t>(m.begin(), m.begin() + kB + 64);  // nothing after it
       }},
      {"length word not the header's", kCiGet, put(kB + 8, kBlock - 4)},
      {"unknown code", kCiGet, put(kB + 4, 0x205)},
      {"language past the block", kCiGet, put(kB + 20, kBlock - 2)},
      {"request past the block", kCiGet, put(kB + 48, kBlock - 8)},
      {"key count overflowing", kCiGet, put(kB + 72, 0x40000000)},
      {"key value past the block", kCiGet, put(kB + 92, kBlock + 8)},
      {"key of no DMI type", kCiGet, put(kB + 88, 77)},
      {"free space past the confirm", kCiGet, put(kB + 52, 0xFFFFFFF0)},
      {"free space below an entry", kCiGet, put(kB + 52, 8)},
      {"write position past the confirm", kCiGet, put(kB + 56, 0xFFFFFF00)},
      {"entry of another attribute", kCiGet, put(kC + 4, 5)},
      {"entry of no DMI type", kCiGet, put(kC + 8, 0)},
      {"set value past the block", kCiSet, put(kB + 84, kBlock)},
      {"set keys past the block", kCiSet, put(kB + 72, 0x7FFFFFFF)},
      {"row keys past the block", kCiGetNextRow, put(kB + 76, kBlock - 4)},
      {"row entry inside the head", kCiGetNextRow, put(kB + 56, 0)},
  };
  for (const Case& k : cases) {
    std::vector<uint8_t> m = message(k.code);
    k.lie(m);
    CiRequest r;
    r.component = 1234;
    EXPECT_FALSE(DecodeCiAccess(m.data(), m.size(), &r)) << k.what;
    EXPECT_EQ(r.component, 0u) << k.what << ": nothing decoded";
  }
}

TEST(CiAccessTest, AnAnswerGoesInsideTheFreeSpace) {
  std::vector<uint8_t> m = message();
  CiRequest r;
  ASSERT_TRUE(DecodeCiAccess(m.data(), m.size(), &r));
  WireValue v{5, {0x2A, 0, 0, 0}};
  ASSERT_EQ(PlaceCiValue(m, r, v), 0u);
  const uint32_t at = bytes::Get32(m.data() + kC + 12);
  EXPECT_EQ(at, kConfirm - 4) << "at the top of the free space";
  EXPECT_EQ(bytes::Get32(m.data() + kC + at), 42u);
  const std::vector<uint8_t> before = m;
  WireValue big{8, std::vector<uint8_t>(kConfirm - 16 + 1, 'x')};
  EXPECT_EQ(PlaceCiValue(m, r, big), kCiStatusBufferFull);
  EXPECT_EQ(m, before) << "nothing written";
  EXPECT_EQ(MakeCiResponse(m, r, 0x6081), kC + kConfirm);
  EXPECT_EQ(bytes::Get32(m.data() + shm::kHdrOffKind), shm::SHMMSG_CI_RESPONSE);
  EXPECT_EQ(bytes::Get32(m.data() + shm::kHdrOffTag), 77u);
  EXPECT_EQ(bytes::Get32(m.data() + shm::kHdrOff48), 0x6081u);

  // A row read counts the value in the head, and the key entry it was
  // asked for names it too.
  m = message(kCiGetNextRow);
  ASSERT_TRUE(DecodeCiAccess(m.data(), m.size(), &r));
  ASSERT_EQ(PlaceCiValue(m, r, v), 0u);
  EXPECT_EQ(bytes::Get32(m.data() + kC + 12), 1u);
  const uint32_t value = bytes::Get32(m.data() + kC + 16 + 12);
  EXPECT_EQ(value, 16u + 36u - 4u);
  EXPECT_EQ(bytes::Get32(m.data() + kC + 52 + 8), value);
}

}  // namespace
