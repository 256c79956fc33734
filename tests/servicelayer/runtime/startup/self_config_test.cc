// The self-configuration's decisions: when the own MIF counts as older,
// how group 3's answers become the security settings, and which library
// names may be loaded.
#include "servicelayer/runtime/startup/self_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace {

// Each row gives SrvDescriptionOutdated a stored description as pointer and byte count; 1 means
// the stored copy counts as older than the own MIF, 0 means it is kept.
TEST(SelfConfigTest, OwnMifOutdatedTable) {
  struct Case {
    std::string stored;
    int outdated;
  } cases[] = {
      {"Quennel  DMI Service Provider (Win32) V2.75", 0},
      {"Quennel  DMI Service Provider (Win32) V2.74", 1},
      {"Quennel  DMI Service Provider (Win32) V2.76", 0},
      {"anything V3.00", 0},
      {"2.75", 0},
      {"1.99", 1},
      {"V1.9", 0},  // compared as bytes: "V" sorts above "2"
      {"abc", 1},  // fewer than four characters count as empty
      {"", 1},
      {std::string("x V2.70\0", 8), 1},  // a terminator is not a character
      {std::string(257, 'z'), 0},        // too long to compare
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.outdated, SrvDescriptionOutdated(c.stored.data(), static_cast<uint32_t>(c.stored.size())))
        << '"' << c.stored << '"';
  // A null pointer with length 0 gives 0, while the empty string above gives 1, so a missing text
  // is not treated like an empty one.
  EXPECT_EQ(0, SrvDescriptionOutdated(nullptr, 0));
}

// The rows pin both ends of four runs: 3 and 5 give 0x100 and 0x102, 6 and 17 give 0x200 and
// 0x20B, 18 and 24 give 0x300 and 0x306, 25 and 28 give 0x400 and 0x403; 1, 2, 0 and 29 give 0.
TEST(SelfConfigTest, SecurityCommandTable) {
  struct Case {
    uint32_t attribute, code;
  } cases[] = {{1, 0},      {2, 0},      {3, 0x100},  {5, 0x102},  {6, 0x200}, {17, 0x20B},
               {18, 0x300}, {24, 0x306}, {25, 0x400}, {28, 0x403}, {29, 0},    {0, 0}};
  for (const Case& c : cases) EXPECT_EQ(c.code, SrvSecurityCommandCode(c.attribute)) << c.attribute;
}

// A confirm of get answers: entries first, values after them.
class Answers {
 public:
  // An integer answer has type 5 and a 4-byte value.
  void Int(uint32_t attribute, uint32_t v) {
    uint8_t b[4];
    bytes::Put32(b, v);
    Add(attribute, 5, b, 4);
  }
  // A string answer is a 4-byte length and then the bytes, so a terminator inside `s` is counted
  // as a character.
  void Str(uint32_t attribute, const std::string& s, uint32_t type = 8) {
    std::vector<uint8_t> b(4 + s.size());
    bytes::Put32(b.data(), static_cast<uint32_t>(s.size()));
    std::memcpy(b.data() + 4, s.data(), s.size());
    Add(attribute, type, b.data(), static_cast<uint32_t>(b.size()));
  }
  void Add(uint32_t attribute, uint32_t type, const uint8_t* v, uint32_t n) {
    entries_.push_back({attribute, type, std::vector<uint8_t>(v, v + n)});
  }
  // Each entry is 16 bytes: 3, the attribute, the type and the value's offset. Values follow the
  // whole entry table in order. With two entries the table is 32 bytes, so the first value sits at
  // 32 and the second at 32 plus the first value's length.
  std::vector<uint8_t> Confirm() const {
    std::vector<uint8_t> out(16 * entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) {
      uint8_t* e = out.data() + 16 * i;
      bytes::Put32(e, 3);
      bytes::Put32(e + 4, entries_[i].attribute);
      bytes::Put32(e + 8, entries_[i].type);
      bytes::Put32(e + 12, static_cast<uint32_t>(out.size()));
      out.insert(out.end(), entries_[i].value.begin(), entries_[i].value.end());
    }
    return out;
  }
  uint32_t count() const { return static_cast<uint32_t>(entries_.size()); }

