#include "servicelayer/mif/mif_context.h"

#include <cstring>

#include "base/bytes.h"
#include "servicelayer/platform/memory.h"

namespace {
constexpr int kMifArena = 0;
}  // namespace

void MifCompilerReset() {
  MifContext& c = MifCtx();
  if (c.err.file != platform::kInvalidFile) (void)MifErrFileClose();
  MifSrcClose();
  TokTableClose();
  uint32_t counter = c.tokenCounter;
  uint16_t lastError = c.err.lastError;
  c.src = MifSrcState{};
  c.lex = MifLexState{};
  c.err = MifErrState{};
  c.tok = MifTokState{};
  c.parse = MifParseState{};
  c.tokenCounter = counter;
  c.err.lastError = lastError;
  MemArenaFreeAll(kMifArena);
}

uint32_t MifCountedLength(const uint8_t* counted) {
  return counted == nullptr ? 0 : bytes::Get32(counted);
}

const uint8_t* MifCountedBytes(const uint8_t* counted) {
  return counted == nullptr ? nullptr : counted + kMifCountedHeader;
}

bool MifCountedEqual(const uint8_t* a, const uint8_t* b) {
  if (a == nullptr || b == nullptr) return a == b;
  uint32_t n = bytes::Get32(a);
  return n == bytes::Get32(b) && std::memcmp(a + kMifCountedHeader, b + kMifCountedHeader, n) == 0;
}

std::string MifCountedKey(const uint8_t* counted) {
  if (counted == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(counted), kMifCountedHeader + bytes::Get32(counted));
}

void* MifArenaZalloc(uint32_t size) {
  void* p = MemArenaAlloc(size, kMifArena);
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}

uint8_t* MifCountedNew(const void* text, uint32_t length) {
  if (length > 0xFFFFFFFFu - kMifCountedHeader) return nullptr;
  auto* p = static_cast<uint8_t*>(MemArenaAlloc(kMifCountedHeader + length, kMifArena));
  if (p == nullptr) return nullptr;
  bytes::Put32(p, length);
  if (length > 0) std::memcpy(p + kMifCountedHeader, text, length);
  return p;
}
