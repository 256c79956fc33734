// The audit writer: the library as the monitor loads it (the source it
// registers, ordinal 1, an entry read back from a scratch log), the
// entry's fixed parts and strings by case, a missing or refused message
// library, and eight threads filling the text cache at once.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dmi/audit_log_record.h"
#include "extensions/auditlog/audit_log_entry.h"
#include "platform/os/account.h"
#include "platform/os/eventlog.h"
#include "platform/os/file.h"
#include "platform/os/module.h"
#include "platform/os/registry.h"

namespace {

using fennick::CAuditLogEntry;

// The texts of the status-mask messages as the entries carry them.
const char* const kMaskTexts[8] = {
    "No outcome logged",   "Logged on success",          "Logged when refused",
    "Logged on success or refusal", "Logged on failure", "Logged on success or failure",
    "Logged on refusal or failure", "Logged on any outcome",
};

// A DmiString over a literal (size counts the terminator, as the data
// library makes them).
struct Text {
  explicit Text(std::string t) : body(std::move(t)) {
    s.size = static_cast<uint32_t>(body.size() + 1);
    s.body = body.data();
  }
  std::string body;
  DmiString s{};
};

class FennickTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/fennick_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    scratch_ = pattern;
    setenv("DMI_REGISTRY", (scratch_ + "/registry.reg").c_str(), 1);
    setenv("DMI_EVENTLOG_DIR", (scratch_ + "/eventlog").c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::string cmd = "rm -rf '" + scratch_ + "'";
    (void)std::system(cmd.c_str());
  }

  static void SetMessageFile(const std::string& file) {
    ASSERT_EQ(platform::RegSetString(platform::kRegLocalMachine, fennick::kAuditSourceKey,
                                     platform::kEventMessageFileValue, file,
                                     platform::kRegExpandSz),
              0u);
  }

  // The last audit entry of the Application log (a refused message file
  // adds the platform's own event after it).
  static platform::EventRecord LastEntry() {
    auto records = platform::EventLogRead(platform::kDefaultEventLog);
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (it->source == fennick::kAuditSource) return *it;
    }
    ADD_FAILURE() << "no audit entry";
    return {};
  }

  static inline std::string scratch_;
};

AuditLogRecord Record(uint32_t command, uint32_t status, uint32_t comp, uint32_t group,
                      uint32_t attr, uint32_t index) {
  AuditLogRecord r{};
  r.command = command;
  r.status = status;
  r.compId = comp;
  r.groupId = group;
  r.attrId = attr;
  r.messageIndex = index;
  return r;
}

TEST_F(FennickTest, TheLoadedLibraryRegistersItsSourceAndWritesTheEntry) {
  platform::Module fennick = platform::Module::LoadSystemLibrary(kAuditLogLibrary);
  ASSERT_TRUE(fennick.loaded()) << platform::Module::LastLoadError();
  EXPECT_EQ(platform::RegGetString(platform::kRegLocalMachine, fennick::kAuditSourceKey,
                                   platform::kEventMessageFileValue),
            std::optional<std::string>("KestrinAudit.dll"));
  auto generate = fennick.OrdinalAs<DmiGenerateLogFn>(kGenerateLogOrdinal);
  ASSERT_NE(generate, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(generate), fennick.Symbol(kGenerateLogSymbol));
  auto flush = fennick.OrdinalAs<DmiFlushLogFn>(kFlushLogOrdinal);
  ASSERT_NE(flush, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(flush), fennick.Symbol(kFlushLogSymbol));

  Text component("Motherboard"), group("Memory"), attribute("Size"), account("HOST\\nobody");
  const std::vector<uint8_t> sid = platform::SidToBytes(platform::SidOfUser(65534));
  DmiOctetString sidBytes{static_cast<uint32_t>(sid.size()),
                          const_cast<char*>(reinterpret_cast<const char*>(sid.data()))};
  AuditLogRecord r = Record(533, 0, 5, 2, 1, 1);
  r.componentName = &component.s;
  r.groupName = &group.s;
  r.attributeName = &attribute.s;
  r.account = &account.s;
  r.sid = &sidBytes;
  ASSERT_TRUE(generate(&r));

  const platform::EventRecord e = LastEntry();
  EXPECT_EQ(e.source, "KestrinAudit");
  EXPECT_EQ(e.type, 4);
  EXPECT_EQ(e.category, 22);
  EXPECT_EQ(e.eventId, 0x40020001u);
  EXPECT_EQ(e.userSid, "S-1-22-1-65534");
  const std::vector<std::string> expected = {
      "DmiGetAttribute", "DMIERR_NO_ERROR", kMaskTexts[1], "HOST\\nobody", "local", "dmi", "",
      "5", "Motherboard", "2", "Memory", "1", "Size"};
  EXPECT_EQ(e.strings, expected);
  // The source's own message library formats the entry.
  const auto text = platform::EventLogFormat(e, 1033);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("DmiGetAttribute: DMIERR_NO_ERROR (Logged on success)"),
            std::string::npos);
  EXPECT_NE(text->find("attribute 1 Size"), std::string::npos);

  EXPECT_FALSE(generate(nullptr));
}

