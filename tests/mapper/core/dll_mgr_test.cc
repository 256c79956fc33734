/*
 * Tests the CDllMgr singleton against test mapping plug-ins copied into a folder of their own for
 * each test. BuildGroupInfoTable looks only at files with the mapping suffix, gives each group
 * class to the first plug-in by file name and unloads them all again. KnownClass then loads the
 * owning plug-in and returns a MifGroupRecord handle, and Release unloads the plug-in when its
 * last handle goes. Typed requests reach the plug-in that handed out the handle. Failures come
 * back as E_FAIL, in the event log and in LoadProblems.
 */
#include "mapper/core/dll_mgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mapper/core/event_logger.h"
#include "platform/os/file.h"
#include "platform/os/module.h"

namespace {

constexpr const char kAlpha[] = "libalpha.mapping.so";
constexpr const char kBeta[] = "libbeta.mapping.so";
// This plug-in lacks the kMappingPluginEntry export.
constexpr const char kNoEntry[] = "libno_entry.mapping.so";
// Built from kMappingPluginSuffix and taken from the program directory rather than
// TEST_PLUGIN_DIR; see Add. It answers TessalyStringResource.
const std::string kWendle = std::string("libWendle") + kMappingPluginSuffix;

// Each test gets a fresh plug-in folder holding copies of the plug-ins it
// names, a fresh log and fresh singletons.
class DllMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string scratch = std::filesystem::current_path().string();
    // The folder is named after the running test, so that no two tests share plug-ins; remove_all
    // clears what an earlier run left.
    dir_ = scratch + "/plugins-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(platform::CreateDirectories(dir_));
    log_ = scratch + "/manager.log";
    // A non-zero last argument empties the log, so Log() shows only this test's messages.
    CEventLogger::Init(u"Tessaly", log_.c_str(), 1);
    CEventLogger::GetInstance();
    mgr_ = CDllMgr::GetInstance();
    ASSERT_NE(nullptr, mgr_);
  }
  // The manager is destroyed before the logger; the next SetUp creates both again.
  void TearDown() override {
    CDllMgr::DestroyInstance();
    CEventLogger::DestroyInstance();
  }

  // Copies `file` into the test folder, under the name `as` when one is given, so a test can
  // rename a plug-in to change its order or its suffix.
  void Add(const std::string& file, const std::string& as = "") {
    const std::string from = file == kWendle ? platform::ProgramDirectory() + "/" + file
                                             : std::string(TEST_PLUGIN_DIR) + "/" + file;
    ASSERT_TRUE(platform::CopyFile(from, Path(as.empty() ? file : as), true)) << from;
  }
  std::string Path(const std::string& file) const { return dir_ + "/" + file; }
  std::string Log() const {
    std::string text;
    EXPECT_TRUE(platform::ReadWholeFile(log_, &text));
    return text;
  }
  // The returned handle holds a reference on its plug-in, which stays loaded until the handle is
  // released.
  MifGroupRecord* Known(const char16_t* cls, const char16_t* language = nullptr) {
    MifGroupRecord* handle = nullptr;
    EXPECT_EQ(S_OK, mgr_->KnownClass(cls, language, &handle));
    return handle;
  }
  // definition.size counts bytes and is halved into char16_t units: "alpha shared" is 24 bytes,
  // giving 12 characters.
  std::u16string Definition(MifGroupRecord* handle) {
    DmiString definition{};
    EXPECT_EQ(S_OK, mgr_->GetGroupDefinition(handle, &definition));
    return std::u16string(reinterpret_cast<const char16_t*>(definition.body),
                          definition.size / sizeof(char16_t));
  }

  std::string dir_;
  std::string log_;
  CDllMgr* mgr_ = nullptr;
};

