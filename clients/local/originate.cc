/*
 * Sends a DMI 2.0 event to the service layer. OriginateEvent checks its arguments and copies the
 * rows, giving each row of component 0 the event's component. It builds the indication block,
 * finds the session, and passes the block to Session::Indicate. Indicate places the transport's
 * name and then the block after the message header, sends the message, and returns either the
 * transport's status or the value the service layer replies with.
 */
#include "clients/local/originate.h"

#include <cstring>
#include <new>
#include <vector>

#include "base/bytes.h"
#include "clients/local/session.h"
#include "common/indication_event.h"
#include "dmi/indication_block.h"
#include "dmi/shm_protocol.h"

namespace lunmark {

uint32_t Session::Indicate(const std::vector<uint8_t>& block) {
  const std::string& name = core_.transport().name();
  // The name is copied with its zero byte, so its length counts it: for name "abc", nameLen is 4
  // and the block starts 4 bytes past kIndOffBlockBase.
  const uint32_t nameLen = static_cast<uint32_t>(name.size() + 1);
  const uint64_t blockOff = shm::kIndOffBlockBase + nameLen;
  // An oversized message is refused before any buffer is allocated.
  if (blockOff + block.size() > shm::kShmMaxMessageLength) return kStatusNoMemory;
  std::vector<uint8_t> m;
  try {
    // The buffer is zero-filled so that header fields left unwritten, such as the tag and
    // completion, go as 0.
    m.assign(blockOff + block.size(), 0);
  } catch (const std::bad_alloc&) {
    return kStatusNoMemory;
  }
  // No pending record and tag 0: without a completion function (+44 = 0)
  // the service layer sends no indication confirm.
  bytes::Put32(m.data() + shm::kHdrOffKind, shm::SHMMSG_CI_INDICATE);
  bytes::Put32(m.data() + shm::kHdrOff44, nameLen);
  std::memcpy(m.data() + shm::kIndOffName, name.c_str(), nameLen);
  std::memcpy(m.data() + blockOff, block.data(), block.size());
  uint8_t reply[shm::kShmReplySize] = {};
  const uint32_t rc = core_.transport().Send(m.data(), static_cast<uint32_t>(m.size()), reply);
  // A transport failure is returned as is; otherwise the result is the service layer's value from
  // the reply.
  if (rc != 0) return rc;
  return bytes::Get32(reply + shm::kReplyOffValue);
}

uint32_t OriginateEvent(DmiId compId, DmiString* language, DmiTimestamp* timestamp,
                        DmiMultiRowData* rowData) {
  if (compId == 0 || rowData == nullptr || rowData->size == 0 || rowData->list == nullptr) {
    return kStatusBadArgument;
  }
  // The rows as sent: a row of component 0 is the event's component.
  std::vector<DmiRowData> rows;
  try {
    // The rows are copied, so replacing component 0 never changes the caller's rows.
    rows.assign(rowData->list, rowData->list + rowData->size);
  } catch (const std::bad_alloc&) {
    return kStatusNoMemory;
  }
  for (DmiRowData& r : rows) {
    if (r.compId == 0) r.compId = compId;
  }
  DmiMultiRowData sent{rowData->size, rows.data()};
  IndicationWriter w(kIndEvent, nullptr);
  const uint32_t st = BuildIndicationBlock(kIndicationVersion, language, timestamp, &sent, &w);
  if (st != 0) return st;
  std::vector<uint8_t> block = w.Take();
  // An empty block is treated as an allocation failure.
  if (block.empty()) return kStatusNoMemory;
  Session* s = Session::Get();
  if (s == nullptr) return Session::NoSessionStatus();
  return s->Indicate(block);
}

}  // namespace lunmark
