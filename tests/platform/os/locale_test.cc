/*
 * Checks how the system language, territory and numeric language id come from LC_ALL, LC_MESSAGES
 * and LANG. It also checks how LanguageIdFromLocaleName maps locale names to ids, and that
 * SetThreadLanguageId affects only its own thread. The fixture saves the three variables before
 * each test and restores them afterward, or unsets any that were unset.
 */
#include "platform/os/locale.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/os/env.h"
#include "platform/os/thread.h"

namespace platform {
namespace {

constexpr const char* kLocaleVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

// Gives each test its own locale variables and puts the old ones back.
class SystemLocaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Index i of saved_ pairs with index i of kLocaleVariables; the 3 must equal both array
    // lengths.
    for (int i = 0; i < 3; ++i) saved_[i] = GetEnv(kLocaleVariables[i]);
  }
  void TearDown() override {
    // A variable that was unset at the start is unset again rather than set to empty.
    for (int i = 0; i < 3; ++i) Put(kLocaleVariables[i], saved_[i] ? saved_[i]->c_str() : nullptr);
  }
  // A null value unsets the variable.
  static void Put(const char* name, const char* value) {
    if (value != nullptr) {
      ASSERT_TRUE(SetEnv(name, value));
    } else {
      ASSERT_TRUE(UnsetEnv(name));
    }
  }

 private:
  std::optional<std::string> saved_[3];
};

TEST_F(SystemLocaleTest, LanguageAndTerritoryFromTheFirstSetVariable) {
  struct Case {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* language;
    const char* territory;
    uint16_t id;
  };
  // The first set, non-empty variable wins. With LC_ALL "" and LC_MESSAGES "ja_JP.eucJP", the
  // empty LC_ALL is skipped and 1041 is chosen over LANG's fr_FR. "C", "POSIX", "C.UTF-8", an
  // empty value or no value all give EN, US and 1033. A bare "zh" takes territory CN and 2052. An
  // unknown "xx" keeps XX as the language but gives US and 1033.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "EN", "US", 1033},
      {nullptr, nullptr, "fr_FR.UTF-8", "FR", "FR", 1036},
      {nullptr, nullptr, "C", "EN", "US", 1033},
      {nullptr, nullptr, "POSIX", "EN", "US", 1033},
      {nullptr, nullptr, "C.UTF-8", "EN", "US", 1033},
      {nullptr, nullptr, "", "EN", "US", 1033},
      {"de_DE.UTF-8", "ja_JP", "fr_FR", "DE", "DE", 1031},
      {"", "ja_JP.eucJP", "fr_FR", "JA", "JP", 1041},
      {nullptr, "", "es_MX", "ES", "MX", 0x080A},
      {nullptr, nullptr, "de", "DE", "DE", 1031},
      {nullptr, nullptr, "zh", "ZH", "CN", 2052},
      {nullptr, nullptr, "pt_BR.UTF-8@euro", "PT", "BR", 1046},
      {nullptr, nullptr, "xx", "XX", "US", 1033},
      {nullptr, nullptr, "fr_CA", "FR", "CA", 0x0C0C},
  };
  for (const Case& c : cases) {
    Put("LC_ALL", c.lcAll);
    Put("LC_MESSAGES", c.lcMessages);
    Put("LANG", c.lang);
    // Labels each row for the failure message, with "-" for an unset variable.
    const std::string where = std::string(c.lcAll ? c.lcAll : "-") + " " +
                              (c.lcMessages ? c.lcMessages : "-") + " " + (c.lang ? c.lang : "-");
    EXPECT_EQ(c.language, SystemLanguageAbbrev()) << where;
    EXPECT_EQ(c.territory, SystemTerritoryAbbrev()) << where;
    EXPECT_EQ(c.id, ThreadLanguageId()) << where;
  }
}

TEST(LanguageIdTest, FromLocaleNameTable) {
  struct Case {
    const char* name;
    uint16_t id;
  };
  // Case and separator do not matter, as "EN_gb" and "zh-TW" show, and the codeset is dropped.
  const Case cases[] = {
      {"en_US.UTF-8", 1033},
      {"fr_FR", 1036},
      {"de_DE", 1031},
      {"ja_JP", 1041},
      {"es_ES", 3082},
      {"it_IT", 1040},
      {"pt_BR", 1046},
      {"zh_CN", 2052},
      {"zh_TW", 1028},
      {"ko_KR", 1042},
      {"nl_NL", 1043},
      {"sv_SE", 1053},
      {"en_GB", 0x0809},
      {"de_AT.ISO-8859-1", 0x0C07},
      {"EN_gb", 0x0809},
      {"zh-TW", 1028},
      // A known language in an unknown territory: the primary id with the
      // default sub-language.
      {"fr_XX", 0x040C},
      {"es_XX", 0x040A},
      {"de_BE", 0x0407},
      // No territory: the language's main country.
      {"es", 3082},
      {"it", 1040},
      // Unknown or no language.
      {"xx_US", 1033},
      {"", 1033},
      {"C", 1033},
      {"POSIX", 1033},
      {"_FR", 1033},
  };
  for (const Case& c : cases) EXPECT_EQ(c.id, LanguageIdFromLocaleName(c.name)) << c.name;
}

TEST(LanguageIdTest, PartsOfAnId) {
  // The low 10 bits of 0x0C0A hold primary 0x0A and the high 6 bits hold sub-language 3; since 3
  // << 10 is 0x0C00, putting them back gives 0x0C0A.
  EXPECT_EQ(0x0A, PrimaryLanguageId(0x0C0A));
  EXPECT_EQ(3, SubLanguageId(0x0C0A));
  EXPECT_EQ(0x0C0A, MakeLanguageId(0x0A, 3));
}

TEST_F(SystemLocaleTest, SetThreadLanguageIdChangesOnlyTheCallingThread) {
  Put("LC_ALL", nullptr);
  Put("LC_MESSAGES", nullptr);
  // With LANG at de_DE the main thread's id is 1031, so the 1036 set in the other thread shows up
  // as a different value.
  Put("LANG", "de_DE.UTF-8");
  uint16_t seen = 0;
  Thread t;
  ASSERT_TRUE(t.Start([&] {
    SetThreadLanguageId(1036);
    seen = ThreadLanguageId();
  }));
  ASSERT_TRUE(t.Join());
  EXPECT_EQ(1036, seen);
  // The main thread keeps the id derived from LANG.
  EXPECT_EQ(1031, ThreadLanguageId());
}

}  // namespace
}  // namespace platform
