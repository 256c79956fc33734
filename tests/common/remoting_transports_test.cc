/*
 * Tests reading a multi-string registry value, and reading the transports of a remoting type.
 * SetUp deletes the registry file so each test starts from an empty store. It then creates the
 * client Remoting subkey One with Type DCE and keeps its handle, through which Set writes raw
 * typed bytes. TearDown closes the handle.
 */
#include "common/remoting_transports.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kKey[] = "SOFTWARE\\Ombrel\\Halvard\\Current Version\\Client\\Remoting\\One";

class RemotingTransportsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Removing the file means no value from an earlier test or run survives into this one.
    std::remove(platform::RegistryFilePath().c_str());
    ASSERT_EQ(platform::RegCreateKey(platform::kRegLocalMachine, kKey, &key_), 0u);
    ASSERT_EQ(platform::RegSetString(platform::kRegLocalMachine, kKey, "Type", "DCE"), 0u);
  }
  void TearDown() override { platform::RegCloseKey(key_); }

  void Set(const char* name, uint32_t type, const std::string& bytes) {
    ASSERT_EQ(platform::RegSetValue(key_, name, type, reinterpret_cast<const uint8_t*>(bytes.data()),
                                    static_cast<uint32_t>(bytes.size())),
              0u);
  }

  static std::vector<std::string> Texts(const CfgStringList* list) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < list->count; ++i) {
      // Each item's size must equal its text length plus its terminator.
      EXPECT_EQ(list->items[i]->size, std::strlen(list->items[i]->text) + 1);
      out.emplace_back(list->items[i]->text);
    }
    return out;
  }

  platform::RegKey key_ = 0;
};

TEST_F(RemotingTransportsTest, ReadMultiStringByTypeAndLayout) {
  struct Case {
    const char* what;
    uint32_t type;
    std::string bytes;
    uint32_t status;
    std::vector<std::string> texts;  // when the status is 0
  };
  const Case cases[] = {
      {"two strings", platform::kRegMultiSz, std::string("ncalrpc\0ncacn_ip_tcp\0\0", 22), kCfgOk,
       {"ncalrpc", "ncacn_ip_tcp"}},
      {"REG_SZ", platform::kRegSz, std::string("only\0", 5), kCfgOk, {"only"}},
      {"empty REG_SZ", platform::kRegSz, std::string("\0", 1), kCfgOk, {""}},
      {"REG_DWORD", platform::kRegDword, std::string("\2\0\0\0", 4), kCfgNotFound, {}},
      {"size 0", platform::kRegMultiSz, std::string(), kCfgOk, {}},
      {"last string without its terminator", platform::kRegMultiSz, std::string("a\0bc", 4),
       kCfgOk, {"a", "bc"}},
      {"an empty string ends the list", platform::kRegMultiSz, std::string("a\0\0b\0\0", 6), kCfgOk,
       {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Set("Transports", c.type, c.bytes);
    // A non-null sentinel, so a failing read is seen to reset list to nullptr.
    CfgStringList* list = reinterpret_cast<CfgStringList*>(1);
    // A REG_SZ reads as a one-item list and a DWORD as not found. A size-0 value gives an empty
    // list, and a last string without its terminator is kept. The first empty string ends the
    // list, so "b" after it is dropped.
    ASSERT_EQ(CfgReadMultiString(platform::kRegLocalMachine, kKey, "Transports", &list), c.status);
    if (c.status != kCfgOk) {
      EXPECT_EQ(list, nullptr);
      continue;
    }
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(Texts(list), c.texts);
    CfgFreeStringList(list);
  }
}

TEST_F(RemotingTransportsTest, TransportsOfATypeAndTheirAbsence) {
  Set("Transports", platform::kRegMultiSz, std::string("x\0y\0\0", 5));
  CfgKey root = 0;
  ASSERT_EQ(CfgOpenRootKey(kCfgClientRoot, &root), kCfgOk);
  CfgString dce{4, const_cast<char*>("dce")};
  CfgStringList* list = nullptr;
  // The subkey's Type is "DCE", and the lookup with "dce" still finds it.
  ASSERT_EQ(CfgGetRemotingTransports(root, &dce, &list), kCfgOk) << "the type matches without case";
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"x", "y"}));
  CfgFreeStringList(list);

  CfgString other{6, const_cast<char*>("other")};
  // No subkey has Type "other", so the result is kCfgNotFound and list is reset to nullptr.
  EXPECT_EQ(CfgGetRemotingTransports(root, &other, &list), kCfgNotFound);
  EXPECT_EQ(list, nullptr);
  ASSERT_EQ(platform::RegDeleteValue(key_, "Transports"), 0u);
  // With the Transports value deleted, the call returns some non-OK status and no list.
  EXPECT_NE(CfgGetRemotingTransports(root, &dce, &list), kCfgOk) << "no value";
  EXPECT_EQ(list, nullptr);
  CfgCloseKey(root);
}

}  // namespace
