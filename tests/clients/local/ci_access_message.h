// Test helper: an SHMMSG_CI_ACCESS message as the service layer forwards a
// get (0x300) of one attribute to a component instrumentation, for tests
// that forge or alter such calls.
#ifndef TESTS_CLIENTS_LOCAL_CI_ACCESS_MESSAGE_H_
#define TESTS_CLIENTS_LOCAL_CI_ACCESS_MESSAGE_H_

#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "dmi/dmi_api.h"
#include "dmi/shm_protocol.h"

// A well-formed get of `attribute` (an integer) of `group` of `component`
// for the instrumentation of `token`: a 96-byte block with its request at
// +68 and a 64-byte confirm area after it.
inline std::vector<uint8_t> CiAccessGet(uint32_t token, uint32_t component, uint32_t group,
                                        uint32_t attribute) {
  constexpr uint32_t kBlock = 96, kConfirm = 64;
  std::vector<uint8_t> m(shm::kShmHeaderSize + kBlock + kConfirm, 0);
  uint8_t* h = m.data();
  bytes::Put32(h + shm::kHdrOffKind, shm::SHMMSG_CI_ACCESS);
  bytes::Put32(h + shm::kHdrOffLength, static_cast<uint32_t>(m.size()));
  bytes::Put32(h + shm::kHdrOffTag, 1);
  bytes::Put32(h + shm::kHdrOff40, token);
  bytes::Put32(h + shm::kHdrOff44, kBlock);
  bytes::Put32(h + shm::kHdrOff48, kConfirm);
  uint8_t* b = h + shm::kMsgOffBlock;
  bytes::Put32(b + 4, 0x300);
  bytes::Put32(b + 8, kBlock);
  bytes::Put32(b + 28, kConfirm);
  bytes::Put32(b + 48, 68);  // the request
  bytes::Put32(b + 52, kConfirm);
  bytes::Put32(b + 64, component);
  bytes::Put32(b + 68, group);
  bytes::Put32(b + 80, attribute);
  uint8_t* e = b + kBlock;
  bytes::Put32(e, group);
  bytes::Put32(e + 4, attribute);
  bytes::Put32(e + 8, kDmiTypeInteger);
  return m;
}

#endif  // TESTS_CLIENTS_LOCAL_CI_ACCESS_MESSAGE_H_