// The files are added in reverse name order. libalpha sorts first and so owns Test|Shared|001,
// while libbeta keeps only the classes alpha lacks.
TEST_F(DllMgrTest, TheFirstPluginByNameWinsASharedClass) {
  // Copied in reverse order: the folder's own order must not matter.
  Add(kWendle);
  Add(kNoEntry);
  Add(kBeta);
  Add(kAlpha);
  Add(kAlpha, "notaplugin.so");  // lacks the suffix: never looked at
  ASSERT_EQ(S_OK, mgr_->BuildGroupInfoTable(dir_));
  // GroupInfoTableBuilt answers 1 once a build has succeeded and 0 after ReleaseAll or a failed
  // build.
  EXPECT_EQ(1, mgr_->GroupInfoTableBuilt());
  EXPECT_FALSE(platform::Module::IsLoaded(Path(kAlpha)));  // the build unloads again
  EXPECT_FALSE(platform::Module::IsLoaded(Path("notaplugin.so")));

  MifGroupRecord* shared = Known(u"Test|Shared|001");
  EXPECT_EQ(u"alpha shared", Definition(shared));
  MifGroupRecord* onlyB = Known(u"Test|OnlyB|001");
  // Only beta holds this class, and its definition text is the class name itself.
  EXPECT_EQ(u"Test|OnlyB|001", Definition(onlyB));
  // The plug-in without the entry export is not loaded, not even by the lookups.
  EXPECT_FALSE(platform::Module::IsLoaded(Path(kNoEntry)));

  // A second build fails and changes nothing; after ReleaseAll it works again.
  EXPECT_EQ(E_FAIL, mgr_->BuildGroupInfoTable(dir_));
  EXPECT_EQ(u"alpha shared", Definition(shared));
  // ReleaseAll drops the table and every handle: the old `shared` handle then fails, and a new
  // build is accepted.
  mgr_->ReleaseAll();
  EXPECT_EQ(0, mgr_->GroupInfoTableBuilt());
  EXPECT_FALSE(platform::Module::IsLoaded(Path(kAlpha)));
  EXPECT_EQ(E_FAIL, mgr_->GetGroupDefinition(shared, nullptr));
  ASSERT_EQ(S_OK, mgr_->BuildGroupInfoTable(dir_));
  EXPECT_EQ(u"alpha shared", Definition(Known(u"Test|Shared|001")));
}

TEST_F(DllMgrTest, LoadsOnFirstUseAndUnloadsWhenTheLastReferenceGoes) {
  Add(kAlpha);
  Add(kBeta);
  ASSERT_EQ(S_OK, mgr_->BuildGroupInfoTable(dir_));
  EXPECT_FALSE(platform::Module::IsLoaded(Path(kAlpha)));

  // Both classes belong to alpha, so alpha is loaded once and holds two references, while beta
  // stays unloaded.
  MifGroupRecord* first = Known(u"Test|OnlyA|001");
  MifGroupRecord* second = Known(u"Test|Shared|001");
  EXPECT_TRUE(platform::Module::IsLoaded(Path(kAlpha)));
  EXPECT_FALSE(platform::Module::IsLoaded(Path(kBeta)));
  MifGroupRecord unknown{};
  // A record the manager never handed out is skipped and changes no count.
  mgr_->Release(&unknown);  // ignored
  // One reference remains (`second`), so alpha stays loaded.
  mgr_->Release(first);
  EXPECT_TRUE(platform::Module::IsLoaded(Path(kAlpha)));
  int32_t count = 0;
  EXPECT_EQ(S_OK, mgr_->GetAttributeCount(second, &count));
  // The last reference goes, alpha unloads, and the handle is no longer served.
  mgr_->Release(second);
  EXPECT_FALSE(platform::Module::IsLoaded(Path(kAlpha)));
  EXPECT_EQ(E_FAIL, mgr_->GetAttributeCount(second, &count));

  // A class asked for in another language loads nothing.
  MifGroupRecord* handle = nullptr;
  EXPECT_EQ(E_FAIL, mgr_->KnownClass(u"Test|OnlyB|001", u"en|US|iso8859-1", &handle));
  EXPECT_FALSE(platform::Module::IsLoaded(Path(kBeta)));
}

TEST_F(DllMgrTest, FindsWholeClassNamesAndLanguagesWithoutCase) {
  Add(kAlpha);
  Add(kBeta);
  ASSERT_EQ(S_OK, mgr_->BuildGroupInfoTable(dir_));
  const struct {
    const char16_t* cls;
    const char16_t* language;
    bool found;
  } kCases[] = {
      {u"Test|OnlyA|001", u"FR|fr|ISO8859-1", true},
      {u"Test|OnlyA|001", u"", true},
      {u"Test|OnlyA|001", u"en|US|iso8859-1", false},
      {u"Test|Shared", nullptr, false},
      {u"Test|Shared|0011", nullptr, false},
      {u"test|shared|001", nullptr, false},
  };
  for (const auto& c : kCases) {
    MifGroupRecord* handle = nullptr;
    EXPECT_EQ(c.found ? S_OK : E_FAIL, mgr_->KnownClass(c.cls, c.language, &handle))
        << std::string(c.cls, c.cls + std::char_traits<char16_t>::length(c.cls));
    // Each found handle is released so that references do not build up between cases.
    if (handle != nullptr) mgr_->Release(handle);
  }
  MifGroupRecord* handle = nullptr;
  // The narrow-string overload finds the same class; a null name fails at 696 instead of being
  // looked up.
  EXPECT_EQ(S_OK, mgr_->KnownClass("Test|OnlyB|001", nullptr, &handle));
  EXPECT_EQ(u"Test|OnlyB|001", Definition(handle));
  EXPECT_EQ(E_FAIL, mgr_->KnownClass(static_cast<const char*>(nullptr), nullptr, &handle));
}

