/*
 * Exercises the file-backed event log. Registering a source in the registry picks the log file its
 * records go to. EventLogReport appends records that EventLogRead gives back in order, and
 * EventLogFormat looks up the event id in the source's message library, choosing a language. Each
 * fixture test takes its folder from DMI_EVENTLOG_DIR and clears that folder and the registry file
 * before and after. Other tests cover %-insertions, language fallback in a catalogue, refusal of
 * bad lines, links, widely writable folders and libraries outside the library folder, and two
 * processes writing at once.
 */
#include "platform/os/eventlog.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/env.h"
#include "platform/os/platform_events.h"
#include "platform/os/registry.h"
#include "platform/os/time.h"
#include "platform/os/win32_error.h"
#include "tests/platform/os/two_processes.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

using Strings = std::vector<std::string>;

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset or empty DMI_EVENTLOG_DIR fails setup, so no fixture test runs without its own
    // folder.
    dir_ = GetEnv("DMI_EVENTLOG_DIR").value_or("");
    ASSERT_FALSE(dir_.empty());
    fs::remove_all(dir_);
    // The registry file is removed too, so that a source registered by one test cannot choose the
    // log for the next.
    fs::remove(RegistryFilePath());
  }
  void TearDown() override {
    fs::remove_all(dir_);
    fs::remove(RegistryFilePath());
  }
  std::string dir_;
};

TEST_F(EventLogTest, ReportedRecordReadsBack) {
  ASSERT_EQ(kErrorSuccess, EventLogRegisterSource("Application", "KestrinService",
                                                  "test_catalogue.dll"));
  // The second string holds a UTF-8 é, which must come back byte for byte in both the record and
  // the formatted text.
  const Strings strings = {"mifdb\\x.mif", "caf\xC3\xA9"};
  // The times taken around the two reports bound the first record's time.
  int64_t before = TimeNow64();
  ASSERT_EQ(kErrorSuccess,
            EventLogReport("KestrinService", kEventError, 3, 0xC0020001, "S-1-22-1-1000", strings));
  ASSERT_EQ(kErrorSuccess, EventLogReport("KestrinService", kEventAuditSuccess, 0, 7, "", {}));
  int64_t after = TimeNow64();

  std::vector<EventRecord> records = EventLogRead("Application");
  ASSERT_EQ(2u, records.size());
  const EventRecord& r = records[0];
  EXPECT_LE(before, r.time);
  EXPECT_GE(after, r.time);
  EXPECT_EQ("KestrinService", r.source);
  EXPECT_EQ(kEventError, r.type);
  EXPECT_EQ(3, r.category);
  EXPECT_EQ(0xC0020001u, r.eventId);
  EXPECT_EQ("S-1-22-1-1000", r.userSid);
  EXPECT_EQ(strings, r.strings);
  EXPECT_EQ(kEventAuditSuccess, records[1].type);
  EXPECT_EQ("", records[1].userSid);
  EXPECT_TRUE(records[1].strings.empty());

  // The same record formats with German text for 1031 and French text for 3084. For 1041 the
  // catalogue has no text of its own, so it falls back to the English one.
  EXPECT_EQ("Datei mifdb\\x.mif fehlt (caf\xC3\xA9).\r\n", EventLogFormat(r, 1031));
  EXPECT_EQ("Fichier mifdb\\x.mif introuvable (caf\xC3\xA9).\r\n", EventLogFormat(r, 3084));
  EXPECT_EQ("File mifdb\\x.mif not found (caf\xC3\xA9).\r\n", EventLogFormat(r, 1041));
  EXPECT_EQ(std::nullopt, EventLogFormat(records[1], 1033));  // id not in the catalogue
}

