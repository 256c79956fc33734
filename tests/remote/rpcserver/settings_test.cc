// The remote server's settings readers and the start of its security
// trace, compiled into the test (they run once per load in the library).
#include "remote/rpcserver/security_settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/os/profile.h"
#include "platform/os/registry.h"
#include "remote/rpcserver/security_trace.h"

namespace {

using ruddock::kSecurityKey;

// One registry setup and the level GetMinConnectLevel(true) must then return; dword and text are
// written under the same "MinConnectLevel" name, and a case with neither leaves the value absent.
struct LevelCase {
  const char* name;
  std::optional<uint32_t> dword;
  const char* text;  // a REG_SZ in place of the DWORD
  uint32_t level;
};

TEST(RuddockSettings, MinConnectLevelIsTwoToSixElseSix) {
  // Only DWORD values 2 through 6 come back unchanged; a missing value, a REG_SZ, 1 and 9 all
  // expect 6.
  const LevelCase cases[] = {{"missing", std::nullopt, nullptr, 6}, {"REG_SZ", std::nullopt, "4", 6},
                             {"1", 1, nullptr, 6},                   {"2", 2, nullptr, 2},
                             {"4", 4, nullptr, 4},                   {"6", 6, nullptr, 6},
                             {"9", 9, nullptr, 6}};
  for (const LevelCase& c : cases) {
    (void)platform::RegDeleteKey(platform::kRegLocalMachine, kSecurityKey);
    if (c.dword) {
      ASSERT_EQ(0u, platform::RegSetDword(platform::kRegLocalMachine, kSecurityKey, "MinConnectLevel", *c.dword));
    }
    if (c.text) {
      ASSERT_EQ(0u, platform::RegSetString(platform::kRegLocalMachine, kSecurityKey, "MinConnectLevel", c.text));
    }
    EXPECT_EQ(c.level, ruddock::GetMinConnectLevel(true)) << c.name;
    // With false the result is expected to be 0 whatever the registry holds.
    EXPECT_EQ(0u, ruddock::GetMinConnectLevel(false)) << c.name;
  }
}

TEST(RuddockSettings, OnlyADwordZeroTurnsRemoteSecurityOff) {
  struct Case {
    const char* name;
    // A REG_SZ "0" must not count as off: only a DWORD 0 does.
    int kind;  // 0 missing, 1 DWORD, 2 REG_SZ
    uint32_t value;
    bool on;
  } const cases[] = {{"missing", 0, 0, true}, {"dword 0", 1, 0, false}, {"dword 1", 1, 1, true},
                     {"text 0", 2, 0, true}};
  for (const Case& c : cases) {
    (void)platform::RegDeleteKey(platform::kRegLocalMachine, kSecurityKey);
    if (c.kind == 1) {
      ASSERT_EQ(0u, platform::RegSetDword(platform::kRegLocalMachine, kSecurityKey, "RemoteSecurity", c.value));
    }
    if (c.kind == 2) {
      // The string is always "0", whatever value the case carries.
      ASSERT_EQ(0u, platform::RegSetString(platform::kRegLocalMachine, kSecurityKey, "RemoteSecurity", "0"));
    }
    ASSERT_TRUE(ruddock::LoadRemoteSecuritySettings());
    EXPECT_EQ(c.on, ruddock::Settings().remoteSecurity) << c.name;
    // MinConnectLevel is never written here, so the level is expected to be 6 when security is on
    // and 0 when it is off.
    EXPECT_EQ(c.on ? 6u : 0u, ruddock::Settings().minLevel) << c.name;
    EXPECT_STREQ("guest", ruddock::Settings().guest);
  }
}

// Reads the whole file into a string, so tests can compare exact contents.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RuddockTraceStart : public ::testing::Test {
 protected:
  // Builds dmi/mifdb under the working directory and points WIN32DMIPATH at it; mkdir errors are
  // ignored, so an existing directory from an earlier run is reused.
  void SetUp() override {
    char* cwd = ::getcwd(nullptr, 0);
    root_ = std::string(cwd) + "/dmi";
    std::free(cwd);
    ::mkdir(root_.c_str(), 0700);
    ::mkdir((root_ + "/mifdb").c_str(), 0700);
    ::setenv("WIN32DMIPATH", root_.c_str(), 1);
    (void)platform::RegDeleteKey(platform::kRegLocalMachine, kSecurityKey);
    ASSERT_EQ(0u, platform::RegSetDword(platform::kRegLocalMachine, kSecurityKey, "SecurityTrace", 1));
    ASSERT_EQ(0u, platform::RegSetDword(platform::kRegLocalMachine, kSecurityKey, "MinConnectLevel", 4));
    // The registry writes come first so that the loaded settings carry level 4, which then appears
    // in the trace header.
    ASSERT_TRUE(ruddock::LoadRemoteSecuritySettings());
    ::unlink(trace().c_str());
  }
  std::string trace() const { return root_ + "/mifdb/trace.txt"; }
  std::string root_;
};

TEST_F(RuddockTraceStart, EmptiesTheFileAndWritesTheGeneralLines) {
  { std::ofstream(trace()) << "[DMI-HANDLE: 9]\nUSER=old\n"; }
  ruddock::InitSecurityTrace();
  EXPECT_EQ("[GENERAL]\nNUMBER OF RPC SESSIONS=0\nMINIMUM SECURITY LEVEL=4\n", Slurp(trace()));
}

TEST_F(RuddockTraceStart, ALinkedTracePathIsNotFollowed) {
  const std::string target = root_ + "/elsewhere.txt";
  { std::ofstream(target) << "keep\n"; }
  // The trace path becomes a link to a file outside mifdb.
  ASSERT_EQ(0, ::symlink(target.c_str(), trace().c_str()));
  ruddock::InitSecurityTrace();
  // The linked file must be unchanged after the trace is started.
  EXPECT_EQ("keep\n", Slurp(target));
  ::unlink(trace().c_str());
}

TEST_F(RuddockTraceStart, NothingWithoutTheDmiPath) {
  ::setenv("WIN32DMIPATH", "", 1);
  ruddock::InitSecurityTrace();
  ::setenv("WIN32DMIPATH", root_.c_str(), 1);
  struct stat st;
  // stat failing shows that no trace file was created.
  EXPECT_NE(0, ::stat(trace().c_str(), &st));
}

}  // namespace
