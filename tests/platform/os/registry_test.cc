/*
 * Checks the file-backed registry: version-5 and REGEDIT4 fixture files, UTF-16 input, malformed
 * lines that are skipped on reading but block any rewrite, names that match without case yet keep
 * their stored spelling, sorted enumeration, reporting of needed buffer sizes, every value type
 * surviving a rewrite, typed convenience calls, handle errors and two processes writing at once.
 * Each test starts with no file at RegistryFilePath and removes it at the end, so writes in a test
 * build the file from nothing.
 */
#include "platform/os/registry.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/eventlog.h"
#include "platform/os/platform_events.h"
#include "platform/os/registry_file.h"
#include "platform/os/text.h"
#include "platform/os/win32_error.h"
#include "tests/platform/os/test_files.h"
#include "tests/platform/os/two_processes.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr const char kHalvard[] = "SOFTWARE\\Ombrel\\Halvard";

// Copies the characters without a terminator; Text below adds the one NUL that string values
// carry.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = RegistryFilePath();
    fs::remove(path_);
  }
  void TearDown() override { fs::remove(path_); }

  // Sets kConfigFilePerms after the copy because copy_file keeps the fixture's own mode, and files
  // writable by group or others are refused.
  void UseFixture(const char* name) {
    fs::copy_file(std::string(DMI_SOURCE_DIR) + "/tests/platform/os/fixtures/" + name, path_,
                  fs::copy_options::overwrite_existing);
    fs::permissions(path_, kConfigFilePerms);
  }

  // registry_v5.reg without the lines it holds to be skipped on reading:
  // a file that can be rewritten.
  void UseParsableFixture() {
    UseFixture("registry_v5.reg");
    std::string text = ReadFile(path_);
    for (const char* bad : {"this line is not a value\r\n", "\"Broken\"=\"no closing quote\r\n",
                            "\"BadDword\"=dword:xyz\r\n", "\"TooLong\"=dword:123456789\r\n",
                            "\"BadHex\"=hex:1,zz\r\n", "\"OddText\"=hex(2):41\r\n"}) {
      size_t at = text.find(bad);
      ASSERT_NE(std::string::npos, at) << bad;
      text.erase(at, std::string_view(bad).size());
    }
    text = text.substr(0, text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ombrel\\Halvard\\Unclosed"));
    WriteFile(path_, text);
  }

  // The type and bytes of a value, or the error.
  static uint32_t Query(std::string_view key, std::string_view value, uint32_t* type,
                        std::vector<uint8_t>* data) {
    RegKey k = 0;
    uint32_t rc = RegOpenKey(kRegLocalMachine, key, kRegRead, &k);
    if (rc != kErrorSuccess) return rc;
    uint32_t cb = 0;
    rc = RegQueryValue(k, value, type, nullptr, &cb);
    if (rc == kErrorSuccess) {
      data->assign(cb, 0xCC);
      rc = RegQueryValue(k, value, type, data->data(), &cb);
    }
    EXPECT_EQ(kErrorSuccess, RegCloseKey(k));
    return rc;
  }

  // Enumerates from index 0 until kErrorNoMoreItems. cb goes in as the buffer size and comes back
  // as the name length without its NUL; any other error is recorded and ends the loop.
  static std::vector<std::string> Subkeys(std::string_view key) {
    RegKey k = 0;
    EXPECT_EQ(kErrorSuccess, RegOpenKey(kRegLocalMachine, key, kRegRead, &k));
    std::vector<std::string> names;
    char buf[256];
    for (uint32_t i = 0;; ++i) {
      uint32_t cb = sizeof buf;
      uint32_t rc = RegEnumKey(k, i, buf, &cb);
      if (rc == kErrorNoMoreItems) break;
      EXPECT_EQ(kErrorSuccess, rc);
      if (rc != kErrorSuccess) break;
      names.emplace_back(buf, cb);
    }
    EXPECT_EQ(kErrorSuccess, RegCloseKey(k));
    return names;
  }

  std::string path_;
};