struct EntryCase {
  const char* what;
  AuditLogRecord record;
  uint16_t type;
  uint16_t category;
  uint32_t eventId;
  std::vector<std::string> strings;
};

TEST_F(FennickTest, EntriesFollowTheTables) {
  SetMessageFile("KestrinAudit.dll");
  const EntryCase cases[] = {
      {"unknown command", Record(600, 0, 0, 0, 0, 0), 4, 0, 0x40020004,
       {"DmiUnknown", "DMIERR_NO_ERROR", kMaskTexts[0], "", "local", "dmi", ""}},
      {"refused add-row", Record(523, 523, 7, 3, 0, 2), 0x10, 12, 0x40020002,
       {"DmiAddrow", "DMIERR_INSUFFICIENT_PRIVILEGES", kMaskTexts[2], "", "local", "dmi", "",
        "7", "", "3", ""}},
      {"bad handle", Record(515, 515, 9, 0, 0, 4), 0x10, 4, 0x40020003,
       {"DmiGetConfig", "DMIERR_ILLEGAL_HANDLE", kMaskTexts[4], "", "local", "dmi", "", "9",
        ""}},
      {"row not found", Record(524, 266, 3, 0, 4, 7), 1, 13, 0x40020004,
       {"DmiDeleteRow", "DMIERR_ROW_NOT_FOUND", kMaskTexts[7], "", "local", "dmi", ""}},
      {"index 12 is 0", Record(519, 519, 0, 0, 0, 12), 1, 8, 0x40020004,
       {"DmiListLanguage", "", kMaskTexts[0], "", "local", "dmi", ""}},
      {"unnamed status", Record(540, 0xABCD1234, 0, 0, 0, 6), 1, 29, 0x40020004,
       {"DmiUnknown", "0xABCD1234", kMaskTexts[6], "", "local", "dmi", ""}},
      {"instrumentation", Record(545, 0x1000A, 0, 0, 0, 5), 1, 27, 0x40020004,
       {"DmiCiUnregister", "DMIERR_CI_COMPONENT_UNREGISTERED", kMaskTexts[5], "", "local",
        "dmi", ""}},
      {"event", Record(546, 2, 0, 0, 0, 3), 4, 28, 0x40020004,
       {"DmiOriginateEvent", "DMIERR_DEFAULT_LANGUAGE_RETURNED", kMaskTexts[3], "", "local",
        "dmi", ""}},
      {"by class", Record(518, 1, 0, 0, 0, 1), 4, 7, 0x40020004,
       {"DmiListComponentsByClass", "DMIERR_NO_ERROR_MORE_DATA", kMaskTexts[1], "", "local",
        "dmi", ""}},
  };
  CAuditLogEntry entry;
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.what);
    AuditLogRecord r = c.record;
    ASSERT_TRUE(entry.Write(r));
    const platform::EventRecord e = LastEntry();
    EXPECT_EQ(e.type, c.type);
    EXPECT_EQ(e.category, c.category);
    EXPECT_EQ(e.eventId, c.eventId);
    EXPECT_EQ(e.userSid, "");
    EXPECT_EQ(e.strings, c.strings);
  }
}

