/*
 * Checks the error log: it is created with mode 0600 even under a zero umask, each printed line
 * gets a trailing newline, and reopening appends. A symbolic link at the log path is refused, and
 * the file it points to is left untouched.
 */
#include "servicelayer/platform/os_print.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/os/file.h"

namespace {

std::string Read(const std::string& path) {
  std::string s;
  EXPECT_TRUE(platform::ReadWholeFile(path, &s)) << path;
  return s;
}

TEST(ErrorLogTest, MadePrivateWhateverTheUmaskAndNeverThroughALink) {
  const std::string log = "errors.log";
  const std::string victim = "victim";
  ::unlink(log.c_str());
  ::unlink(victim.c_str());

  // With umask 0 nothing masks the requested mode, so seeing 0600 shows that the open asks for
  // 0600 itself.
  mode_t saved = ::umask(0);
  ASSERT_TRUE(OsErrorLogOpen(log.c_str()));
  ::umask(saved);
  OsErrorLogPrint("first");
  OsErrorLogPrint("second");
  OsErrorLogClose();
  struct stat st {};
  ASSERT_EQ(0, ::stat(log.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ("first\nsecond\n", Read(log));
  // Opened again, it is appended to.
  ASSERT_TRUE(OsErrorLogOpen(log.c_str()));
  OsErrorLogPrint("third");
  OsErrorLogClose();
  EXPECT_EQ("first\nsecond\nthird\n", Read(log));

  ASSERT_TRUE(platform::WriteWholeFile(victim, "precious", 8));
  ::unlink(log.c_str());
  ASSERT_EQ(0, ::symlink(victim.c_str(), log.c_str()));
  EXPECT_FALSE(OsErrorLogOpen(log.c_str()));
  EXPECT_FALSE(OsErrorLogIsOpen());
  // A line printed while no log is open is dropped.
  OsErrorLogPrint("dropped");
  EXPECT_EQ("precious", Read(victim));
  ::unlink(log.c_str());
  ::unlink(victim.c_str());
}

}  // namespace
