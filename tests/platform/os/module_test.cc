/*
 * Checks how a system library name turns into a shared-object file name and path, and how a Module
 * loads a library, finds exports by name and by ordinal, reports failures through error codes,
 * LastError and LastLoadError, and hands its handle over when moved. The test libraries testmod_a
 * and testmod_b export the same names with different results. testmod_notable has no ordinal
 * table, and testmod_future has a table of a version the loader does not accept. Every load goes
 * through LibraryPath, so the bin/ and lib/ layout checked early is what the later tests rely on.
 */
#include "platform/os/module.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "platform/os/win32_error.h"

namespace platform {
namespace {

using IdentityFn = uint32_t (*)();
using TimesFn = uint32_t (*)(uint32_t);

// A trailing ".dll" in any letter case is dropped and the stem, case kept, gets "lib" and ".so". A
// name that already ends in ".so" stays whole. Backslashes become slashes, and only the final
// component gets the prefix. An empty stem still yields "lib.so".
TEST(LibraryFileNameTest, MapsSystemNamesToSharedObjects) {
  const struct {
    const char* systemName;
    const char* fileName;
  } kCases[] = {
      {"Tamsel.dll", "libTamsel.so"},
      {"TAMSEL.DLL", "libTAMSEL.so"},
      {"Tamsel.Dll", "libTamsel.so"},
      {"Tamsel", "libTamsel.so"},
      {"libTamsel.so", "libTamsel.so"},
      {"Tamsel.dll.so", "Tamsel.dll.so"},
      {"sub/Tamsel.dll", "sub/libTamsel.so"},
      {"sub\\Tamsel.dll", "sub/libTamsel.so"},
      {".dll", "lib.so"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.fileName, LibraryFileName(c.systemName)) << c.systemName;
  }
}

TEST(LibraryPathTest, FindsTheLibraryBesideOrInLib) {
  // The program directory must be absolute and have no trailing slash, or the parent computed
  // below would be wrong.
  const std::string dir = ProgramDirectory();
  ASSERT_FALSE(dir.empty());
  ASSERT_EQ('/', dir.front());
  ASSERT_NE('/', dir.back());

  // Tests run from bin/, their libraries sit in lib/ beside it.
  const std::string parent = dir.substr(0, dir.rfind('/'));
  EXPECT_EQ(parent + "/lib/libtestmod_a.so", LibraryPath("testmod_a.dll"));
  // Nothing anywhere: the form beside the program.
  EXPECT_EQ(dir + "/libno_such_module.so", LibraryPath("no_such_module.dll"));
}

class ModuleTest : public ::testing::Test {
 protected:
  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
  // void. The error starts at 0xFFFFFFFF, so a success has to write kErrorSuccess into it.
  static Module LoadOrFail(const char* systemName) {
    uint32_t error = 0xFFFFFFFF;
    Module m = Module::LoadSystemLibrary(systemName, &error);
    EXPECT_TRUE(m.loaded()) << systemName << ": " << Module::LastLoadError();
    EXPECT_EQ(kErrorSuccess, error);
    return m;
  }
};

TEST_F(ModuleTest, SameNameAnswersThroughEachModulesOwnHandle) {
  Module a = LoadOrFail("testmod_a.dll");
  Module b = LoadOrFail("testmod_b.dll");
  ASSERT_TRUE(a.loaded() && b.loaded());
  EXPECT_EQ(LibraryPath("testmod_a.dll"), a.path());

  // By name.
  auto idA = a.SymbolAs<IdentityFn>("ModuleIdentity");
  auto idB = b.SymbolAs<IdentityFn>("ModuleIdentity");
  ASSERT_NE(nullptr, idA);
  ASSERT_NE(nullptr, idB);
  // Same export name, different result: each lookup goes through its own module's handle.
  EXPECT_EQ(0xAu, idA());
  EXPECT_EQ(0xBu, idB());

  // By ordinal: each table has its own numbering for the same names, and a
  // library's internal call reaches its own copy of the name.
  const struct {
    const Module* module;
    uint32_t identityOrdinal;
    uint32_t timesOrdinal;
    uint32_t identity;
  } kCases[] = {{&a, 3, 7, 0xA}, {&b, 5, 3, 0xB}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.module->path());
    auto identity = c.module->OrdinalAs<IdentityFn>(c.identityOrdinal);
    auto times = c.module->OrdinalAs<TimesFn>(c.timesOrdinal);
    ASSERT_NE(nullptr, identity);
    ASSERT_NE(nullptr, times);
    EXPECT_EQ(c.identity, identity());
    EXPECT_EQ(c.identity * 3, times(3));
  }
}

TEST_F(ModuleTest, HiddenExportIsReachableOnlyByOrdinal) {
  Module a = LoadOrFail("testmod_a.dll");
  // ModuleSecret has no name lookup, yet ordinal 12 reaches it; a's table counts 3 entries,
  // matching the three ordinals used for a here.
  EXPECT_EQ(nullptr, a.Symbol("ModuleSecret"));
  auto secret = a.OrdinalAs<IdentityFn>(12);
  ASSERT_NE(nullptr, secret);
  EXPECT_EQ(0xA5u, secret());
  const OrdinalTable* table = a.Ordinals();
  ASSERT_NE(nullptr, table);
  EXPECT_EQ(3u, table->count);
}

TEST_F(ModuleTest, UnboundOrdinalsAndNamesGiveNullWith127) {
  Module a = LoadOrFail("testmod_a.dll");
  Module plain = LoadOrFail("testmod_notable.dll");
  Module future = LoadOrFail("testmod_future.dll");
  Module empty;
  const struct {
    const char* what;
    const Module* module;
    uint32_t ordinal;
  } kCases[] = {
      {"unknown ordinal", &a, 4},
      {"ordinal 0 (the terminator)", &a, 0},
      {"library without a table", &plain, 3},
      {"table of an unknown version", &future, 5},
      {"empty module", &empty, 3},
  };
  for (const auto& c : kCases) {
    // Clearing LastError first means a stale kErrorProcNotFound cannot make the check pass.
    SetLastError(kErrorSuccess);
    EXPECT_EQ(nullptr, c.module->Ordinal(c.ordinal)) << c.what;
    EXPECT_EQ(kErrorProcNotFound, LastError()) << c.what;
  }
  EXPECT_EQ(nullptr, plain.Ordinals());
  EXPECT_EQ(nullptr, future.Ordinals());
  // The library without a table still exports by name.
  EXPECT_NE(nullptr, plain.Symbol("ModuleIdentity"));

  SetLastError(kErrorSuccess);
  EXPECT_EQ(nullptr, a.Symbol("NoSuchExport"));
  EXPECT_EQ(kErrorProcNotFound, LastError());
  // An empty module returns null by name too; only the null is checked here.
  EXPECT_EQ(nullptr, empty.Symbol("ModuleIdentity"));
}

TEST_F(ModuleTest, LoadFailuresLeaveAnEmptyModule) {
  const struct {
    const char* what;
    std::string path;
    uint32_t error;
  } kCases[] = {
      {"missing library", LibraryPath("no_such_module.dll"), kErrorModNotFound},
      {"not a shared object", std::string(DMI_SOURCE_DIR) + "/tests/platform/os/module_test.cc",
       kErrorModNotFound},
      {"relative path", "lib/libtestmod_a.so", kErrorInvalidParameter},
      {"bare file name", "libtestmod_a.so", kErrorInvalidParameter},
      {"empty path", "", kErrorInvalidParameter},
      {"NUL inside the path", LibraryPath("testmod_a.dll") + std::string("\0x", 2),
       kErrorInvalidParameter},
  };
  for (const auto& c : kCases) {
    SetLastError(kErrorSuccess);
    uint32_t error = 0;
    Module m = Module::Load(c.path, &error);
    EXPECT_FALSE(m.loaded()) << c.what;
    EXPECT_TRUE(m.path().empty()) << c.what;
    EXPECT_EQ(c.error, error) << c.what;
    EXPECT_EQ(c.error, LastError()) << c.what;
    EXPECT_FALSE(Module::LastLoadError().empty()) << c.what;
  }
  // A missing library's loader text names it, for the log.
  Module m = Module::LoadSystemLibrary("no_such_module.dll");
  EXPECT_FALSE(m.loaded());
  EXPECT_NE(std::string::npos, Module::LastLoadError().find("libno_such_module.so"));
}

TEST_F(ModuleTest, MoveTransfersTheHandleAndCloseEmpties) {
  Module a = LoadOrFail("testmod_a.dll");
  const std::string path = a.path();

  // The moved-from state is part of the contract.
  Module moved(std::move(a));
  EXPECT_FALSE(a.loaded());
  EXPECT_TRUE(a.path().empty());
  ASSERT_TRUE(moved.loaded());
  EXPECT_EQ(path, moved.path());

  // Assigning over a loaded module closes what it held and takes the other.
  Module b = LoadOrFail("testmod_b.dll");
  // b gives up its own library and now answers with a's identity, 0xA.
  b = std::move(moved);
  EXPECT_FALSE(moved.loaded());
  ASSERT_TRUE(b.loaded());
  auto identity = b.SymbolAs<IdentityFn>("ModuleIdentity");
  ASSERT_NE(nullptr, identity);
  EXPECT_EQ(0xAu, identity());

  b.Close();
  EXPECT_FALSE(b.loaded());
  EXPECT_TRUE(b.path().empty());
  EXPECT_EQ(nullptr, b.Symbol("ModuleIdentity"));
  // A second Close on an empty module must not fail or crash.
  b.Close();  // closing an empty module is harmless
}

}  // namespace
}  // namespace platform
