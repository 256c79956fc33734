/*
 * Registers with a remote server and reports the account a registration used. Both register calls
 * resolve the node into a NodeTarget and hand it to RegisterAtTarget. It binds, calls the register
 * procedure and files the binding as the new registration's primary. GetSecurityInfo reads the
 * target's credentials back from the table.
 */
#include "clients/dce/secure_registration.h"

#include <memory>
#include <string>

#include "clients/dce/credentials.h"
#include "clients/dce/procedure_call.h"
#include "clients/dce/registrations.h"
#include "clients/dmirpc/interfaces.h"
#include "clients/dmirpc/status_map.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "platform/rpc/rpc.h"

namespace dunholt {

namespace {

DmiMemDsc* callerDsc() { return DmiGetMemDsc(0, nullptr); }

}  // namespace

uint32_t RegisterAtTarget(NodeTarget target, DmiHandle* th) {
  *th = 0;
  platform::rpc::RpcBinding* b = nullptr;
  uint32_t st = NewBinding(target, &b);
  dmirpc::DmiRpcArgs args;
  // The register call runs only once a binding exists; outHandle in the default-constructed args
  // carries the server's handle.
  if (st == 0) st = CallProcedure(b, dmirpc::kOpRegister, &args, callerDsc());
  // Every failure frees the binding, which stays null when NewBinding failed.
  if (st != 0) {
    (void)platform::rpc::RpcBindingFree(&b);
    return st;
  }
  const uint32_t handle = AddRegistration(std::make_shared<Registration>(std::move(target), b, args.outHandle));
  if (handle == 0) return dmirpc::RPCERR_OUT_OF_RESOURCES;  // the registration went with its binding
  *th = handle;
  return 0;
}

uint32_t RemoteRegister(DmiHandle* th, DmiNodeAddress* node) {
  if (th == nullptr) return dmirpc::RPCERR_BAD_BINDING;
  *th = 0;
  NodeTarget target;
  const uint32_t st = ResolveNode(node, &target);
  return st != 0 ? st : RegisterAtTarget(std::move(target), th);
}

uint32_t RemoteRegisterSecure(DmiHandle* th, DmiNodeAddress* node, DmiSecurityInfo* info) {
  if (info == nullptr) return RemoteRegister(th, node);
  if (th == nullptr) return dmirpc::RPCERR_BAD_BINDING;
  *th = 0;
  std::shared_ptr<const NodeCredentials> credentials;
  // The account is checked before the node is resolved, so a bad one is refused with nothing
  // resolved or sent.
  uint32_t st = CredentialsFromSecurityInfo(*info, &credentials);
  NodeTarget target;
  if (st == 0) st = ResolveNode(node, &target);
  if (st != 0) return st;
  target.credentials = std::move(credentials);
  return RegisterAtTarget(std::move(target), th);
}

uint32_t GetSecurityInfo(DmiHandle th, DmiSecurityInfo** info) {
  if (info == nullptr) return dmirpc::RPCERR_BAD_BINDING;
  *info = nullptr;
  std::shared_ptr<Registration> reg = FindRegistration(th);
  if (reg == nullptr) return DMIERR_ILLEGAL_HANDLE;
  const NodeCredentials* c = reg->target().credentials.get();
  // Without credentials the account, and so the first octet string, is empty.
  const std::string account = c != nullptr ? c->account : std::string();
  DmiMemDsc* dsc = callerDsc();
  uint32_t st = 0;
  DmiSecurityInfo* out = DmiNewSecurityInfo(dsc, &st);
  if (out == nullptr) return st;
  out->octets1 = DmiNewOctetString(static_cast<uint32_t>(account.size()), account.data(), dsc, &st);
  if (st == 0) out->octets2 = DmiNewOctetString(0, nullptr, dsc, &st);
  // If either string fails, the record is freed and *info is left null.
  if (st != 0) {
    (void)DmiFreeSecurityInfo(out, dsc);
    return st;
  }
  *info = out;
  return 0;
}

}  // namespace dunholt
