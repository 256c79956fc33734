// What the MIF compiler's report codes mean, for people: one table of every
// code the compiler and the database's merge of a MIF report, and the
// check the tools make of a MIF file's bytes before they compile or send
// it. The error file and the error-text buffer keep their fixed form
// (mif_error.h); these texts go only to what the tools print.
//
// No state; thread-safe. Returned texts are static.
#ifndef SERVICELAYER_MIF_MIF_MESSAGES_H_
#define SERVICELAYER_MIF_MIF_MESSAGES_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The meaning of report code `code` ("an attribute has no value" for
// 3524), or null for a code the compiler never reports.
[[nodiscard]] const char* MifErrorMeaning(uint16_t code);

// One report as the error file or the error-text buffer holds it
// ("ERROR: 3524 (98, 9) " or "3524 (98, 9) "), its line end and trailing
// blanks cut, followed by a blank and the code's meaning; a buffer's text
// gets the severity in front ("ERROR: 3524 (98, 9) an attribute has no
// value" for both). A text that does not hold a known code (after an
// optional "SEVERITY: ") is returned cut but otherwise as it is.
[[nodiscard]] std::string MifExplainReport(std::string_view report);

// True when `bytes` look like UTF-8 text: they are valid UTF-8, hold at
// least one byte above 127, and start with no UCS-2 byte-order mark. Such a
// file compiles as ISO-8859-1, so its accented letters turn into pairs of
// other characters.
[[nodiscard]] bool MifLooksLikeUtf8(std::span<const uint8_t> bytes);

// The warning the tools print for such a file, without program name or
// line end.
inline constexpr const char kMifUtf8Warning[] =
    "the file looks like UTF-8; MIF text is ISO-8859-1 or UCS-2 (the file is read as "
    "ISO-8859-1)";

#endif  // SERVICELAYER_MIF_MIF_MESSAGES_H_
