// The "dce" transport's indication listener under libFuzzer: the first
// byte picks a procedure of the indication interface (0-7), the rest is
// its request stub, unmarshalled as the runtime does and handed to the
// listener's delivery, whose forwarders copy every record they are given
// (so each field is read). The result is a fault or the forwarder's
// answer; every record the delivery made is freed again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "clients/dce/indication_calls.h"
#include "clients/dmirpc/interfaces.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "fuzz/counting_descriptor.h"

namespace {

// A deep copy of `record`, freed at once: every field is read.
template <typename T, typename Dup, typename Free>
uint32_t touch(T* record, Dup dup, Free free) {
  if (record == nullptr) __builtin_trap();  // a reference the delivery left null
  T* copy = nullptr;
  const uint32_t st = dup(&copy, record, fuzzing::CountingDescriptor());
  (void)free(copy, fuzzing::CountingDescriptor());
  return st;
}

uint32_t sender(DmiNodeAddress* s) { return touch(s, DmiDupNodeAddress, DmiFreeNodeAddress); }

uint32_t onEvent(DmiHandle, DmiNodeAddress* s, DmiString* l, DmiId, DmiTimestamp* t, DmiMultiRowData* r) {
  return sender(s) | touch(l, DmiDupString, DmiFreeString) | touch(t, DmiDupTimestamp, DmiFreeTimestamp) |
         touch(r, DmiDupMultiRowData, DmiFreeMultiRowData);
}
uint32_t onComponentAdded(DmiHandle, DmiNodeAddress* s, DmiComponentInfo* i) {
  return sender(s) | touch(i, DmiDupComponentInfo, DmiFreeComponentInfo);
}
uint32_t onIds(DmiHandle, DmiNodeAddress* s, DmiId) { return sender(s); }
uint32_t onLanguage(DmiHandle, DmiNodeAddress* s, DmiId, DmiString* l) {
  return sender(s) | touch(l, DmiDupString, DmiFreeString);
}
uint32_t onGroupAdded(DmiHandle, DmiNodeAddress* s, DmiId, DmiGroupInfo* i) {
  return sender(s) | touch(i, DmiDupGroupInfo, DmiFreeGroupInfo);
}
uint32_t onGroupDeleted(DmiHandle, DmiNodeAddress* s, DmiId, DmiId) { return sender(s); }
uint32_t onNotice(DmiHandle, DmiNodeAddress* s, DmiBoolean, DmiRowData* r) {
  return sender(s) | touch(r, DmiDupRowData, DmiFreeRowData);
}

const DmiIndicationCallbacks kForwarders = {onEvent,    onComponentAdded, onIds,          onLanguage,
                                            onLanguage, onGroupAdded,     onGroupDeleted, onNotice};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform::rpc;
  if (size < 1) return 0;
  const auto opnum = static_cast<uint16_t>(data[0] % dmirpc::kIndicationProcedureCount);
  const dmirpc::DmiRpcProcedure& proc = dmirpc::IndicationProcedures()[opnum];
  NdrArena arena;
  std::vector<NdrValue> wire(proc.params.size());
  NdrDecoder dec({data + 1, size - 1}, &arena);
  for (size_t i = 0; i < proc.params.size(); ++i) {
    if (dec.DecodeTop(*proc.params[i].type, &wire[i]) != kRpcOk) return 0;  // the runtime's fault
  }
  fuzzing::LiveBlocks() = 0;
  uint32_t status = 0;
  (void)dunholt::DeliverIndication(opnum, wire, kForwarders, fuzzing::CountingDescriptor(), &status);
  if (fuzzing::LiveBlocks() != 0) __builtin_trap();  // a record of the call outlived it
  return 0;
}
