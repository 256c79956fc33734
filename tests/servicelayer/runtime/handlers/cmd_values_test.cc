// The value rules that need no command block: the date check, the class
// filter match and the class-string field.
#include "servicelayer/runtime/handlers/cmd_values.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/servicelayer/db/db_test_util.h"

namespace {

constexpr uint32_t kDate = 11;

int CheckDate(const std::string &text) {
  std::vector<uint8_t> d(28, 0);
  std::memcpy(d.data(), text.data(), std::min<size_t>(text.size(), 28));
  return CmdCheckValue(kDate, d.data(), static_cast<uint32_t>(d.size()));
}

TEST(CmdCheckValueTest, Dates) {
  struct Case {
    const char *date;
    int ok;
  };
  const Case cases[] = {
      {"19990102030405.000000+060", 1},
      {"19990229000000.000000+000", 1},  // 29 February in any year
      {"19990230000000.000000+000", 0},
      {"19990431000000.000000+000", 0},
      {"19991231235959.999999-720", 1},
      {"19991301000000.000000+000", 0},  // month 13
      {"19990001000000.000000+000", 0},  // month 0
      {"19990100000000.000000+000", 0},  // day 0
      {"19990101240000.000000+000", 1},  // hour 24
      {"19990101250000.000000+000", 0},
      {"19990101006000.000000+000", 0},  // minute 60
      {"19990101000060.000000+000", 0},  // second 60
      {"abcd0101000000.000000+000", 1},  // the year is not checked
      {"****0101000000.000000+000", 1},
      {"1999**31000000.000000+000", 1},  // a starred month allows 31 days
      {"1999**32000000.000000+000", 0},
      {"1999*101000000.000000+000", 0},  // partly starred
      {"19990101******.000000+000", 1},
      {"**************.******+***", 0},  // the fraction and zone must be digits
      {"19990101000000,000000+000", 0},  // the point
      {"19990101000000.00000a+000", 0},
      {"19990101000000.000000*000", 0},  // the sign
      {"19990101000000.000000+00x", 0},
      {"1x990101000000.000000+000", 1},
  };
  for (const Case &t : cases) EXPECT_EQ(t.ok, CheckDate(t.date)) << t.date;
  // Shorter than the checked 25 characters.
  EXPECT_EQ(0, CmdCheckValue(kDate, reinterpret_cast<const uint8_t *>("19990101"), 8));
  // Other types are not checked.
  EXPECT_EQ(1, CmdCheckValue(5, reinterpret_cast<const uint8_t *>("\xff\xff\xff\xff"), 4));
}

TEST(CmdClassMatchesTest, FilterParts) {
  using dbtest::Counted;
  struct Case {
    const char *klass;
    const char *filter;
    int match;
  };
  const Case cases[] = {
      {"DMTF|ComponentID|001", "DMTF||", 1},
      {"DMTF|ComponentID|001", "DMTF|ComponentID|001", 1},
      {"DMTF|ComponentID|001", "|ComponentID|", 1},
      {"DMTF|ComponentID|001", "||002", 0},
      {"DMTF|ComponentID|001", "Acme||", 0},
      {"DMTF|ComponentID|001", "DMT||", 0},
      {"DMTF|ComponentID|001", "DMTF", 1},
      {"DMTF|ComponentID|001", "||", 1},
      {"DMTF", "DMTF|ComponentID|", 0},
  };
  for (const Case &t : cases) {
    std::vector<uint8_t> k = Counted(t.klass);          // as stored: with its terminator
    std::vector<uint8_t> f = Counted(t.filter, false);  // as a client sends it
    EXPECT_EQ(t.match, CmdClassMatches(k.data(), f.data())) << t.klass << " ~ " << t.filter;
  }
  uint32_t n = 0;
  std::vector<uint8_t> klass = Counted("DMTF|ComponentID|001");
  std::vector<uint8_t> shortClass = Counted("DMTF|ComponentID");
  const char *field = CmdGetClassField(klass.data(), &n);
  ASSERT_NE(nullptr, field);
  EXPECT_EQ("001", std::string(field, n));
  EXPECT_EQ(nullptr, CmdGetClassField(shortClass.data(), &n));
}

}  // namespace
