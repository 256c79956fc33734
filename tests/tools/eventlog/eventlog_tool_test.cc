// The eventlog program prints a record of every source that writes to the
// event log with its text from that source's message library: the service
// layer's, the audit log's, the platform's own and the mapper's (whose one
// string is its text).
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/os/env.h"
#include "platform/os/eventlog.h"
#include "platform/os/platform_events.h"
#include "platform/os/registry.h"

namespace {

namespace fs = std::filesystem;

// The status is the wait status from pclose, or -1 if popen failed. The output holds stdout and
// stderr together.
struct ToolRun {
  int status = -1;
  std::string out;
};

// `as` goes before the program: a command that runs it as another account.
ToolRun eventlog(const std::string& args, const std::string& as = "") {
  ToolRun r;
  // Redirecting stderr into the pipe lets tests check error messages in the output.
  std::string command = as + std::string(EVENTLOG_PROGRAM) + " " + args + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // pclose returns a wait status, so callers unpack it with WEXITSTATUS rather than comparing exit
  // codes directly.
  r.status = ::pclose(p);
  return r;
}

class EventLogToolTest : public ::testing::Test {
 protected:
  // DMI_EVENTLOG_DIR must name the log directory. Removing it and the registry file gives each
  // test an empty log with only the two registrations made here. Tessaly is not registered here,
  // so it has no message library.
  void SetUp() override {
    dir_ = platform::GetEnv("DMI_EVENTLOG_DIR").value_or("");
    ASSERT_FALSE(dir_.empty());
    fs::remove_all(dir_);
    fs::remove(platform::RegistryFilePath());
    ASSERT_EQ(0u, platform::EventLogRegisterSource("Application", "KestrinService", "Ebbrook.dll"));
    ASSERT_EQ(0u, platform::EventLogRegisterSource("Application", "KestrinAudit",
                                                   "KestrinAudit.dll"));
  }
  void TearDown() override {
    fs::remove_all(dir_);
    fs::remove(platform::RegistryFilePath());
  }
  std::string dir_;
};

TEST_F(EventLogToolTest, EverySourceWithItsText) {
  const std::vector<std::string> none;
  const std::vector<std::string> audit = {"DmiGetConfig", "success", "0", "S-1-22-1-0", "root",
                                          "host", "local"};
  const std::vector<std::string> platformStrings = {"/etc/x.reg", "writable by others"};
  const std::vector<std::string> mapper = {"Tessaly started"};
  // The id 0xC002000B is printed below as "error 11", its low 16 bits.
  ASSERT_EQ(0u, platform::EventLogReport("KestrinService", platform::kEventError, 0, 0xC002000B,
                                         "", none));
  ASSERT_EQ(0u, platform::EventLogReport("KestrinAudit", platform::kEventAuditSuccess, 0,
                                         0x40020004, "", audit));
  ASSERT_EQ(0u, platform::EventLogReport(platform::kPlatformEventSource, platform::kEventError, 0,
                                         platform::kEventConfigRefused, "", platformStrings));
  ASSERT_EQ(0u, platform::EventLogReport("Tessaly", platform::kEventInformation, 0, 0, "", mapper));

  // The texts are in the log itself.
  const std::vector<platform::EventRecord> records = platform::EventLogRead("Application");
  // Records come back in the order they were reported, so the indexes below follow the four
  // reports above.
  ASSERT_EQ(4u, records.size());
  EXPECT_EQ("Error in Database, magic number corrupted", records[0].text);
  // rfind with position 0 checks that the text starts with the prefix.
  EXPECT_EQ(0u, records[1].text.rfind("DmiGetConfig: success (0)", 0)) << records[1].text;
  EXPECT_EQ("The configuration file /etc/x.reg is not trusted: writable by others.",
            records[2].text);
  EXPECT_EQ("", records[3].text) << "no catalogue: the strings are the text";

  const ToolRun all = eventlog("");
  EXPECT_EQ(0, all.status) << all.out;
  // Each expected line is searched for as a substring, since every line begins with a time that
  // varies.
  for (const char* want : {" KestrinService error 11 Error in Database, magic number corrupted\n",
                           " KestrinAudit audit-success 4 DmiGetConfig: success (0)",
                           " DmiPlatform error 1 The configuration file /etc/x.reg is not trusted: "
                           "writable by others.\n",
                           " Tessaly information 0 Tessaly started\n"}) {
    EXPECT_NE(std::string::npos, all.out.find(want)) << want << "\n" << all.out;
  }

  // Each case lists the sources whose records the arguments must print, and nothing else.
  struct Filter {
    const char* args;
    std::vector<const char*> sources;
  } filters[] = {
      {"--source kestrinaudit", {"KestrinAudit"}},
      {"--type error", {"KestrinService", "DmiPlatform"}},
      {"--type error --source Tessaly", {}},
      {"--id 11", {"KestrinService"}},
      {"--id 0xC002000B --id 0", {"KestrinService", "Tessaly"}},
      {"--since @0 --until @1", {}},
      {"--since @1", {"KestrinService", "KestrinAudit", "DmiPlatform", "Tessaly"}},
  };
  for (const Filter& f : filters) {
    const ToolRun r = eventlog(f.args);
    EXPECT_EQ(0, r.status) << f.args;
    // A record's further lines are indented.
    size_t records = 0;
    // This walks the start of each line and counts only lines that do not begin with four spaces.
    // When no newline is left, find returns npos and npos + 1 wraps to 0, so the break below is
    // what ends the loop.
    for (size_t at = 0; at < r.out.size(); at = r.out.find('\n', at) + 1) {
      if (r.out.compare(at, 4, "    ") != 0) ++records;
      if (r.out.find('\n', at) == std::string::npos) break;
    }
    EXPECT_EQ(f.sources.size(), records) << f.args << "\n" << r.out;
    for (const char* s : f.sources) {
      EXPECT_NE(std::string::npos, r.out.find(std::string(" ") + s + " ")) << f.args << "\n" << r.out;
    }
  }

  const ToolRun json = eventlog("--json --source DmiPlatform");
  EXPECT_EQ(0, json.status);
  // The DmiPlatform record's id is 1, the same number shown in the text output above.
  EXPECT_EQ(0u, json.out.find("{\"category\":0,\"eventId\":1,")) << json.out;
  EXPECT_NE(std::string::npos, json.out.find("\"text\":\"The configuration file")) << json.out;

  const ToolRun bad = eventlog("--type fatal");
  // A value the tool cannot parse ends it with exit status 2 and names the option and the value.
  EXPECT_EQ(2, WEXITSTATUS(bad.status));
  EXPECT_EQ(0u, bad.out.find("eventlog: bad value after --type: \"fatal\"\n")) << bad.out;
}

// A record written without a text gets its text from its source's library
// when it is printed.
TEST_F(EventLogToolTest, RecordWithoutTextIsFormatted) {
  fs::create_directories(dir_);
  // Writing the JSON line by hand gives a record with no text field. Its eventId 3221356555 is
  // 0xC002000B and type 1 prints as error.
  std::ofstream(dir_ + "/Application.jsonl")
      << R"({"time":5,"source":"KestrinService","type":1,"category":0,"eventId":3221356555,)"
      << R"("userSid":"","strings":[]})" << "\n";
  fs::permissions(dir_ + "/Application.jsonl", fs::perms(0640));
  const ToolRun r = eventlog("");
  EXPECT_NE(std::string::npos, r.out.find(" KestrinService error 11 Error in Database, magic "
                                          "number corrupted\n"))
      << r.out;
}

// A log that exists but cannot be read is no empty log: the file and the
// system's words, and status 1 (as root, the tool runs as nobody).
TEST_F(EventLogToolTest, ALogThatCannotBeReadIsNamedAndFails) {
  fs::create_directories(dir_);
  const std::string log = dir_ + "/Application.jsonl";
  std::ofstream(log) << R"({"time":5,"source":"Tessaly","type":4,"category":0,"eventId":0,)"
                     << R"("userSid":"","strings":["up"]})" << "\n";
  fs::permissions(log, fs::perms(0600));
  // Root can read a file whatever its mode, so as root the 0600 file stays owned by root and the
  // tool runs as uid and gid 65534 instead. Otherwise, clearing every permission bit blocks the
  // owner's own read.
  if (::geteuid() != 0) fs::permissions(log, fs::perms::none);
  const ToolRun r =
      eventlog("", ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "");
  // The exit status is checked only after confirming the tool exited normally and was not killed
  // by a signal.
  ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
  EXPECT_EQ(1, WEXITSTATUS(r.status)) << r.out;
  // The whole output must be this single line, so no records may be printed before the error.
  EXPECT_EQ("eventlog: cannot read " + log + ": Permission denied\n", r.out);
}

}  // namespace
