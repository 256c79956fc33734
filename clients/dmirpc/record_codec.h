// Codecs between the DMI 2.0 records of datatypes/dmi_types.h and NdrValue
// trees of the types in wire_types.h, both ways.
//
// RecordEncoder builds values in an NdrArena; string and octet bodies and
// timestamps are not copied: the records must outlive the encoding. A null
// record pointer is a null full pointer. Failures are sticky: after the
// first, every call returns an empty value and status() names it
// (kRpcOutOfMemory; kRpcInvalidTag for a data union of another type;
// kRpcInvalidBound for a counted body or list that is null).
//
// RecordDecoder builds records through a DmiMemDsc, every record and array
// zeroed before it is filled, so that a tree left by a failure is freed by
// the matching DmiFree* through the same descriptor. Every full pointer
// becomes a record of its own (aliases on the wire are copies in the
// tree), at most kMaxDecodedBytes in all. String and octet bodies get two
// zero bytes after their size, not counted. Failures are sticky:
// kRpcBadStubData for a count or size above 0 with a null body or array,
// or one unequal to its array; kRpcOutOfMemory for an allocation refused or
// past the budget.
//
// Each object serves one thread at a time.
#ifndef CLIENTS_DMIRPC_RECORD_CODEC_H_
#define CLIENTS_DMIRPC_RECORD_CODEC_H_

#include <cstddef>
#include <cstdint>

#include "datatypes/dmi_types.h"
#include "platform/rpc/ndr.h"
#include "platform/rpc/rpc_status.h"

namespace dmirpc {

using platform::rpc::NdrArena;
using platform::rpc::NdrValue;
using platform::rpc::RpcStatus;

class RecordEncoder {
 public:
  explicit RecordEncoder(NdrArena* arena) : arena_(arena) {}

  [[nodiscard]] RpcStatus status() const { return status_; }
  [[nodiscard]] bool ok() const { return status_ == platform::rpc::kRpcOk; }

  // Inline records (a value of the record's type).
  NdrValue String(const DmiString* s);  // null: size 0, null body
  NdrValue OctetString(const DmiOctetString* s);
  NdrValue Timestamp(const DmiTimestamp* t);  // null: 28 zero bytes
  NdrValue DataUnion(const DmiDataUnion* d);
  NdrValue AttributeIds(const DmiAttributeIds* l);
  NdrValue FileTypeList(const DmiFileTypeList* l);
  NdrValue StringList(const DmiStringList* l);
  NdrValue AttributeValues(const DmiAttributeValues* l);
  NdrValue AttributeList(const DmiAttributeList* l);
  NdrValue GroupList(const DmiGroupList* l);
  NdrValue ComponentList(const DmiComponentList* l);
  NdrValue ClassNameList(const DmiClassNameList* l);
  NdrValue FileDataList(const DmiFileDataList* l);
  NdrValue MultiRowRequest(const DmiMultiRowRequest* l);
  NdrValue MultiRowData(const DmiMultiRowData* l);
  NdrValue RowData(const DmiRowData* r);
  NdrValue ComponentInfo(const DmiComponentInfo* c);
  NdrValue GroupInfo(const DmiGroupInfo* g);
  NdrValue NodeAddress(const DmiNodeAddress* n);

  // A full pointer to `inner` (built by one of the above), or a null one.
  NdrValue Pointer(const void* record, const NdrValue& inner);
  static NdrValue Scalar(uint64_t v) {
    NdrValue out;
    out.u = v;
    return out;
  }

 private:
  NdrValue* Values(size_t n);
  NdrValue Counted(uint32_t size, const void* body);
  NdrValue EmptyList();
  template <typename T, typename F>
  NdrValue List(uint32_t size, const T* list, F element);
  NdrValue StringPtr(const DmiString* s) { return Pointer(s, String(s)); }
  NdrValue AttributeData(const DmiAttributeData& d);
  NdrValue AttributeInfo(const DmiAttributeInfo& a);
  NdrValue RowRequest(const DmiRowRequest& r);
  NdrValue Fields(std::initializer_list<NdrValue> fields);

  NdrArena* arena_;
  RpcStatus status_ = platform::rpc::kRpcOk;
};

class RecordDecoder {
 public:
  explicit RecordDecoder(DmiMemDsc* dsc) : dsc_(dsc) {}

  [[nodiscard]] RpcStatus status() const { return status_; }
  [[nodiscard]] bool ok() const { return status_ == platform::rpc::kRpcOk; }

  // From a value of the record's type (inline). On failure: null, or a
  // partial tree the caller frees.
  DmiString* String(const NdrValue& v);
  DmiOctetString* OctetString(const NdrValue& v);
  DmiTimestamp* Timestamp(const NdrValue& v);
  DmiDataUnion* DataUnion(const NdrValue& v);
  DmiAttributeIds* AttributeIds(const NdrValue& v);
  DmiFileTypeList* FileTypeList(const NdrValue& v);
  DmiStringList* StringList(const NdrValue& v);
  DmiAttributeValues* AttributeValues(const NdrValue& v);
  DmiAttributeList* AttributeList(const NdrValue& v);
  DmiGroupList* GroupList(const NdrValue& v);
  DmiComponentList* ComponentList(const NdrValue& v);
  DmiClassNameList* ClassNameList(const NdrValue& v);
  DmiFileDataList* FileDataList(const NdrValue& v);
  DmiMultiRowRequest* MultiRowRequest(const NdrValue& v);
  DmiMultiRowData* MultiRowData(const NdrValue& v);
  DmiRowData* RowData(const NdrValue& v);
  DmiComponentInfo* ComponentInfo(const NdrValue& v);
  DmiGroupInfo* GroupInfo(const NdrValue& v);
  DmiNodeAddress* NodeAddress(const NdrValue& v);
  DmiEnumList* EnumList(const NdrValue& v);

  // The referent of a full pointer value (null when the pointer is).
  static const NdrValue* Referent(const NdrValue& pointer) { return pointer.items; }

 private:
  void* Zeroed(size_t size);
  template <typename T>
  T* New() {
    return static_cast<T*>(Zeroed(sizeof(T)));
  }
  template <typename T>
  T* Array(uint32_t count) {
    return static_cast<T*>(Zeroed(size_t{count} * sizeof(T)));
  }
  bool Counted(const NdrValue& v, uint32_t* size, char** body);
  const NdrValue* Elements(const NdrValue& list);
  bool Fields(const NdrValue& v, size_t n);
  void Fail(RpcStatus s);
  template <typename T>
  T* Optional(const NdrValue& pointer, T* (RecordDecoder::*decode)(const NdrValue&));
  void FillDataUnion(const NdrValue& v, DmiDataUnion* out);
  void FillAttributeInfo(const NdrValue& v, DmiAttributeInfo* out);
  void FillGroupInfo(const NdrValue& v, DmiGroupInfo* out);
  void FillComponentInfo(const NdrValue& v, DmiComponentInfo* out);
  void FillRowData(const NdrValue& v, DmiRowData* out);
  void FillRowRequest(const NdrValue& v, DmiRowRequest* out);

  DmiMemDsc* dsc_;
  size_t used_ = 0;
  RpcStatus status_ = platform::rpc::kRpcOk;
};

}  // namespace dmirpc

#endif  // CLIENTS_DMIRPC_RECORD_CODEC_H_