struct ValueCase {
  const char* key;
  const char* value;
  uint32_t type;
  std::vector<uint8_t> data;
};

std::vector<uint8_t> Text(std::string_view s) {
  std::vector<uint8_t> v = Bytes(s);
  v.push_back(0);
  return v;
}

TEST_F(RegistryTest, FixtureValuesOfBothHeaders) {
  // The explicit length of 16 keeps the embedded NULs: each string ends in NUL and the list ends
  // with one more.
  const std::string multi("one\0two\0thr\xC3\xA9" "e\0\0", 16);
  const struct {
    const char* fixture;
    ValueCase value;
  } cases[] = {
      {"registry_v5.reg", {kHalvard, "", kRegSz, Text("default text")}},
      {"registry_v5.reg", {kHalvard, "Plain", kRegSz, Text("hello world")}},
      {"registry_v5.reg", {kHalvard, "Escaped", kRegSz, Text("say \"hi\" to C:\\dmi\\win32")}},
      {"registry_v5.reg", {kHalvard, "Unicode", kRegSz, Text("gr\xC3\xBC\xC3\x9F" "e")}},
      {"registry_v5.reg", {kHalvard, "Path", kRegExpandSz, Text("%DMIPATH%\\bin")}},
      {"registry_v5.reg", {kHalvard, "List", kRegMultiSz, Bytes(multi)}},
      {"registry_v5.reg", {kHalvard, "Count", kRegDword, {0x1f, 0, 0, 0}}},
      {"registry_v5.reg", {kHalvard, "Blob", kRegBinary, {0xde, 0xad, 0xbe, 0xef}}},
      {"registry_v5.reg", {kHalvard, "Quad", 11, {1, 0, 0, 0, 0, 0, 0, 0}}},
      {"registry_v5.reg", {kHalvard, "Empty", kRegBinary, {}}},
      {"registry_v5.reg", {kHalvard, "AfterBroken", kRegSz, Text("still read")}},
      {"registry_v4.reg", {"SOFTWARE\\Old", "Name", kRegSz, Text("old style")}},
      {"registry_v4.reg", {"SOFTWARE\\Old", "Path", kRegExpandSz, Text("caf\xC3\xA9")}},
      {"registry_v4.reg", {"SOFTWARE\\Old", "Flags", kRegDword, {2, 0, 0, 0}}},
  };
  for (const auto& [fixture, c] : cases) {
    SCOPED_TRACE(std::string(fixture) + ": " + c.key + " / " + c.value);
    // The fixture is copied again for each case, so the cases do not depend on each other.
    UseFixture(fixture);
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(kErrorSuccess, Query(c.key, c.value, &type, &data));
    EXPECT_EQ(c.type, type);
    EXPECT_EQ(c.data, data);
  }
}

TEST_F(RegistryTest, MalformedAndDeletedEntriesAreAbsent) {
  UseFixture("registry_v5.reg");
  for (const char* value :
       {"Broken", "BadDword", "TooLong", "BadHex", "OddText", "Gone", "Ignored", "Lost"}) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    EXPECT_EQ(kErrorFileNotFound, Query(kHalvard, value, &type, &data)) << value;
  }
  RegKey k = 0;
  EXPECT_EQ(kErrorFileNotFound,
            RegOpenKey(kRegLocalMachine, "SOFTWARE\\Ombrel\\Halvard\\Removed", kRegRead, &k));
  // A failed open resets the handle to 0.
  EXPECT_EQ(0u, k);
  EXPECT_EQ(kErrorFileNotFound,
            RegOpenKey(kRegLocalMachine, "Software\\Other", kRegRead, &k));
  // Nothing outside SOFTWARE survives reading, so the root lists only that key.
  EXPECT_EQ((std::vector<std::string>{"SOFTWARE"}), Subkeys(""));
}