TEST_F(EventLogTest, SourceRegistrationChoosesTheLog) {
  // Registration succeeds even though the named library does not exist; only formatting later
  // fails.
  ASSERT_EQ(kErrorSuccess, EventLogRegisterSource("Audit", "KestrinAudit", "no_such_catalogue.dll"));
  // Source lookup ignores case, so "kestrinaudit" finds "KestrinAudit", and a source never
  // registered goes to Application.
  EXPECT_EQ("Audit", EventLogOfSource("kestrinaudit"));
  EXPECT_EQ("Application", EventLogOfSource("Unregistered"));
  ASSERT_EQ(kErrorSuccess, EventLogReport("KestrinAudit", kEventAuditFailure, 0, 1, "", {}));
  ASSERT_EQ(kErrorSuccess, EventLogReport("Unregistered", kEventWarning, 0, 2, "", {}));
  ASSERT_EQ(1u, EventLogRead("Audit").size());
  EXPECT_EQ(1u, EventLogRead("Audit")[0].eventId);
  ASSERT_EQ(1u, EventLogRead("Application").size());
  EXPECT_EQ(2u, EventLogRead("Application")[0].eventId);
  // Neither an unloadable library nor an unregistered source formats.
  EXPECT_EQ(std::nullopt, EventLogFormat(EventLogRead("Audit")[0], 1033));
  EXPECT_EQ(std::nullopt, EventLogFormat(EventLogRead("Application")[0], 1033));
  // A log name that would leave the folder is never used.
  ASSERT_EQ(kErrorSuccess, RegSetString(kRegLocalMachine,
                                        std::string(kEventLogKey) + "\\..\\Sneaky",
                                        kEventMessageFileValue, "x.dll"));
  // The value is written straight through the registry under a key path containing "..", bypassing
  // EventLogRegisterSource, and the lookup still answers Application.
  EXPECT_EQ("Application", EventLogOfSource("Sneaky"));
  // EventLogRegisterSource itself refuses a log name holding a slash.
  EXPECT_EQ(kErrorInvalidParameter, EventLogRegisterSource("a/b", "S", "x.dll"));
}

TEST_F(EventLogTest, BadArgumentsAndBadLines) {
  EXPECT_EQ(kErrorInvalidParameter, EventLogReport("", kEventError, 0, 1, "", {}));
  // Type 3 is refused, and an empty source is refused too.
  EXPECT_EQ(kErrorInvalidParameter, EventLogReport("S", 3, 0, 1, "", {}));
  EXPECT_TRUE(EventLogRead("Application").empty());
  // A log name climbing out with "../" reads as empty.
  EXPECT_TRUE(EventLogRead("../Application").empty());

  // "\xFF" is not valid UTF-8; the read-back shows it replaced by U+FFFD, encoded as EF BF BD.
  const Strings badUtf8 = {"ok", "\xFF"};
  ASSERT_EQ(kErrorSuccess, EventLogReport("S", kEventInformation, 0, 1, "", badUtf8));
  {
    std::ofstream out(dir_ + "/Application.jsonl", std::ios::app);
    // The junk appended here is a non-JSON line, an object missing fields, an array, a record
    // whose type 70000 is out of range, and a tail with no newline. None of it is returned by
    // EventLogRead.
    out << "not json\n{\"time\":1}\n[1,2]\n"
        << R"({"time":1,"source":"S","type":70000,"category":0,"eventId":1,"userSid":"","strings":[]})"
        << "\n{\"time\":1,\"source\":\"S\"";  // cut short, no line end
  }
  ASSERT_EQ(kErrorSuccess, EventLogReport("S", kEventInformation, 0, 2, "", {}));
  std::vector<EventRecord> records = EventLogRead("Application");
  // The cut line is cut back before the next record, which reads whole.
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ((Strings{"ok", "\xEF\xBF\xBD"}), records[0].strings);
  EXPECT_EQ(2u, records[1].eventId);
}

