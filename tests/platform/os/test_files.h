// Test helper: whole files read and written as bytes.
#ifndef TESTS_PLATFORM_OS_TEST_FILES_H_
#define TESTS_PLATFORM_OS_TEST_FILES_H_

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

#endif  // TESTS_PLATFORM_OS_TEST_FILES_H_
