// The one mechanism behind New, Free, Copy and Dup of every record, list
// and union. A value's type decides what it owns:
//   plain numbers and the timestamp own nothing;
//   a pointer owns the record or list it points to (copied with Dup);
//   a counted string owns its body;
//   a data union owns what its type says;
//   a record owns what its fields own, its fields named in copy order by
//   Shape<T>;
//   a list owns its array and what the elements own.
// Two operations exist for every kind: Clear (free what the value owns and
// zero it) and CopyInto (deep copy into an empty value, leaving it cleared
// on failure). New, Free and Dup follow from them.
#ifndef DATATYPES_RECORD_OPS_H_
#define DATATYPES_RECORD_OPS_H_

#include <concepts>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "datatypes/dmi_memory.h"
#include "datatypes/library_internal.h"

namespace tamsel {

// The fields of a record in copy order, declared for each record type as
// the result of ShapeOf (never called, only named in decltype).
template <auto... Members>
struct Fields {};

Fields<&DmiEnumInfo::value, &DmiEnumInfo::name> ShapeOf(const DmiEnumInfo*);
Fields<&DmiAttributeInfo::id, &DmiAttributeInfo::name, &DmiAttributeInfo::pragma,
       &DmiAttributeInfo::description, &DmiAttributeInfo::storage, &DmiAttributeInfo::access,
       &DmiAttributeInfo::type, &DmiAttributeInfo::maxSize, &DmiAttributeInfo::enumList>
ShapeOf(const DmiAttributeInfo*);
Fields<&DmiAttributeData::id, &DmiAttributeData::data> ShapeOf(const DmiAttributeData*);
Fields<&DmiGroupInfo::id, &DmiGroupInfo::name, &DmiGroupInfo::pragma, &DmiGroupInfo::className,
       &DmiGroupInfo::description, &DmiGroupInfo::keyList>
ShapeOf(const DmiGroupInfo*);
Fields<&DmiComponentInfo::id, &DmiComponentInfo::name, &DmiComponentInfo::pragma,
       &DmiComponentInfo::description, &DmiComponentInfo::exactMatch>
ShapeOf(const DmiComponentInfo*);
Fields<&DmiFileDataInfo::fileType, &DmiFileDataInfo::fileData> ShapeOf(const DmiFileDataInfo*);
Fields<&DmiClassNameInfo::id, &DmiClassNameInfo::className> ShapeOf(const DmiClassNameInfo*);
Fields<&DmiRowRequest::compId, &DmiRowRequest::groupId, &DmiRowRequest::requestMode,
       &DmiRowRequest::ids, &DmiRowRequest::keyList>
ShapeOf(const DmiRowRequest*);
Fields<&DmiRowData::compId, &DmiRowData::groupId, &DmiRowData::className, &DmiRowData::keyList,
       &DmiRowData::values>
ShapeOf(const DmiRowData*);
Fields<&DmiNodeAddress::address, &DmiNodeAddress::rpc, &DmiNodeAddress::transport> ShapeOf(
    const DmiNodeAddress*);
// Only ever cleared, never copied: its plain fields are not listed.
Fields<&DmiSecurityInfo::octets1, &DmiSecurityInfo::octets2> ShapeOf(const DmiSecurityInfo*);

template <class T>
using Shape = decltype(ShapeOf(static_cast<const T*>(nullptr)));

template <class T>
concept Plain = std::is_arithmetic_v<T> || std::same_as<T, DmiTimestamp>;
template <class T>
concept Counted = std::same_as<T, DmiString> || std::same_as<T, DmiOctetString>;
template <class T>
concept Shaped = requires { ShapeOf(static_cast<const T*>(nullptr)); };
template <class T>
concept List = requires(T l) {
  { l.size } -> std::convertible_to<uint32_t>;
  requires std::is_pointer_v<decltype(T::list)>;
};

// The bytes of `count` elements of `elemSize`, or false when they do not
// fit the descriptor's u32 size.
inline bool ArrayBytes(uint64_t count, uint64_t elemSize, uint32_t* bytes) {
  uint64_t n = count * elemSize;
  if (n > UINT32_MAX) return false;
  *bytes = static_cast<uint32_t>(n);
  return true;
}

template <class T>
T* New(DmiMemDsc* dsc, uint32_t* status) {
  return static_cast<T*>(DmiAllocZeroed(sizeof(T), dsc, status));
}

template <List L>
L* NewList(uint32_t count, DmiMemDsc* dsc, uint32_t* status) {
  using Elem = std::remove_pointer_t<decltype(L::list)>;
  uint32_t bytes = 0;
  if (!ArrayBytes(count, sizeof(Elem), &bytes)) {
    *status = DMIERR_OUT_OF_MEMORY;
    return nullptr;
  }
  L* list = New<L>(dsc, status);
  if (list == nullptr) return nullptr;
  list->size = count;
  list->list = static_cast<Elem*>(DmiAllocZeroed(bytes, dsc, status));
  if (list->list == nullptr) {
    Release(list, dsc);
    return nullptr;
  }
  return list;
}

// Every overload is declared before any is defined, so that each finds the
// others for the types nested in it.
template <Plain T>
void Clear(T& v, DmiMemDsc* dsc);
template <Plain T>
uint32_t CopyInto(T& dst, const T& src, DmiMemDsc* dsc);
template <class T>
void Clear(T*& p, DmiMemDsc* dsc);
template <class T>
uint32_t CopyInto(T*& dst, T* const& src, DmiMemDsc* dsc);
template <Counted S>
void Clear(S& s, DmiMemDsc* dsc);
template <Counted S>
uint32_t CopyInto(S& dst, const S& src, DmiMemDsc* dsc);
void Clear(DmiDataUnion& u, DmiMemDsc* dsc);
uint32_t CopyInto(DmiDataUnion& dst, const DmiDataUnion& src, DmiMemDsc* dsc);
template <Shaped T>
void Clear(T& r, DmiMemDsc* dsc);
template <Shaped T>
uint32_t CopyInto(T& dst, const T& src, DmiMemDsc* dsc);
template <List L>
void Clear(L& l, DmiMemDsc* dsc);
template <List L>
uint32_t CopyInto(L& dst, const L& src, DmiMemDsc* dsc);

// Drop: frees what the value owns and leaves the value as it is, for a
// value whose own memory is freed right after (Free); Clear is Drop and
// then zeroing.
template <Plain T>
void Drop(T& v, DmiMemDsc* dsc);
template <class T>
void Drop(T*& p, DmiMemDsc* dsc);
template <Counted S>
void Drop(S& s, DmiMemDsc* dsc);
void Drop(DmiDataUnion& u, DmiMemDsc* dsc);
template <Shaped T>
void Drop(T& r, DmiMemDsc* dsc);
template <List L>
void Drop(L& l, DmiMemDsc* dsc);

// Free: frees what the value owns, then the record itself; 0 for null.
template <class T>
uint32_t Free(T* p, DmiMemDsc* dsc) {
  if (p == nullptr) return DMIERR_NO_ERROR;
  Drop(*p, dsc);
  return Release(p, dsc);
}

template <class T>
T* NewLike(const T& /*src*/, DmiMemDsc* dsc, uint32_t* status) {
  return New<T>(dsc, status);
}
template <List L>
L* NewLike(const L& src, DmiMemDsc* dsc, uint32_t* status) {
  return NewList<L>(src.size, dsc, status);
}

// Dup: New of the source's type and size, then CopyInto. The result is set
// only once the copy is complete.
template <class T>
uint32_t Dup(T** result, const T* src, DmiMemDsc* dsc) {
  *result = nullptr;
  if (src == nullptr) return DMIERR_NO_ERROR;
  uint32_t rc = DMIERR_NO_ERROR;
  T* copy = NewLike(*src, dsc, &rc);
  if (copy == nullptr) return rc;
  rc = CopyInto(*copy, *src, dsc);
  if (rc != DMIERR_NO_ERROR) {
    Free(copy, dsc);
    return rc;
  }
  *result = copy;
  return DMIERR_NO_ERROR;
}

template <Plain T>
void Drop(T& /*v*/, DmiMemDsc* /*dsc*/) {}
template <Plain T>
void Clear(T& v, DmiMemDsc* /*dsc*/) {
  v = T{};
}
template <Plain T>
uint32_t CopyInto(T& dst, const T& src, DmiMemDsc* /*dsc*/) {
  dst = src;
  return DMIERR_NO_ERROR;
}

template <class T>
void Drop(T*& p, DmiMemDsc* dsc) {
  Free(p, dsc);
}
template <class T>
void Clear(T*& p, DmiMemDsc* dsc) {
  Free(p, dsc);
  p = nullptr;
}
template <class T>
uint32_t CopyInto(T*& dst, T* const& src, DmiMemDsc* dsc) {
  return Dup(&dst, src, dsc);
}

// A counted string's body of `size` bytes, not yet filled; false with the
// status when it cannot be allocated (`s` then stays empty).
template <Counted S>
bool AllocBody(S& s, uint32_t size, DmiMemDsc* dsc, uint32_t* status) {
  s.size = size;
  if (size == 0) return true;
  s.body = static_cast<char*>(Alloc(size, dsc, status));
  if (s.body != nullptr) return true;
  if (*status == DMIERR_NO_ERROR) *status = DMIERR_OUT_OF_MEMORY;
  s.size = 0;
  return false;
}

// A new counted string whose body of `size` bytes is left for the caller
// to fill; null with the status when either allocation fails.
template <Counted S>
S* NewCounted(uint32_t size, DmiMemDsc* dsc, uint32_t* status) {
  S* s = New<S>(dsc, status);
  if (s == nullptr) return nullptr;
  if (!AllocBody(*s, size, dsc, status)) {
    Release(s, dsc);
    return nullptr;
  }
  return s;
}

template <Counted S>
void Drop(S& s, DmiMemDsc* dsc) {
  Release(s.body, dsc);
}
template <Counted S>
void Clear(S& s, DmiMemDsc* dsc) {
  Release(s.body, dsc);
  s = S{};
}
template <Counted S>
uint32_t CopyInto(S& dst, const S& src, DmiMemDsc* dsc) {
  uint32_t rc = DMIERR_NO_ERROR;
  if (!AllocBody(dst, src.size, dsc, &rc)) return rc;
  if (src.size != 0) std::memcpy(dst.body, src.body, src.size);
  return DMIERR_NO_ERROR;
}

inline void Drop(DmiDataUnion& u, DmiMemDsc* dsc) {
  switch (u.type) {
    case kDmiTypeOctetString:
    case kDmiTypeDisplayString:
      Free(u.value.octetstring, dsc);
      break;
    case kDmiTypeDate:
      Free(u.value.date, dsc);
      break;
    default:
      break;
  }
}
inline void Clear(DmiDataUnion& u, DmiMemDsc* dsc) {
  Drop(u, dsc);
  u = DmiDataUnion{};
}

inline uint32_t CopyInto(DmiDataUnion& dst, const DmiDataUnion& src, DmiMemDsc* dsc) {
  dst.type = src.type;
  uint32_t rc = DMIERR_NO_ERROR;
  switch (src.type) {
    case kDmiTypeCounter:
    case kDmiTypeGauge:
    case kDmiTypeInteger:
      dst.value.counter = src.value.counter;
      break;
    case kDmiTypeCounter64:
    case kDmiTypeInteger64:
      dst.value.counter64 = src.value.counter64;
      break;
    case kDmiTypeOctetString:
      rc = Dup(&dst.value.octetstring, src.value.octetstring, dsc);
      break;
    case kDmiTypeDisplayString:
      rc = Dup(&dst.value.str, src.value.str, dsc);
      break;
    case kDmiTypeDate:
      rc = Dup(&dst.value.date, src.value.date, dsc);
      break;
    default:
      break;
  }
  if (rc != DMIERR_NO_ERROR) Clear(dst, dsc);
  return rc;
}

template <class T, auto... Members>
void ClearFields(T& r, DmiMemDsc* dsc, Fields<Members...>) {
  (Clear(r.*Members, dsc), ...);
}
template <class T, auto... Members>
uint32_t CopyFields(T& dst, const T& src, DmiMemDsc* dsc, Fields<Members...>) {
  uint32_t rc = DMIERR_NO_ERROR;
  static_cast<void>((((rc = CopyInto(dst.*Members, src.*Members, dsc)) == DMIERR_NO_ERROR) && ...));
  return rc;
}

template <class T, auto... Members>
void DropFields(T& r, DmiMemDsc* dsc, Fields<Members...>) {
  (Drop(r.*Members, dsc), ...);
}

template <Shaped T>
void Drop(T& r, DmiMemDsc* dsc) {
  DropFields(r, dsc, Shape<T>{});
}
template <Shaped T>
void Clear(T& r, DmiMemDsc* dsc) {
  ClearFields(r, dsc, Shape<T>{});
  std::memset(static_cast<void*>(&r), 0, sizeof(T));
}
template <Shaped T>
uint32_t CopyInto(T& dst, const T& src, DmiMemDsc* dsc) {
  uint32_t rc = CopyFields(dst, src, dsc, Shape<T>{});
  if (rc != DMIERR_NO_ERROR) Clear(dst, dsc);
  return rc;
}

template <List L>
void ClearElements(L& l, DmiMemDsc* dsc) {
  if (l.list == nullptr) return;
  for (uint32_t i = 0; i < l.size; ++i) Clear(l.list[i], dsc);
}

template <List L>
void Drop(L& l, DmiMemDsc* dsc) {
  if (l.list != nullptr)
    for (uint32_t i = 0; i < l.size; ++i) Drop(l.list[i], dsc);
  Release(l.list, dsc);
}
template <List L>
void Clear(L& l, DmiMemDsc* dsc) {
  ClearElements(l, dsc);
  Release(l.list, dsc);
  l = L{};
}

// A destination without an array (a zeroed list record) gets one of the
// source's size, so that Copy never writes through a null array.
template <List L>
uint32_t CopyInto(L& dst, const L& src, DmiMemDsc* dsc) {
  using Elem = std::remove_pointer_t<decltype(L::list)>;
  uint32_t rc = DMIERR_NO_ERROR;
  if (dst.list == nullptr) {
    uint32_t bytes = 0;
    if (!ArrayBytes(src.size, sizeof(Elem), &bytes)) return DMIERR_OUT_OF_MEMORY;
    dst.list = static_cast<Elem*>(DmiAllocZeroed(bytes, dsc, &rc));
    if (dst.list == nullptr) return rc;
  }
  dst.size = src.size;
  for (uint32_t i = 0; i < src.size && rc == DMIERR_NO_ERROR; ++i) {
    rc = CopyInto(dst.list[i], src.list[i], dsc);
  }
  if (rc != DMIERR_NO_ERROR) ClearElements(dst, dsc);
  return rc;
}

}  // namespace tamsel

#endif  // DATATYPES_RECORD_OPS_H_
