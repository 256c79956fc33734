/*
 * Pure helpers that interpret the core's own component. They compare the version tail of the
 * stored description with the built-in one, and map security attributes to command codes. They
 * also unpack the security group's get answers into an SrvSecurityConfig and vet the library name
 * before it becomes a path.
 */
#include "servicelayer/runtime/startup/self_config.h"

#include <cstring>

#include "base/bytes.h"
#include "platform/os/module.h"

namespace {

constexpr uint32_t kAnswerSize = 16;
constexpr uint32_t kTypeInteger = 5;
constexpr uint32_t kTypeOctetString = 7;
constexpr uint32_t kTypeDisplayString = 8;
constexpr uint32_t kVersionChars = 4;

// offset is checked first so that cb - offset cannot wrap. The 64-bit parameters keep i * 16 and
// offset + 4 from overflowing.
bool fits(uint32_t cb, uint64_t offset, uint64_t size) { return offset <= cb && size <= cb - offset; }

}  // namespace

int SrvDescriptionOutdated(const char* stored, uint32_t length) {
  if (stored == nullptr) return 0;
  while (length != 0 && stored[length - 1] == '\0') --length;
  if (length > kSrvDescriptionMax) return 0;
  // Points at the last four characters of the built-in text; sizeof counts the terminator, hence
  // the - 1.
  const char* builtIn = kSrvProviderDescription + sizeof(kSrvProviderDescription) - 1 - kVersionChars;
  if (length < kVersionChars) return 1;  // counts as empty: anything sorts above it
  // Compares the four-character tails as bytes: a stored "2.70" against the built-in "2.75"
  // differs at '0' < '5', so 1. An equal or higher stored tail gives 0.
  return std::memcmp(builtIn, stored + length - kVersionChars, kVersionChars) > 0 ? 1 : 0;
}

uint32_t SrvSecurityCommandCode(uint32_t attribute) {
  // The four bands map onto consecutive codes: attribute 7 gives 0x201 and 28 gives 0x403. That is
  // the top index under kSrvSecurityCodeLimit, so out->flags needs no further check.
  if (attribute >= 3 && attribute <= 5) return 0x100 + (attribute - 3);
  if (attribute >= 6 && attribute <= 17) return 0x200 + (attribute - 6);
  if (attribute >= 18 && attribute <= 24) return 0x300 + (attribute - 18);
  if (attribute >= 25 && attribute <= 28) return 0x400 + (attribute - 25);
  return 0;
}

void SrvParseSecurityAnswers(const uint8_t* confirm, uint32_t cb, uint32_t count,
                             SrvSecurityConfig* out) {
  for (uint32_t i = 0; i < count; ++i) {
    if (!fits(cb, uint64_t{i} * kAnswerSize, kAnswerSize)) return;
    const uint8_t* e = confirm + i * kAnswerSize;
    uint32_t attribute = bytes::Get32(e + 4);
    uint32_t type = bytes::Get32(e + 8);
    uint32_t offset = bytes::Get32(e + 12);
    if (type == kTypeInteger) {
      if (!fits(cb, offset, 4)) return;
      uint32_t code = SrvSecurityCommandCode(attribute);
      if (code != 0) out->flags[code] = bytes::Get32(confirm + offset);
    } else if (type == kTypeDisplayString || type == kTypeOctetString) {
      if (!fits(cb, offset, 4)) return;
      uint32_t n = bytes::Get32(confirm + offset);
      // The length word is checked first, then the text it counts.
      if (!fits(cb, uint64_t{offset} + 4, n)) return;
      const char* text = reinterpret_cast<const char*>(confirm + offset + 4);
      while (n != 0 && text[n - 1] == '\0') --n;
      if (n > kSrvSecurityTextMax) n = kSrvSecurityTextMax;
      (attribute == 1 ? out->library : out->entryPoint).assign(text, n);
    } else {
      return;
    }
  }
}

bool SrvSecurityLibraryConfigured(const std::string& library) {
  if (library.empty()) return false;
  if (library.size() != 4) return true;
  for (size_t i = 0; i < 4; ++i)
    if ((library[i] | 0x20) != "none"[i]) return true;
  return false;
}

std::string SrvSecurityLibraryPath(const std::string& library) {
  if (library.empty() || library.find_first_of("/\\") != std::string::npos ||
      library.find("..") != std::string::npos || library.find('\0') != std::string::npos)
    return "";
  std::string path = platform::LibraryPath(library);
  // Only an absolute result is kept.
  return !path.empty() && path[0] == '/' ? path : "";
}