TEST_F(DllMgrTest, TypedRequestsReachThePluginThatOwnsTheHandle) {
  Add(kAlpha);
  Add(kWendle);
  ASSERT_EQ(S_OK, mgr_->BuildGroupInfoTable(dir_));
  // Wendle answers the string resource for this language: string 1 is "iso8859-1".
  MifGroupRecord* strings = Known(u"TessalyStringResource", u"en|US|iso8859-1");
  MifGroupRecord* group = Known(u"Test|Shared|001");

  const char16_t* text = nullptr;
  EXPECT_EQ(S_OK, mgr_->GetStringDefinition(strings, 1, &text));
  EXPECT_EQ(std::u16string(u"iso8859-1"), text);
  EXPECT_EQ(S_OK, mgr_->GetStringDefinition(group, 1, &text));
  EXPECT_EQ(std::u16string(u"one"), text);

  int32_t count = 0;
  EXPECT_EQ(S_OK, mgr_->GetAttributeCount(group, &count));
  EXPECT_EQ(2, count);
  DmiDataType type{};
  EXPECT_EQ(S_OK, mgr_->GetAttributeDataType(group, 1, &type));
  EXPECT_EQ(kDmiTypeInteger, type);
  // Attribute 9 does not exist in the group, so its type is refused.
  EXPECT_EQ(E_FAIL, mgr_->GetAttributeDataType(group, 9, &type));
  DmiAccessMode access{};
  EXPECT_EQ(S_OK, mgr_->GetAttributeAccess(group, 2, &access));
  EXPECT_EQ(2u, static_cast<uint32_t>(access));
  EXPECT_EQ(S_OK, mgr_->IsKey(group, 3));
  EXPECT_EQ(E_FAIL, mgr_->IsKey(group, 2));
  DmiAttributeIds keys{};
  EXPECT_EQ(S_OK, mgr_->GetKeyIds(group, &keys));
  ASSERT_EQ(2u, keys.size);
  // The group has two key attributes, and the second is attribute 3; attribute 2 is not a key.
  EXPECT_EQ(3u, keys.list[1]);

  // Raises attribute 1's access to 2, the value attribute 2 already has.
  EXPECT_EQ(S_OK, mgr_->PromoteAccess(group, 1));
  EXPECT_EQ(S_OK, mgr_->GetAttributeAccess(group, 1, &access));
  EXPECT_EQ(2u, static_cast<uint32_t>(access));
  // ChangeValue rewrites the attribute's MIF text in place, with the new value followed by a
  // space.
  EXPECT_EQ(S_OK, mgr_->ChangeValue(group, 1, u"Value", u"9"));
  EXPECT_EQ(std::u16string(u"Name = \"Size\"\nAccess = Read-Write\nValue = 9 \n"),
            group->attributes[0].text);
  EXPECT_EQ(E_FAIL, mgr_->ChangeValue(group, 1, u"Value", u"12345"));

  // A handle no plug-in owns, and the forms that take a class name.
  MifGroupRecord stranger = *group;
  // The copy holds the same fields at another address and is refused, so ownership follows the
  // record's address, not its contents.
  EXPECT_EQ(E_FAIL, mgr_->GetAttributeCount(&stranger, &count));
  EXPECT_EQ(E_FAIL, mgr_->GetStringDefinition(&stranger, 1, &text));
  EXPECT_EQ(E_FAIL, mgr_->IsKey(&stranger, 3));
  // The class-name forms fail here even though the class is known to the table.
  EXPECT_EQ(E_FAIL, mgr_->GetAttributeCount(u"Test|Shared|001", &count));
  EXPECT_EQ(E_FAIL, mgr_->IsKey(u"Test|Shared|001", 3));
  EXPECT_EQ(E_FAIL, mgr_->GetAttributeDataType(u"Test|Shared|001", 1, &type));
}

