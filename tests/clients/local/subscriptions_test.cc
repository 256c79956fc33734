// The rules of the forwarder's tables that need no service layer: when a
// date has passed, and which events a filter row passes.
#include "clients/local/subscriptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace lunmark;

// 2001-03-01 12:30:45 UTC.
constexpr int64_t kNow = 983449845;

TEST(SubscriptionDates, PassedInUtcWithTheirOffsets) {
  struct Case {
    const char* date;
    bool passed;
  };
  const std::vector<Case> cases = {
      {"20010301123045.000000+000", true},   // the very second
      {"20010301123046.000000+000", false},  // one second on
      {"20010301133045.000000+060", true},   // the same instant an hour east
      {"20010301133046.000000+060", false},
      {"20010301113045.000000-060", true},   // an hour west
      {"20010301113046.000000-060", false},
      {"20010302000000.000000+720", true},   // the next day twelve hours east: 12:00 UTC
      {"20010228235959.000000-999", false},  // 999 minutes west: 16:38:59 UTC
      {"19991231235959.999999+000", true},
      {"29991231235959.000000+000", false},
      {"00000000000000.000000+000", false},  // all zero: no date
      {"**************.000000+000", false},
      {"2001****000000.000000+000", false},
      {"20010301123045.******+***", false},
      {"", false},
      {"2001030112304", false},  // cut short
      {"20011301123045.000000+000", false},  // month 13
      {"20010301123045.000000*000", false},
  };
  for (const Case& c : cases) EXPECT_EQ(DatePassed(c.date, kNow), c.passed) << c.date;
}

TEST(SubscriptionFilters, ComponentClassAndSeverity) {
  DmiString klass{25, const_cast<char*>("Quennel|Forward Test|001")};
  DmiAttributeData cells[2]{};
  cells[0].id = 1;
  cells[0].data.type = kDmiTypeInteger;
  cells[1].id = kEventSeverityAttribute;
  cells[1].data.type = kDmiTypeInteger;
  cells[1].data.value.integer = 4;
  DmiAttributeValues withSeverity{2, cells}, without{1, cells};
  DmiRowData severe{7, 2, &klass, nullptr, &withSeverity};
  DmiRowData plain{7, 2, &klass, nullptr, &without};
  struct Case {
    uint32_t component;
    const char* pattern;
    uint32_t mask;
    bool severePasses, plainPasses;
  };
  const std::vector<Case> cases = {
      {0, "||", 0, true, true},
      {7, "||", 0, true, true},
      {8, "||", 0, false, false},
      {0, "QUENNEL||", 0, true, true},
      {0, "|forward test|001", 0, true, true},
      {0, "|Forward|", 0, false, false},
      {0, "Quennel|Forward Test|002", 0, false, false},
      {0, "Quennel", 0, false, false},  // not three-part
      {0, "|||", 0, false, false},
      {0, "||", 4, true, false},
      {0, "||", 5, true, false},
      {0, "||", 3, false, false},
  };
  for (const Case& c : cases) {
    FilterRow f;
    f.component = c.component;
    f.classPattern = c.pattern;
    f.severityMask = c.mask;
    EXPECT_EQ(FilterPasses(f, severe), c.severePasses) << c.component << " " << c.pattern << " " << c.mask;
    EXPECT_EQ(FilterPasses(f, plain), c.plainPasses) << c.component << " " << c.pattern << " " << c.mask;
  }
  // A severity that is no integer counts as none.
  cells[1].data.type = kDmiTypeDisplayString;
  cells[1].data.value.str = &klass;
  FilterRow masked;
  masked.classPattern = "||";
  masked.severityMask = 4;
  EXPECT_FALSE(FilterPasses(masked, severe));
}

}  // namespace
