#include "servicelayer/mif/mif_context.h"

#include <cstddef>
#include <cstring>

#include "base/bytes.h"
#include "servicelayer/platform/memory.h"

#if defined(__SANITIZE_ADDRESS__)
#define MIF_ARENA_REDZONES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MIF_ARENA_REDZONES 1
#endif
#endif
#ifdef MIF_ARENA_REDZONES
#include <sanitizer/asan_interface.h>
#endif

namespace {
constexpr int kMifArena = 0;

// The compiler's small blocks are cut from arena blocks of kChunkBytes, one
// after another, so that a compile makes a few hundred arena blocks, not
// one for each model record and string; they go with the arena as a whole
// (MifCompilerReset, or anyone's MemArenaFreeAll, which the chunk notices).
// Larger blocks are arena blocks of their own. Sanitizer builds leave a
// poisoned gap behind every block, so that running past one is still caught.
constexpr uint32_t kChunkBytes = 64 * 1024;
constexpr uint32_t kChunkedMax = 2048;
constexpr uint32_t kAlign = alignof(std::max_align_t);
#ifdef MIF_ARENA_REDZONES
constexpr uint32_t kRedZone = kAlign;
#else
constexpr uint32_t kRedZone = 0;
#endif

struct Chunk {
  uint8_t* next = nullptr;
  uint32_t left = 0;
  uint32_t freeAlls = 0;  // MemArenaFreeAllCount when the chunk was taken
};
Chunk gChunk;

void* arenaTake(uint32_t size) {
  if (size > kChunkedMax) return MemArenaAlloc(size, kMifArena);
  uint32_t need = (size + kAlign - 1) / kAlign * kAlign + kRedZone;
  if (need == 0) need = kAlign;
  uint32_t freeAlls = MemArenaFreeAllCount(kMifArena);
  if (gChunk.next == nullptr || gChunk.freeAlls != freeAlls || gChunk.left < need) {
    auto* p = static_cast<uint8_t*>(MemArenaAlloc(kChunkBytes, kMifArena));
    if (p == nullptr) return nullptr;
#ifdef MIF_ARENA_REDZONES
    ASAN_POISON_MEMORY_REGION(p, kChunkBytes);
#endif
    gChunk = Chunk{p, kChunkBytes, freeAlls};
  }
  uint8_t* out = gChunk.next;
  gChunk.next += need;
  gChunk.left -= need;
#ifdef MIF_ARENA_REDZONES
  ASAN_UNPOISON_MEMORY_REGION(out, size);
#endif
  return out;
}
}  // namespace

void MifCompilerReset() {
  MifContext& c = MifCtx();
  if (c.err.file != platform::kInvalidFile) (void)MifErrFileClose();
  MifSrcClose();
  TokTableClose();
  uint32_t counter = c.tokenCounter;
  uint16_t lastError = c.err.lastError;
  std::string fileFailure = std::move(c.err.fileFailure);
  c.src = MifSrcState{};
  c.lex = MifLexState{};
  c.err = MifErrState{};
  c.tok = MifTokState{};
  detail::gTokAtCursor = nullptr;
  detail::gTokLastDecoded = nullptr;
  c.parse = MifParseState{};
  c.tokenCounter = counter;
  c.err.lastError = lastError;
  c.err.fileFailure = std::move(fileFailure);
  MemArenaFreeAll(kMifArena);
  gChunk = Chunk{};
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
  void* p = arenaTake(size);
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}

uint8_t* MifCountedNew(const void* text, uint32_t length) {
  if (length > 0xFFFFFFFFu - kMifCountedHeader) return nullptr;
  auto* p = static_cast<uint8_t*>(arenaTake(kMifCountedHeader + length));
  if (p == nullptr) return nullptr;
  bytes::Put32(p, length);
  if (length > 0) std::memcpy(p + kMifCountedHeader, text, length);
  return p;
}
