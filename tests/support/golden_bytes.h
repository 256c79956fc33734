// Golden bytes from an independent encoder run as a script: each output
// line "name hex". Pad bytes carry no meaning: impacket fills them with
// markers, ours are zero.
#ifndef TESTS_SUPPORT_GOLDEN_BYTES_H_
#define TESTS_SUPPORT_GOLDEN_BYTES_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

inline std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Runs `command` and reads its "name hex" lines.
inline std::map<std::string, std::vector<uint8_t>> RunGoldens(const std::string& command) {
  std::map<std::string, std::vector<uint8_t>> out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  static char name[64], hex[16384];
  while (std::fscanf(p, "%63s %16383s", name, hex) == 2) out[name] = FromHex(hex);
  ::pclose(p);
  return out;
}

inline bool IsPadMarker(uint8_t b) {
  switch (b) {
    case 0xaa: case 0xab: case 0xbb: case 0xbc: case 0xbd: case 0xbe: case 0xbf:
    case 0xcc: case 0xcd: case 0xce: case 0xee: case 0xef:
      return true;
    default:
      return false;
  }
}

inline ::testing::AssertionResult SameBytes(const std::vector<uint8_t>& ours,
                                            const std::vector<uint8_t>& golden) {
  if (ours.size() != golden.size()) {
    return ::testing::AssertionFailure() << "size " << ours.size() << " vs golden " << golden.size();
  }
  for (size_t i = 0; i < ours.size(); ++i) {
    if (ours[i] != golden[i] && !(ours[i] == 0 && IsPadMarker(golden[i]))) {
      return ::testing::AssertionFailure() << "byte " << i << ": " << int(ours[i]) << " vs golden "
                                           << int(golden[i]);
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace testsupport

#endif  // TESTS_SUPPORT_GOLDEN_BYTES_H_