TEST_F(FennickTest, GivenTextsReplaceTheDefaultsAndEmptyOnesDoNot) {
  SetMessageFile("KestrinAudit.dll");
  Text transport("ncacn_ip_tcp"), empty(""), address("192.0.2.7");
  DmiString noBody{4, nullptr};
  AuditLogRecord r = Record(534, 0, 1, 0, 0, 1);
  r.transport = &transport.s;
  r.protocol = &empty.s;
  r.networkAddress = &address.s;
  r.componentName = &noBody;
  CAuditLogEntry entry;
  const std::vector<std::string> expected = {"DmiSetAttribute", "DMIERR_NO_ERROR",
                                             kMaskTexts[1], "", "ncacn_ip_tcp", "dmi",
                                             "192.0.2.7", "1", ""};
  EXPECT_EQ(entry.Build(r).strings, expected);
}

TEST_F(FennickTest, WithoutItsMessageLibraryAnEntryCarriesTheTwoNames) {
  AuditLogRecord r = Record(533, 0, 5, 2, 1, 1);
  // Missing, absolute (never loaded as given, even though the file is
  // there), a path out of the library folder, and a library without a
  // catalogue.
  const std::string absolute = platform::LibraryPath("KestrinAudit.dll");
  for (const std::string& file : {std::string("Missing.dll"), absolute,
                                 std::string("../lib/libKestrinAudit.so"),
                                 std::string("Fennick.dll")}) {
    SCOPED_TRACE(file);
    SetMessageFile(file);
    CAuditLogEntry entry;
    ASSERT_TRUE(entry.Write(r));
    const std::vector<std::string> expected = {"DmiGetAttribute", "DMIERR_NO_ERROR"};
    EXPECT_EQ(LastEntry().strings, expected);
    EXPECT_EQ(LastEntry().eventId, 0x40020001u);
  }
  // Nothing was cached: the next entry with the library has every string.
  CAuditLogEntry entry;
  SetMessageFile("Missing.dll");
  EXPECT_EQ(entry.Build(r).strings.size(), 2u);
  SetMessageFile("KestrinAudit.dll");
  EXPECT_EQ(entry.Build(r).strings.size(), 13u);
}

