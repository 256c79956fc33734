// The install and uninstall commands against the real compiler and
// database: a three-language component and its indication, a failing
// second file that leaves everything as it was, the refusals, and the
// uninstall of a language, a group and the component.
#include "servicelayer/runtime/install/install_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "servicelayer/db/db_files.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/audit/audit_hooks.h"
#include "servicelayer/runtime/command/command_block.h"
#include "servicelayer/runtime/handlers/cmd_db_handler.h"
#include "servicelayer/runtime/install/inst_indication.h"
#include "servicelayer/runtime/install/mif_install.h"
#include "servicelayer/runtime/namecache/name_cache.h"
#include "servicelayer/runtime/response/language_state.h"
#include "tests/servicelayer/db/db_files_test_util.h"
#include "tests/servicelayer/dbfiles/dbfiles_test_util.h"
#include "tests/support/indication_decoder.h"

namespace {

namespace fs = std::filesystem;

// The service layer's own MIF, installed in SetUp, so it becomes component 1 and the tested
// installs start at 2.
const std::string kOwnMif = std::string(DMI_SOURCE_DIR) + "/servicelayer/runtime/startup/Kestrin.mif";

// Records what the install hooks reported: each delivered indication block, each (component, kind)
// class-table change, and the running sum of component count changes.
struct Seen {
  std::vector<std::vector<uint8_t>> indications;
  std::vector<std::pair<uint32_t, uint32_t>> classTable;
  int32_t components = 0;
};
// The hook lambdas capture nothing, so they reach the fixture's record through this pointer, which
// SetUp sets and TearDown clears.
Seen* gSeen = nullptr;

// A component list answer for `component` named "Sample" with one group.
bool fakeList(uint32_t code, uint32_t component, uint32_t group, std::vector<uint8_t>* out,
              uint32_t* count) {
  // Follows ComponentList's layout: 72 bytes, the entry at +0, "Sample" counted at +44, and group
  // 1 with "Grp1" at +28 and +36.
  out->assign(72, 0);
  uint8_t* p = out->data();
  // Code 0x200 gets the component entry for `component`; any other code gets a group entry for
  // `group`.
  bytes::Put32(p, code == 0x200 ? component : group);
  bytes::Put32(p + 8, 44);
  bytes::Put32(p + 12, code == 0x200 ? 1 : 0);
  bytes::Put32(p + 16, code == 0x200 ? 28 : 0);
  bytes::Put32(p + 28, 1);
  bytes::Put32(p + 32, 36);
  bytes::Put32(p + 36, 4);
  std::memcpy(p + 40, "Grp1", 4);
  bytes::Put32(p + 44, 6);
  std::memcpy(p + 48, "Sample", 6);
  if (code != 0x200) {  // a group entry: name at +4, no class, no keys
    bytes::Put32(p + 4, 44);
    // Overwrites the class offset written above, so the group entry has none.
    bytes::Put32(p + 8, 0);
  }
  *count = 1;
  // Always answers one entry with success, whatever component or group is asked for.
  return true;
}

// An install or uninstall block: the header, the code's fields and the
// strings after them, with a confirm area of `confirm` bytes behind.
class Block {
 public:
  // +0 is the level constant, +4 the code, +28 the confirm size and +64 the component. The total
  // length at +8 is written only by View.
  Block(uint32_t code, uint32_t component, uint32_t confirm = 1024) : confirm_(confirm) {
    b_.assign(cmd::kHeaderSize + 32, 0);
    bytes::Put32(b_.data(), 0x444D4931);
    bytes::Put32(b_.data() + 4, code);
    bytes::Put32(b_.data() + 28, confirm);
    bytes::Put32(b_.data() + 64, component);
  }
  void Set(uint32_t off, uint32_t v) {
    // Grows the block with zeros when the offset lies past its end, so a field can be set before
    // the strings behind it exist.
    if (b_.size() < off + 4) b_.resize(off + 4, 0);
    bytes::Put32(b_.data() + off, v);
  }
  uint32_t Counted(const std::string& s) {
    // Appends at the current end without alignment. For example, a 15-character text after a block
    // ending at 100 sits at 100 and takes bytes 100 to 118.
    uint32_t at = static_cast<uint32_t>(b_.size());
    b_.resize(at + 4 + s.size());
    bytes::Put32(b_.data() + at, static_cast<uint32_t>(s.size()));
    std::memcpy(b_.data() + at + 4, s.data(), s.size());
    return at;
  }
  // File items go at +72; reserve them first.
  void Files(const std::vector<std::pair<uint32_t, std::string>>& files) {
    // +68 holds the count and +72 the 8-byte items, each a file type and the offset of its counted
    // string. The item area must exist before any string is appended, or Counted would place the
    // first string where later items go. InstallThree passes type 3 items with the MIF text itself
    // and type 2 items with a written file's path.
    Set(68, static_cast<uint32_t>(files.size()));
    if (b_.size() < 72 + 8 * files.size()) b_.resize(72 + 8 * files.size(), 0);
    for (size_t i = 0; i < files.size(); ++i) {
      Set(static_cast<uint32_t>(72 + 8 * i), files[i].first);
      uint32_t at = Counted(files[i].second);
      Set(static_cast<uint32_t>(76 + 8 * i), at);
    }
  }
  BlockView View() {
    // Writes the final length at +8, then copies the block into all_ with `confirm_` zero bytes
    // behind. The view points into all_, so a later Set changes only b_, and a later View rebuilds
    // all_.
    Set(8, static_cast<uint32_t>(b_.size()));
    length_ = static_cast<uint32_t>(b_.size());
    all_ = b_;
    all_.resize(length_ + confirm_, 0);
    return BlockView(all_.data(), length_, confirm_);
  }
  // The confirm area starts right after the block's length, so offsets here are relative to it.
  uint32_t Confirm32(uint32_t off) const { return bytes::Get32(all_.data() + length_ + off); }
  const uint8_t* ConfirmData() const { return all_.data() + length_; }

