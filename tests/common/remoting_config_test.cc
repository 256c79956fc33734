/*
 * Exercises the reader of remoting settings against a fixture registry file. SetUp writes kFixture
 * to the path named by DMI_REGISTRY and opens the service provider root, and TearDown closes it,
 * so every test starts from the same subkeys. The tests cover listing Type values, finding the
 * first subkey whose Type matches, reading typed values, and failing when there is no Remoting
 * key. They also cover both status mappings and the string and list allocators.
 */
#include "common/remoting_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/os/file.h"

namespace {

// A 100-character subkey name, used to check that long names come through listing and lookup
// whole.
const std::string kLongName(100, 'k');

// The service provider's configuration as an installation leaves it, with
// the quirks the reader must cope with.
const std::string kFixture =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ombrel\\Halvard\\Current Version\\Service Provider\\Remoting]\r\n"
    "\"Enable at Startup\"=\"yes\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ombrel\\Halvard\\Current Version\\Service Provider\\Remoting\\A First]\r\n"
    "\"Type\"=\"dce\"\r\n"
    "\"Module\"=\"Ruddock.dll\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ombrel\\Halvard\\Current Version\\Service Provider\\Remoting\\b second]\r\n"
    "\"Type\"=\"DCE\"\r\n"
    "\"Module\"=\"Other.dll\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ombrel\\Halvard\\Current Version\\Service Provider\\Remoting\\c dword]\r\n"
    "\"Type\"=dword:00000001\r\n"
    "\"Module\"=\"Never.dll\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ombrel\\Halvard\\Current Version\\Service Provider\\Remoting\\d empty]\r\n"
    "\"Type\"=\"\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ombrel\\Halvard\\Current Version\\Service Provider\\Remoting\\" +
    kLongName +
    "]\r\n"
    "\"Type\"=\"rap\"\r\n"
    "\"Module\"=\"Far.dll\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ombrel\\Halvard\\Current Version\\Service Provider\\Security]\r\n"
    "\"RemoteSecurity\"=dword:00000000\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ombrel\\Halvard\\Current Version\\Client]\r\n"
    "\"Unrelated\"=\"x\"\r\n";

class RemotingConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("DMI_REGISTRY");
    // The fixture must be written where the root is then opened from, so without DMI_REGISTRY the
    // test stops here.
    ASSERT_NE(path, nullptr);
    ASSERT_TRUE(platform::WriteWholeFile(path, kFixture.data(), kFixture.size()));
    ASSERT_EQ(CfgOpenRootKey(kCfgServiceProviderRoot, &root_), kCfgOk);
    ASSERT_NE(root_, 0u);
  }
  void TearDown() override { CfgCloseKey(root_); }

  CfgKey root_ = 0;
};

TEST_F(RemotingConfigTest, ListsNonEmptyTextTypesInSubkeyOrder) {
  CfgStringList* list = nullptr;
  ASSERT_EQ(CfgListRemotingTypes(root_, &list), kCfgOk);
  ASSERT_NE(list, nullptr);
  std::vector<std::string> types;
  for (uint32_t i = 0; i < list->count; ++i) {
    types.emplace_back(list->items[i]->text);
    // Each item's size counts its terminator: "dce" comes back with size 4.
    EXPECT_EQ(list->items[i]->size, types.back().size() + 1);
  }
  // "c dword" (a DWORD Type) and "d empty" are skipped; the long name sorts
  // after them.
  EXPECT_EQ(types, (std::vector<std::string>{"dce", "DCE", "rap"}));
  CfgFreeStringList(list);
}

TEST_F(RemotingConfigTest, FindsTheFirstMatchIgnoringCase) {
  char* path = nullptr;
  ASSERT_EQ(CfgFindRemotingSubkey(root_, "Dce", &path), kCfgOk);
  EXPECT_STREQ(path, "Remoting\\A First");
  std::free(path);
  ASSERT_EQ(CfgFindRemotingSubkey(root_, "RAP", &path), kCfgOk);
  EXPECT_EQ(std::string(path), "Remoting\\" + kLongName);  // read after a bigger buffer
  std::free(path);
  // A miss gives kCfgNotFound and resets path to nullptr.
  EXPECT_EQ(CfgFindRemotingSubkey(root_, "local", &path), kCfgNotFound);
  EXPECT_EQ(path, nullptr);

  CfgString type{4, const_cast<char*>("DCE")};
  CfgString* module = nullptr;
  // "DCE" matches the Type "dce" of "A First" before "b second", so the module comes from that
  // first subkey.
  ASSERT_EQ(CfgGetRemotingModule(root_, &type, &module), kCfgOk);
  EXPECT_STREQ(module->text, "Ruddock.dll");
  CfgFreeString(module);
}

