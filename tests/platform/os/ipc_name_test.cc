/*
 * Checks that the IPC namespace prefix is read from kIpcNamespaceVariable on each call and put in
 * front of object names. Prefixes or names holding separators, spaces, other punctuation, dot-only
 * parts or NULs must be refused with the invalid-parameter error, leaving the output as it was.
 * The fixture saves and restores the variable so that the tests leave the run's setting unchanged.
 */
#include "platform/os/ipc_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/os/env.h"
#include "platform/os/win32_error.h"

namespace platform {
namespace {

// Sets DMI_IPC_NAMESPACE for one test and puts the run's value back.
class IpcNameTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = GetEnv(kIpcNamespaceVariable); }
  void TearDown() override {
    if (saved_) {
      ASSERT_TRUE(SetEnv(kIpcNamespaceVariable, *saved_));
    } else {
      ASSERT_TRUE(UnsetEnv(kIpcNamespaceVariable));
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(IpcNameTest, PrefixIsReadOnEveryCall) {
  ASSERT_TRUE(UnsetEnv(kIpcNamespaceVariable));
  EXPECT_EQ("", IpcNamespacePrefix());
  std::string name;
  // With the variable unset, the qualified name is the bare name.
  ASSERT_TRUE(IpcQualifiedName("VexaSharedMem", &name));
  EXPECT_EQ("VexaSharedMem", name);

  ASSERT_TRUE(SetEnv(kIpcNamespaceVariable, "run-7.a_"));
  EXPECT_EQ("run-7.a_", IpcNamespacePrefix());
  ASSERT_TRUE(IpcQualifiedName("VexaSharedMem", &name));
  EXPECT_EQ("run-7.a_VexaSharedMem", name);
}

TEST_F(IpcNameTest, UnsafePrefixesAndNamesAreRefused) {
  // Empty, "." and ".." names are refused, and so is "a..b". So is a prefix ending in "." before a
  // name starting with ".", since "ns." + ".Name" would join into "ns..Name".
  const struct {
    const char* prefix;
    std::string name;
  } kCases[] = {
      {"", ""},
      {"", "a/b"},
      {"", ".."},
      {"", "."},
      {"", "a..b"},
      {"", std::string("a\0b", 3)},
      {"ns/", "Name"},
      {"ns ", "Name"},
      {"ns\\", "Name"},
      {"ns$", "Name"},
      {".", "."},
      {"ns.", ".Name"},
  };
  for (const auto& c : kCases) {
    ASSERT_TRUE(SetEnv(kIpcNamespaceVariable, c.prefix));
    std::string name = "unchanged";
    SetLastError(kErrorSuccess);
    EXPECT_FALSE(IpcQualifiedName(c.name, &name)) << '"' << c.prefix << "\" + \"" << c.name << '"';
    EXPECT_EQ(kErrorInvalidParameter, LastError());
    EXPECT_EQ("unchanged", name);
  }
  EXPECT_FALSE(IpcNamespacePrefixIsValid("a/b"));
  EXPECT_TRUE(IpcNamespacePrefixIsValid(""));
  // The allowed characters include letters, digits, underscore, dot and hyphen, and an empty
  // prefix is valid.
  EXPECT_TRUE(IpcNamespacePrefixIsValid("AZaz09_.-"));
}

}  // namespace
}  // namespace platform