 private:
  std::vector<uint8_t> b_, all_;
  uint32_t confirm_ = 0, length_ = 0;
};

class InstallCommandsTest : public dbtest::DmiPathTest {
 protected:
  void SetUp() override {
    OsGlobalLockGuard lock;
    DmiPathTest::SetUp();
    uint32_t existing = 0;
    ASSERT_EQ(0u, SlDbOpen(&existing));
    LangInstallDbHooks();
    ASSERT_EQ(0u, MifInstallFile(kOwnMif.c_str()));
    ASSERT_EQ(0u, DbCommit(DbHandle()));
    gSeen = &seen_;
    InstHooks h;
    // With fakeList as the list hook, every indication carries its fixed 72-byte answer rather
    // than one read from the database.
    h.listAnswer = fakeList;
    h.deliver = [](std::vector<uint8_t>* b) { gSeen->indications.push_back(*b); };
    h.updateClassTable = [](uint32_t c, uint32_t k) { gSeen->classTable.emplace_back(c, k); };
    h.countComponents = [](int32_t d) { gSeen->components += d; };
    InstSetHooks(&h);
    NameCacheInstallDbHooks();
    ASSERT_EQ(1, NameCacheBuild());
  }
  void TearDown() override {
    OsGlobalLockGuard lock;
    InstSetHooks(nullptr);
    NameCacheClear();
    LangClearCurrent();
    gSeen = nullptr;
    DmiPathTest::TearDown();
  }
  std::string Mif(const char* lang, const char* word) { return dbfilestest::SampleMif(lang, word); }
  std::string WriteFile(const std::string& name, const std::string& text) {
    std::string p = Path(name);
    std::ofstream(p) << text;
    return p;
  }
  // Installs the sample in three languages; its id.
  uint32_t InstallThree(uint32_t code = cmd::kCiInstall) {
    // Component 0 asks for a new id; the command writes the assigned id into the block's component
    // field, which is read back through the view.
    Block b(code, 0);
    b.Files({{3, Mif("en|US|iso8859-1", "Acme")},
             {2, WriteFile("fr.mif", Mif("fr|FR|iso8859-1", "Acme"))},
             {2, WriteFile("de.mif", Mif("de|DE|iso8859-1", "Acme"))}});
    BlockView v = b.View();
    EXPECT_EQ(0u, InstInstall(v, 0));
    return v.component();
  }
  std::vector<std::string> Scratch() {
    std::vector<std::string> out;
    // Work files are those whose names start with "mif" or "install-". The .err reports are left
    // out of the count because the failing-install test expects one.
    for (auto& e : fs::directory_iterator(dir_ / "mifdb")) {
      std::string n = e.path().filename().string();
      bool work = n.rfind("mif", 0) == 0 || n.rfind("install-", 0) == 0;
      if (work && e.path().extension() != ".err") out.push_back(n);
    }
    return out;
  }
  Seen seen_;
};

TEST_F(InstallCommandsTest, ThreeFilesMakeOneComponentWithThreeLanguagesAndOneIndication) {
  OsGlobalLockGuard lock;
  uint32_t c = InstallThree();
  // The own component is 1, so the sample gets 2.
  ASSERT_EQ(2u, c);
  EXPECT_EQ(3, DbCountLanguages(c));
  EXPECT_TRUE(Scratch().empty()) << "no MIF text or copy is left in mifdb";
  EXPECT_EQ(1, seen_.components);
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{c, 0}}), seen_.classTable);
  char* name = NameCacheGetComponentName(c);
  ASSERT_NE(nullptr, name);
  EXPECT_STREQ("Sample", name);
  std::free(name);
  ASSERT_EQ(1u, seen_.indications.size());
  // The whole block: header, description at 136, the relocated list answer.
  std::vector<uint8_t> want(144, 0);
  for (auto [off, v] : std::vector<std::pair<uint32_t, uint32_t>>{
           {0, 0x444D3230}, {4, 2}, {8, 216}, {12, 1}, {48, 144}, {52, 56}, {56, 136}, {60, 0},
           {136, 4}})
    bytes::Put32(want.data() + off, v);
  std::memcpy(want.data() + 140, "Acme", 4);
  std::vector<uint8_t> list;
  uint32_t n = 0;
  // The hook answered with fakeList's bytes, so the expected tail is that answer shifted by 144.
  fakeList(0x200, c, 0, &list, &n);
  ASSERT_TRUE(InstRelocateComponentList(list.data(), 72, 1, 144));
  want.insert(want.end(), list.begin(), list.end());
  EXPECT_EQ(want, seen_.indications[0]);
}

