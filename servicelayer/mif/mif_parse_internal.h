// Helpers the parser's statements share: the texts of string tokens as
// counted strings of the source's encoding or of 8 bits, and the token
// after the cursor. Internal to servicelayer/mif.
#ifndef SERVICELAYER_MIF_MIF_PARSE_INTERNAL_H_
#define SERVICELAYER_MIF_MIF_PARSE_INTERNAL_H_

#include <cstdint>
#include <string>

#include "servicelayer/mif/mif_token_table.h"

// A string token's text (at most 508 bytes) as a counted string of the
// source's encoding in arena 0; null when out of memory.
[[nodiscard]] uint8_t* mifTokenCounted(const MifToken& token);
// The same text narrowed to 8 bits (UCS-2 units above 255 refused):
// false when a unit does not fit.
[[nodiscard]] bool mifTokenAnsi(const MifToken& token, std::string* out);
// The token after the one at the cursor (the cursor stays).
[[nodiscard]] MifToken mifPeekSecond();
// True when the cursor's token is the punctuation character `ch`, looked
// at without moving.
[[nodiscard]] bool mifPunctAt(const MifToken& token, char ch);
// The text of a number or identifier token.
[[nodiscard]] const char* mifTokenChars(const MifToken& token);

#endif  // SERVICELAYER_MIF_MIF_PARSE_INTERNAL_H_
