/*
 * Converts DMI records to and from the NdrValue trees the RPC marshaller works on. RecordEncoder
 * places its values in an arena and points into the caller's records for string and timestamp
 * bytes. RecordDecoder allocates each record through a DmiMemDsc under a byte budget and copies
 * every body. Both keep a sticky status: the first failure is recorded, and later steps return
 * empty values or partly filled records, so a caller checks ok() once at the end. Throughout, a
 * counted body or list is {count, full pointer}, and a full pointer is an NdrValue with one item,
 * or no items for null.
 */
#include "clients/dmirpc/record_codec.h"

#include <cstring>
#include <initializer_list>

#include "clients/dmirpc/wire_types.h"
#include "datatypes/dmi_memory.h"

namespace dmirpc {

using namespace platform::rpc;

// ---------------------------------------------------------------- encoder

NdrValue* RecordEncoder::Values(size_t n) {
  // A zero count returns null without failing, which is how empty pointers and lists stay null.
  if (!ok() || n == 0) return nullptr;
  NdrValue* v = arena_->NewValues(n);
  if (v == nullptr) status_ = kRpcOutOfMemory;
  return v;
}

// Builds a struct value whose items are copies of the given fields in order. On allocation failure
// it returns an empty value, and Values has already set the status.
NdrValue RecordEncoder::Fields(std::initializer_list<NdrValue> fields) {
  NdrValue out;
  NdrValue* items = Values(fields.size());
  if (items == nullptr) return out;
  size_t i = 0;
  for (const NdrValue& f : fields) items[i++] = f;
  out.items = items;
  out.count = static_cast<uint32_t>(fields.size());
  return out;
}

// The inner value is built by the caller before this null check, so the inner encoders must accept
// a null record. A null record becomes a null pointer.
NdrValue RecordEncoder::Pointer(const void* record, const NdrValue& inner) {
  NdrValue out;
  if (record == nullptr || !ok()) return out;
  out.items = Values(1);
  if (out.items != nullptr) out.items[0] = inner;
  return out;
}

// {u32 size; full pointer to exactly `size` bytes}.
NdrValue RecordEncoder::Counted(uint32_t size, const void* body) {
  NdrValue bodyPtr;
  if (size != 0) {
    // A non-zero size with no body is rejected as an invalid bound instead of being encoded.
    if (body == nullptr) {
      if (ok()) status_ = kRpcInvalidBound;
      return {};
    }
    bodyPtr.items = Values(1);
    if (bodyPtr.items != nullptr) {
      // The wire value points at the caller's bytes without copying them, so the record must stay
      // alive until marshalling ends.
      bodyPtr.items[0].bytes = static_cast<const uint8_t*>(body);
      bodyPtr.items[0].count = size;
    }
  }
  return Fields({Scalar(size), bodyPtr});
}

NdrValue RecordEncoder::String(const DmiString* s) {
  return s == nullptr ? Counted(0, nullptr) : Counted(s->size, s->body);
}

NdrValue RecordEncoder::OctetString(const DmiOctetString* s) {
  return s == nullptr ? Counted(0, nullptr) : Counted(s->size, s->body);
}

NdrValue RecordEncoder::Timestamp(const DmiTimestamp* t) {
  // A null timestamp is sent as zero bytes of the record's size.
  static constexpr uint8_t kZeros[sizeof(DmiTimestamp)] = {};
  NdrValue out;
  // The timestamp travels as the raw bytes of the struct.
  out.bytes = t == nullptr ? kZeros : reinterpret_cast<const uint8_t*>(t);
  out.count = sizeof(DmiTimestamp);
  return out;
}

// The encoded union is a one-field struct holding the tag. The tag's u is the type, and its single
// item is the selected arm.
NdrValue RecordEncoder::DataUnion(const DmiDataUnion* d) {
  NdrValue arm;
  NdrValue tag;
  if (d == nullptr) {
    if (ok()) status_ = kRpcInvalidTag;
    return {};
  }
  switch (d->type) {
    case kDmiTypeCounter:
    case kDmiTypeGauge:
      arm = Scalar(d->value.counter);
      break;
    case kDmiTypeInteger:
      // Sign-extends to 64 bits, so -1 is sent as 0xFFFFFFFFFFFFFFFF. The decoder keeps only the
      // low 32 bits.
      arm = Scalar(static_cast<uint64_t>(static_cast<int64_t>(d->value.integer)));
      break;
    case kDmiTypeCounter64:
    case kDmiTypeInteger64:
      arm = Scalar(d->value.counter64);
      break;
    case kDmiTypeOctetString:
      // Octet strings and dates are full pointers, so a null member becomes a null arm.
      arm = Pointer(d->value.octetstring, OctetString(d->value.octetstring));
      break;
    case kDmiTypeDisplayString:
      arm = StringPtr(d->value.str);
      break;
    case kDmiTypeDate:
      arm = Pointer(d->value.date, Timestamp(d->value.date));
      break;
    // An unknown type sets kRpcInvalidTag and encodes nothing.
    default:
      if (ok()) status_ = kRpcInvalidTag;
      return {};
  }
  tag.u = d->type;
  tag.items = Values(1);
  // Values has already recorded the allocation failure.
  if (tag.items == nullptr) return {};
  tag.items[0] = arm;
  tag.count = 1;
  return Fields({tag});
}

// The same {0, null} shape that List produces for size 0.
NdrValue RecordEncoder::EmptyList() { return Fields({Scalar(0), NdrValue{}}); }

template <typename T, typename F>
NdrValue RecordEncoder::List(uint32_t size, const T* list, F element) {
  NdrValue arrayPtr;
  if (size != 0) {
    if (list == nullptr) {
      if (ok()) status_ = kRpcInvalidBound;
      return {};
    }
    NdrValue* array = Values(1);
    NdrValue* items = Values(size);
    if (array == nullptr || items == nullptr) return {};
    for (uint32_t i = 0; i < size && ok(); ++i) items[i] = element(list[i]);
    array->items = items;
    array->count = size;
    arrayPtr.items = array;
  }
  return Fields({Scalar(size), arrayPtr});
}

NdrValue RecordEncoder::AttributeIds(const DmiAttributeIds* l) {
  // A null id list encodes as an empty list. Scalar only fixes the element type and is never
  // called.
  if (l == nullptr) return List<uint32_t>(0, nullptr, Scalar);
  return List(l->size, l->list, [](uint32_t id) { return Scalar(id); });
}

NdrValue RecordEncoder::FileTypeList(const DmiFileTypeList* l) {
  if (l == nullptr) return List<uint32_t>(0, nullptr, Scalar);
  return List(l->size, l->list, [](uint32_t t) { return Scalar(t); });
}

NdrValue RecordEncoder::StringList(const DmiStringList* l) {
  if (l == nullptr) return EmptyList();
  return List(l->size, l->list, [this](const DmiString* s) { return StringPtr(s); });
}

NdrValue RecordEncoder::AttributeData(const DmiAttributeData& d) {
  return Fields({Scalar(d.id), DataUnion(&d.data)});
}

NdrValue RecordEncoder::AttributeValues(const DmiAttributeValues* l) {
  if (l == nullptr) return EmptyList();
  return List(l->size, l->list, [this](const DmiAttributeData& d) { return AttributeData(d); });
}

NdrValue RecordEncoder::AttributeInfo(const DmiAttributeInfo& a) {
  NdrValue enums;
  if (a.enumList != nullptr) {
    // The enum list is referenced only when present. Enum values are sign-extended in the same way
    // as integers.
    enums = Pointer(a.enumList, List(a.enumList->size, a.enumList->list, [this](const DmiEnumInfo& e) {
                      return Fields({StringPtr(e.name), Scalar(static_cast<uint64_t>(static_cast<int64_t>(e.value)))});
                    }));
  }
  return Fields({Scalar(a.id), StringPtr(a.name), StringPtr(a.pragma), StringPtr(a.description),
                 Scalar(a.storage), Scalar(a.access), Scalar(a.type), Scalar(a.maxSize), enums});
}

NdrValue RecordEncoder::AttributeList(const DmiAttributeList* l) {
  if (l == nullptr) return EmptyList();
  return List(l->size, l->list, [this](const DmiAttributeInfo& a) { return AttributeInfo(a); });
}

NdrValue RecordEncoder::GroupInfo(const DmiGroupInfo* g) {
  // A null record encodes as a default-initialized one, so every string pointer in it is null.
  static constexpr DmiGroupInfo kEmpty{};
  if (g == nullptr) g = &kEmpty;
  return Fields({Scalar(g->id), StringPtr(g->name), StringPtr(g->pragma), StringPtr(g->className),
                 StringPtr(g->description), Pointer(g->keyList, AttributeIds(g->keyList))});
}

NdrValue RecordEncoder::GroupList(const DmiGroupList* l) {
  if (l == nullptr) return EmptyList();
  return List(l->size, l->list, [this](const DmiGroupInfo& g) { return GroupInfo(&g); });
}

NdrValue RecordEncoder::ComponentInfo(const DmiComponentInfo* c) {
  static constexpr DmiComponentInfo kEmpty{};
  if (c == nullptr) c = &kEmpty;
  // Any non-zero exactMatch is sent as 1.
  return Fields({Scalar(c->id), StringPtr(c->name), StringPtr(c->pragma), StringPtr(c->description),
                 Scalar(c->exactMatch != 0 ? 1 : 0)});
}

NdrValue RecordEncoder::ComponentList(const DmiComponentList* l) {
  if (l == nullptr) return EmptyList();
  return List(l->size, l->list, [this](const DmiComponentInfo& c) { return ComponentInfo(&c); });
}

NdrValue RecordEncoder::ClassNameList(const DmiClassNameList* l) {
  if (l == nullptr) return EmptyList();
  return List(l->size, l->list,
              [this](const DmiClassNameInfo& c) { return Fields({Scalar(c.id), StringPtr(c.className)}); });
}

NdrValue RecordEncoder::FileDataList(const DmiFileDataList* l) {
  if (l == nullptr) return EmptyList();
  return List(l->size, l->list, [this](const DmiFileDataInfo& f) {
    return Fields({Scalar(f.fileType), Pointer(f.fileData, OctetString(f.fileData))});
  });
}

NdrValue RecordEncoder::RowRequest(const DmiRowRequest& r) {
  // The key list and the id list are each optional full pointers.
  return Fields({Scalar(r.compId), Scalar(r.groupId), Scalar(r.requestMode),
                 Pointer(r.keyList, AttributeValues(r.keyList)), Pointer(r.ids, AttributeIds(r.ids))});
}

NdrValue RecordEncoder::MultiRowRequest(const DmiMultiRowRequest* l) {
  if (l == nullptr) return EmptyList();
  return List(l->size, l->list, [this](const DmiRowRequest& r) { return RowRequest(r); });
}

NdrValue RecordEncoder::RowData(const DmiRowData* r) {
  static constexpr DmiRowData kEmpty{};
  if (r == nullptr) r = &kEmpty;
  return Fields({Scalar(r->compId), Scalar(r->groupId), StringPtr(r->className),
                 Pointer(r->keyList, AttributeValues(r->keyList)), Pointer(r->values, AttributeValues(r->values))});
}

NdrValue RecordEncoder::MultiRowData(const DmiMultiRowData* l) {
  if (l == nullptr) return EmptyList();
  return List(l->size, l->list, [this](const DmiRowData& r) { return RowData(&r); });
}

NdrValue RecordEncoder::NodeAddress(const DmiNodeAddress* n) {
  static constexpr DmiNodeAddress kEmpty{};
  if (n == nullptr) n = &kEmpty;
  return Fields({StringPtr(n->address), StringPtr(n->rpc), StringPtr(n->transport)});
}

// ---------------------------------------------------------------- decoder

void RecordDecoder::Fail(RpcStatus s) {
  // Only the first failure is kept, so the reported status names the original cause.
  if (ok()) status_ = s;
}

void* RecordDecoder::Zeroed(size_t size) {
  if (!ok()) return nullptr;
  // Zero bytes is bad stub data, and going past the remaining budget is out of memory. Comparing
  // against kMaxDecodedBytes - used_ avoids overflowing used_ + size, because used_ only grows
  // after this check passes. The UINT32_MAX test exists because DmiAlloc takes a 32-bit size.
  if (size == 0 || size > kMaxDecodedBytes - used_ || size > UINT32_MAX) {
    Fail(size == 0 ? kRpcBadStubData : kRpcOutOfMemory);
    return nullptr;
  }
  uint32_t st = 0;
  // The descriptor's own status is not passed on; every allocation failure becomes
  // kRpcOutOfMemory.
  void* p = DmiAlloc(static_cast<uint32_t>(size), dsc_, &st);
  if (p == nullptr) {
    Fail(kRpcOutOfMemory);
    return nullptr;
  }
  used_ += size;
  // Zero-filling keeps pointer fields that are never decoded null when a record is returned after
  // a failure.
  std::memset(p, 0, size);
  return p;
}

bool RecordDecoder::Fields(const NdrValue& v, size_t n) {
  if (!ok()) return false;
  // The value must carry at least n items before any of them is read.
  if (v.items == nullptr || v.count < n) {
    Fail(kRpcBadStubData);
    return false;
  }
  return true;
}

// {u32 size; full pointer to bytes}: a body of exactly `size` bytes, or
// none for size 0.
bool RecordDecoder::Counted(const NdrValue& v, uint32_t* size, char** body) {
  *size = 0;
  *body = nullptr;
  if (!Fields(v, 2)) return false;
  uint64_t n = v.items[0].u;
  const NdrValue* array = v.items[1].items;
  // The size must leave room for two extra bytes in 32 bits. The array's count must equal the
  // size, and a non-zero size needs bytes.
  if (n > UINT32_MAX - 2 || (array == nullptr && n != 0) || (array != nullptr && array->count != n) ||
      (n != 0 && array->bytes == nullptr)) {
    Fail(kRpcBadStubData);
    return false;
  }
  if (n == 0) return true;
  // Two zero bytes follow the copied body, so text stays NUL-terminated even when the wire body is
  // not. Size 4 allocates 6 bytes.
  auto* p = static_cast<char*>(Zeroed(n + 2));
  if (p == nullptr) return false;
  std::memcpy(p, array->bytes, n);
  *size = static_cast<uint32_t>(n);
  *body = p;
  return true;
}

DmiString* RecordDecoder::String(const NdrValue& v) {
  auto* s = New<DmiString>();
  // The string record is returned even if its body failed to decode; the caller learns of that
  // through ok().
  if (s != nullptr) Counted(v, &s->size, &s->body);
  return s;
}

DmiOctetString* RecordDecoder::OctetString(const NdrValue& v) {
  auto* s = New<DmiOctetString>();
  if (s != nullptr) Counted(v, &s->size, &s->body);
  return s;
}

DmiTimestamp* RecordDecoder::Timestamp(const NdrValue& v) {
  if (!ok()) return nullptr;
  // The byte count must equal the struct size exactly.
  if (v.count != sizeof(DmiTimestamp) || v.bytes == nullptr) {
    Fail(kRpcBadStubData);
    return nullptr;
  }
  auto* t = New<DmiTimestamp>();
  if (t != nullptr) std::memcpy(t, v.bytes, sizeof(DmiTimestamp));
  return t;
}

template <typename T>
T* RecordDecoder::Optional(const NdrValue& pointer, T* (RecordDecoder::*decode)(const NdrValue&)) {
  if (!ok() || pointer.items == nullptr) return nullptr;
  return (this->*decode)(pointer.items[0]);
}

void RecordDecoder::FillDataUnion(const NdrValue& v, DmiDataUnion* out) {
  if (!Fields(v, 1)) return;
  const NdrValue& tag = v.items[0];
  // A union tag without its arm is bad stub data.
  if (tag.items == nullptr) {
    Fail(kRpcBadStubData);
    return;
  }
  const NdrValue& arm = tag.items[0];
  switch (tag.u) {
    case kDmiTypeCounter:
    case kDmiTypeGauge:
      out->value.counter = static_cast<uint32_t>(arm.u);
      break;
    case kDmiTypeInteger:
      // Takes the low 32 bits as signed, reversing the encoder's sign extension.
      out->value.integer = static_cast<int32_t>(static_cast<uint32_t>(arm.u));
      break;
    case kDmiTypeCounter64:
    case kDmiTypeInteger64:
      out->value.counter64 = arm.u;
      break;
    case kDmiTypeOctetString:
      out->value.octetstring = Optional(arm, &RecordDecoder::OctetString);
      break;
    case kDmiTypeDisplayString:
      out->value.str = Optional(arm, &RecordDecoder::String);
      break;
    case kDmiTypeDate:
      out->value.date = Optional(arm, &RecordDecoder::Timestamp);
      break;
    default:
      Fail(kRpcInvalidTag);
      return;
  }
  // The type is written only for known tags; an unknown tag leaves the zeroed type.
  out->type = static_cast<uint32_t>(tag.u);
}

DmiDataUnion* RecordDecoder::DataUnion(const NdrValue& v) {
  auto* d = New<DmiDataUnion>();
  if (d != nullptr) FillDataUnion(v, d);
  return d;
}

// The array of a list value {count; pointer}: null for count 0.
const NdrValue* RecordDecoder::Elements(const NdrValue& list) {
  if (!Fields(list, 2)) return nullptr;
  uint64_t n = list.items[0].u;
  const NdrValue* array = list.items[1].items;
  // The same consistency checks as Counted, except that a non-empty array must carry element
  // values rather than bytes.
  if ((array == nullptr && n != 0) || (array != nullptr && array->count != n) ||
      (n != 0 && array->items == nullptr)) {
    Fail(kRpcBadStubData);
    return nullptr;
  }
  return n == 0 ? nullptr : array->items;
}

// A list record whose `size` and `list` are filled from the wire value,
// each element by `fill`.
#define DMIRPC_DECODE_LIST(ListType, ElemType, fill)                        \
  ListType* out = New<ListType>();                                          \
  const NdrValue* items = Elements(v);                                      \
  if (out == nullptr || items == nullptr) return out;                       \
  uint32_t n = v.items[0].u > UINT32_MAX ? 0 : static_cast<uint32_t>(v.items[0].u); \
  out->list = Array<ElemType>(n);                                           \
  if (out->list == nullptr) return out;                                     \
  out->size = n;                                                            \
  for (uint32_t i = 0; i < n && ok(); ++i) {                                \
    const NdrValue& e = items[i];                                           \
    ElemType& elem = out->list[i];                                          \
    fill;                                                                   \
  }                                                                         \
  return out

// An empty list decodes to a record with size 0 and a null list, because Elements returns null for
// count 0 and the record is returned before any array is allocated.
DmiAttributeIds* RecordDecoder::AttributeIds(const NdrValue& v) {
  DMIRPC_DECODE_LIST(DmiAttributeIds, uint32_t, elem = static_cast<uint32_t>(e.u));
}

DmiFileTypeList* RecordDecoder::FileTypeList(const NdrValue& v) {
  DMIRPC_DECODE_LIST(DmiFileTypeList, uint32_t, elem = static_cast<uint32_t>(e.u));
}

DmiStringList* RecordDecoder::StringList(const NdrValue& v) {
  DMIRPC_DECODE_LIST(DmiStringList, DmiString*, elem = Optional(e, &RecordDecoder::String));
}

DmiAttributeValues* RecordDecoder::AttributeValues(const NdrValue& v) {
  // An element with fewer than two fields fails in Fields, and the loop stops at that element.
  DMIRPC_DECODE_LIST(DmiAttributeValues, DmiAttributeData, if (Fields(e, 2)) {
    elem.id = static_cast<uint32_t>(e.items[0].u);
    FillDataUnion(e.items[1], &elem.data);
  });
}

void RecordDecoder::FillAttributeInfo(const NdrValue& v, DmiAttributeInfo* out) {
  // The nine fields are read in the order AttributeInfo encodes them, ending with the optional
  // enum list.
  if (!Fields(v, 9)) return;
  out->id = static_cast<uint32_t>(v.items[0].u);
  out->name = Optional(v.items[1], &RecordDecoder::String);
  out->pragma = Optional(v.items[2], &RecordDecoder::String);
  out->description = Optional(v.items[3], &RecordDecoder::String);
  out->storage = static_cast<uint32_t>(v.items[4].u);
  out->access = static_cast<uint32_t>(v.items[5].u);
  out->type = static_cast<uint32_t>(v.items[6].u);
  out->maxSize = static_cast<uint32_t>(v.items[7].u);
  out->enumList = Optional(v.items[8], &RecordDecoder::EnumList);
}

DmiEnumList* RecordDecoder::EnumList(const NdrValue& v) {
  DMIRPC_DECODE_LIST(DmiEnumList, DmiEnumInfo, if (Fields(e, 2)) {
    elem.name = Optional(e.items[0], &RecordDecoder::String);
    elem.value = static_cast<int32_t>(static_cast<uint32_t>(e.items[1].u));
  });
}

DmiAttributeList* RecordDecoder::AttributeList(const NdrValue& v) {
  DMIRPC_DECODE_LIST(DmiAttributeList, DmiAttributeInfo, FillAttributeInfo(e, &elem));
}

void RecordDecoder::FillGroupInfo(const NdrValue& v, DmiGroupInfo* out) {
  // The six group fields mirror GroupInfo's encoding, with the key list as an optional pointer.
  if (!Fields(v, 6)) return;
  out->id = static_cast<uint32_t>(v.items[0].u);
  out->name = Optional(v.items[1], &RecordDecoder::String);
  out->pragma = Optional(v.items[2], &RecordDecoder::String);
  out->className = Optional(v.items[3], &RecordDecoder::String);
  out->description = Optional(v.items[4], &RecordDecoder::String);
  out->keyList = Optional(v.items[5], &RecordDecoder::AttributeIds);
}

DmiGroupInfo* RecordDecoder::GroupInfo(const NdrValue& v) {
  auto* g = New<DmiGroupInfo>();
  if (g != nullptr) FillGroupInfo(v, g);
  return g;
}

DmiGroupList* RecordDecoder::GroupList(const NdrValue& v) {
  DMIRPC_DECODE_LIST(DmiGroupList, DmiGroupInfo, FillGroupInfo(e, &elem));
}

void RecordDecoder::FillComponentInfo(const NdrValue& v, DmiComponentInfo* out) {
  if (!Fields(v, 5)) return;
  out->id = static_cast<uint32_t>(v.items[0].u);
  out->name = Optional(v.items[1], &RecordDecoder::String);
  out->pragma = Optional(v.items[2], &RecordDecoder::String);
  out->description = Optional(v.items[3], &RecordDecoder::String);
  // Unlike the encoder, the decoder does not normalize exactMatch to 0 or 1.
  out->exactMatch = static_cast<DmiBoolean>(v.items[4].u);
}

DmiComponentInfo* RecordDecoder::ComponentInfo(const NdrValue& v) {
  auto* c = New<DmiComponentInfo>();
  if (c != nullptr) FillComponentInfo(v, c);
  return c;
}

DmiComponentList* RecordDecoder::ComponentList(const NdrValue& v) {
  DMIRPC_DECODE_LIST(DmiComponentList, DmiComponentInfo, FillComponentInfo(e, &elem));
}

DmiClassNameList* RecordDecoder::ClassNameList(const NdrValue& v) {
  DMIRPC_DECODE_LIST(DmiClassNameList, DmiClassNameInfo, if (Fields(e, 2)) {
    elem.id = static_cast<uint32_t>(e.items[0].u);
    elem.className = Optional(e.items[1], &RecordDecoder::String);
  });
}

DmiFileDataList* RecordDecoder::FileDataList(const NdrValue& v) {
  DMIRPC_DECODE_LIST(DmiFileDataList, DmiFileDataInfo, if (Fields(e, 2)) {
    elem.fileType = static_cast<uint32_t>(e.items[0].u);
    elem.fileData = Optional(e.items[1], &RecordDecoder::OctetString);
  });
}

void RecordDecoder::FillRowRequest(const NdrValue& v, DmiRowRequest* out) {
  // The five fields mirror RowRequest's encoding order.
  if (!Fields(v, 5)) return;
  out->compId = static_cast<uint32_t>(v.items[0].u);
  out->groupId = static_cast<uint32_t>(v.items[1].u);
  out->requestMode = static_cast<uint32_t>(v.items[2].u);
  out->keyList = Optional(v.items[3], &RecordDecoder::AttributeValues);
  out->ids = Optional(v.items[4], &RecordDecoder::AttributeIds);
}

DmiMultiRowRequest* RecordDecoder::MultiRowRequest(const NdrValue& v) {
  DMIRPC_DECODE_LIST(DmiMultiRowRequest, DmiRowRequest, FillRowRequest(e, &elem));
}

void RecordDecoder::FillRowData(const NdrValue& v, DmiRowData* out) {
  // The class name, key list and values are each optional pointers and may come back null.
  if (!Fields(v, 5)) return;
  out->compId = static_cast<uint32_t>(v.items[0].u);
  out->groupId = static_cast<uint32_t>(v.items[1].u);
  out->className = Optional(v.items[2], &RecordDecoder::String);
  out->keyList = Optional(v.items[3], &RecordDecoder::AttributeValues);
  out->values = Optional(v.items[4], &RecordDecoder::AttributeValues);
}

DmiRowData* RecordDecoder::RowData(const NdrValue& v) {
  auto* r = New<DmiRowData>();
  if (r != nullptr) FillRowData(v, r);
  return r;
}

DmiMultiRowData* RecordDecoder::MultiRowData(const NdrValue& v) {
  DMIRPC_DECODE_LIST(DmiMultiRowData, DmiRowData, FillRowData(e, &elem));
}

DmiNodeAddress* RecordDecoder::NodeAddress(const NdrValue& v) {
  auto* n = New<DmiNodeAddress>();
  // The record is returned even when the value has fewer than three fields; the failure is held in
  // the status.
  if (n == nullptr || !Fields(v, 3)) return n;
  n->address = Optional(v.items[0], &RecordDecoder::String);
  n->rpc = Optional(v.items[1], &RecordDecoder::String);
  n->transport = Optional(v.items[2], &RecordDecoder::String);
  return n;
}

#undef DMIRPC_DECODE_LIST

}  // namespace dmirpc