TEST_F(RegistryTest, Utf16FileIsRead) {
  UseFixture("registry_v5.reg");
  std::u16string u = U16FromUtf8(ReadFile(path_));
  // A little-endian byte-order mark followed by each UTF-16 code unit, low byte first.
  std::string le("\xFF\xFE");
  for (char16_t c : u) {
    le.push_back(static_cast<char>(c & 0xFF));
    le.push_back(static_cast<char>(c >> 8));
  }
  WriteFile(path_, le);
  EXPECT_EQ("say \"hi\" to C:\\dmi\\win32", RegGetString(kRegLocalMachine, kHalvard, "Escaped"));
  EXPECT_EQ(0x1fu, RegGetDword(kRegLocalMachine, kHalvard, "Count"));
}

TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepSpelling) {
  UseParsableFixture();
  EXPECT_EQ("hello world", RegGetString(kRegLocalMachine, "software\\OMBREL\\halvard", "PLAIN"));
  // A path and value name in another case update the existing Plain; RegSetDword then reaches the
  // existing Alpha key and its "Type" value.
  EXPECT_EQ(kErrorSuccess, RegSetString(kRegLocalMachine, "SOFTWARE\\OMBREL\\HALVARD", "plain", "x"));
  EXPECT_EQ("x", RegGetString(kRegLocalMachine, kHalvard, "Plain"));
  EXPECT_EQ(kErrorSuccess, RegSetDword(kRegLocalMachine, "software\\ombrel\\halvard\\REMOTING\\ALPHA",
                                       "type", 1));
  // Enumeration sorts without case, so "beta" falls between "Alpha" and "Delta".
  EXPECT_EQ((std::vector<std::string>{"Alpha", "beta", "Delta", "gamma"}),
            Subkeys("SOFTWARE\\Ombrel\\Halvard\\Remoting"));
  std::string text = ReadFile(path_);
  EXPECT_NE(std::string::npos, text.find("\"Plain\"=\"x\"\n"));
  EXPECT_NE(std::string::npos, text.find("\"Type\"=dword:00000001\n"));
  // The call-side spellings never reach the file: the stored names keep their spelling.
  EXPECT_EQ(std::string::npos, text.find("OMBREL"));
}

TEST_F(RegistryTest, AFileThatDoesNotParseWholeIsNeverRewritten) {
  const std::string good =
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ombrel\\Halvard]\n"
      "\"Plain\"=\"kept\"\n";
  // One byte over the 255-byte limit on a key name.
  const std::string longName(256, 'k');
  const struct {
    const char* what;
    std::string text;
    size_t badLine;
  } cases[] = {
      {"bad dword", good + "\"D\"=dword:12x4\n", 5},
      {"broken continuation", good + "\"B\"=hex:01,02,\\\n  zz\n", 5},
      {"continuation at the end", good + "\"B\"=hex:01,02,\\\n", 5},
      {"key header without ]", good + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\X\n\"V\"=\"v\"\n", 5},
      {"key name over 255 bytes", good + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\" + longName + "]\n", 5},
      {"value outside any key", "Windows Registry Editor Version 5.00\n\"V\"=\"v\"\n" + good.substr(37), 2},
      {"junk line", good + "this is no value\n", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(path_, c.text);
    EXPECT_EQ(kErrorInvalidData, RegSetString(kRegLocalMachine, kHalvard, "New", "x"));
    EXPECT_EQ(kErrorInvalidData, RegDeleteValue(kRegLocalMachine, "Plain"));
    // Both the set and the delete are refused with kErrorInvalidData, and the text stays byte for
    // byte.
    EXPECT_EQ(c.text, ReadFile(path_));
    // What did parse is still read.
    EXPECT_EQ("kept", RegGetString(kRegLocalMachine, kHalvard, "Plain"));
    bool reported = false;
    for (const EventRecord& r : EventLogRead("Application")) {
      // The event names the path and the first bad line; the third string is not checked.
      reported |= r.source == kPlatformEventSource && r.eventId == kEventConfigUnparsable &&
                  r.strings.size() == 3 && r.strings[0] == path_ &&
                  r.strings[1] == std::to_string(c.badLine);
    }
    EXPECT_TRUE(reported);
  }

  // A UTF-16 file without its byte-order mark reads as nothing, and stays.
  std::string utf16;
  // Each character is followed by a zero byte but no byte-order mark is written, so the text
  // cannot be read as a registry file.
  for (char ch : good) {
    utf16.push_back(ch);
    utf16.push_back('\0');
  }
  WriteFile(path_, utf16);
  EXPECT_EQ(kErrorInvalidData, RegSetString(kRegLocalMachine, kHalvard, "New", "x"));
  EXPECT_EQ(utf16, ReadFile(path_));
}