TEST_F(InstallCommandsTest, FailingSecondFileLeavesEverythingAsItWas) {
  OsGlobalLockGuard lock;
  uint32_t before = DbGetHighestComponentId();
  // Records the live file's size, to show that the failed install wrote nothing to it.
  uint64_t dbSize = fs::file_size(SlDbLivePath());
  Block b(cmd::kAddComponent, 0);
  // The second file compiles but does not fit the first: its merge fails
  // after both components' groups were looked at.
  std::string other = Mif("fr|FR|iso8859-1", "Acme");
  // Each replace hits the first remaining occurrence, so the two calls together change both
  // classes to 002.
  other.replace(other.find("Acme|Disk|001"), 13, "Acme|Disk|002");
  other.replace(other.find("Acme|Disk|001"), 13, "Acme|Disk|002");
  other.replace(other.find("Type = String(12)"), 17, "Type = Integer");
  b.Files({{3, Mif("en|US|iso8859-1", "Acme")}, {3, other}});
  BlockView v = b.View();
  uint32_t rc = InstInstall(v, 0);
  EXPECT_EQ(SLERR_BAD_MIF_FILE, rc);
  EXPECT_EQ(before, DbGetHighestComponentId());
  EXPECT_EQ(nullptr, DbFindComponent(before + 1));
  EXPECT_EQ(dbSize, fs::file_size(SlDbLivePath()));
  uint32_t next = 0;
  EXPECT_EQ(0, NameCacheNextGroupId(before + 1, 0, &next)) << "nothing cached for it";
  EXPECT_EQ(0, NameCacheNextGroupId(before + 2, 0, &next)) << "nor for the second file";
  EXPECT_EQ(0, seen_.components);
  EXPECT_TRUE(seen_.classTable.empty());
  EXPECT_TRUE(seen_.indications.empty());
  // The compiler's messages: in the confirm after the id word, and in an
  // error file.
  uint32_t count = b.Confirm32(4);
  ASSERT_GT(count, 0u);
  EXPECT_EQ(count, v.confirmCount());
  uint32_t first = b.Confirm32(8);
  std::string text(reinterpret_cast<const char*>(b.ConfirmData()) + first + 4, b.Confirm32(first));
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(text[0] == '3' || text[0] == '4') << text;  // an error's code

  bool errFile = false;
  for (auto& e : fs::directory_iterator(dir_ / "mifdb")) errFile = errFile || e.path().extension() == ".err";
  EXPECT_TRUE(errFile);
  EXPECT_TRUE(Scratch().empty());
}

