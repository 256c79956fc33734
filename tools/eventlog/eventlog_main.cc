// eventlog: prints the records of an event log, oldest first, one a line:
// local time, source, type, id and text.
//
//   eventlog [--log NAME] [--source S]... [--type T]... [--id N]...
//            [--since TIME] [--until TIME] [--json] [--follow]
//
// Filters of one kind match any of their values; filters of different
// kinds must all match. --json prints each record with the fields the log
// holds (one JSON object a line); --follow goes on printing records as they are
// written until the program is stopped. A record written without its text
// gets the text its source's message library gives now.
// Exit status: 0 (a log that does not exist has no records), 1 when the log
// exists but cannot be read (its path and the system's words on stderr), 2
// on a usage error.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/os/eventlog.h"
#include "platform/os/eventlog_access.h"
#include "platform/os/program_usage.h"
#include "platform/os/thread.h"
#include "tools/eventlog/event_view.h"

namespace {

// False, after a line naming the file and the system's words, when the log
// exists but cannot be read: no record is then not an empty log.
bool readable(const std::string& log) {
  const std::string problem = platform::EventLogUnreadable(log);
  if (problem.empty()) return true;
  std::fprintf(stderr, "eventlog: cannot read %s\n", problem.c_str());
  return false;
}

// How often --follow looks for new records.
constexpr uint32_t kFollowPollMs = 500;

constexpr char kUsage[] =
    "usage: eventlog [--log NAME] [--source S]... [--type T]... [--id N]...\n"
    "                [--since TIME] [--until TIME] [--json] [--follow]\n"
    "  --log NAME    the log to read (default Application)\n"
    "  --source S    records of source S\n"
    "  --type T      error, warning, information, audit-success, audit-failure\n"
    "  --id N        the event id, whole or its low 16 bits (decimal or 0x...)\n"
    "  --since TIME  records at or after TIME: YYYY-MM-DD[ HH:MM[:SS]] local, or @SECONDS\n"
    "  --until TIME  records at or before TIME\n"
    "  --json        each record as the log holds it\n"
    "  --follow      go on printing new records until stopped\n";

int usage(const std::string& why) { return platform::UsageError("eventlog", kUsage, why.c_str()); }

struct Options {
  std::string log = platform::kDefaultEventLog;
  EventFilter filter;
  bool json = false;
  bool follow = false;
};

bool sameRecord(const platform::EventRecord& a, const platform::EventRecord& b) {
  return a.time == b.time && a.source == b.source && a.type == b.type &&
         a.category == b.category && a.eventId == b.eventId && a.userSid == b.userSid &&
         a.strings == b.strings && a.text == b.text;
}

void print(const Options& o, const platform::EventRecord& r) {
  if (!EventMatches(o.filter, r)) return;
  if (o.json) {
    nlohmann::json j{{"time", r.time},         {"source", r.source},   {"type", r.type},
                     {"category", r.category}, {"eventId", r.eventId}, {"userSid", r.userSid},
                     {"strings", r.strings}};
    if (!r.text.empty()) j["text"] = r.text;
    std::puts(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return;
  }
  std::string text;
  if (r.text.empty()) {
    std::optional<std::string> formatted = platform::EventLogFormat(r, 0);
    if (formatted) {
      text = *formatted;
    } else {
      for (const std::string& s : r.strings) text += (text.empty() ? "" : " ") + s;
    }
  }
  std::fputs(EventLine(r, text).c_str(), stdout);
}

// Prints the records of `now` that follow those already printed (`seen`):
// the log only grows, save when it moves to its older generation, after
// which the last record printed is looked for again.
void printNew(const Options& o, const std::vector<platform::EventRecord>& seen,
              const std::vector<platform::EventRecord>& now) {
  size_t from = 0;
  if (!seen.empty()) {
    const platform::EventRecord& last = seen.back();
    if (now.size() >= seen.size() && sameRecord(now[seen.size() - 1], last)) {
      from = seen.size();
    } else {
      for (size_t i = now.size(); i > 0; --i) {
        if (sameRecord(now[i - 1], last)) {
          from = i;
          break;
        }
      }
    }
  }
  for (size_t i = from; i < now.size(); ++i) print(o, now[i]);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (platform::AsksForHelp(argc, argv)) return platform::ShowHelp(kUsage);
  if (platform::AsksForVersion(argc, argv)) return platform::ShowVersion("eventlog");
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--json") {
      o.json = true;
      continue;
    }
    if (a == "--follow") {
      o.follow = true;
      continue;
    }
    if (a != "--log" && a != "--source" && a != "--type" && a != "--id" && a != "--since" &&
        a != "--until") {
      return usage(platform::UnknownOption(argv[i]));
    }
    if (i + 1 >= argc) return usage(platform::MissingValue(argv[i]));
    const std::string v = argv[++i];
    bool good = true;
    if (a == "--log") {
      o.log = v;
      good = !v.empty() && v.find('/') == std::string::npos;
    } else if (a == "--source") {
      o.filter.sources.push_back(v);
    } else if (a == "--type") {
      uint16_t t = 0;
      good = ParseEventType(v, &t);
      o.filter.types.push_back(t);
    } else if (a == "--id") {
      uint32_t id = 0;
      good = ParseEventId(v, &id);
      o.filter.ids.push_back(id);
    } else {
      int64_t t = 0;
      good = ParseEventTime(v, &t);
      (a == "--since" ? o.filter.since : o.filter.until) = t;
    }
    if (!good) return usage("bad value after " + a + ": \"" + v + "\"");
  }
  if (!readable(o.log)) return 1;
  std::vector<platform::EventRecord> seen = platform::EventLogRead(o.log);
  for (const platform::EventRecord& r : seen) print(o, r);
  std::fflush(stdout);
  while (o.follow) {
    platform::SleepMs(kFollowPollMs);
    if (!readable(o.log)) return 1;
    std::vector<platform::EventRecord> now = platform::EventLogRead(o.log);
    printNew(o, seen, now);
    if (!now.empty()) seen = std::move(now);
  }
  return 0;
}
