#include "platform/com/bstr.h"

#include <cstdlib>
#include <cstring>

#include "base/bytes.h"

namespace platform {
namespace {

constexpr uint32_t kPrefixBytes = 4;
constexpr uint32_t kTerminatorBytes = 2;

uint8_t* prefixOf(BSTR s) { return reinterpret_cast<uint8_t*>(s) - kPrefixBytes; }

// The one allocator: prefix, `bytes` bytes of data (copied or zeroed), NUL.
BSTR allocBytes(const void* data, uint32_t bytes) {
  if (bytes > UINT32_MAX - kPrefixBytes - kTerminatorBytes - 1) return nullptr;
  // Rounded up to whole code units so that the terminator is a whole char16_t
  // after an odd byte count as well.
  size_t total = size_t{kPrefixBytes} + bytes + kTerminatorBytes + (bytes & 1);
  auto* block = static_cast<uint8_t*>(std::malloc(total));
  if (block == nullptr) return nullptr;
  bytes::Put32(block, bytes);
  if (data != nullptr && bytes > 0) {
    std::memcpy(block + kPrefixBytes, data, bytes);
  } else {
    std::memset(block + kPrefixBytes, 0, bytes);
  }
  std::memset(block + kPrefixBytes + bytes, 0, total - kPrefixBytes - bytes);
  return reinterpret_cast<BSTR>(block + kPrefixBytes);
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  size_t n = 0;
  while (text[n] != 0) ++n;
  if (n > UINT32_MAX / 2) return nullptr;
  return allocBytes(text, static_cast<uint32_t>(n * 2));
}

BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length) {
  if (length > UINT32_MAX / 2) return nullptr;
  return allocBytes(text, length * 2);
}

BSTR SysAllocStringByteLen(const char* data, uint32_t bytes) { return allocBytes(data, bytes); }

void SysFreeString(BSTR s) {
  if (s != nullptr) std::free(prefixOf(s));
}

uint32_t SysStringByteLen(BSTR s) { return s == nullptr ? 0 : bytes::Get32(prefixOf(s)); }

uint32_t SysStringLen(BSTR s) { return SysStringByteLen(s) / 2; }

}  // namespace platform