TEST_F(InstallCommandsTest, TextInstallsLeaveOneReport) {
  OsGlobalLockGuard lock;
  // Every install of MIF text compiles a new scratch copy; its report and
  // work files must not pile up in mifdb, in either mode.
  for (bool installMode : {false, true}) {
    DbSetInstallMode(installMode);
    for (int round = 0; round < 3; ++round) {
      Block b(cmd::kAddComponent, 0);
      b.Files({{3, Mif("en|US|iso8859-1", "Acme")}});
      BlockView v = b.View();
      ASSERT_EQ(0u, InstInstall(v, 0));
    }
  }
  DbSetInstallMode(false);
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir_ / "mifdb")) {
    std::string n = e.path().filename().string();
    if (n.rfind("miftext", 0) == 0 && n != "miftext.err") left.push_back(n);
  }
  // gtest builds the message only when the check fails, so left[0] is read only when left holds at
  // least one name.
  EXPECT_TRUE(left.empty()) << left.size() << " left, the first " << left[0];
}

TEST_F(InstallCommandsTest, Refusals) {
  OsGlobalLockGuard lock;
  uint32_t c = InstallThree();
  // Mode 0600 leaves the file readable by its owner only, so the case run with uid 65534 cannot
  // read it.
  std::string closed = WriteFile("closed.mif", Mif("en|US|iso8859-1", "Acme"));
  ::chmod(closed.c_str(), 0600);
  // Each case gives the code and component, the file items, a handle for +12, one extra word
  // (offset and value, 0 for none), the requester's uid and the expected status.
  struct Case {
    const char* name;
    uint32_t code, component;
    std::vector<std::pair<uint32_t, std::string>> files;
    uint32_t handle, extraOff, extraValue;
    uint32_t uid;
    uint32_t status;
  } cases[] = {
      {"no file", cmd::kCiInstall, 0, {}, 0, 0, 0, 0, SLERR_ILL_FORMED_COMMAND},
      {"handle given", cmd::kCiInstall, 0, {{3, "x"}}, 7, 0, 0, 0, SLERR_ILLEGAL_HANDLE},
      {"file type 4", cmd::kAddComponent, 0, {{4, "x"}}, 0, 0, 0, 0, SLERR_INVALID_FILE_TYPE},
      {"install with a component id", cmd::kCiInstall, 5, {{3, "x"}}, 0, 0, 0, 0,
       SLERR_ILL_FORMED_COMMAND},
      {"group for 3 languages, 1 file", cmd::kAddGroup, c, {{7, "x"}}, 0, 0, 0, 0,
       SLERR_ILL_FORMED_COMMAND},
      {"language to the own component", cmd::kAddLanguage, 1, {{3, "x"}}, 0, 0, 0, 0,
       SLERR_ILL_FORMED_COMMAND},
      {"language to a missing one", cmd::kAddLanguage, 9, {{3, "x"}}, 0, 0, 0, 0,
       DBERR_COMPONENT_NOT_FOUND},
      {"a file its requester may not read", cmd::kAddComponent, 0, {{2, closed}}, 0, 0, 0, 65534,
       SLERR_ILL_FORMED_COMMAND},
      {"uninstall own", cmd::kCiUninstall, 1, {}, 0, 0, 0, 0, SLERR_CANT_UNINSTALL_SL_COMPONENT},
      {"delete own", cmd::kDeleteComponent, 1, {}, 0, 0, 0, 0, SLERR_CANT_UNINSTALL_SL_COMPONENT},
      {"own language", cmd::kDeleteLanguage, 1, {}, 0, 0, 0, 0,
       SLERR_CANT_UNINSTALL_COMPONENT_LANGUAGE},
      {"own group", cmd::kDeleteGroup, 1, {}, 0, 68, 4, 0, SLERR_CANT_UNINSTALL_GROUP},
      {"group 1", cmd::kDeleteGroup, c, {}, 0, 68, 1, 0, SLERR_CANT_UNINSTALL_GROUP},
      {"missing group", cmd::kDeleteGroup, c, {}, 0, 68, 9, 0, DBERR_GROUP_NOT_FOUND},
      {"uninstall with a handle", cmd::kCiUninstall, c, {}, 3, 0, 0, 0, SLERR_ILLEGAL_HANDLE},
      {"missing component", cmd::kDeleteComponent, 9, {}, 0, 0, 0, 0, DBERR_COMPONENT_NOT_FOUND},
      {"component 0", cmd::kDeleteComponent, 0, {}, 0, 0, 0, 0, DBERR_COMPONENT_NOT_FOUND},
      {"uninstall component 0", cmd::kCiUninstall, 0, {}, 0, 0, 0, 0, DBERR_COMPONENT_NOT_FOUND},
      {"no language given", cmd::kDeleteLanguage, c, {}, 0, 68, 0, 0, SLERR_ILL_FORMED_COMMAND},
      {"language offset outside", cmd::kDeleteLanguage, c, {}, 0, 68, 5000, 0,
       SLERR_ILL_FORMED_COMMAND},
  };
  // Reset after InstallThree so the checks below show that the refusals reported nothing.
  seen_ = Seen{};
  uint32_t highest = DbGetHighestComponentId();
  for (const Case& k : cases) {
    Block b(k.code, k.component);
    // Files writes the count at +68, so it runs only for cases with files or for kCiInstall, whose
    // empty list gives count 0. The other cases keep +68 free for their extra word, a group id or
    // the offset of a language string.
    if (!k.files.empty() || k.code == cmd::kCiInstall) b.Files(k.files);
    if (k.handle != 0) b.Set(12, k.handle);
    if (k.extraOff != 0) b.Set(k.extraOff, k.extraValue);
    BlockView v = b.View();
    bool install = k.code == cmd::kCiInstall || k.code == cmd::kAddComponent ||
                   k.code == cmd::kAddGroup || k.code == cmd::kAddLanguage;
    // Install codes go to InstInstall with the requester's uid; the rest go to InstUninstall.
    EXPECT_EQ(k.status, install ? InstInstall(v, k.uid) : InstUninstall(v)) << k.name;
  }
  // After every refusal the component still has its three languages, and no new id was handed out.
  EXPECT_EQ(3, DbCountLanguages(c));
  EXPECT_EQ(highest, DbGetHighestComponentId());
  EXPECT_TRUE(seen_.indications.empty());
  EXPECT_TRUE(seen_.classTable.empty());
}