TEST_F(EventLogTest, ConcurrentWritersNeverInterleave) {
  constexpr int kRecordsEach = 50;
  const std::string longText(3000, 'x');
  // Each process writes 50 records with a 3000-byte string, so writes that interleaved would break
  // lines and the count of parsed records would fall below 100.
  RunInTwoProcesses([&](int p) {
    bool ok = true;
    for (int i = 0; i < kRecordsEach; ++i) {
      const Strings strings = {longText, std::to_string(i)};
      ok &= EventLogReport("P" + std::to_string(p), kEventInformation, 0,
                           static_cast<uint32_t>(i), "", strings) == kErrorSuccess;
    }
    return ok;
  });
  EXPECT_EQ(2u * kRecordsEach, EventLogRead("Application").size());
}

TEST(MessageFormat, Insertions) {
  const Strings two = {"one", "two"};
  Strings twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back("s" + std::to_string(i));
  // strings is a reference; it binds to two and twelve, which outlive the array.
  const struct {
    const char* text;
    const Strings& strings;
    const char* expected;
  } cases[] = {
      {"a %1 b %2 c", two, "a one b two c"},
      {"missing %3.", two, "missing ."},
      {"100%% sure", two, "100% sure"},
      {"line%nnext", two, "line\nnext"},
      {"cut here%0 not this", two, "cut here"},
      {"%12 %1x", twelve, "s12 s1x"},
      {"%1!s! and %2!d!", two, "one and two"},
      {"odd %x and %", two, "odd %x and %"},
      {"keeps line end\r\n", two, "keeps line end\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, FormatMessageText(c.text, c.strings)) << c.text;
}

TEST(MessageFormat, LanguageFallback) {
  const MessageEntry entries[] = {
      {1, 2055, "de-CH"}, {1, 1031, "de-DE"}, {1, 1036, "fr-FR"},
      {1, 1033, "en-US"}, {2, 1041, "ja only"}, {3, 1031, "%1!"},
  };
  // The 6 is the entry count and must match the array.
  const MessageCatalogue catalogue = {kMessageCatalogueVersion, 6, entries};
  // The fallback order is the exact id, then the first entry with the same primary language, then
  // English, then the only language there is. For example, 3079 matches nothing exactly but shares
  // German's primary language, and the first German entry is 2055, so the result is "de-CH".
  const struct {
    uint32_t id;
    uint16_t language;
    const char* expected;
  } cases[] = {
      {1, 1031, "de-DE"},    // exact
      {1, 2055, "de-CH"},    // exact, though not the first German one
      {1, 3079, "de-CH"},    // de-AT: the first of the same primary language
      {1, 3084, "fr-FR"},    // fr-CA
      {1, 1041, "en-US"},    // no Japanese: English
      {2, 1033, "ja only"},  // only one language at all
      {3, 1033, "x!"},
  };
  const Strings strings = {"x"};
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, FormatCatalogueMessage(catalogue, c.id, c.language, strings))
        << c.id << "/" << c.language;
  }
  // Id 4 has no entry in any language.
  EXPECT_EQ(std::nullopt, FormatCatalogueMessage(catalogue, 4, 1033, strings));
}

