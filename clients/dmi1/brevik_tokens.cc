// The token table and its exports, and the library's ordinal table.
#include <map>
#include <mutex>

#include "clients/dmi1/brevik_internal.h"
#include "platform/os/module.h"

namespace brevik {
namespace {

// Tokens a program may hold at once.
constexpr size_t kMaxTokens = 65536;
// Returned by TokenCall when the token is absent or is not a function token.
constexpr uint32_t kStatusNotCallable = 0x6000;

struct Entry {
  uint32_t kind;
  void* pointer;
  uint32_t size;
};

std::mutex& tokenLock() {
  static std::mutex mu;
  return mu;
}
std::map<uint32_t, Entry>& tokens() {  // guarded by tokenLock()
  static std::map<uint32_t, Entry> t;
  return t;
}
// The last token handed out. TokenCreate moves it past 0 and past every token still held, so a
// live token is never handed out twice.
uint32_t g_next = 0;  // guarded by tokenLock()

}  // namespace

// Returns 0, which is never a token, for a null pointer, an unknown kind or a full table.
uint32_t TokenCreate(uint32_t kind, void* pointer, uint32_t size) {
  if (pointer == nullptr || (kind != kDmiTokenConfirmBuffer && kind != kDmiTokenFunction)) {
    return 0;
  }
  std::lock_guard<std::mutex> g(tokenLock());
  auto& t = tokens();
  if (t.size() >= kMaxTokens) return 0;
  // After 4294967295 the counter wraps to 0, which is skipped. The size check above leaves at
  // least one free value, so the loop ends.
  do {
    ++g_next;
  } while (g_next == 0 || t.count(g_next) != 0);
  t[g_next] = {kind, pointer, size};
  return g_next;
}

// A token that is unknown or already released is ignored.
void TokenRelease(uint32_t token) {
  std::lock_guard<std::mutex> g(tokenLock());
  tokens().erase(token);
}

// `*size` is written only when a buffer is returned.
void* TokenBuffer(uint32_t token, uint32_t* size) {
  std::lock_guard<std::mutex> g(tokenLock());
  auto it = tokens().find(token);
  if (it == tokens().end() || it->second.kind != kDmiTokenConfirmBuffer) return nullptr;
  *size = it->second.size;
  return it->second.pointer;
}

uint32_t TokenCall(uint32_t token, void* argument) {
  DmiCallback fn = nullptr;
  {
    std::lock_guard<std::mutex> g(tokenLock());
    auto it = tokens().find(token);
    if (it == tokens().end() || it->second.kind != kDmiTokenFunction) return kStatusNotCallable;
    fn = reinterpret_cast<DmiCallback>(it->second.pointer);
  }
  // The callback runs after the lock is left, so it may create, release or call tokens without
  // blocking on this mutex.
  return fn(argument);
}

}  // namespace brevik

DMI_EXPORT uint32_t DmiTokenCreate(uint32_t kind, void* pointer, uint32_t size) {
  return brevik::TokenCreate(kind, pointer, size);
}
DMI_EXPORT void DmiTokenRelease(uint32_t token) { brevik::TokenRelease(token); }
DMI_EXPORT uint32_t DmiTokenCall(uint32_t token, void* argument) {
  return brevik::TokenCall(token, argument);
}
DMI_EXPORT void* DmiTokenBuffer(uint32_t token, uint32_t* size) {
  // A local receives the size, so callers may pass a null `size`. It is written only on success.
  uint32_t n = 0;
  void* p = brevik::TokenBuffer(token, &n);
  if (p != nullptr && size != nullptr) *size = n;
  return p;
}

namespace {

#define BREVIK_ORDINAL(n, fn) platform::OrdinalEntry{n, #fn, reinterpret_cast<void*>(&fn)}
// The all-zero entry ends the list. kTable counts 7 − 1 = 6 entries.
const platform::OrdinalEntry kEntries[] = {
    BREVIK_ORDINAL(1, DmiIndicate),    BREVIK_ORDINAL(2, DmiInvoke),
    BREVIK_ORDINAL(3, DmiTokenCreate), BREVIK_ORDINAL(4, DmiTokenRelease),
    BREVIK_ORDINAL(5, DmiTokenCall),   BREVIK_ORDINAL(6, DmiTokenBuffer),
    platform::OrdinalEntry{0, nullptr, nullptr},
};
const platform::OrdinalTable kTable = {platform::kOrdinalTableVersion,
                                       sizeof(kEntries) / sizeof(kEntries[0]) - 1, kEntries};

}  // namespace

DMI_EXPORT const platform::OrdinalTable* DmiOrdinalTable() { return &kTable; }
