/*
 * Describes the two DMI 2.0 RPC interfaces as tables: the management one with 23 procedures and
 * the indication one with 8. Each procedure pairs its parameters, each a wire type with a
 * direction, with a parallel array of roles that call_args uses to tie parameter i to a DmiRpcArgs
 * field. MgmtProcedures and IndicationProcedures expose the tables directly, and the client
 * interfaces are built once from the same tables. The order of an array fixes each procedure's
 * index in its interface.
 */
#include "clients/dmirpc/interfaces.h"

#include <array>

#include "clients/dmirpc/wire_types.h"

namespace dmirpc {

using namespace platform::rpc;
using R = ArgRole;

namespace {

constexpr ParamDir kIn = ParamDir::kIn;
constexpr ParamDir kOut = ParamDir::kOut;

// One procedure's parameters: types with directions, and roles.
#define DMIRPC_PARAMS(name, ...) \
  const RpcParam k##name##Params[] = {__VA_ARGS__}
// Roles must match the parameters in number and order, since call_args reads proc.roles[i] for
// proc.params[i].
#define DMIRPC_ROLES(name, ...) constexpr ArgRole k##name##Roles[] = {__VA_ARGS__}

// The handle travels as a plain in u32, the same wire type as kU32, under its own name.
const RpcParam kH = {&kNdrU32, kIn};
const RpcParam kU32 = {&kNdrU32, kIn};
// Mode arguments go as 16-bit enums and the Boolean flags as single bytes.
const RpcParam kEnum = {&kNdrEnum16, kIn};
const RpcParam kBool = {&kNdrU8, kIn};
const RpcParam kOutU32 = {&kNdrU32, kOut};
// Out strings and string lists are pointers, so a null record can be sent back as a null pointer.
const RpcParam kOutString = {&kWireStringPtr, kOut};
const RpcParam kOutStrings = {&kWireStringListPtr, kOut};

// ---- management
DMIRPC_PARAMS(Register, kOutU32);
DMIRPC_ROLES(Register, R::kOutHandle);
DMIRPC_PARAMS(Unregister, kH);
DMIRPC_ROLES(Unregister, R::kHandle);
DMIRPC_PARAMS(GetVersion, kH, kOutString, kOutString, {&kWireFileTypeListPtr, kOut});
DMIRPC_ROLES(GetVersion, R::kHandle, R::kOutSpecLevel, R::kOutDescription, R::kOutFileTypes);
DMIRPC_PARAMS(GetConfig, kH, kOutString);
DMIRPC_ROLES(GetConfig, R::kHandle, R::kOutLanguage);
DMIRPC_PARAMS(SetConfig, kH, {&kWireString, kIn});
DMIRPC_ROLES(SetConfig, R::kHandle, R::kLanguage);
DMIRPC_PARAMS(ListComponents, kH, kEnum, kU32, kBool, kBool, kU32, {&kWireComponentListPtr, kOut});
DMIRPC_ROLES(ListComponents, R::kHandle, R::kRequestMode, R::kMaxCount, R::kGetPragma, R::kGetDescription,
             R::kCompId, R::kOutComponents);
// The class name is sent by value, while the key list is a pointer and so may be null.
DMIRPC_PARAMS(ListComponentsByClass, kH, kEnum, kU32, kBool, kBool, kU32, {&kWireString, kIn},
              {&kWireAttributeValuesPtr, kIn}, {&kWireComponentListPtr, kOut});
DMIRPC_ROLES(ListComponentsByClass, R::kHandle, R::kRequestMode, R::kMaxCount, R::kGetPragma,
             R::kGetDescription, R::kCompId, R::kClassName, R::kKeyList, R::kOutComponents);
DMIRPC_PARAMS(ListLanguages, kH, kU32, kU32, kOutStrings);
DMIRPC_ROLES(ListLanguages, R::kHandle, R::kMaxCount, R::kCompId, R::kOutStrings);
DMIRPC_PARAMS(ListClassNames, kH, kU32, kU32, {&kWireClassNameListPtr, kOut});
DMIRPC_ROLES(ListClassNames, R::kHandle, R::kMaxCount, R::kCompId, R::kOutClassNames);
DMIRPC_PARAMS(ListGroups, kH, kEnum, kU32, kBool, kBool, kU32, kU32, {&kWireGroupListPtr, kOut});
DMIRPC_ROLES(ListGroups, R::kHandle, R::kRequestMode, R::kMaxCount, R::kGetPragma, R::kGetDescription,
             R::kCompId, R::kGroupId, R::kOutGroups);
DMIRPC_PARAMS(ListAttributes, kH, kEnum, kU32, kBool, kBool, kU32, kU32, kU32,
              {&kWireAttributeListPtr, kOut});
DMIRPC_ROLES(ListAttributes, R::kHandle, R::kRequestMode, R::kMaxCount, R::kGetPragma, R::kGetDescription,
             R::kCompId, R::kGroupId, R::kAttribId, R::kOutAttributes);
// The add calls return the new id where there is one, and the error strings in kOutStrings;
// AddLanguage returns only the strings.
DMIRPC_PARAMS(AddComponent, kH, {&kWireFileDataList, kIn}, kOutU32, kOutStrings);
DMIRPC_ROLES(AddComponent, R::kHandle, R::kFileData, R::kOutCompId, R::kOutStrings);
DMIRPC_PARAMS(AddLanguage, kH, {&kWireFileDataList, kIn}, kU32, kOutStrings);
DMIRPC_ROLES(AddLanguage, R::kHandle, R::kFileData, R::kCompId, R::kOutStrings);
DMIRPC_PARAMS(AddGroup, kH, {&kWireFileDataList, kIn}, kU32, kOutU32, kOutStrings);
DMIRPC_ROLES(AddGroup, R::kHandle, R::kFileData, R::kCompId, R::kOutGroupId, R::kOutStrings);
DMIRPC_PARAMS(DeleteComponent, kH, kU32);
DMIRPC_ROLES(DeleteComponent, R::kHandle, R::kCompId);
DMIRPC_PARAMS(DeleteLanguage, kH, {&kWireString, kIn}, kU32);
DMIRPC_ROLES(DeleteLanguage, R::kHandle, R::kLanguage, R::kCompId);
DMIRPC_PARAMS(DeleteGroup, kH, kU32, kU32);
DMIRPC_ROLES(DeleteGroup, R::kHandle, R::kCompId, R::kGroupId);
DMIRPC_PARAMS(AddRow, kH, {&kWireRowData, kIn});
DMIRPC_ROLES(AddRow, R::kHandle, R::kRowData);
DMIRPC_PARAMS(DeleteRow, kH, {&kWireRowData, kIn});
DMIRPC_ROLES(DeleteRow, R::kHandle, R::kRowData);
// The key list is again an optional pointer, and the read value comes back through a pointer.
DMIRPC_PARAMS(GetAttribute, kH, kU32, kU32, kU32, {&kWireAttributeValuesPtr, kIn},
              {&kWireDataUnionPtr, kOut});
DMIRPC_ROLES(GetAttribute, R::kHandle, R::kCompId, R::kGroupId, R::kAttribId, R::kKeyList, R::kOutValue);
// SetAttribute sends its value by value, after a set-mode enum.
DMIRPC_PARAMS(SetAttribute, kH, kU32, kU32, kU32, {&kWireAttributeValuesPtr, kIn}, kEnum,
              {&kWireDataUnion, kIn});
DMIRPC_ROLES(SetAttribute, R::kHandle, R::kCompId, R::kGroupId, R::kAttribId, R::kKeyList, R::kSetMode,
             R::kValue);
DMIRPC_PARAMS(GetMultiple, kH, {&kWireMultiRowRequest, kIn}, {&kWireMultiRowDataPtr, kOut});
DMIRPC_ROLES(GetMultiple, R::kHandle, R::kRowRequests, R::kOutRows);
DMIRPC_PARAMS(SetMultiple, kH, kEnum, {&kWireMultiRowData, kIn});
DMIRPC_ROLES(SetMultiple, R::kHandle, R::kSetMode, R::kRows);

// Prefixes the name with Dmi and takes the two arrays named after it: DMIRPC_PROC(GetConfig) gives
// {"DmiGetConfig", kGetConfigParams, kGetConfigRoles}.
#define DMIRPC_PROC(name) {"Dmi" #name, k##name##Params, k##name##Roles}
const DmiRpcProcedure kMgmt[] = {
    DMIRPC_PROC(Register),       DMIRPC_PROC(Unregister),      DMIRPC_PROC(GetVersion),
    DMIRPC_PROC(GetConfig),      DMIRPC_PROC(SetConfig),       DMIRPC_PROC(ListComponents),
    DMIRPC_PROC(ListComponentsByClass), DMIRPC_PROC(ListLanguages), DMIRPC_PROC(ListClassNames),
    DMIRPC_PROC(ListGroups),     DMIRPC_PROC(ListAttributes),  DMIRPC_PROC(AddComponent),
    DMIRPC_PROC(AddLanguage),    DMIRPC_PROC(AddGroup),        DMIRPC_PROC(DeleteComponent),
    DMIRPC_PROC(DeleteLanguage), DMIRPC_PROC(DeleteGroup),     DMIRPC_PROC(AddRow),
    DMIRPC_PROC(DeleteRow),      DMIRPC_PROC(GetAttribute),    DMIRPC_PROC(SetAttribute),
    DMIRPC_PROC(GetMultiple),    DMIRPC_PROC(SetMultiple),
};
// Keeps the array in step with kMgmtProcedureCount; adding a procedure here without changing that
// count stops the build.
static_assert(std::size(kMgmt) == kMgmtProcedureCount);

// ---- indications: the handle and the sender's address first.
const RpcParam kSenderParam = {&kWireNodeAddress, kIn};
// DeliverEvent carries the event's language, component id, timestamp and rows after the handle and
// sender.
DMIRPC_PARAMS(DeliverEvent, kH, kSenderParam, {&kWireString, kIn}, kU32, {&kWireTimestamp, kIn},
              {&kWireMultiRowData, kIn});
DMIRPC_ROLES(DeliverEvent, R::kHandle, R::kSender, R::kLanguage, R::kCompId, R::kTimestamp, R::kRows);
DMIRPC_PARAMS(ComponentAdded, kH, kSenderParam, {&kWireComponentInfo, kIn});
DMIRPC_ROLES(ComponentAdded, R::kHandle, R::kSender, R::kComponentInfo);
DMIRPC_PARAMS(ComponentDeleted, kH, kSenderParam, kU32);
DMIRPC_ROLES(ComponentDeleted, R::kHandle, R::kSender, R::kCompId);
DMIRPC_PARAMS(LanguageAdded, kH, kSenderParam, kU32, {&kWireString, kIn});
DMIRPC_ROLES(LanguageAdded, R::kHandle, R::kSender, R::kCompId, R::kLanguage);
DMIRPC_PARAMS(LanguageDeleted, kH, kSenderParam, kU32, {&kWireString, kIn});
DMIRPC_ROLES(LanguageDeleted, R::kHandle, R::kSender, R::kCompId, R::kLanguage);
DMIRPC_PARAMS(GroupAdded, kH, kSenderParam, kU32, {&kWireGroupInfo, kIn});
DMIRPC_ROLES(GroupAdded, R::kHandle, R::kSender, R::kCompId, R::kGroupInfo);
DMIRPC_PARAMS(GroupDeleted, kH, kSenderParam, kU32, kU32);
DMIRPC_ROLES(GroupDeleted, R::kHandle, R::kSender, R::kCompId, R::kGroupId);
// The expired flag goes as one byte, followed by the row data sent by value.
DMIRPC_PARAMS(SubscriptionNotice, kH, kSenderParam, kBool, {&kWireRowData, kIn});
DMIRPC_ROLES(SubscriptionNotice, R::kHandle, R::kSender, R::kExpired, R::kRowData);

const DmiRpcProcedure kIndications[] = {
    DMIRPC_PROC(DeliverEvent),    DMIRPC_PROC(ComponentAdded), DMIRPC_PROC(ComponentDeleted),
    DMIRPC_PROC(LanguageAdded),   DMIRPC_PROC(LanguageDeleted), DMIRPC_PROC(GroupAdded),
    DMIRPC_PROC(GroupDeleted),    DMIRPC_PROC(SubscriptionNotice),
};
// The same check for the indication table.
static_assert(std::size(kIndications) == kIndicationProcedureCount);
#undef DMIRPC_PROC
#undef DMIRPC_PARAMS
#undef DMIRPC_ROLES

// Derives the client-side procedure list: each entry keeps the name and parameters, sets a u32
// return, and leaves the remaining two fields null.
template <size_t N>
std::array<RpcProcedure, N> ClientProcedures(const DmiRpcProcedure (&procs)[N]) {
  std::array<RpcProcedure, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = {procs[i].name, procs[i].params, &kNdrU32, nullptr, nullptr};
  return out;
}

}  // namespace

// A function-local static, built on first call and returned by reference, so every caller and the
// client interface share one object.
const SyntaxId& MgmtInterfaceId() {
  static const SyntaxId id = {
      {0x892b2b90, 0x1532, 0x11cf, {0x9a, 0x39, 0x00, 0xaa, 0x00, 0x34, 0xb9, 0x22}}, 2, 0};
  return id;
}

const SyntaxId& IndicationInterfaceId() {
  static const SyntaxId id = {
      {0x12f1bec0, 0x5c1c, 0x11cf, {0x9a, 0x4b, 0x00, 0xaa, 0x00, 0x34, 0xb9, 0x22}}, 2, 0};
  return id;
}

// Views of the static tables, valid for the whole run.
std::span<const DmiRpcProcedure> MgmtProcedures() { return kMgmt; }
std::span<const DmiRpcProcedure> IndicationProcedures() { return kIndications; }

// Both statics are built once, on first call, and the language makes that initialisation
// thread-safe; procs is static too, so whatever iface keeps of it stays valid.
const RpcInterface& MgmtClientInterface() {
  static const auto procs = ClientProcedures(kMgmt);
  static const RpcInterface iface = {MgmtInterfaceId(), procs};
  return iface;
}

// The same construction over the indication table.
const RpcInterface& IndicationClientInterface() {
  static const auto procs = ClientProcedures(kIndications);
  static const RpcInterface iface = {IndicationInterfaceId(), procs};
  return iface;
}

}  // namespace dmirpc