 private:
  struct Entry {
    uint32_t attribute, type;
    std::vector<uint8_t> value;
  };
  std::vector<Entry> entries_;
};

TEST(SelfConfigTest, SecurityAnswersSetFlagsAndNames) {
  Answers a;
  // The trailing NUL is inside the counted length; the parse must still give "seclib.dll".
  a.Str(1, std::string("seclib.dll\0", 11));
  a.Str(2, "CheckCommand");
  // Only attributes 18 and 27 answer 1, and by the command table they map to 0x300 and 0x402, the
  // only flags expected set.
  for (uint32_t id = 3; id <= 28; ++id) a.Int(id, id == 18 || id == 27 ? 1 : 0);
  std::vector<uint8_t> c = a.Confirm();
  SrvSecurityConfig cfg;
  SrvParseSecurityAnswers(c.data(), static_cast<uint32_t>(c.size()), a.count(), &cfg);
  EXPECT_EQ("seclib.dll", cfg.library);
  EXPECT_EQ("CheckCommand", cfg.entryPoint);
  for (uint32_t code = 0; code < kSrvSecurityCodeLimit; ++code)
    EXPECT_EQ(code == 0x300 || code == 0x402 ? 1u : 0u, cfg.flags[code]) << std::hex << code;
}

TEST(SelfConfigTest, WalkEndsAtAnotherTypeOrAValueOutside) {
  Answers a;
  a.Int(3, 1);
  // A type 11 answer of 28 bytes sits between two integer answers.
  a.Add(4, 11, reinterpret_cast<const uint8_t*>("19990101000000.000000+000   "), 28);
  a.Int(5, 1);
  std::vector<uint8_t> c = a.Confirm();
  SrvSecurityConfig cfg;
  SrvParseSecurityAnswers(c.data(), static_cast<uint32_t>(c.size()), a.count(), &cfg);
  EXPECT_EQ(1u, cfg.flags[0x100]);
  EXPECT_EQ(0u, cfg.flags[0x102]) << "after a date answer nothing is read";

  Answers b;
  b.Str(1, "lib.dll");
  std::vector<uint8_t> d = b.Confirm();
  // With one entry the value starts at 16, so this overwrites the string's length.
  bytes::Put32(d.data() + 16, 1000);  // the string's length runs past the buffer
  SrvSecurityConfig cut;
  SrvParseSecurityAnswers(d.data(), static_cast<uint32_t>(d.size()), b.count(), &cut);
  EXPECT_EQ("", cut.library);
  SrvSecurityConfig none;
  // Five entries would need an 80-byte table, more than the buffer holds.
  SrvParseSecurityAnswers(d.data(), static_cast<uint32_t>(d.size()), 5, &none);  // entries outside
  EXPECT_EQ("", none.library);
}

// "none" in any letter case and the empty name mean no library; any other name counts as
// configured. Names with a separator or ".." give no path. "seclib.dll" gives an absolute path
// containing "/libseclib.so".
TEST(SelfConfigTest, OnlyABareLibraryNameIsLoadedFromTheLibraryDirectory) {
  for (const char* name : {"none", "NONE", "None", ""})
    EXPECT_FALSE(SrvSecurityLibraryConfigured(name)) << name;
  EXPECT_TRUE(SrvSecurityLibraryConfigured("nonesuch.dll"));
  for (const char* name : {"../evil.dll", "sub/evil.dll", "sub\\evil.dll", "/tmp/evil.so", "..", ""})
    EXPECT_EQ("", SrvSecurityLibraryPath(name)) << name;
  std::string path = SrvSecurityLibraryPath("seclib.dll");
  ASSERT_FALSE(path.empty());
  EXPECT_EQ('/', path[0]);
  EXPECT_NE(std::string::npos, path.find("/libseclib.so"));
}

}  // namespace
