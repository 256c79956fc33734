// What dmi1 listen prints of the indication blocks the service layer
// builds for its installs and uninstalls, and of damaged ones: every block
// comes from the builders Kestrin sends, so a change of layout on either
// side shows here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "dmi/indication_block.h"
#include "servicelayer/runtime/install/inst_indication.h"
#include "tools/dmi1/dmi1_request.h"

namespace {

std::vector<uint8_t> Counted(const char *text) {
  uint32_t n = static_cast<uint32_t>(std::strlen(text));
  std::vector<uint8_t> v(4 + n);
  bytes::Put32(v.data(), n);
  std::memcpy(v.data() + 4, text, n);
  return v;
}

// The answer of a component list for component 3 "Sample" with group 1
// "ComponentID", offsets from its own start.
std::vector<uint8_t> ComponentList() {
  std::vector<uint8_t> c(96, 0);
  bytes::Put32(c.data(), 3);
  bytes::Put32(c.data() + 8, 28);
  bytes::Put32(c.data() + 12, 1);
  bytes::Put32(c.data() + 16, 40);
  std::vector<uint8_t> name = Counted("Sample");
  std::memcpy(c.data() + 28, name.data(), name.size());
  bytes::Put32(c.data() + 40, 1);
  bytes::Put32(c.data() + 44, 48);
  std::vector<uint8_t> group = Counted("ComponentID");
  std::memcpy(c.data() + 48, group.data(), group.size());
  return c;
}

// A group list answer: group 4 "Table" of class "A|B|1", no keys.
std::vector<uint8_t> GroupList() {
  std::vector<uint8_t> c(64, 0);
  bytes::Put32(c.data(), 4);
  bytes::Put32(c.data() + 4, 20);
  bytes::Put32(c.data() + 8, 32);
  std::vector<uint8_t> name = Counted("Table");
  std::memcpy(c.data() + 20, name.data(), name.size());
  std::vector<uint8_t> klass = Counted("A|B|1");
  std::memcpy(c.data() + 32, klass.data(), klass.size());
  return c;
}

std::string Show(const std::vector<uint8_t> &b) {
  return Dmi1FormatIndication(b.data(), static_cast<uint32_t>(b.size()));
}

TEST(Dmi1IndicationTest, EveryOwnType) {
  std::vector<uint8_t> list = ComponentList();
  std::vector<uint8_t> groups = GroupList();
  std::vector<uint8_t> description = Counted("a sample");
  std::vector<uint8_t> language = Counted("en|US|iso8859-1");
  InstListAnswer components{list.data(), static_cast<uint32_t>(list.size()), 1};
  InstListAnswer group{groups.data(), static_cast<uint32_t>(groups.size()), 1};
  struct Case {
    std::vector<uint8_t> block;
    std::string text;
  };
  const std::vector<Case> cases = {
      {InstComponentAddedBlock(components, description.data(), nullptr),
       "indication component-added\ncomponent 3 \"Sample\"\n  group 1 \"ComponentID\"\n"
       "  description \"a sample\"\n"},
      {InstComponentDeletedBlock(components),
       "indication component-deleted\ncomponent 3 \"Sample\"\n  group 1 \"ComponentID\"\n"},
      {InstLanguageBlock(kIndLanguageAdded, 3, language.data()),
       "indication language-added\ncomponent 3 language \"en|US|iso8859-1\"\n"},
      {InstLanguageBlock(kIndLanguageDeleted, 3, language.data()),
       "indication language-deleted\ncomponent 3 language \"en|US|iso8859-1\"\n"},
      {InstGroupAddedBlock(3, group, nullptr, description.data()),
       "indication group-added\ncomponent 3 group 4 \"Table\" class \"A|B|1\"\n"
       "  pragma \"a sample\"\n"},
      {InstGroupDeletedBlock(3, 4), "indication group-deleted\ncomponent 3 group 4\n"},
  };
  for (const Case &t : cases) {
    ASSERT_FALSE(t.block.empty()) << t.text;
    EXPECT_EQ(t.text, Show(t.block));
  }
}

TEST(Dmi1IndicationTest, DateAndDamage) {
  std::vector<uint8_t> b = InstGroupDeletedBlock(3, 4);
  std::memcpy(b.data() + kIndOffDate, "20261215172000.000000+000", 25);
  EXPECT_EQ("indication group-deleted at 20261215172000.000000+000\ncomponent 3 group 4\n", Show(b));
  // A length word beyond the buffer, a wrong magic, a short buffer.
  EXPECT_EQ("<bad indication>\n", Dmi1FormatIndication(b.data(), 80));
  EXPECT_EQ("<bad indication>\n", Dmi1FormatIndication(b.data(), 40));
  std::vector<uint8_t> m = b;
  bytes::Put32(m.data(), 0);
  EXPECT_EQ("<bad indication>\n", Show(m));
  // A list answer offset past the end, a language longer than the block,
  // an event with more rows than the block holds.
  std::vector<uint8_t> list = ComponentList();
  std::vector<uint8_t> added = InstComponentDeletedBlock({list.data(), 96, 1});
  bytes::Put32(added.data() + kIndOffBody, static_cast<uint32_t>(added.size()) - 2);
  EXPECT_NE(std::string::npos, Show(added).find("<bad indication>"));
  std::vector<uint8_t> language = Counted("en|US|iso8859-1");
  std::vector<uint8_t> l = InstLanguageBlock(kIndLanguageAdded, 3, language.data());
  bytes::Put32(l.data() + 88, 0xFFFFFFF0);
  EXPECT_NE(std::string::npos, Show(l).find("<bad indication>"));
  std::vector<uint8_t> e = InstGroupDeletedBlock(3, 4);
  bytes::Put32(e.data() + kIndOffType, kIndEvent);
  bytes::Put32(e.data() + kIndOffBody, 56);
  bytes::Put32(e.data() + 56, 0x10000000);
  EXPECT_EQ("indication event\n<bad indication>\n", Show(e));
}

}  // namespace
