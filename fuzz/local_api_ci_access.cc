// Arbitrary bytes as a SHMMSG_CI_ACCESS message taken from the client area
// of the local DMI 2.0 API: the decoder reads only inside the message,
// what it returns lies inside it, a set's value is read as every type, and
// an answer placed into an accepted message stays inside its confirm area.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "clients/local/ci_access.h"
#include "dmi/shm_protocol.h"

namespace {

void check(bool inside) {
  if (!inside) __builtin_trap();
}

constexpr uint32_t kTypes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lunmark;
  std::vector<uint8_t> m(data, data + size);
  CiRequest r;
  if (!DecodeCiAccess(m.data(), m.size(), &r)) return 0;
  const uint64_t total = uint64_t{shm::kShmHeaderSize} + r.blockLength + r.confirmLength;
  check(total <= size);
  check(!r.language || r.language->size() <= r.blockLength);
  // Values may share their bytes; each lies inside the block.
  for (const WireKey& k : r.keys) check(k.value.bytes.size() <= r.blockLength);
  for (const WireKey& k : r.values) check(k.value.bytes.size() <= r.blockLength);
  for (uint32_t type : kTypes) {
    if (auto v = DecodeCiSetValue(m.data(), m.size(), r, type)) check(v->bytes.size() <= r.blockLength);
  }
  if (CiAnswersValue(r.code)) {
    const std::vector<uint8_t> before(m.begin(), m.begin() + shm::kShmHeaderSize + r.blockLength);
    WireValue v;
    v.type = r.type;
    v.bytes.assign(size % 64, 0x5A);
    (void)PlaceCiValue(m, r, v);
    // Only the confirm area is written.
    check(std::memcmp(before.data(), m.data(), before.size()) == 0);
    check(m.size() == size);
  }
  check(MakeCiResponse(m, r, 0) == total);
  return 0;
}