TEST_F(RegistryTest, Regedit4TextIsIso88591) {
  WriteFile(path_, "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\n\"Caf\xE9\"=\"cr\xE8me\"\n");
  // A REGEDIT4 file's single high bytes come back as two-byte sequences, in the value name and the
  // value alike, and a rewrite stores those converted forms.
  EXPECT_EQ("cr\xC3\xA8me", RegGetString(kRegLocalMachine, "SOFTWARE\\Old", "Caf\xC3\xA9"));
  ASSERT_EQ(kErrorSuccess, RegSetString(kRegLocalMachine, "SOFTWARE\\Old", "N", "1"));
  EXPECT_NE(std::string::npos, ReadFile(path_).find("\"Caf\xC3\xA9\"=\"cr\xC3\xA8me\""));
}

TEST_F(RegistryTest, SortedEnumerationOfCreatedKeys) {
  for (const char* name : {"zeta", "Beta", "alpha", "GAMMA", "beta2"}) {
    RegKey k = 0;
    ASSERT_EQ(kErrorSuccess,
              RegCreateKey(kRegLocalMachine, std::string("SOFTWARE\\T\\") + name, &k));
    EXPECT_NE(0u, k);
    EXPECT_EQ(kErrorSuccess, RegCloseKey(k));
  }
  // Sorting ignores case, and "Beta" comes before "beta2" because it is the shorter prefix.
  EXPECT_EQ((std::vector<std::string>{"alpha", "Beta", "beta2", "GAMMA", "zeta"}),
            Subkeys("SOFTWARE\\T"));
}

TEST_F(RegistryTest, SmallBuffersReportTheSizeNeeded) {
  UseFixture("registry_v5.reg");
  RegKey k = 0;
  ASSERT_EQ(kErrorSuccess,
            RegOpenKey(kRegLocalMachine, "SOFTWARE\\Ombrel\\Halvard\\Remoting", kRegRead, &k));
  char name[8];
  uint32_t cb = 5;  // "Alpha" needs 6 with its NUL
  // With cb = 5 the call reports kErrorMoreData and sets cb to 6. Retrying with 6 succeeds and
  // sets cb to 5, the length without NUL.
  EXPECT_EQ(kErrorMoreData, RegEnumKey(k, 0, name, &cb));
  EXPECT_EQ(6u, cb);
  EXPECT_EQ(kErrorSuccess, RegEnumKey(k, 0, name, &cb));
  EXPECT_EQ(5u, cb);
  EXPECT_STREQ("Alpha", name);
  cb = sizeof name;
  // The key has four subkeys, so index 4 is past the end.
  EXPECT_EQ(kErrorNoMoreItems, RegEnumKey(k, 4, name, &cb));
  EXPECT_EQ(kErrorSuccess, RegCloseKey(k));

  ASSERT_EQ(kErrorSuccess, RegOpenKey(kRegLocalMachine, kHalvard, kRegRead, &k));
  uint8_t data[4] = {};
  uint32_t type = 0;
  cb = sizeof data;  // "hello world" needs 12 with its NUL
  EXPECT_EQ(kErrorMoreData, RegQueryValue(k, "Plain", &type, data, &cb));
  EXPECT_EQ(12u, cb);
  cb = 0;
  // A null buffer with success gives the size alone: 4 bytes for a DWORD.
  EXPECT_EQ(kErrorSuccess, RegQueryValue(k, "Count", &type, nullptr, &cb));
  EXPECT_EQ(4u, cb);
  EXPECT_EQ(kRegDword, type);

  char vname[4];
  uint32_t cbName = sizeof vname;
  cb = sizeof data;
  // Both shortfalls are reported together: the name needs 6 and the data 12.
  EXPECT_EQ(kErrorMoreData, RegEnumValue(k, 1, vname, &cbName, &type, data, &cb));  // "Plain"
  EXPECT_EQ(6u, cbName);
  EXPECT_EQ(12u, cb);
  cbName = sizeof vname;
  cb = sizeof data;
  // Null data pointers are allowed; a name length of 0 means the unnamed default value.
  EXPECT_EQ(kErrorSuccess, RegEnumValue(k, 0, vname, &cbName, &type, nullptr, nullptr));
  EXPECT_EQ(0u, cbName);  // the default value comes first in this key
  EXPECT_EQ(kErrorSuccess, RegCloseKey(k));
}

