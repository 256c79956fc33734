// Slot 30 of the "local" transport, DmiOriginateEvent: a DMI 2.0 event
// built into an indication block (common/indication_event.h) and sent to
// the service layer as a DMI 1.x indication without a completion function.
// No registration is needed.
//
// Thread-safety: any thread, several calls at once.
#ifndef CLIENTS_LOCAL_ORIGINATE_H_
#define CLIENTS_LOCAL_ORIGINATE_H_

#include <cstdint>

#include "dmi/dmi_api.h"

namespace lunmark {

// Refused before anything is sent: compId 0 or no rows (513), a key or
// value type outside the DMI types (271), a block that with its message
// header would pass the message limit, or no memory (516). A row whose
// component is 0 goes with `compId`; a null `timestamp` goes as 28 zero
// bytes (the service layer stamps it), a null `language` as no language.
// Otherwise the service layer's status (514 for a block it refuses), or
// the transport's (529 when none runs).
uint32_t OriginateEvent(DmiId compId, DmiString* language, DmiTimestamp* timestamp,
                        DmiMultiRowData* rowData);

}  // namespace lunmark

#endif  // CLIENTS_LOCAL_ORIGINATE_H_