TEST_F(InstallCommandsTest, UninstallLanguageGroupAndComponent) {
  OsGlobalLockGuard lock;
  uint32_t c = InstallThree();
  seen_ = Seen{};
  {  // the first variant is the one that cannot go
    Block b(cmd::kDeleteLanguage, c);
    b.Set(68, b.Counted("en|US|iso8859-1"));
    BlockView v = b.View();
    EXPECT_EQ(SLERR_CANT_UNINSTALL_COMPONENT_LANGUAGE, InstUninstall(v));
  }
  {
    Block b(cmd::kDeleteLanguage, c);
    // The first two parts are swapped and the case differs, yet this still removes the French
    // variant; the indication carries the stored spelling.
    b.Set(68, b.Counted("FR|fr|ISO8859-1"));
    BlockView v = b.View();
    ASSERT_EQ(0u, InstUninstall(v));
    EXPECT_EQ(2, DbCountLanguages(c));
  }
  ASSERT_EQ(1u, seen_.indications.size());
  std::string lang;
  // The language block is 113 bytes with the text counted at 88, as InstLanguageBlock builds it;
  // the uninstall's type is 16.
  ASSERT_TRUE(indtest::Reader(seen_.indications[0].data(), 113).Counted(88, &lang));
  EXPECT_EQ("fr|FR|iso8859-1", lang);
  EXPECT_EQ(16u, bytes::Get32(seen_.indications[0].data() + 4));
  {  // group 2 goes from both remaining variants
    Block b(cmd::kDeleteGroup, c);
    b.Set(68, 2);
    BlockView v = b.View();
    ASSERT_EQ(0u, InstUninstall(v));
    for (const char* l : {"en|US|iso8859-1", "de|DE|iso8859-1"}) {
      // Each remaining variant is made current with match mode 1 before group 2 is looked up, so
      // the lookup is checked in that language.
      LangSetCurrent(l, static_cast<uint32_t>(std::strlen(l)));
      LangSetMatchMode(1);
      EXPECT_EQ(nullptr, DbFindGroup(c, 2)) << l;
      EXPECT_NE(nullptr, DbFindGroup(c, 1)) << l;
    }
    LangClearCurrent();
    LangSetMatchMode(0);
    uint32_t next = 9;
    // With group 2 gone, the name cache has no group after 1 and answers 0.
    ASSERT_EQ(1, NameCacheNextGroupId(c, 1, &next));
    EXPECT_EQ(0u, next);
  }
  {
    Block b(cmd::kCiUninstall, c);
    BlockView v = b.View();
    ASSERT_EQ(0u, InstUninstall(v));
    EXPECT_EQ(nullptr, DbFindComponent(c));
  }
  // The three indications are the language (type 16), the group (18) and the component delete (3,
  // body at 80, as InstComponentDeletedBlock builds it).
  ASSERT_EQ(3u, seen_.indications.size());
  EXPECT_EQ(18u, bytes::Get32(seen_.indications[1].data() + 4));
  EXPECT_EQ(3u, bytes::Get32(seen_.indications[2].data() + 4));
  EXPECT_EQ(80u, bytes::Get32(seen_.indications[2].data() + 48));
  // seen_ was reset after the install, so the uninstall alone brings the component count to -1.
  // The class table got kind 2 for the group and kind 1 for the component.
  EXPECT_EQ(-1, seen_.components);
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{c, 2}, {c, 1}}), seen_.classTable);
  // Everything survives a reopen.
  ASSERT_EQ(0u, DbClose(1));
  uint32_t existing = 0;
  ASSERT_EQ(0u, SlDbOpen(&existing));
  EXPECT_EQ(nullptr, DbFindComponent(c));
}