TEST_F(RegistryTest, MissingFileIsAnEmptyRegistry) {
  // Starts at 1 to show a failed open writes 0.
  RegKey k = 1;
  EXPECT_EQ(kErrorFileNotFound, RegOpenKey(kRegLocalMachine, "SOFTWARE", kRegRead, &k));
  EXPECT_EQ(0u, k);
  char name[16];
  uint32_t cb = sizeof name;
  EXPECT_EQ(kErrorNoMoreItems, RegEnumKey(kRegLocalMachine, 0, name, &cb));
  EXPECT_EQ(std::nullopt, RegGetString(kRegLocalMachine, kHalvard, "Plain"));
  // A change that finds nothing to do leaves no file behind.
  EXPECT_EQ(kErrorFileNotFound, RegDeleteKey(kRegLocalMachine, "SOFTWARE"));
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(RegistryTest, EveryTypeSurvivesRewriting) {
  const std::vector<uint8_t> withNewline = Text("line one\nline two");
  const std::vector<uint8_t> unterminated = Bytes("no nul");
  const std::vector<uint8_t> longBlob(100, 0x5A);
  RegKey k = 0;
  ASSERT_EQ(kErrorSuccess, RegCreateKey(kRegLocalMachine, "SOFTWARE\\Rt", &k));
  // Cover a quote and backslash, a tab, a newline, text without NUL, a DWORD of only 2 bytes, a
  // long blob and an empty kRegNone.
  const ValueCase cases[] = {
      {"", "Quote", kRegSz, Text("a\"b\\c")},
      {"", "Tab", kRegSz, Text("a\tb")},
      {"", "Lines", kRegSz, withNewline},
      {"", "Raw", kRegSz, unterminated},
      {"", "Exp", kRegExpandSz, Text("%X%\\\xE2\x82\xAC")},
      {"", "Multi", kRegMultiSz, Bytes(std::string_view("a\0b\0\0", 5))},
      {"", "Short", kRegDword, {1, 2}},
      {"", "Long", kRegBinary, longBlob},
      {"", "None", kRegNone, {}},
  };
  for (const ValueCase& c : cases) {
    ASSERT_EQ(kErrorSuccess, RegSetValue(k, c.value, c.type, c.data.data(),
                                         static_cast<uint32_t>(c.data.size())));
  }
  ASSERT_EQ(kErrorSuccess, RegCloseKey(k));
  std::string text = ReadFile(path_);
  EXPECT_TRUE(text.starts_with("Windows Registry Editor Version 5.00\n"));
  EXPECT_NE(std::string::npos, text.find("\"Quote\"=\"a\\\"b\\\\c\"\n"));
  EXPECT_NE(std::string::npos, text.find("\"Tab\"=\"a\tb\"\n"));
  // A string holding a newline cannot stay on one quoted line, so it is written as hex(1) bytes.
  EXPECT_NE(std::string::npos, text.find("\"Lines\"=hex(1):6c,00,69,00"));
  // Reading the written file again gives every value back unchanged.
  regfile::Key tree = regfile::ParseRegText(text);
  // Parsing and formatting again yields the same text, so a second rewrite changes nothing.
  EXPECT_EQ(text, regfile::FormatRegText(tree));
  for (const ValueCase& c : cases) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(kErrorSuccess, Query("SOFTWARE\\Rt", c.value, &type, &data)) << c.value;
    EXPECT_EQ(c.type, type) << c.value;
    EXPECT_EQ(c.data, data) << c.value;
  }
}