TEST_F(DllMgrTest, AFolderWithoutPluginsFailsAndSaysSo) {
  // Without the mapping suffix the file is not counted, so the build fails with no plug-in.
  Add(kAlpha, "libalpha.so");
  EXPECT_EQ(E_FAIL, mgr_->BuildGroupInfoTable(dir_));
  EXPECT_EQ(0, mgr_->GroupInfoTableBuilt());
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("cdllmgr: line: ")) << log;
  // The log line carries a "cdllmgr: line: " prefix before the message about the folder.
  EXPECT_NE(std::string::npos, log.find(": No DLL found in " + dir_ + ".")) << log;
  EXPECT_EQ("no mapping plug-in (*" + std::string(kMappingPluginSuffix) + ") in " + dir_,
            mgr_->LoadProblems());
  // A folder that does not exist fails the build as well.
  EXPECT_EQ(E_FAIL, mgr_->BuildGroupInfoTable(dir_ + "/missing"));
}

TEST_F(DllMgrTest, APluginWithoutTheExportGetsNoEntry) {
  // First by name, and holding the classes of alpha, but not loadable as a plug-in.
  Add(kNoEntry, "liba_no_entry.mapping.so");
  Add(kBeta);
  ASSERT_EQ(S_OK, mgr_->BuildGroupInfoTable(dir_));
  EXPECT_EQ(u"beta shared", Definition(Known(u"Test|Shared|001")));
  MifGroupRecord* handle = nullptr;
  EXPECT_EQ(E_FAIL, mgr_->KnownClass(u"Test|OnlyA|001", nullptr, &handle));
  EXPECT_FALSE(platform::Module::IsLoaded(Path("liba_no_entry.mapping.so")));
  EXPECT_EQ(Path("liba_no_entry.mapping.so") + " does not load as a mapping plug-in: has no entry " +
                kMappingPluginEntry,
            mgr_->LoadProblems());
}

TEST_F(DllMgrTest, PluginsOthersCanWriteAreNeverLoaded) {
  Add(kAlpha);
  Add(kBeta);
  // Mode 0666 lets other accounts write the file, so the build skips it and beta takes the shared
  // class.
  ASSERT_TRUE(platform::SetFileMode(Path(kAlpha), 0666));
  ASSERT_EQ(S_OK, mgr_->BuildGroupInfoTable(dir_));
  EXPECT_EQ(u"beta shared", Definition(Known(u"Test|Shared|001")));
  MifGroupRecord* handle = nullptr;
  EXPECT_EQ(E_FAIL, mgr_->KnownClass(u"Test|OnlyA|001", nullptr, &handle));
  EXPECT_FALSE(platform::Module::IsLoaded(Path(kAlpha)));
  EXPECT_EQ(Path(kAlpha) + " can be changed by other accounts: not loaded", mgr_->LoadProblems());
  mgr_->ReleaseAll();

  // Nor anything in a folder others can write.
  ASSERT_TRUE(platform::SetFileMode(Path(kAlpha), 0755));
  // With the folder writable by others, the build still returns S_OK but loads no plug-in, so even
  // the shared class is unknown.
  ASSERT_TRUE(platform::SetFileMode(dir_, 0777));
  ASSERT_EQ(S_OK, mgr_->BuildGroupInfoTable(dir_));
  EXPECT_EQ(E_FAIL, mgr_->KnownClass(u"Test|Shared|001", nullptr, &handle));
  EXPECT_NE(std::string::npos, Log().find(dir_ + " can be changed by other accounts")) << Log();
  EXPECT_EQ(dir_ + " can be changed by other accounts: no mapping plug-in loaded", mgr_->LoadProblems());
  ASSERT_TRUE(platform::SetFileMode(dir_, 0755));
}

TEST_F(DllMgrTest, ThreadsLoadTextsWhileOthersLoadAndRelease) {
  Add(kWendle);
  Add(kAlpha);
  ASSERT_EQ(S_OK, mgr_->BuildGroupInfoTable(dir_));
  // Four reader threads each run 200 rounds, loading and releasing Wendle's strings. A fifth
  // thread loads and releases alpha's shared class in the same rounds.
  constexpr int kReaders = 4;
  constexpr int kRounds = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        MifGroupRecord* handle = nullptr;
        const char16_t* text = nullptr;
        if (mgr_->KnownClass(u"TessalyStringResource", nullptr, &handle) != S_OK ||
            mgr_->GetStringDefinition(handle, 1 + (i + t) % 2, &text) != S_OK ||
            std::u16string(text) != ((i + t) % 2 == 0 ? u"iso8859-1" : u"unicode")) {
          ++failures;
        }
        if (handle != nullptr) mgr_->Release(handle);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      MifGroupRecord* handle = nullptr;
      if (mgr_->KnownClass(u"Test|Shared|001", nullptr, &handle) != S_OK) ++failures;
      mgr_->Release(handle);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  // Every handle was released, so Wendle is unloaded when the threads finish.
  EXPECT_FALSE(platform::Module::IsLoaded(Path(kWendle)));
}

}  // namespace
