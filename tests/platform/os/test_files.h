// Test helper: whole files read and written as bytes.
#ifndef TESTS_PLATFORM_OS_TEST_FILES_H_
#define TESTS_PLATFORM_OS_TEST_FILES_H_

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

inline constexpr std::filesystem::perms kConfigFilePerms = std::filesystem::perms(0644);

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Configuration files are trusted only when nobody but their owner can
// change them: the file gets 0644 whatever the umask of the test run.
inline void WriteFile(const std::string& path, std::string_view text) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  std::error_code ignored;
  std::filesystem::permissions(path, kConfigFilePerms, ignored);
}

#endif  // TESTS_PLATFORM_OS_TEST_FILES_H_