TEST_F(InstallCommandsTest, ALanguageInstallIsAGroupChangeOfTheClassTable) {
  OsGlobalLockGuard lock;
  uint32_t c = InstallThree();
  // Adds a new language to the existing component c, given as MIF text.
  Block b(cmd::kAddLanguage, c);
  b.Files({{3, Mif("es|ES|iso8859-1", "Acme")}});
  BlockView v = b.View();
  ASSERT_EQ(0u, InstInstall(v, 0));
  EXPECT_EQ(4, DbCountLanguages(c));
  // Kind 0 would add the component to the class table a second time.
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{c, 0}, {c, 2}}), seen_.classTable);
}

// What a get (group 1, attribute 1) answers through handler 0 for the
// block's language (none when empty): the text, or "" on failure.
std::string ManufacturerIn(uint32_t component, const std::string& language) {
  // Code 0x300 with a 512-byte confirm: +68 is group 1, +80 attribute 1, and +20 the offset of the
  // counted language when one is given.
  Block b(0x300, component, 512);
  b.Set(36, 1);
  b.Set(68, 1);
  b.Set(80, 1);
  if (!language.empty()) b.Set(20, b.Counted(language));
  BlockView v = b.View();
  TmData data;
  uint32_t r = kTmContinue;
  // Steps the handler directly, outside the task manager, for at most 100 steps while it asks to
  // continue.
  for (int i = 0; i < 100 && r == kTmContinue; ++i) r = CmdDbHandler(v, data);
  // Success needs status 0 and exactly one confirm entry. The value's counted text is found
  // through the offset at confirm +12, and its trailing NUL bytes are dropped.
  if (v.status() != 0 || v.confirmCount() != 1) return "";
  const uint8_t* confirm = v.data() + v.length();
  const uint32_t at = bytes::Get32(confirm + 12);
  std::string text(reinterpret_cast<const char*>(confirm + at + 4), bytes::Get32(confirm + at));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// A language added later, with values of its own, is read only by a
// command in that language; one without a language reads the language the
// component was installed in first.
TEST_F(InstallCommandsTest, AGetWithoutALanguageReadsTheFirstInstalledLanguage) {
  OsGlobalLockGuard lock;
  Block install(cmd::kCiInstall, 0);
  // "Erst" goes in under German first and "Zweit" under English added later, so each returned
  // value shows which variant a get read.
  install.Files({{3, Mif("de|DE|iso8859-1", "Erst")}});
  BlockView iv = install.View();
  ASSERT_EQ(0u, InstInstall(iv, 0));
  const uint32_t c = iv.component();
  Block add(cmd::kAddLanguage, c);
  add.Files({{3, Mif("en|US|iso8859-1", "Zweit")}});
  BlockView av = add.View();
  ASSERT_EQ(0u, InstInstall(av, 0));
  ASSERT_EQ(2, DbCountLanguages(c));
  const struct {
    const char* language;
    const char* expected;
  } cases[] = {{"", "Erst"}, {"en|US|iso8859-1", "Zweit"}, {"de|DE|iso8859-1", "Erst"}};
  for (const auto& t : cases) EXPECT_EQ(t.expected, ManufacturerIn(c, t.language)) << t.language;
}

std::vector<std::pair<uint32_t, std::string>>* gAudited = nullptr;
uint32_t RecordAudit(AuditRecord* r) {
  std::string name;
  // componentName's size counts a terminator, which the -1 drops; a record with no name stores an
  // empty string.
  if (r->componentName != nullptr) name.assign(r->componentName->body, r->componentName->size - 1);
  gAudited->emplace_back(r->command, name);
  return 1;
}

// The name is gone with the component: the record carries the one read
// before; so does a refused uninstall's.
TEST_F(InstallCommandsTest, UninstallRecordsCarryTheComponentsName) {
  OsGlobalLockGuard lock;
  uint32_t c = InstallThree();
  std::vector<std::pair<uint32_t, std::string>> audited;
  gAudited = &audited;
  AuditSetMonitor(RecordAudit);
  CallerInfo caller;
  struct Case {
    uint32_t code, component, status;
  } cases[] = {{cmd::kDeleteGroup, c, 0}, {cmd::kCiUninstall, 1, SLERR_CANT_UNINSTALL_SL_COMPONENT},
               {cmd::kCiUninstall, c, 0}};
  for (const Case& k : cases) {
    Block b(k.code, k.component);
    if (k.code == cmd::kDeleteGroup) b.Set(68, 2);
    BlockView v = b.View();
    AuditUninstall(v, &caller, InstUninstall);
    EXPECT_EQ(k.status, v.status()) << std::hex << k.code;
  }
  AuditSetMonitor(nullptr);
  gAudited = nullptr;
  EXPECT_EQ(nullptr, DbFindComponent(c));
  ASSERT_EQ(3u, audited.size());
  // The records hold 532 for the group delete and 530 for both uninstalls. The refused one still
  // names the own component.
  EXPECT_EQ((std::pair<uint32_t, std::string>{532, "Sample"}), audited[0]);
  EXPECT_EQ(530u, audited[1].first);
  EXPECT_FALSE(audited[1].second.empty());
  EXPECT_EQ((std::pair<uint32_t, std::string>{530, "Sample"}), audited[2]);
}

}  // namespace
