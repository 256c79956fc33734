// Helpers of the MIF compiler tests: source files in the test's scratch
// folder, UCS-2 copies of 8-bit texts, and the error file's lines.
#ifndef TESTS_SERVICELAYER_MIF_MIF_TEST_UTIL_H_
#define TESTS_SERVICELAYER_MIF_MIF_TEST_UTIL_H_

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/file.h"

namespace miftest {

enum class Encoding { k8Bit, kUcs2Le, kUcs2Be };

// `text` (8-bit) in the encoding, with the byte-order mark for UCS-2.
inline std::string Encode(const std::string& text, Encoding enc) {
  if (enc == Encoding::k8Bit) return text;
  std::string out = enc == Encoding::kUcs2Le ? std::string("\xFF\xFE", 2) : std::string("\xFE\xFF", 2);
  for (unsigned char c : text) {
    if (enc == Encoding::kUcs2Le) {
      out.push_back(static_cast<char>(c));
      out.push_back('\0');
    } else {
      out.push_back('\0');
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

inline std::string WriteSource(const std::string& name, const std::string& bytes) {
  EXPECT_TRUE(platform::WriteWholeFile(name, bytes.data(), bytes.size()));
  return name;
}

inline std::string ReadFile(const std::string& path) {
  std::string out;
  if (!platform::ReadWholeFile(path, &out)) return "<none>";
  return out;
}

// The error file's lines without their CR LF.
inline std::vector<std::string> ErrLines(const std::string& path) {
  std::vector<std::string> lines;
  std::string all = ReadFile(path);
  if (all == "<none>") return lines;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find("\r\n", pos);
    if (end == std::string::npos) {
      lines.push_back(all.substr(pos) + "<no CR LF>");
      break;
    }
    lines.push_back(all.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

}  // namespace miftest

#endif  // TESTS_SERVICELAYER_MIF_MIF_TEST_UTIL_H_