TEST_F(EventLogTest, LinksAndFoldersOthersCanWriteAreRefused) {
  const std::string victim = (fs::current_path() / "victim").string();
  fs::remove(victim);
  {
    std::ofstream(victim) << "precious\n";
  }
  // Made under the widest umask, the folder and file still get their modes.
  mode_t saved = ::umask(0);
  // Under umask 0 nothing narrows the requested modes, so the 0755 and 0640 checked below are the
  // modes the log code sets itself.
  ASSERT_EQ(kErrorSuccess, EventLogReport("Kestrin", kEventInformation, 0, 1, "", {}));
  ::umask(saved);
  EXPECT_EQ(fs::perms(0755), fs::status(dir_).permissions());
  EXPECT_EQ(fs::perms(0640), fs::status(dir_ + "/Application.jsonl").permissions());
  // A log an earlier version left readable by all is narrowed.
  fs::permissions(dir_ + "/Application.jsonl", fs::perms(0644));
  ASSERT_EQ(kErrorSuccess, EventLogReport("Kestrin", kEventInformation, 0, 1, "", {}));
  EXPECT_EQ(fs::perms(0640), fs::status(dir_ + "/Application.jsonl").permissions());

  // A link planted where a log goes is never followed.
  fs::remove(dir_ + "/Application.jsonl");
  // The link points at victim; the report must fail with access denied and leave victim's text as
  // it was.
  fs::create_symlink(victim, dir_ + "/Application.jsonl");
  EXPECT_EQ(kErrorAccessDenied, EventLogReport("Kestrin", kEventInformation, 0, 2, "", {}));
  std::ifstream in(victim);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ("precious\n", text);
  fs::remove(dir_ + "/Application.jsonl");

  // Nor is a folder where others could plant one.
  for (fs::perms open : {fs::perms(0777), fs::perms(0775), fs::perms(01777)}) {
    // Modes 0777, 0775 and the sticky 01777 each let others create entries in the folder. Each
    // must be refused before any log file appears.
    fs::permissions(dir_, open);
    EXPECT_EQ(kErrorAccessDenied, EventLogReport("Kestrin", kEventInformation, 0, 3, "", {}));
    EXPECT_FALSE(fs::exists(dir_ + "/Application.jsonl"));
  }
  // Back at 0755, reporting works again.
  fs::permissions(dir_, fs::perms(0755));
  EXPECT_EQ(kErrorSuccess, EventLogReport("Kestrin", kEventInformation, 0, 4, "", {}));
}

TEST_F(EventLogTest, LibrariesOutsideTheLibraryFolderAreRefused) {
  // Absolute paths and climbs written with backslashes or slashes are all refused. Each refusal
  // also logs a kEventLibraryRefused record from kPlatformEventSource, with the refused name as
  // its first string.
  for (const char* name : {"/opt/dmi/lib/libEbbrook.so", "..\\..\\..\\tmp\\x\\evil.dll",
                           "sub/../../evil.dll", "../evil.dll"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ("", MessageLibraryPath(name));
    EXPECT_EQ("", LibraryPath(name));
    EXPECT_FALSE(Module::LoadSystemLibrary(name).loaded());
    bool reported = false;
    for (const EventRecord& r : EventLogRead("Application")) {
      reported |= r.source == kPlatformEventSource && r.eventId == kEventLibraryRefused &&
                  !r.strings.empty() && r.strings[0] == name;
    }
    EXPECT_TRUE(reported);
  }
  // A registered source naming one formats nothing.
  ASSERT_EQ(kErrorSuccess, EventLogRegisterSource("Application", "Evil", "..\\evil.dll"));
  EventRecord record;
  record.source = "Evil";
  // A record with only its source set is enough to reach the library lookup.
  EXPECT_EQ(std::nullopt, EventLogFormat(record, 1033));
}

TEST(MessageLibrary, PathOfTheRegisteredName) {
  // A full path in the registration reduces to the same library path as the bare name.
  EXPECT_EQ(LibraryPath("Ebbrook.dll"), MessageLibraryPath("Ebbrook.dll"));
  EXPECT_EQ(LibraryPath("Ebbrook.dll"), MessageLibraryPath("c:\\dmi\\win32\\bin\\Ebbrook.dll"));
  Module m = Module::LoadSystemLibrary("test_catalogue.dll");
  ASSERT_TRUE(m.loaded());
  const MessageCatalogue* catalogue = ModuleCatalogue(m);
  ASSERT_NE(nullptr, catalogue);
  // The entry for 0x40020002 exists only in French, so a request for 1033 still gives that text.
  EXPECT_EQ("Seulement en fran\xC3\xA7" "ais: z\n",
            FormatCatalogueMessage(*catalogue, 0x40020002, 1033, Strings{"z"}));
}

}  // namespace
}  // namespace platform