TEST_F(FennickTest, EightThreadsFillTheTextCacheAtOnce) {
  SetMessageFile("KestrinAudit.dll");
  CAuditLogEntry entry;
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&entry, &wrong, t] {
      for (int i = 0; i < kRounds; ++i) {
        const uint32_t index = static_cast<uint32_t>(t + i) % 8;
        AuditLogRecord r = Record(517, 0, 0, 0, 0, index);
        const auto parts = entry.Build(r);
        if (parts.strings.size() != 7 || parts.strings[2] != kMaskTexts[index]) ++wrong[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

std::vector<uint64_t> gReported;
bool RecordReport(fennick::LossChannel channel, uint64_t lost) {
  if (channel == fennick::kLossErrorsLog) gReported.push_back(lost);
  return true;
}

// Reports at most once an interval, each with the losses since the last;
// a written entry takes the count, a lost one gives it back.
TEST(AuditLosses, ReportsAtMostOnceAnIntervalAndCarriesTheCount) {
  using std::chrono::seconds;
  gReported.clear();
  fennick::CAuditLosses losses(RecordReport, "");
  const auto t0 = fennick::CAuditLosses::Clock::time_point{} + seconds(1000);
  struct Step {
    int at;  // seconds after t0
    bool written;
    std::optional<uint64_t> carried;  // what the entry took
    std::vector<uint64_t> reported;   // all reports so far
  } steps[] = {
      {0, false, std::nullopt, {1}},   // the first loss is told at once
      {1, false, 1, {1}},              // the count goes back, with one more
      {30, false, 2, {1}},
      {59, true, 3, {1}},              // carried by an entry; the report waits
      {61, true, std::nullopt, {1, 2}},  // a minute on: the two since
      {62, false, std::nullopt, {1, 2}},
      {200, false, 1, {1, 2, 2}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    const auto carried = losses.TakeForEntry();
    EXPECT_EQ(carried, s.carried);
    if (s.written) {
      losses.Written(carried, t0 + seconds(s.at));
    } else {
      losses.Lost(carried, t0 + seconds(s.at));
    }
    EXPECT_EQ(gReported, s.reported);
  }
  EXPECT_EQ(losses.total(), 5u);
}

// A log that may not be overwritten is full: the refused entries are
// counted, told to "errors.log" and the System log, and the next entry
// written says how many were lost before it.
TEST_F(FennickTest, EntriesAFullLogRefusesAreCountedAndTold) {
  SetMessageFile("KestrinAudit.dll");
  const std::string dmi = scratch_ + "/dmi";
  ASSERT_EQ(std::system(("mkdir -p '" + dmi + "/mifdb'").c_str()), 0);
  setenv("WIN32DMIPATH", dmi.c_str(), 1);
  const std::string logKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
  ASSERT_EQ(platform::RegSetDword(platform::kRegLocalMachine, logKey, "MaxSize", 1), 0u);
  ASSERT_EQ(platform::RegSetDword(platform::kRegLocalMachine, logKey, "Retention", 0xFFFFFFFF),
            0u);
  std::remove((scratch_ + "/eventlog/Application.jsonl").c_str());
  CAuditLogEntry entry;
  Text big(std::string(70000, 'z'));
  AuditLogRecord fill = Record(533, 0, 5, 0, 0, 1);
  fill.componentName = &big.s;
  ASSERT_TRUE(entry.Write(fill));  // the first record of the log may pass its size
  AuditLogRecord r = Record(534, 0, 5, 0, 0, 1);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(entry.Write(r));
  EXPECT_EQ(entry.losses().total(), 5u);

  std::string errors;
  ASSERT_TRUE(platform::ReadWholeFile(dmi + "/mifdb/errors.log", &errors));
  EXPECT_EQ(errors, "1 audit entries lost\n");
  int told = 0;
  for (const auto& e : platform::EventLogRead("System")) {
    if (e.source != fennick::kAuditLossSource) continue;
    ++told;
    EXPECT_EQ(e.strings, std::vector<std::string>{"1 audit entries lost"});
    EXPECT_EQ(e.type, platform::kEventWarning);
  }
  EXPECT_EQ(told, 1);

  ASSERT_EQ(platform::RegSetDword(platform::kRegLocalMachine, logKey, "Retention", 0), 0u);
  ASSERT_TRUE(entry.Write(r));
  std::vector<std::string> strings = LastEntry().strings;
  ASSERT_EQ(strings.size(), 10u);
  EXPECT_EQ(strings.back(), "5 audit entries lost");
  ASSERT_TRUE(entry.Write(r));
  EXPECT_EQ(LastEntry().strings.size(), 9u);
  ASSERT_EQ(platform::RegSetDword(platform::kRegLocalMachine, logKey, "MaxSize", 16u << 20), 0u);
  unsetenv("WIN32DMIPATH");
}

// One caller's flood of refusals into a log of 64 KiB: the caller writes
// a few entries a second and a summary for the rest, so another caller's
// entry written before it is still in the trail; every refusal is in it,
// one by one or counted in a summary.
TEST_F(FennickTest, OneCallersRefusalsDoNotRotateAnothersEntryAway) {
  SetMessageFile("KestrinAudit.dll");
  const std::string logKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
  ASSERT_EQ(platform::RegSetDword(platform::kRegLocalMachine, logKey, "MaxSize", 1), 0u);
  std::remove((scratch_ + "/eventlog/Application.jsonl").c_str());
  std::remove((scratch_ + "/eventlog/Application.1.jsonl").c_str());
  CAuditLogEntry entry;
  Text alice("HOST\\alice"), nobody("HOST\\nobody");
  const std::vector<uint8_t> aliceSid = platform::SidToBytes(platform::SidOfUser(1000));
  const std::vector<uint8_t> nobodySid = platform::SidToBytes(platform::SidOfUser(65534));
  DmiOctetString aliceBytes{static_cast<uint32_t>(aliceSid.size()),
                            const_cast<char*>(reinterpret_cast<const char*>(aliceSid.data()))};
  DmiOctetString nobodyBytes{static_cast<uint32_t>(nobodySid.size()),
                             const_cast<char*>(reinterpret_cast<const char*>(nobodySid.data()))};
  AuditLogRecord kept = Record(534, 523, 1, 2, 2, 2);
  kept.account = &alice.s;
  kept.sid = &aliceBytes;
  ASSERT_TRUE(entry.Write(kept));
  // The flood: enough refusals to fill both generations several times.
  constexpr int kFlood = 1500;
  AuditLogRecord refused = Record(534, 523, 1, 2, 2, 2);
  refused.account = &nobody.s;
  refused.sid = &nobodyBytes;
  for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(entry.Write(refused));
  entry.FlushSummaries();

  uint64_t oneByOne = 0, summarized = 0;
  int alices = 0;
  for (const auto& e : platform::EventLogRead(platform::kDefaultEventLog)) {
    if (e.source != fennick::kAuditSource) continue;
    if (e.userSid == "S-1-22-1-1000") ++alices;
    if (e.userSid != "S-1-22-1-65534") continue;
    if (e.eventId == fennick::kEventRefusalSummary) {
      ASSERT_EQ(e.strings.size(), 2u);
      EXPECT_EQ(e.strings[1], "HOST\\nobody");
      EXPECT_EQ(e.text.rfind(e.strings[0] + " refusals of HOST\\nobody", 0), 0u) << e.text;
      summarized += std::stoull(e.strings[0]);
    } else {
      ++oneByOne;
    }
  }
  EXPECT_EQ(alices, 1) << "rotated away";
  EXPECT_EQ(oneByOne + summarized, uint64_t{kFlood});
  EXPECT_GE(oneByOne, fennick::kRefusalEntriesPerSecond);
  EXPECT_GT(summarized, 0u);
  ASSERT_EQ(platform::RegSetDword(platform::kRegLocalMachine, logKey, "MaxSize", 16u << 20), 0u);
}

TEST(KestrinAuditMessages, EveryMessageTheWriterNeedsIsThere) {
  platform::Module library = platform::Module::LoadSystemLibrary("KestrinAudit.dll");
  ASSERT_TRUE(library.loaded()) << platform::Module::LastLoadError();
  const platform::MessageCatalogue* catalogue = platform::ModuleCatalogue(library);
  ASSERT_NE(catalogue, nullptr);
  for (uint32_t id = 1; id <= fennick::kCategoryCount; ++id) {
    EXPECT_NE(platform::FindMessage(*catalogue, id, 1033), nullptr) << "category " << id;
  }
  for (uint32_t mask = 0; mask < 8; ++mask) {
    const platform::MessageEntry* m =
        platform::FindMessage(*catalogue, fennick::AuditMessageId(mask), 1033);
    ASSERT_NE(m, nullptr) << mask;
    std::string text = m->text;
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    EXPECT_LE(text.size() - 2, fennick::kMaskTextMax) << text;
  }
  // Each entry message uses every string its event id carries, in order.
  const std::pair<uint32_t, int> messages[] = {
      {0x40020001, 13}, {0x40020002, 11}, {0x40020003, 9}, {0x40020004, 7},
      {fennick::kEventRefusalSummary, 2}};
  for (const auto& [id, count] : messages) {
    std::vector<std::string> strings;
    for (int i = 1; i <= count; ++i) strings.push_back("<" + std::to_string(i) + ">");
    const auto text = platform::FormatCatalogueMessage(*catalogue, id, 1033, strings);
    ASSERT_TRUE(text.has_value()) << std::hex << id;
    size_t at = 0;
    for (const std::string& s : strings) {
      const size_t found = text->find(s, at);
      ASSERT_NE(found, std::string::npos) << std::hex << id << " " << s;
      at = found + s.size();
    }
  }
}

}  // namespace
