// The monitor's names call-back over a real database: the names asked
// for, the command language put back, and the lock-held flag obeyed from
// a thread that holds the global lock and from one that does not.
#include "servicelayer/runtime/namecache/name_callback.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "servicelayer/platform/os_locks.h"
#include "servicelayer/runtime/namecache/name_cache.h"
#include "servicelayer/runtime/response/language_state.h"
#include "tests/servicelayer/db/db_test_util.h"
#include "tests/servicelayer/dbfiles/dbfiles_test_util.h"

namespace {

std::string Take(char* text) {
  if (text == nullptr) return "<null>";
  std::string out(text);
  std::free(text);
  return out;
}

class NameCallbackTest : public dbtest::EngineTest {
 protected:
  void SetUp() override {
    OsGlobalLockGuard lock;
    EngineTest::SetUp();
    CreateDb();
    NameCacheInstallDbHooks();
    LangInstallDbHooks();
    const std::string mif = Path("c.mif");
    std::ofstream(mif) << dbfilestest::SampleMif("en|US|iso8859-1", "Acme");
    ASSERT_EQ(0u, dbfilestest::CompileAndLoad(mif.c_str(), dir_.string()));
    component_ = DbGetHighestComponentId();
    ASSERT_EQ(1, NameCacheBuild());
  }
  void TearDown() override {
    OsGlobalLockGuard lock;
    NameCacheClear();
    EngineTest::TearDown();
  }
  uint32_t component_ = 0;
};

TEST_F(NameCallbackTest, NamesAskedForAndTheLanguagePutBack) {
  OsGlobalLockGuard lock;
  LangSetCurrent("fr|FR|iso8859-1", 15);
  const int match = LangSetMatchMode(0);
  char *c = nullptr, *g = nullptr, *a = nullptr;
  ASSERT_EQ(1u, NameCacheLookupCallback(1, component_, 2, 2, &c, &g, &a));
  EXPECT_EQ("Sample", Take(c));
  EXPECT_NE("<null>", Take(g));
  EXPECT_EQ("Label", Take(a));
  uint32_t n = 0;
  const char* now = LangGetCurrent(&n);
  ASSERT_NE(nullptr, now);
  EXPECT_EQ("fr|FR|iso8859-1", std::string(now, n));
  EXPECT_EQ(0, LangGetMatchMode());
  (void)LangSetMatchMode(match);
  LangClearCurrent();
  // Only what is asked for; a name that is not there fails the call.
  ASSERT_EQ(1u, NameCacheLookupCallback(1, component_, 0, 0, &c, &g, &a));
  EXPECT_EQ("Sample", Take(c));
  EXPECT_EQ(nullptr, g);
  EXPECT_EQ(nullptr, a);
  EXPECT_EQ(0u, NameCacheLookupCallback(1, component_, 2, 99, &c, &g, &a));
  EXPECT_EQ(nullptr, c);
  EXPECT_EQ(nullptr, g);
  EXPECT_EQ(nullptr, a);
}

TEST_F(NameCallbackTest, TheLockHeldFlagIsObeyedFromAnyThread) {
  // Held by the caller: the call-back must not wait for the lock (another
  // thread waits for it meanwhile); not held: it takes it itself while the
  // test thread holds nothing.
  std::string fromHolder, fromOther;
  {
    OsGlobalLockGuard lock;
    char *c = nullptr, *g = nullptr, *a = nullptr;
    ASSERT_EQ(1u, NameCacheLookupCallback(1, component_, 0, 0, &c, &g, &a));
    fromHolder = Take(c);
  }
  std::thread other([&] {
    char *c = nullptr, *g = nullptr, *a = nullptr;
    EXPECT_FALSE(OsGlobalLockHeld());
    EXPECT_EQ(1u, NameCacheLookupCallback(0, component_, 0, 0, &c, &g, &a));
    EXPECT_FALSE(OsGlobalLockHeld());
    fromOther = Take(c);
  });
  other.join();
  EXPECT_EQ("Sample", fromHolder);
  EXPECT_EQ("Sample", fromOther);
}

}  // namespace
