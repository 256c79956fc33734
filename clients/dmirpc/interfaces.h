// The two DCE RPC interfaces of DMI 2.0: the management interface (23
// procedures, served by the remote server, called by the "dce" transport)
// and the indication interface (8 procedures, served by subscribers, called
// by the remote server's senders). Each procedure's parameters after the
// binding are given in wire order with their NDR type, direction and role:
// the role names the field of DmiRpcArgs (call_args.h) the parameter is
// read from or written to. Every procedure returns a u32 status.
//
// Parameter rules: the DMI handle and other u32 and enum16 values are
// plain scalars, an [out] u32 too; record parameters are inline
// references; an [out] record is a full pointer (a result may be null);
// the keyList of DmiListComponentsByClass, DmiGetAttribute and
// DmiSetAttribute ("may be null") is a top-level full pointer.
//
// Constants; thread-safe.
#ifndef CLIENTS_DMIRPC_INTERFACES_H_
#define CLIENTS_DMIRPC_INTERFACES_H_

#include <cstdint>
#include <span>

#include "platform/rpc/interface.h"
#include "platform/rpc/uuid.h"

namespace dmirpc {

using platform::rpc::RpcParam;
using platform::rpc::SyntaxId;

// Which DmiRpcArgs field a parameter travels in.
enum class ArgRole : uint8_t {
  kHandle,
  kCompId,
  kGroupId,
  kAttribId,
  kMaxCount,
  kRequestMode,
  kSetMode,
  kGetPragma,
  kGetDescription,
  kLanguage,
  kClassName,
  kKeyList,
  kFileData,
  kRowData,
  kRowRequests,
  kRows,
  kValue,
  kSender,
  kTimestamp,
  kComponentInfo,
  kGroupInfo,
  kExpired,
  // out
  kOutHandle,
  kOutCompId,
  kOutGroupId,
  kOutSpecLevel,
  kOutDescription,
  kOutFileTypes,
  kOutLanguage,
  kOutComponents,
  kOutStrings,
  kOutClassNames,
  kOutGroups,
  kOutAttributes,
  kOutValue,
  kOutRows,
};

struct DmiRpcProcedure {
  const char* name;
  std::span<const RpcParam> params;
  std::span<const ArgRole> roles;  // parallel to params
};

// {892b2b90-1532-11cf-9a39-00aa0034b922} v2.0
[[nodiscard]] const SyntaxId& MgmtInterfaceId();
// {12f1bec0-5c1c-11cf-9a4b-00aa0034b922} v2.0
[[nodiscard]] const SyntaxId& IndicationInterfaceId();

inline constexpr uint16_t kMgmtProcedureCount = 23;
inline constexpr uint16_t kIndicationProcedureCount = 8;

// Opnums of the management interface.
enum MgmtOpnum : uint16_t {
  kOpRegister = 0,
  kOpUnregister,
  kOpGetVersion,
  kOpGetConfig,
  kOpSetConfig,
  kOpListComponents,
  kOpListComponentsByClass,
  kOpListLanguages,
  kOpListClassNames,
  kOpListGroups,
  kOpListAttributes,
  kOpAddComponent,
  kOpAddLanguage,
  kOpAddGroup,
  kOpDeleteComponent,
  kOpDeleteLanguage,
  kOpDeleteGroup,
  kOpAddRow,
  kOpDeleteRow,
  kOpGetAttribute,
  kOpSetAttribute,  // 20
  kOpGetMultiple,   // 21
  kOpSetMultiple,
};

// In opnum order.
[[nodiscard]] std::span<const DmiRpcProcedure> MgmtProcedures();
[[nodiscard]] std::span<const DmiRpcProcedure> IndicationProcedures();

// The interfaces as a client calls them (no managers).
[[nodiscard]] const platform::rpc::RpcInterface& MgmtClientInterface();
[[nodiscard]] const platform::rpc::RpcInterface& IndicationClientInterface();

}  // namespace dmirpc

#endif  // CLIENTS_DMIRPC_INTERFACES_H_
