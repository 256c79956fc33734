// The install and uninstall indications: a golden component-added block,
// the language blocks' cut, the fixed-size blocks, and list answers that
// would point outside their buffer.
#include "servicelayer/runtime/install/inst_indication.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.h"
#include "dmi/indication_block.h"
#include "tests/support/indication_decoder.h"

namespace {

// Appends a 32-bit value low byte first, the order in which every expected block here is written.
void Le32(std::vector<uint8_t>* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Appends the bytes alone, with no length and no terminator.
void Text(std::vector<uint8_t>* b, const std::string& s) { b->insert(b->end(), s.begin(), s.end()); }
// Writes a 4-byte length, then the text, with no terminator: Counted("P1") is 6 bytes.
std::vector<uint8_t> Counted(const std::string& s) {
  std::vector<uint8_t> b;
  Le32(&b, static_cast<uint32_t>(s.size()));
  Text(&b, s);
  return b;
}

// A 72-byte answer of a component list: component 7 "Sample" with its
// group 1 "Grp1"; offsets relative to the answer. `base` is added to
// every offset (the block-relative copy).
std::vector<uint8_t> ComponentList(uint32_t base) {
  // +0 is component 7, +8 the name offset, +12 one group item and +16 the items' offset. The item
  // at +28 is group 1, with its name offset at +32. "Grp1" is counted at +36 and "Sample" at +44,
  // ending at 54 before the padding to 72.
  std::vector<uint8_t> b;
  for (uint32_t v : {7u, 0u, 44u + base, 1u, 28u + base, 0u, 0u}) Le32(&b, v);
  Le32(&b, 1);
  Le32(&b, 36 + base);
  Le32(&b, 4);
  Text(&b, "Grp1");
  Le32(&b, 6);
  Text(&b, "Sample");
  b.resize(72, 0);
  return b;
}

// Builds 56 bytes: the leading constant, the block type, the total size and 1, then 28 zero bytes.
// After those come +44 zero, +48 the body offset and +52 the offset of the type's first slot.
std::vector<uint8_t> Header(uint32_t type, uint32_t total, uint32_t body, uint32_t slot) {
  std::vector<uint8_t> b;
  for (uint32_t v : {0x444D3230u, type, total, 1u}) Le32(&b, v);
  b.insert(b.end(), 28, 0);
  for (uint32_t v : {0u, body, slot}) Le32(&b, v);
  return b;
}

TEST(InstIndicationTest, ComponentAddedPlacesEachPieceWhereItsOffsetSays) {
  std::vector<uint8_t> list = ComponentList(0);
  std::vector<uint8_t> description = Counted("Desc"), pragma = Counted("P1");
  std::vector<uint8_t> got = InstComponentAddedBlock({list.data(), 72, 1}, description.data(),
                                                     pragma.data());
  std::vector<uint8_t> want = Header(2, 222, 150, 56);
  Le32(&want, 142);  // +56 the description
  Le32(&want, 136);  // +60 the pragma
  want.resize(136, 0);
  Le32(&want, 2);
  Text(&want, "P1");
  Le32(&want, 4);
  Text(&want, "Desc");
  std::vector<uint8_t> relocated = ComponentList(150);
  want.insert(want.end(), relocated.begin(), relocated.end());
  ASSERT_EQ(222u, want.size());
  EXPECT_EQ(want, got);
  // The relocated name is found from the block start.
  indtest::Reader r(got.data(), got.size());
  std::string name;
  // The name offset at list +8 now reads 194, which is 44 + 150, an offset from the block start.
  ASSERT_TRUE(r.Counted(bytes::Get32(got.data() + 150 + 8), &name));
  EXPECT_EQ("Sample", name);
}

TEST(InstIndicationTest, ComponentAddedWithoutTextsAndComponentDeleted) {
  std::vector<uint8_t> list = ComponentList(0);
  std::vector<uint8_t> empty = Counted("");
  std::vector<uint8_t> added = InstComponentAddedBlock({list.data(), 72, 1}, empty.data(), nullptr);
  ASSERT_EQ(136u + 72u, added.size());
  EXPECT_EQ(0u, bytes::Get32(added.data() + 56));
  EXPECT_EQ(0u, bytes::Get32(added.data() + 60));
  EXPECT_EQ(136u, bytes::Get32(added.data() + 48));
  std::vector<uint8_t> deleted = InstComponentDeletedBlock({list.data(), 72, 1});
  // The delete block has no texts: the body is at 80, there is no slot, and the list is shifted by
  // 80, giving 152 bytes in all.
  std::vector<uint8_t> want = Header(3, 152, 80, 0);
  want.resize(80, 0);
  std::vector<uint8_t> relocated = ComponentList(80);
  want.insert(want.end(), relocated.begin(), relocated.end());
  EXPECT_EQ(want, deleted);
}

TEST(InstIndicationTest, LanguageBlocksCutTheTextToTheirRoom) {
  struct Case {
    uint32_t type;
    std::string language;
    std::string stored;
  } cases[] = {
      {4, "en|US|iso8859-1", "en|US|iso8859-1"},
      {4, "en|US|iso8859-1-long", "en|US|iso8859-1-"},
      {16, "en|US|iso8859-1-long", "en|US|iso8859-1-long"},
      {16, "en|US|iso8859-1-longer-still", "en|US|iso8859-1-longe"},
      {16, "", ""},
  };
  // Every language block is 113 bytes with the text counted at 88, leaving 113 - 88 - 4 = 21
  // bytes. Type 16 fills them, keeping 21 of the 28 characters, while type 4 keeps at most 16.
  for (const Case& c : cases) {
    std::vector<uint8_t> lang = Counted(c.language);
    std::vector<uint8_t> b = InstLanguageBlock(c.type, 9, lang.data());
    ASSERT_EQ(113u, b.size()) << c.language;
    indtest::Header h;
    ASSERT_TRUE(indtest::Reader(b.data(), b.size()).ReadHeader(&h));
    EXPECT_EQ(c.type, h.type);
    EXPECT_EQ(113u, h.total);
    EXPECT_EQ(56u, h.body);
    EXPECT_EQ(84u, h.slot);
    EXPECT_EQ(9u, bytes::Get32(b.data() + 56));
    EXPECT_EQ(88u, bytes::Get32(b.data() + 84));
    std::string stored;
    ASSERT_TRUE(indtest::Reader(b.data(), b.size()).Counted(88, &stored)) << c.language;
    EXPECT_EQ(c.stored, stored) << c.type << " " << c.language;
  }
}

TEST(InstIndicationTest, GroupBlocks) {
  std::vector<uint8_t> b = InstGroupDeletedBlock(9, 4);
  // The body word at +56 is 72, the offset of the word that holds group 4; component 9 sits at
  // +60.
  std::vector<uint8_t> want = Header(18, 92, 56, 0);
  for (uint32_t v : {72u, 9u, 0u, 0u, 4u}) Le32(&want, v);
  want.resize(92, 0);
  EXPECT_EQ(want, b);

  // One group 3 "G" with class "A|B|1" and key 1.
  std::vector<uint8_t> list;
  // Group entry: +0 id 3, +4 name at 32, +8 class at 37, +12 one key, +16 keys at 20. The key item
  // at 20 is attribute 1, type 5. The class text starts at an unaligned offset, right after the
  // counted "G".
  for (uint32_t v : {3u, 32u, 37u, 1u, 20u}) Le32(&list, v);
  for (uint32_t v : {1u, 5u, 0u}) Le32(&list, v);
  Le32(&list, 1);
  Text(&list, "G");
  Le32(&list, 5);
  Text(&list, "A|B|1");
  std::vector<uint8_t> pragma = Counted("pp");
  std::vector<uint8_t> g = InstGroupAddedBlock(9, {list.data(), static_cast<uint32_t>(list.size()), 1},
                                               nullptr, pragma.data());
  ASSERT_FALSE(g.empty());
  uint32_t n = bytes::Get32(g.data() + 48);
  EXPECT_EQ(56u + 6u, n);  // the header and the pragma
  EXPECT_EQ(0u, bytes::Get32(g.data() + 52));
  EXPECT_EQ(n + 16, bytes::Get32(g.data() + n));  // the list answer follows the record
  EXPECT_EQ(9u, bytes::Get32(g.data() + n + 4));
  EXPECT_EQ(0u, bytes::Get32(g.data() + n + 8));
  EXPECT_EQ(56u, bytes::Get32(g.data() + n + 12));
  EXPECT_EQ(g.size(), bytes::Get32(g.data() + 8));
  std::string cls;
  ASSERT_TRUE(indtest::Reader(g.data(), g.size()).Counted(bytes::Get32(g.data() + n + 16 + 8), &cls));
  EXPECT_EQ("A|B|1", cls);
}

TEST(InstIndicationTest, MalformedListAnswersGiveNoBlock) {
  std::vector<uint8_t> good = ComponentList(0);
  struct Case {
    const char* name;
    uint32_t field;
    uint32_t value;
  } cases[] = {
      {"name outside", 8, 70},
      {"group items outside", 16, 68},
      {"too many group items", 12, 9},
      {"group name outside", 32, 1000},
  };
  for (const Case& c : cases) {
    // Each case breaks one word of a good answer, and relocation must refuse before writing
    // anything, so the copy still equals the broken input. For example, a name at 70 would need
    // its 4-byte length to run to 74, past the 72 bytes.
    std::vector<uint8_t> list = good;
    bytes::Put32(list.data() + c.field, c.value);
    EXPECT_TRUE(InstComponentDeletedBlock({list.data(), 72, 1}).empty()) << c.name;
    std::vector<uint8_t> copy = list;
    EXPECT_FALSE(InstRelocateComponentList(copy.data(), 72, 1, 100)) << c.name;
    EXPECT_EQ(list, copy) << c.name << ": nothing changed";
  }
  // Three entries cannot come from a 72-byte answer that holds one. A null buffer with no entries
  // also yields no block.
  EXPECT_TRUE(InstComponentDeletedBlock({good.data(), 72, 3}).empty()) << "entries outside";
  EXPECT_TRUE(InstComponentDeletedBlock({nullptr, 0, 0}).empty());
}

}  // namespace
