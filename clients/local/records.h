// Building the DMI 2.0 records the local API hands back from what DMI 1.x
// confirms carry, and reading the DMI 2.0 values it sends.
//
// Texts. A DmiString's size counts its terminator (two zero bytes for the
// text of a "unicode" language variant, one otherwise); a text the service
// layer already stored with its terminator is not given a second one. What
// is sent goes without a terminator.
//
// Every New takes the caller's descriptor and a status; on failure it
// returns null (or false) with the descriptor's status, having freed what
// it built.
//
// Thread-safety: no state.
#ifndef CLIENTS_LOCAL_RECORDS_H_
#define CLIENTS_LOCAL_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clients/local/command_block.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"

namespace lunmark {

// The text of a DmiString the caller passed, without terminator(s); empty
// for null.
[[nodiscard]] std::string SentText(const DmiString* s);

[[nodiscard]] DmiString* NewText(const std::string& text, bool wide, DmiMemDsc* dsc,
                                 uint32_t* status);
// As NewText, null (and status 0) for a text that is not there.
[[nodiscard]] bool NewOptionalText(const std::optional<std::string>& text, bool wide,
                                   DmiMemDsc* dsc, DmiString** out, uint32_t* status);

// A value as a confirm carried it into `out` (which holds nothing).
[[nodiscard]] bool FillDataUnion(const WireValue& v, bool wide, DmiMemDsc* dsc, DmiDataUnion* out,
                                 uint32_t* status);
// A DMI 2.0 value as a command carries it; false when its type is none of
// the DMI types, a pointer it needs is null, or a string is too long.
[[nodiscard]] bool ToWire(const DmiDataUnion& v, WireValue* out);
// The keys of a DMI 2.0 key list; false as for ToWire.
[[nodiscard]] bool KeysToWire(const DmiAttributeValues* keys, std::vector<WireKey>* out);
// A DMI 2.0 key or value list from wire keys.
[[nodiscard]] DmiAttributeValues* NewAttributeValues(const std::vector<WireKey>& values, bool wide,
                                                     DmiMemDsc* dsc, uint32_t* status);

}  // namespace lunmark

#endif  // CLIENTS_LOCAL_RECORDS_H_