TEST_F(RegistryTest, ConveniencesCheckTheType) {
  ASSERT_EQ(kErrorSuccess, RegSetString(kRegLocalMachine, "A\\B", "S", "text"));
  // RegSetString also accepts kRegExpandSz, and RegGetString reads either string type.
  ASSERT_EQ(kErrorSuccess, RegSetString(kRegLocalMachine, "A\\B", "E", "%P%", kRegExpandSz));
  ASSERT_EQ(kErrorSuccess, RegSetDword(kRegLocalMachine, "A\\B", "D", 0xC0020030));
  ASSERT_EQ(kErrorSuccess, RegSetMultiString(kRegLocalMachine, "A\\B", "M", {"x", "yz"}));
  EXPECT_EQ("text", RegGetString(kRegLocalMachine, "A\\B", "S"));
  EXPECT_EQ("%P%", RegGetString(kRegLocalMachine, "A\\B", "E"));
  EXPECT_EQ(0xC0020030u, RegGetDword(kRegLocalMachine, "A\\B", "D"));
  EXPECT_EQ((std::vector<std::string>{"x", "yz"}),
            RegGetMultiString(kRegLocalMachine, "A\\B", "M"));
  // The getters give nullopt for a type mismatch as well as for a missing key.
  EXPECT_EQ(std::nullopt, RegGetDword(kRegLocalMachine, "A\\B", "S"));
  EXPECT_EQ(std::nullopt, RegGetString(kRegLocalMachine, "A\\B", "D"));
  EXPECT_EQ(std::nullopt, RegGetMultiString(kRegLocalMachine, "A\\B", "S"));
  EXPECT_EQ(std::nullopt, RegGetString(kRegLocalMachine, "A\\C", "S"));
  EXPECT_EQ(kErrorInvalidParameter, RegSetString(kRegLocalMachine, "A", "S", "x", kRegBinary));
  // An empty element would end the NUL-separated list early, so it is refused.
  EXPECT_EQ(kErrorInvalidParameter, RegSetMultiString(kRegLocalMachine, "A", "M", {"x", ""}));
}

