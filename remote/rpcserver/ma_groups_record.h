// Freeing an MAGroupsEntry (dmi/ma_groups_entry.h) and everything it owns
// through the system descriptor, as its builder here and its owner, the
// security provider, both do. Null is ignored.
#ifndef REMOTE_RPCSERVER_MA_GROUPS_RECORD_H_
#define REMOTE_RPCSERVER_MA_GROUPS_RECORD_H_

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "dmi/ma_groups_entry.h"

namespace ruddock {

inline void FreeMAGroupsEntry(MAGroupsEntry* e) {
  if (e == nullptr) return;
  DmiMemDsc* sys = DmiGetSysMemDsc(nullptr);
  DmiFree(e->principal, sys);
  (void)DmiFreeStringList(e->names, sys);
  (void)DmiFreeString(e->rpc, sys);
  (void)DmiFreeString(e->transport, sys);
  (void)DmiFreeString(e->address, sys);
  (void)DmiFreeOctetString(e->sid, sys);
  DmiFree(e, sys);
}

}  // namespace ruddock

#endif  // REMOTE_RPCSERVER_MA_GROUPS_RECORD_H_
