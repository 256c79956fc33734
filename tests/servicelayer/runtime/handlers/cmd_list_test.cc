// The list commands through handler 0: component lists with class and key
// filters, group and attribute lists, descriptions in pieces and the
// language list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "servicelayer/platform/os_locks.h"
#include "servicelayer/platform/sl_status.h"
#include "tests/servicelayer/runtime/handlers/handler_test_util.h"

namespace {

using namespace handlertest;

// Commands built as Blocks and run either as tasks or step by step through Cmd.
class CmdListTest : public HandlerTest {
 protected:
  // The ids a complete component list gives, one entry per step.
  std::vector<uint32_t> Components(const char *filter, const std::vector<Key> &keys,
                                   uint32_t *status, std::vector<uint32_t> *served = nullptr) {
    // The class filter string goes at 68 only when one is given; the key count goes at 72 and the
    // key list's offset at 76, or 0 when there are no keys.
    Block b(0x201);
    if (filter != nullptr) b.Put(68, b.Add(Str(filter)));
    b.Put(72, static_cast<uint32_t>(keys.size())).Put(76, keys.empty() ? 0 : b.AddKeys(keys));
    Completed done = RunAsTask(b, 1024, 0);
    EXPECT_EQ(1, done.count);
    // The entries of the answer begin right after the block, at done.length.
    const uint8_t *c = done.bytes.data() + done.length;
    *status = bytes::Get32(done.bytes.data() + 44);
    EXPECT_EQ(0x201u, bytes::Get32(done.bytes.data() + 4)) << "the code is put back";
    std::vector<uint32_t> ids;
    // Entry count from +40; each entry is 28 bytes, so entry 2 begins at c + 56, with the
    // component id first and the served word at +4.
    for (uint32_t i = 0; i < bytes::Get32(done.bytes.data() + 40); ++i) {
      ids.push_back(bytes::Get32(c + 28 * i));
      if (served != nullptr) served->push_back(bytes::Get32(c + 28 * i + 4));
    }
    return ids;
  }
};

TEST_F(CmdListTest, ComponentFilters) {
  OsGlobalLockGuard lock;
  struct Case {
    const char *name;
    const char *filter;
    std::vector<Key> keys;
    std::vector<uint32_t> ids;
    uint32_t status;
  };
  // Expected ids are listed in answer order, kSl before kFix.
  const std::vector<Case> cases = {
      {"all", nullptr, {}, {kSl, kFix}, 0},
      {"defining body only", "DMTF||", {}, {kSl, kFix}, 0},
      {"a class of the fixture", "Acme|Stamp|001", {}, {kFix}, 0},
      {"name part only", "|POLICY_DB|", {}, {kSl}, 0},
      {"no component has it", "Nobody||", {}, {}, DBERR_COMPONENT_NOT_FOUND},
      {"keys of an existing row",
       "Acme|Stamp|",
       {{1, kDate, Date("20000101000000.000000+000")}},
       {kFix},
       0},
      {"keys of no row",
       "Acme|Stamp|",
       {{1, kDate, Date("20200101000000.000000+000")}},
       {},
       DBERR_COMPONENT_NOT_FOUND},
      {"keys of the policy table", "DMTF|POLICY_DB|", {{1, kInt, Int(1)}}, {kSl}, 0},
      // Every group of the class is tried, past groups without keys or with
      // other keys, to the one holding the row.
      {"keys of a later group of the class", "Acme||", {{1, kInt, Int(1)}}, {kFix}, 0},
      {"keys without a class filter", nullptr, {{1, kInt, Int(1)}}, {kSl, kFix}, 0},
      {"keys of no group of the class", "Acme||", {{1, kInt, Int(9)}}, {},
       DBERR_COMPONENT_NOT_FOUND},
  };
  // Each case checks both the ids and the status; an empty id list goes with
  // DBERR_COMPONENT_NOT_FOUND.
  for (const Case &t : cases) {
    uint32_t status = 0;
    EXPECT_EQ(t.ids, Components(t.filter, t.keys, &status)) << t.name;
    EXPECT_EQ(t.status, status) << t.name;
  }
}

// A key attribute whose value names a path selects the component without
// looking at rows, and says so in the entry.
TEST_F(CmdListTest, PathNamedKeySelectsAsServed) {
  OsGlobalLockGuard lock;
  // The install is expected to give the new component id 3.
  ASSERT_EQ(3u, InstallText("live.mif", R"(Language = "en|US|iso8859-1"
Start Component
  Name = "Live"
  Start Path
    Name = "Agent"
    Unix = "agent.so"
  End Path
  Start Group
    Name = "Live"
    Class = "Acme|Live|001"
    Key = 1
    Start Attribute
      Name = "Slot"
      Id = 1
      Type = Integer
      Value = *"Agent"
    End Attribute
  End Group
  Start Table
    Name = "Live values"
    Class = "Acme|Live|001"
    Id = 1
    {*"Agent"}
  End Table
End Component
)"));
  uint32_t status = 0;
  std::vector<uint32_t> served;
  // Key value 9 is in no row, yet component 3 is listed because its key attribute's value names a
  // path.
  EXPECT_EQ(std::vector<uint32_t>{3},
            Components("Acme|Live|", {{1, kInt, Int(9)}}, &status, &served));
  EXPECT_EQ(0u, status);
  // The served word of the entry, at +4, is 1.
  EXPECT_EQ(std::vector<uint32_t>{1}, served);
}

TEST_F(CmdListTest, ComponentEntryListsItsGroups) {
  OsGlobalLockGuard lock;
  // Component entry of kFix, run step by step in a 512-byte confirm buffer.
  Block b(0x200);
  b.Put(64, kFix);
  Cmd c(b, 512);
  EXPECT_EQ(kTmComplete, RunSteps(c));
  ASSERT_EQ(0u, c.status());
  ASSERT_EQ(1u, c.count());
  EXPECT_EQ(kFix, c.C(0));
  EXPECT_EQ("Fixture", c.CText(8));
  // Group count at 12 and the item list's offset at 16.
  ASSERT_EQ(4u, c.C(12));
  uint32_t items = c.C(16);
  std::vector<std::pair<uint32_t, std::string>> groups;
  for (uint32_t i = 0; i < 4; ++i) {
    // Items are 8 bytes: group id, then the offset of a name stored as a 4-byte length and its
    // text; trailing NULs counted in the length are stripped.
    uint32_t at = c.C(items + 8 * i + 4);
    std::string name(reinterpret_cast<const char *>(c.Confirm() + at + 4), c.C(at));
    while (!name.empty() && name.back() == '\0') name.pop_back();
    groups.emplace_back(c.C(items + 8 * i), name);
  }
  const std::vector<std::pair<uint32_t, std::string>> want = {
      {1, "ComponentID"}, {2, "Scalars"}, {3, "Stamps"}, {4, "Notes"}};
  EXPECT_EQ(want, groups);
}

TEST_F(CmdListTest, GroupsAndAttributes) {
  OsGlobalLockGuard lock;
  Block groups(0x205);
  groups.Put(64, kFix);
  Completed g = RunAsTask(groups, 512, 0);
  ASSERT_EQ(1, g.count);
  EXPECT_EQ(0u, bytes::Get32(g.bytes.data() + 44));
  EXPECT_EQ(4u, bytes::Get32(g.bytes.data() + 40));
  // Group entries are 20 bytes, so the third begins at c + 40, with its key count at +12 and the
  // key list's offset at +16.
  const uint8_t *c = g.bytes.data() + g.length;
  // The third entry: Stamps with its class and one date key.
  EXPECT_EQ(3u, bytes::Get32(c + 40));
  EXPECT_EQ(1u, bytes::Get32(c + 40 + 12));
  uint32_t keys = bytes::Get32(c + 40 + 16);
  EXPECT_EQ(1u, bytes::Get32(c + keys));
  EXPECT_EQ(kDate, bytes::Get32(c + keys + 4));

  Block attrs(0x209);
  attrs.Put(64, kFix).Put(68, kScalars);
  Completed a = RunAsTask(attrs, 1024, 0);
  ASSERT_EQ(1, a.count);
  EXPECT_EQ(0u, bytes::Get32(a.bytes.data() + 44));
  EXPECT_EQ(8u, bytes::Get32(a.bytes.data() + 40));
  // Attribute entries are 28 bytes, so the second, attribute 2 (the label), begins at c + 28, with
  // access at +8, type at +12 and size at +16.
  c = a.bytes.data() + a.length;
  // Label: read-write, display string, 16 characters.
  EXPECT_EQ(2u, bytes::Get32(c + 28));
  EXPECT_EQ(2u, bytes::Get32(c + 28 + 8));
  EXPECT_EQ(kString, bytes::Get32(c + 28 + 12));
  EXPECT_EQ(16u, bytes::Get32(c + 28 + 16));

  struct Missing {
    uint32_t code, component, group, status;
  };
  // Ids 9 and 99 are absent from the fixture; 99 goes at 72 even for codes that take no attribute.
  for (const Missing &m : {Missing{0x205, 9, 0, DBERR_COMPONENT_NOT_FOUND},
                           Missing{0x204, kFix, 9, DBERR_GROUP_NOT_FOUND},
                           Missing{0x209, kFix, 9, DBERR_GROUP_NOT_FOUND},
                           Missing{0x208, kFix, kScalars, DBERR_ATTRIBUTE_NOT_FOUND}}) {
    Block b(m.code);
    b.Put(64, m.component).Put(68, m.group).Put(72, 99);
    Completed done = RunAsTask(b, 512, 0);
    ASSERT_EQ(1, done.count);
    EXPECT_EQ(m.status, bytes::Get32(done.bytes.data() + 44)) << std::hex << m.code;
  }
}

// A description comes in pieces of what the buffer holds; the index of the
// last character delivered goes back in the block.
TEST_F(CmdListTest, DescriptionPieces) {
  OsGlobalLockGuard lock;
  const std::string &text = LongDescription();
  // The first 4 bytes of the confirm buffer hold the piece length, so 200 bytes carry 196
  // characters, indices 0 to 195, and 195 comes back at 76.
  constexpr uint32_t kBuffer = 200;
  Block b(0x203);
  b.Put(64, kFix);
  Cmd first(b, kBuffer);
  EXPECT_EQ(kTmComplete, RunSteps(first));
  EXPECT_EQ(SLERR_NO_ERROR_MORE_DATA, first.status());
  ASSERT_EQ(kBuffer - 4, first.C(0));
  EXPECT_EQ(text.substr(0, kBuffer - 4),
            std::string(reinterpret_cast<const char *>(first.Confirm() + 4), kBuffer - 4));
  EXPECT_EQ(kBuffer - 5, first.Get(76));

  Block again = b;
  // The index returned is passed back at 76, and the next piece starts after it, at text[196].
  again.Put(76, first.Get(76));
  Cmd second(again, kBuffer);
  RunSteps(second);
  EXPECT_EQ(0u, second.status());
  uint32_t n = second.C(0);
  std::string rest(reinterpret_cast<const char *>(second.Confirm() + 4), n);
  while (!rest.empty() && rest.back() == '\0') rest.pop_back();
  EXPECT_EQ(text.substr(kBuffer - 4), rest);

  // An index at or past the end: an empty piece, status 0, nothing read
  // past the text.
  for (uint32_t index : {static_cast<uint32_t>(text.size()), 0xFFFFFFF0u, 0xFFFFFFFFu}) {
    Block past = b;
    past.Put(76, index);
    Cmd c(past, kBuffer);
    RunSteps(c);
    EXPECT_EQ(0u, c.status()) << index;
    EXPECT_EQ(0u, c.C(0)) << index;
  }

  struct NoText {
    uint32_t code, group, attribute, status;
  };
  // Each code asks for a text that does not exist and must answer with its own status.
  for (const NoText &t :
       {NoText{0x207, kScalars, 0, DBERR_NO_DESCRIPTION}, NoText{0x506, 0, 0, DBERR_NO_PRAGMA},
        NoText{0x20B, kScalars, 99, DBERR_ATTRIBUTE_NOT_FOUND}}) {
    Block d(t.code);
    d.Put(64, kFix).Put(68, t.group).Put(72, t.attribute);
    Cmd c(d, 512);
    RunSteps(c);
    EXPECT_EQ(t.status, c.status()) << std::hex << t.code;
  }
}

TEST_F(CmdListTest, Languages) {
  OsGlobalLockGuard lock;
  Block b(0x509);
  b.Put(64, kFix);
  Cmd c(b, 512);
  RunSteps(c);
  EXPECT_EQ(0u, c.status());
  // One language; C(4) holds the offset of a length-prefixed string.
  ASSERT_EQ(1u, c.C(0));
  uint32_t at = c.C(4);
  std::string lang(reinterpret_cast<const char *>(c.Confirm() + at + 4), c.C(at));
  while (!lang.empty() && lang.back() == '\0') lang.pop_back();
  EXPECT_EQ("en|US|iso8859-1", lang);
  Block none(0x509);
  // Component 99 is not installed.
  none.Put(64, 99);
  Cmd n(none, 512);
  RunSteps(n);
  EXPECT_EQ(DBERR_COMPONENT_NOT_FOUND, n.status());
}

TEST_F(CmdListTest, UnknownCodesAreRefused) {
  OsGlobalLockGuard lock;
  // Codes the handler does not know still complete, with SLERR_ILLEGAL_COMMAND as their status.
  for (uint32_t code : {0x517u, 0x518u, 0x5FFu}) {
    Block b(code);
    Cmd c(b, 512);
    EXPECT_EQ(kTmComplete, RunSteps(c));
    EXPECT_EQ(SLERR_ILLEGAL_COMMAND, c.status()) << std::hex << code;
  }
}

}  // namespace
