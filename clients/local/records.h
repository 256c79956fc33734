// Building the DMI 2.0 records the local API hands back from what DMI 1.x
// confirms carry, and reading the DMI 2.0 values it sends.
//
// Texts. A DmiString's size counts its terminator (two zero bytes for the
// text of a "unicode" language variant, one otherwise); a text the service
// layer already stored with its terminator is not given a second one. What
// is sent goes without its terminator, and only without it: the text of a
// "unicode" variant loses two zero bytes (its last character's high byte
// is often zero too), any other text one.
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

// The text of a name the caller passed (a language, a class, an address),
// without the zero bytes that end it; empty for null. Values go through
// ToWire, which drops only their terminator.
[[nodiscard]] std::string SentText(const DmiString* s);
// True when any key of `keys` is a display string: sending them needs the
// group's variant.
[[nodiscard]] bool HasText(const DmiAttributeValues* keys);
// For keys whose group is not known: true when every display-string key
// ends in two zero bytes at an even size, as a "unicode" text does.
[[nodiscard]] bool TextsLookWide(const DmiAttributeValues* keys);

[[nodiscard]] DmiString* NewText(const std::string& text, bool wide, DmiMemDsc* dsc,
                                 uint32_t* status);
// As NewText, null (and status 0) for a text that is not there.
[[nodiscard]] bool NewOptionalText(const std::optional<std::string>& text, bool wide,
                                   DmiMemDsc* dsc, DmiString** out, uint32_t* status);

// A value as a confirm carried it into `out` (which holds nothing).
[[nodiscard]] bool FillDataUnion(const WireValue& v, bool wide, DmiMemDsc* dsc, DmiDataUnion* out,
                                 uint32_t* status);
// A DMI 2.0 value as a command carries it, a text without its terminator
// and only without it: `wide` (a "unicode" variant's text) drops two zero
// bytes ending an even size (one ending an odd size, where the terminator
// was counted as one byte), else one zero byte. False when its type is none of the DMI types,
// a pointer it needs is null, or a string is too long.
[[nodiscard]] bool ToWire(const DmiDataUnion& v, bool wide, WireValue* out);
// The keys of a DMI 2.0 key list; false as for ToWire.
[[nodiscard]] bool KeysToWire(const DmiAttributeValues* keys, bool wide,
                              std::vector<WireKey>* out);
// A DMI 2.0 key or value list from wire keys.
[[nodiscard]] DmiAttributeValues* NewAttributeValues(const std::vector<WireKey>& values, bool wide,
                                                     DmiMemDsc* dsc, uint32_t* status);

}  // namespace lunmark

#endif  // CLIENTS_LOCAL_RECORDS_H_
