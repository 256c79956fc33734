/*
 * Converts between DmiRpcArgs and a procedure's NdrValue parameters by role, where proc.roles[i]
 * names the field that parameter i carries. Two X-macro lists, record roles with their codec and
 * scalar roles, generate the cases for decoding, encoding, record lookup and freeing, so a new
 * role needs only a list entry. Decode and Encode walk the parameters in order, skip those of the
 * unwanted direction, and stop after the first codec failure, returning the codec's status. The
 * four public entry points only choose the direction.
 */
#include "clients/dmirpc/call_args.h"

#include "clients/dmirpc/record_codec.h"
#include "datatypes/dmi_records.h"

namespace dmirpc {

using namespace platform::rpc;

namespace {

// Roles carried as records: role, DmiRpcArgs field, codec name.
#define DMIRPC_RECORD_ROLES(X)                     \
  X(kLanguage, language, String)                   \
  X(kClassName, className, String)                 \
  X(kKeyList, keyList, AttributeValues)            \
  X(kFileData, fileData, FileDataList)             \
  X(kRowData, rowData, RowData)                    \
  X(kRowRequests, rowRequests, MultiRowRequest)    \
  X(kRows, rows, MultiRowData)                     \
  X(kValue, value, DataUnion)                      \
  X(kSender, sender, NodeAddress)                  \
  X(kTimestamp, timestamp, Timestamp)              \
  X(kComponentInfo, componentInfo, ComponentInfo)  \
  X(kGroupInfo, groupInfo, GroupInfo)              \
  X(kOutSpecLevel, outSpecLevel, String)           \
  X(kOutDescription, outDescription, String)       \
  X(kOutFileTypes, outFileTypes, FileTypeList)     \
  X(kOutLanguage, outLanguage, String)             \
  X(kOutComponents, outComponents, ComponentList)  \
  X(kOutStrings, outStrings, StringList)           \
  X(kOutClassNames, outClassNames, ClassNameList)  \
  X(kOutGroups, outGroups, GroupList)              \
  X(kOutAttributes, outAttributes, AttributeList)  \
  X(kOutValue, outValue, DataUnion)                \
  X(kOutRows, outRows, MultiRowData)

// Roles carried as u32, enum16 or one-byte scalars.
#define DMIRPC_SCALAR_ROLES(X)          \
  X(kHandle, handle)                    \
  X(kCompId, compId)                    \
  X(kGroupId, groupId)                  \
  X(kAttribId, attribId)                \
  X(kMaxCount, maxCount)                \
  X(kRequestMode, requestMode)          \
  X(kSetMode, setMode)                  \
  X(kGetPragma, getPragma)              \
  X(kGetDescription, getDescription)    \
  X(kExpired, expired)                  \
  X(kOutHandle, outHandle)              \
  X(kOutCompId, outCompId)              \
  X(kOutGroupId, outGroupId)

// kInOut counts as both, so such a parameter is decoded and encoded on both legs of a call.
bool IsIn(ParamDir d) { return d == ParamDir::kIn || d == ParamDir::kInOut; }
bool IsOut(ParamDir d) { return d == ParamDir::kOut || d == ParamDir::kInOut; }

// `inner` is the parameter's value, or a pointer's referent (null for a
// null pointer).
void DecodeRole(RecordDecoder& dec, ArgRole role, const NdrValue* inner, DmiRpcArgs* args) {
  // A null referent yields a null record or a zero scalar; otherwise the role's codec builds the
  // record through the decoder's DmiMemDsc, and a scalar is the wire value's u cast to uint32_t.
  switch (role) {
#define DMIRPC_DECODE_RECORD(r, field, codec)                        \
  case ArgRole::r:                                                   \
    args->field = inner == nullptr ? nullptr : dec.codec(*inner);    \
    return;
    DMIRPC_RECORD_ROLES(DMIRPC_DECODE_RECORD)
#undef DMIRPC_DECODE_RECORD
#define DMIRPC_DECODE_SCALAR(r, field)                                      \
  case ArgRole::r:                                                          \
    args->field = inner == nullptr ? 0 : static_cast<uint32_t>(inner->u);  \
    return;
    DMIRPC_SCALAR_ROLES(DMIRPC_DECODE_SCALAR)
#undef DMIRPC_DECODE_SCALAR
  }
}

// The record a role names; scalars are never null.
const void* RoleRecord(ArgRole role, const DmiRpcArgs& args) {
  // Scalar roles answer the address of args itself, only so that Encode sees a non-null referent
  // and never sends a null pointer for them.
  switch (role) {
#define DMIRPC_RECORD_OF(r, field, codec) \
  case ArgRole::r:                        \
    return args.field;
    DMIRPC_RECORD_ROLES(DMIRPC_RECORD_OF)
#undef DMIRPC_RECORD_OF
    default:
      return &args;
  }
}

NdrValue EncodeRole(RecordEncoder& enc, ArgRole role, const DmiRpcArgs& args) {
  switch (role) {
#define DMIRPC_ENCODE_RECORD(r, field, codec) \
  case ArgRole::r:                            \
    return enc.codec(args.field);
    DMIRPC_RECORD_ROLES(DMIRPC_ENCODE_RECORD)
#undef DMIRPC_ENCODE_RECORD
#define DMIRPC_ENCODE_SCALAR(r, field) \
  case ArgRole::r:                     \
    return RecordEncoder::Scalar(args.field);
    DMIRPC_SCALAR_ROLES(DMIRPC_ENCODE_SCALAR)
#undef DMIRPC_ENCODE_SCALAR
  }
  // Reached only for a role in neither list; the parameter is then an empty value.
  return {};
}

bool IsPointer(const RpcParam& p) { return p.type->kind == NdrKind::kFullPtr; }

RpcStatus Decode(const DmiRpcProcedure& proc, std::span<const NdrValue> wire, DmiMemDsc* dsc,
                 DmiRpcArgs* args, bool (*want)(ParamDir)) {
  // A wire array shorter than the parameter list is refused before any field is written.
  if (wire.size() < proc.params.size()) return kRpcBadStubData;
  RecordDecoder dec(dsc);
  // Fields decoded before a failure stay set, so FreeArgs through the same DmiMemDsc still frees
  // them.
  for (size_t i = 0; i < proc.params.size() && dec.ok(); ++i) {
    if (!want(proc.params[i].dir)) continue;
    // For a full pointer the referent is the value's items, null when the pointer was null;
    // otherwise the parameter is its own value.
    const NdrValue* inner = IsPointer(proc.params[i]) ? wire[i].items : &wire[i];
    DecodeRole(dec, proc.roles[i], inner, args);
  }
  return dec.status();
}

RpcStatus Encode(const DmiRpcProcedure& proc, const DmiRpcArgs& args, NdrArena* arena,
                 std::span<NdrValue> wire, bool (*want)(ParamDir)) {
  // The same length check as decoding, answered with kRpcInvalidBound.
  if (wire.size() < proc.params.size()) return kRpcInvalidBound;
  RecordEncoder enc(arena);
  for (size_t i = 0; i < proc.params.size() && enc.ok(); ++i) {
    if (!want(proc.params[i].dir)) continue;
    if (!IsPointer(proc.params[i])) {
      wire[i] = EncodeRole(enc, proc.roles[i], args);
      continue;
    }
    const void* record = RoleRecord(proc.roles[i], args);
    // A null record goes out as an empty value, that is a null pointer, as for a null keyList on
    // GetAttribute; otherwise the encoder wraps the record's encoding as the pointer's referent.
    wire[i] = record == nullptr ? NdrValue{} : enc.Pointer(record, EncodeRole(enc, proc.roles[i], args));
  }
  return enc.status();
}

}  // namespace

RpcStatus DecodeIn(const DmiRpcProcedure& proc, std::span<const NdrValue> wire, DmiMemDsc* dsc,
                   DmiRpcArgs* args) {
  return Decode(proc, wire, dsc, args, IsIn);
}

RpcStatus DecodeOut(const DmiRpcProcedure& proc, std::span<const NdrValue> wire, DmiMemDsc* dsc,
                    DmiRpcArgs* args) {
  return Decode(proc, wire, dsc, args, IsOut);
}

RpcStatus EncodeIn(const DmiRpcProcedure& proc, const DmiRpcArgs& args, NdrArena* arena,
                   std::span<NdrValue> wire) {
  return Encode(proc, args, arena, wire, IsIn);
}

RpcStatus EncodeOut(const DmiRpcProcedure& proc, const DmiRpcArgs& args, NdrArena* arena,
                    std::span<NdrValue> wire) {
  return Encode(proc, args, arena, wire, IsOut);
}

// Visits every record role, in and out, whatever the procedure, and leaves scalar fields
// untouched; each field is freed with its codec's DmiFree function and then nulled.
void FreeArgs(DmiRpcArgs* args, DmiMemDsc* dsc) {
#define DMIRPC_FREE_RECORD(r, field, codec) \
  DmiFree##codec(args->field, dsc);         \
  args->field = nullptr;
  DMIRPC_RECORD_ROLES(DMIRPC_FREE_RECORD)
#undef DMIRPC_FREE_RECORD
}

#undef DMIRPC_RECORD_ROLES
#undef DMIRPC_SCALAR_ROLES

}  // namespace dmirpc