TEST_F(RegistryTest, HandleErrors) {
  RegKey key = 0;
  ASSERT_EQ(kErrorSuccess, RegCreateKey(kRegLocalMachine, "SOFTWARE\\H\\Sub", &key));
  ASSERT_EQ(kErrorSuccess, RegCloseKey(key));

  RegKey ro = 0;
  ASSERT_EQ(kErrorSuccess, RegOpenKey(kRegLocalMachine, "SOFTWARE\\H", kRegRead, &ro));
  const uint8_t one[4] = {1, 0, 0, 0};
  EXPECT_EQ(kErrorAccessDenied, RegSetValue(ro, "V", kRegDword, one, 4));
  EXPECT_EQ(kErrorAccessDenied, RegCreateKey(ro, "New", &key));
  // A read-only handle refuses every change, including deleting a subkey beneath it.
  EXPECT_EQ(kErrorAccessDenied, RegDeleteKey(ro, "Sub"));

  RegKey rw = 0;
  ASSERT_EQ(kErrorSuccess, RegOpenKey(kRegLocalMachine, "SOFTWARE\\H\\Sub", kRegAllAccess, &rw));
  ASSERT_EQ(kErrorSuccess, RegSetValue(rw, "V", kRegDword, one, 4));
  EXPECT_EQ(kErrorFileNotFound, RegDeleteValue(rw, "Missing"));
  // Deleting H also removes its subkey Sub, though rw stays open on it.
  ASSERT_EQ(kErrorSuccess, RegDeleteKey(kRegLocalMachine, "SOFTWARE\\H"));
  // The handle's key is gone: every call on it says so.
  uint32_t cb = 0;
  EXPECT_EQ(kErrorFileNotFound, RegQueryValue(rw, "V", nullptr, nullptr, &cb));
  EXPECT_EQ(kErrorFileNotFound, RegSetValue(rw, "V", kRegDword, one, 4));
  EXPECT_EQ(kErrorFileNotFound, RegOpenKey(ro, "Sub", kRegRead, &key));

  const struct {
    const char* path;
  } badPaths[] = {{"\\SOFTWARE"}, {"A\\\\B"}, {"A\nB"}};
  for (const auto& c : badPaths) {
    EXPECT_EQ(kErrorInvalidParameter, RegCreateKey(kRegLocalMachine, c.path, &key)) << c.path;
  }
  EXPECT_EQ(kErrorInvalidParameter,
            RegCreateKey(kRegLocalMachine, std::string(256, 'k'), &key));
  EXPECT_EQ(kErrorInvalidParameter, RegDeleteKey(kRegLocalMachine, ""));
  // Not valid UTF-8, so kRegSz data built from it is refused.
  const std::string bad = "\xC3(";
  EXPECT_EQ(kErrorInvalidParameter,
            RegSetValue(rw, "S", kRegSz, reinterpret_cast<const uint8_t*>(bad.data()), 2));
  EXPECT_EQ(kErrorInvalidParameter, RegSetValue(rw, "S", kRegBinary, nullptr, 3));
  // 4 is not one of the access values used here and is refused.
  EXPECT_EQ(kErrorInvalidParameter, RegOpenKey(kRegLocalMachine, "", static_cast<RegAccess>(4), &key));

  EXPECT_EQ(kErrorSuccess, RegCloseKey(ro));
  EXPECT_EQ(kErrorSuccess, RegCloseKey(rw));
  // A handle closed once is invalid for every call after.
  EXPECT_EQ(kErrorInvalidHandle, RegCloseKey(rw));
  EXPECT_EQ(kErrorInvalidHandle, RegQueryValue(rw, "V", nullptr, nullptr, &cb));
  // Closing the predefined root handle succeeds.
  EXPECT_EQ(kErrorSuccess, RegCloseKey(kRegLocalMachine));
}

TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kValuesEach = 50;
  RunInTwoProcesses([&](int p) {
    bool ok = true;
    for (int i = 0; i < kValuesEach; ++i) {
      // Each process writes its own key, P0 or P1, so every value must read back only if neither
      // rewrite lost the other's.
      ok &= RegSetDword(kRegLocalMachine, "SOFTWARE\\Writers\\P" + std::to_string(p),
                        "V" + std::to_string(i), static_cast<uint32_t>(i)) == kErrorSuccess;
    }
    return ok;
  });
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kValuesEach; ++i) {
      EXPECT_EQ(static_cast<uint32_t>(i),
                RegGetDword(kRegLocalMachine, "SOFTWARE\\Writers\\P" + std::to_string(p),
                            "V" + std::to_string(i)))
          << p << "/" << i;
    }
  }
}

}  // namespace
}  // namespace platform
