// The exported record operations: each family of DMI_RECORD_FAMILIES
// becomes its New, Free, Copy and Dup on top of record_ops.h; the few News
// that take texts or bytes are written out below.
#include <cstring>
#include <string>

#include "datatypes/dmi_records.h"
#include "datatypes/record_ops.h"
#include "platform/os/module.h"

// Allocates a zeroed record through the descriptor; the status receives the allocator's code,
// which is DMIERR_NO_ERROR on success.
#define DMI_DEFINE_NEW_RECORD(T)                                        \
  DMI_EXPORT Dmi##T* DmiNew##T(DmiMemDsc* dsc, uint32_t* status) {      \
    uint32_t rc = DMIERR_NO_ERROR;                                      \
    Dmi##T* p = tamsel::New<Dmi##T>(dsc, &rc);                          \
    tamsel::SetStatus(status, rc);                                      \
    return p;                                                           \
  }
// Makes the list record and a zeroed array of `count` elements. A count whose bytes exceed u32
// fails with DMIERR_OUT_OF_MEMORY before anything is allocated, and a failed array allocation
// releases the record again.
#define DMI_DEFINE_NEW_LIST(T)                                                     \
  DMI_EXPORT Dmi##T* DmiNew##T(uint32_t count, DmiMemDsc* dsc, uint32_t* status) { \
    uint32_t rc = DMIERR_NO_ERROR;                                                 \
    Dmi##T* p = tamsel::NewList<Dmi##T>(count, dsc, &rc);                          \
    tamsel::SetStatus(status, rc);                                                 \
    return p;                                                                      \
  }
// A family of kind OWN gets no generated New; its New is written out by hand.
#define DMI_DEFINE_NEW_OWN(T)
// Free ignores null; Free and Copy run on the descriptor returned by tamsel::Resolve. Dup resolves
// only for a non-null source, because Dup of null just sets the result to null. Copy expects an
// empty destination: Dup overwrites a pointer field without freeing what it held.
#define DMI_DEFINE_FAMILY(T, kind, nNew, nFree, nCopy, nDup)                           \
  DMI_DEFINE_NEW_##kind(T)                                                             \
  DMI_EXPORT uint32_t DmiFree##T(Dmi##T* p, DmiMemDsc* dsc) {                         \
    return p == nullptr ? DMIERR_NO_ERROR : tamsel::Free(p, tamsel::Resolve(dsc));     \
  }                                                                                    \
  DMI_EXPORT uint32_t DmiCopy##T(Dmi##T* dst, const Dmi##T* src, DmiMemDsc* dsc) {     \
    return tamsel::CopyInto(*dst, *src, tamsel::Resolve(dsc));                         \
  }                                                                                    \
  DMI_EXPORT uint32_t DmiDup##T(Dmi##T** result, const Dmi##T* src, DmiMemDsc* dsc) {  \
    return tamsel::Dup(result, src, src == nullptr ? dsc : tamsel::Resolve(dsc));      \
  }

// Expands into the New (chosen by kind), Free, Copy and Dup of each family that
// DMI_RECORD_FAMILIES names.
DMI_RECORD_FAMILIES(DMI_DEFINE_FAMILY)

namespace {

// A counted string holding `size` bytes of `bytes`.
template <class S>
S* NewFilled(const void* bytes, uint32_t size, DmiMemDsc* dsc, uint32_t* status) {
  uint32_t rc = DMIERR_NO_ERROR;
  // A size of 0 allocates no body, so `bytes` is never read; on failure `s` is null and nothing is
  // copied.
  S* s = tamsel::NewCounted<S>(size, dsc, &rc);
  if (s != nullptr && size != 0) std::memcpy(s->body, bytes, size);
  tamsel::SetStatus(status, rc);
  return s;
}

}  // namespace

DMI_EXPORT DmiString* DmiNewString(const char* text, DmiMemDsc* dsc, uint32_t* status) {
  uint32_t size = 0;
  // The size counts the terminator: "abc" gives 4 bytes. A null text keeps size 0, which gives a
  // string with no body.
  if (text != nullptr && !tamsel::ArrayBytes(std::strlen(text) + 1, 1, &size)) {
    tamsel::SetStatus(status, DMIERR_OUT_OF_MEMORY);
    return nullptr;
  }
  return NewFilled<DmiString>(text, size, dsc, status);
}

DMI_EXPORT DmiString* DmiNewUnicodeString(const char16_t* text, DmiMemDsc* dsc,
                                          uint32_t* status) {
  using Units = std::char_traits<char16_t>;
  // Unlike DmiNewString, a null text still gets a body, holding only the terminator.
  const size_t units = text != nullptr ? Units::length(text) : 0;
  uint32_t size = 0;
  // Bytes including the terminator: three units give (3 + 1) * 2 = 8.
  if (!tamsel::ArrayBytes(uint64_t{units} + 1, sizeof(char16_t), &size)) {
    tamsel::SetStatus(status, DMIERR_OUT_OF_MEMORY);
    return nullptr;
  }
  uint32_t rc = DMIERR_NO_ERROR;
  DmiString* s = tamsel::NewCounted<DmiString>(size, dsc, &rc);
  if (s != nullptr) {
    char16_t* body = reinterpret_cast<char16_t*>(s->body);
    if (units != 0) Units::copy(body, text, units);
    body[units] = 0;
  }
  tamsel::SetStatus(status, rc);
  return s;
}

DMI_EXPORT DmiOctetString* DmiNewOctetString(uint32_t length, const void* bytes, DmiMemDsc* dsc,
                                             uint32_t* status) {
  return NewFilled<DmiOctetString>(bytes, length, dsc, status);
}

DMI_EXPORT DmiNodeAddress* DmiNewNodeAddress(const char* address, const char* rpc,
                                             const char* transport, DmiMemDsc* dsc,
                                             uint32_t* status) {
  uint32_t rc = DMIERR_NO_ERROR;
  DmiNodeAddress* node = tamsel::New<DmiNodeAddress>(dsc, &rc);
  const struct {
    DmiString* DmiNodeAddress::*field;
    const char* text;
  } parts[] = {{&DmiNodeAddress::address, address},
               {&DmiNodeAddress::rpc, rpc},
               {&DmiNodeAddress::transport, transport}};
  for (const auto& part : parts) {
    // A null text leaves its field null, as New zeroes the record; once the node is gone,
    // `continue` skips the remaining parts.
    if (node == nullptr || part.text == nullptr) continue;
    node->*part.field = DmiNewString(part.text, dsc, &rc);
    if (node->*part.field == nullptr) {
      // Free drops the strings already made for earlier fields, and rc keeps the code of the
      // failed allocation for the status.
      tamsel::Free(node, dsc);
      node = nullptr;
    }
  }
  tamsel::SetStatus(status, rc);
  return node;
}

DMI_DEFINE_NEW_RECORD(SecurityInfo)

DMI_EXPORT uint32_t DmiFreeSecurityInfo(DmiSecurityInfo* p, DmiMemDsc* dsc) {
  // Passes `dsc` on without Resolve; Drop frees only octets1 and octets2, the fields listed in its
  // Shape.
  return tamsel::Free(p, dsc);
}
