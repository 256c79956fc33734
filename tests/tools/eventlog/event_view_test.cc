/*
 * Tests the pure helpers behind the eventlog tool: how a filter decides whether one record
 * matches, how command-line text becomes an event type, an event id or a time, and how one record
 * is laid out as printed lines. Each test builds records in memory and calls the helpers directly,
 * so no log file or registry is involved.
 */
#include "tools/eventlog/event_view.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/os/time.h"

namespace {

// Builds a record with only the fields the filters look at; its text stays empty.
platform::EventRecord record(const char* source, uint16_t type, uint32_t id, int64_t time) {
  platform::EventRecord r;
  r.source = source;
  r.type = type;
  r.eventId = id;
  r.time = time;
  return r;
}

// The source comparison ignores case, a list of sources or types matches on any one entry, and the
// different kinds of condition must all hold. An id filter matches the whole id or just its low 16
// bits, so 11 (0x000B) matches 0xC002000B. Since and until are both inclusive at the second.
TEST(EventViewTest, Filters) {
  const platform::EventRecord r = record("KestrinService", platform::kEventError, 0xC002000B, 1000);
  struct Case {
    const char* name;
    EventFilter filter;
    bool match;
  } cases[] = {
      {"none", {}, true},
      {"source in any case", {{"kestrinservice"}, {}, {}, {}, {}}, true},
      {"other source", {{"Tessaly"}, {}, {}, {}, {}}, false},
      {"one of two sources", {{"Tessaly", "KestrinService"}, {}, {}, {}, {}}, true},
      {"type", {{}, {platform::kEventError}, {}, {}, {}}, true},
      {"other type", {{}, {platform::kEventWarning}, {}, {}, {}}, false},
      {"whole id", {{}, {}, {0xC002000B}, {}, {}}, true},
      {"low 16 bits", {{}, {}, {11}, {}, {}}, true},
      {"other id", {{}, {}, {12}, {}, {}}, false},
      {"since, at the second", {{}, {}, {}, 1000, {}}, true},
      {"since, after", {{}, {}, {}, 1001, {}}, false},
      {"until, at the second", {{}, {}, {}, {}, 1000}, true},
      {"until, before", {{}, {}, {}, {}, 999}, false},
      {"all kinds must match", {{"KestrinService"}, {platform::kEventWarning}, {}, {}, {}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.match, EventMatches(c.filter, r)) << c.name;
}

TEST(EventViewTest, ParsesValues) {
  uint16_t type = 0;
  EXPECT_TRUE(ParseEventType("Audit-Failure", &type));
  EXPECT_EQ(platform::kEventAuditFailure, type);
  EXPECT_TRUE(ParseEventType("4", &type));
  EXPECT_EQ(4, type);
  EXPECT_FALSE(ParseEventType("fatal", &type));
  // 65536 does not fit the 16-bit type.
  EXPECT_FALSE(ParseEventType("65536", &type));

  uint32_t id = 0;
  EXPECT_TRUE(ParseEventId("0xC002000B", &id));
  EXPECT_EQ(0xC002000Bu, id);
  EXPECT_TRUE(ParseEventId("3221356555", &id));
  EXPECT_EQ(0xC002000Bu, id);
  // "0x123456789" has nine hex digits and "4294967296" is 2^32, so both overflow 32 bits.
  for (const char* bad : {"", "0x", "0x123456789", "4294967296", "12a", "-1"}) {
    EXPECT_FALSE(ParseEventId(bad, &id)) << bad;
  }

  // Calendar times are read as local time, so the expected UTC seconds add the zone's minutes west
  // times 60. For example, 1970-01-02 is 86400 seconds at UTC.
  const int64_t west = int64_t{platform::LocalOffsetMinutesWest()} * 60;
  struct Time {
    const char* text;
    int64_t want;
  } times[] = {
      {"@0", 0},
      {"@1765000000", 1765000000},
      {"1970-01-02", 86400 + west},
      {"2000-03-01 12:34", 951914040 + west},
      {"2000-03-01T12:34:56", 951914096 + west},
  };
  for (const Time& t : times) {
    int64_t got = -1;
    EXPECT_TRUE(ParseEventTime(t.text, &got)) << t.text;
    EXPECT_EQ(t.want, got) << t.text;
  }
  // A refused time must leave the output untouched, which the -1 sentinel checks.
  for (const char* bad : {"", "@", "@x", "2000-13-01", "2000-01-32", "2000-01-01 24:00",
                          "2000-01-01 12", "2000/01/01", "1969-12-31"}) {
    int64_t got = -1;
    EXPECT_FALSE(ParseEventTime(bad, &got)) << bad;
    EXPECT_EQ(-1, got) << bad;
  }
}

TEST(EventViewTest, LineShowsTheTextIndented) {
  platform::EventRecord r = record("KestrinAudit", platform::kEventAuditSuccess, 0x40020003, 0);
  r.text = "DmiAddRow: done\r\nComponent 3 x\r\n";
  // The first 19 characters hold the record's time and are cut off here. The id prints as its low
  // 16 bits (0x40020003 gives 3). The first CRLF line of the text follows the header, later lines
  // get four spaces, and the trailing line break adds no empty line.
  const std::string line = EventLine(r, "unused");
  EXPECT_EQ(" KestrinAudit audit-success 3 DmiAddRow: done\n    Component 3 x\n",
            line.substr(19)) << line;
  r.text.clear();
  // With an empty text, the second argument is printed in its place.
  EXPECT_EQ(" KestrinAudit audit-success 3 given\n", EventLine(r, "given").substr(19));
}

}  // namespace