TEST_F(RemotingConfigTest, ValuesOfTheWrongTypeReadAsMissing) {
  uint32_t flag = 7;
  // "Enable at Startup" holds a string, so reading it as a DWORD reports kCfgNotFound and leaves
  // flag at its earlier 7.
  EXPECT_EQ(CfgReadDword(root_, "Remoting", "Enable at Startup", &flag), kCfgNotFound);
  EXPECT_EQ(flag, 7u);
  // RemoteSecurity is a DWORD 0, which CfgReadFlag stores in flag.
  EXPECT_EQ(CfgReadFlag(root_, "Security", "RemoteSecurity", &flag), kCfgOk);
  EXPECT_EQ(flag, 0u);
  EXPECT_EQ(CfgReadFlag(root_, "Security", "Missing", &flag), kCfgNotFound);
  CfgString* text = nullptr;
  EXPECT_EQ(CfgReadString(root_, "Remoting\\c dword", "Type", &text), kCfgNotFound);
  EXPECT_EQ(text, nullptr);
  // A subkey path that does not exist also reads as kCfgNotFound.
  EXPECT_EQ(CfgReadString(root_, "No\\Such", "Type", &text), kCfgNotFound);
}

TEST_F(RemotingConfigTest, WithoutARemotingKeyTheWalkFails) {
  CfgKey client = 0;
  ASSERT_EQ(CfgOpenRootKey(kCfgClientRoot, &client), kCfgOk);
  // A non-null sentinel shows that the failing call writes nullptr to the out pointer.
  CfgStringList* list = reinterpret_cast<CfgStringList*>(1);
  // The client root has no Remoting subkey, so the walk fails with kCfgFailure rather than
  // kCfgNotFound.
  EXPECT_EQ(CfgListRemotingTypes(client, &list), kCfgFailure);
  EXPECT_EQ(list, nullptr);
  char* path = nullptr;
  EXPECT_EQ(CfgFindRemotingSubkey(client, "dce", &path), kCfgFailure);
  CfgCloseKey(client);
}

TEST_F(RemotingConfigTest, MissingRootAndNullOut) {
  CfgKey key = 5;
  EXPECT_EQ(CfgOpenMachineKey("SOFTWARE\\Nobody", &key), kCfgNotFound);
  // On a miss the handle is reset to 0 from its earlier 5.
  EXPECT_EQ(key, 0u);
  // A null out pointer is reported as kCfgFailure.
  EXPECT_EQ(CfgOpenMachineKey("SOFTWARE", nullptr), kCfgFailure);
}

TEST(RemotingConfigMapTest, StatusMaps) {
  struct Case {
    uint32_t in, win32, walk;
  };
  // The two maps differ on several inputs: 2 maps to 2 and 3, 3 to 2 and 0, and 14 to 3 and 1.
  for (Case c : {Case{0, 0, 0}, Case{1, 1, 1}, Case{2, 2, 3}, Case{3, 2, 0}, Case{14, 3, 1},
                 Case{5, 1, 1}}) {
    EXPECT_EQ(CfgMapWin32Error(c.in), c.win32) << c.in;
    EXPECT_EQ(CfgMapWalkStatus(c.in), c.walk) << c.in;
  }
}

TEST(RemotingConfigMemoryTest, StringsAndLists) {
  uint32_t status;
  // A null source gives an empty string of size 1, the terminator only.
  CfgString* empty = CfgNewString(nullptr, &status);
  ASSERT_EQ(status, kCfgOk);
  EXPECT_EQ(empty->size, 1u);
  EXPECT_STREQ(empty->text, "");
  CfgStringList* list = CfgNewStringList(1, &status);
  list->items[0] = empty;
  // Growing to 3 keeps item 0 and fills the new slots with nullptr.
  ASSERT_EQ(CfgGrowStringList(list, 3), kCfgOk);
  EXPECT_EQ(list->count, 3u);
  EXPECT_EQ(list->items[0], empty);
  EXPECT_EQ(list->items[2], nullptr);
  EXPECT_EQ(CfgGrowStringList(list, 2), kCfgOk);  // never shrinks
  EXPECT_EQ(list->count, 3u);
  CfgFreeStringList(list);
  // CfgFreeStringList accepts a null list.
  CfgFreeStringList(nullptr);
}

}  // namespace
