/*
 * Turns report codes into texts for people and checks a file's bytes for UTF-8. MifErrorMeaning
 * first looks the code up by binary search in the sorted table of fixed codes, and only then tries
 * the clause matcher's codes, which are computed from each section's base. MifExplainReport cuts
 * one report line, reads the code after an optional severity prefix and appends that code's
 * meaning. MifLooksLikeUtf8 walks the bytes once, checking each multi-byte sequence. Nothing is
 * kept between calls.
 */
#include "servicelayer/mif/mif_messages.h"

#include <algorithm>
#include <cstddef>

#include "servicelayer/mif/mif_error.h"

namespace {

// One code and its text; in kMeanings the entries must stay in ascending code order, because
// MifErrorMeaning searches them with std::lower_bound, so a new code goes in its place rather than
// at the end.
struct MifMeaning {
  uint16_t code;
  const char* text;
};

// The codes with a meaning of their own, ascending.
constexpr MifMeaning kMeanings[] = {
    {1643, "a group without an Id is used by no table"},
    {1703, "a group class lacks two non-empty parts each followed by \"|\""},
    {2641, "the component has no group with Id 1"},
    {2647, "no Language clause; the default language is used"},
    {2691, "a table with Id 1 whose class does not begin with \"DMTF|ComponentID|\""},
    {2741, "group 1's class does not begin with \"DMTF\" and \"ComponentID\""},
    {3201, "the character after a backslash is not an escape character"},
    {3203, "a backslash followed by 8 or 9, or a numeric escape above the limit"},
    {3204, "a hexadecimal escape without digits"},
    {3301, "a character not allowed in an 8-bit string"},
    {3307, "a line feed inside a string"},
    {3401, "a character that cannot start a token"},
    {3417, "text after \"End Component\""},
    {3503, "an invalid value (attribute Id, Access, Storage or Type word, enumeration, a value "
           "that does not suit the type, or a date)"},
    {3512, "\"=\" expected"},
    {3514, "a size expected after \"(\""},
    {3515, "\"End Attribute\" expected"},
    {3518, "a \"*\" value that names no path"},
    {3519, "a value of none of the value forms"},
    {3520, "a string value longer than the declared size"},
    {3523, "an attribute has no Type clause"},
    {3524, "an attribute has no value (every readable attribute of a group with an Id needs one)"},
    {3525, "a string type without a size"},
    {3528, "an attribute with that Id exists in the group, or a clause repeated with another "
           "value"},
    {3529, "a clause repeated, or a second Value clause"},
    {3533, "\")\" expected"},
    {3537, "a value for a write-only attribute"},
    {3553, "the enumeration's Type names no known type"},
    {3562, "\"=\" expected in an enumeration"},
    {3563, "a string expected after \"=\" in an enumeration entry"},
    {3569, "neither an entry nor \"End Enumeration\""},
    {3571, "an enumeration without entries"},
    {3578, "an enumeration of that name exists, or a value given twice"},
    {3580, "the enumeration's type is not an integer"},
    {3608, "\"Start Component\" expected"},
    {3615, "\"End Component\" expected"},
    {3616, "a statement the component does not allow"},
    {3626, "the component has no group with an Id"},
    {3651, "the translated MIF has another number of groups than the component"},
    {3652, "a group whose class another group of the component has with a different definition"},
    {3653, "a value that does not suit its column, or a group that differs from the installed "
           "one"},
    {3654, "the language is already installed"},
    {3656, "the group Id asked for is taken, or the component has no variant in the MIF's "
           "language"},
    {3662, "\"=\" expected after a table clause keyword"},
    {3663, "a string expected after a Name or Class clause"},
    {3664, "a number expected after an Id clause"},
    {3665, "\"{\" or \"End Table\" expected"},
    {3668, "a \"*\" value that names no path"},
    {3669, "a value expected"},
    {3670, "a string longer than its column's size"},
    {3671, "a table without rows"},
    {3674, "a row with too few values"},
    {3678, "a group with the table's Id exists already"},
    {3684, "no group has the table's class"},
    {3685, "a row with too many values"},
    {3686, "two values without a comma between them"},
    {3694, "a value whose kind differs from the earlier values of its row"},
    {3695, "a row whose keys repeat an earlier row's"},
    {3696, "an empty position without a default value"},
    {3703, "a group Id of 0xFFFFFFFF"},
    {3715, "\"End Group\" expected"},
    {3716, "a statement a group does not allow"},
    {3727, "a group without attributes"},
    {3728, "a group with that Id exists already"},
    {3753, "a key that names no readable attribute of the group"},
    {3760, "a number expected in the Key list"},
    {3762, "\"=\" expected after Key"},
    {3778, "a key given twice"},
    {3803, "an empty file name in a Path statement"},
    {3812, "an identifier without \"=\" where an environment or \"End Path\" is expected"},
    {3813, "an unknown environment name"},
    {3815, "\"End Path\" expected"},
    {3817, "\"End\" not followed by \"Path\""},
    {3819, "neither a file name nor Direct-interface after an environment"},
    {3821, "a Path statement that names no environment"},
    {3828, "an environment given twice for one path"},
    {3840, "a keyword that is not an environment"},
    {3878, "a group without an Id whose class equals an earlier group's class"},
    {3892, "a group without an Id and without keys"},
    {3929, "the MIF for an added group does not hold exactly one group"},
    {4032, "out of memory for the language"},
    {4306, "end of file inside a string"},
    {4406, "end of file while skipping to the end of a statement"},
    {4531, "out of memory for a value"},
    {4532, "out of memory for an attribute"},
    {4582, "out of memory for an enumeration"},
    {4632, "out of memory for the component name"},
    {4648, "the language text is malformed"},
    {4649, "the language names another character set than \"unicode\" or \"iso8859-1\""},
    {4653, "the table class holds a character above 255"},
    {4681, "out of memory in a Table statement"},
    {4703, "the group class holds a character above 255"},
    {4732, "out of memory for a group"},
    {4750, "more than 127 keys"},
    {4782, "out of memory for a key list"},
    {4832, "out of memory in a Path statement"},
    {kMifErrFileIo, "the token table or the BIF file cannot be written or read"},
    {4958, "the language text holds a character above 255"},
};

// The clause matcher's codes, 3000 + base + n of any statement's base.
constexpr MifMeaning kClauseMeanings[] = {
    {3, "a clause value is invalid (a number of 0, or a string empty or longer than 256)"},
    {11, "a clause that must be given is missing"},
    {12, "\"=\" expected after a clause keyword"},
    {13, "a string expected"},
    {14, "a number expected"},
    {29, "a clause given twice"},
};

// Every section whose base MifSectionBase gives is tried in turn, kNone included, so a clause code
// of any statement can be explained.
constexpr MifSection kSections[] = {MifSection::kNone,        MifSection::kAttribute,
                                    MifSection::kComponent,   MifSection::kEnumeration,
                                    MifSection::kGroup,       MifSection::kPath,
                                    MifSection::kTable};

// Only the ASCII digits count, so the result does not depend on the locale or on whether char is
// signed.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Only blanks, CR and LF are cut from the end; tabs and leading blanks stay, and an empty or
// all-blank text gives an empty view.
std::string_view cutEnd(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The length of the UTF-8 sequence `lead` starts, 0 for a byte no sequence
// starts with.
size_t sequenceLength(uint8_t lead) {
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms, and 0xF5 and
  // above because they would start values past U+10FFFF; continuation bytes 0x80..0xBF also give
  // 0.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

// The fixed table wins: a code is matched against the clause forms 3000 + base + n and 4032 + base
// only when the table does not hold it exactly.
const char* MifErrorMeaning(uint16_t code) {
  const auto* end = std::end(kMeanings);
  const auto* it = std::lower_bound(std::begin(kMeanings), end, code,
                                    [](const MifMeaning& m, uint16_t c) { return m.code < c; });
  // lower_bound lands on the first code not below `code`, which for a missing code is the next
  // larger one or the end, hence the equality test.
  if (it != end && it->code == code) return it->text;
  for (MifSection section : kSections) {
    const uint16_t base = MifSectionBase(section);
    for (const MifMeaning& m : kClauseMeanings) {
      if (code == 3000 + base + m.code) return m.text;
    }
    if (code == 4032 + base) return "the clause matcher is out of memory";
  }
  return nullptr;
}

// For "ERROR: 3524 (98, 9) \r\n" the cut text is "ERROR: 3524 (98, 9)", the colon sits at 5, the
// code 3524 is followed by a blank, and the result is "ERROR: 3524 (98, 9) an attribute has no
// value".
std::string MifExplainReport(std::string_view report) {
  const std::string_view cut = cutEnd(report);
  std::string_view rest = cut;
  const size_t colon = rest.find(": ");
  // The colon must lie within the first 8 characters, as in "WARNING: " whose colon is at 7, so a
  // ": " later in the text is not mistaken for a severity.
  const bool hasSeverity = colon != std::string_view::npos && colon < 8;
  if (hasSeverity) rest.remove_prefix(colon + 2);
  size_t digits = 0;
  while (digits < rest.size() && digits < 5 && isDigit(rest[digits])) ++digits;
  // The code must end the text or be followed by a blank: "35245 ..." and "3524x" are returned as
  // they are.
  if (digits == 0 || digits > 4 || (digits < rest.size() && rest[digits] != ' ')) {
    return std::string(cut);
  }
  uint16_t code = 0;
  for (size_t i = 0; i < digits; ++i) code = static_cast<uint16_t>(code * 10 + (rest[i] - '0'));
  const char* meaning = MifErrorMeaning(code);
  // A code the compiler never reports leaves the text unchanged apart from the cut, with no
  // severity added.
  if (meaning == nullptr) return std::string(cut);
  // Every code with a meaning is 1000 to 4999.
  static constexpr const char* kSeverity[] = {"INFO: ", "WARNING: ", "ERROR: ", "FATAL: "};
  // A text without a severity gets one from the code's thousands: 3524 gives index 2, "ERROR: ",
  // and 1643 gives index 0, "INFO: "; the blank cut from the end is put back before the meaning.
  return (hasSeverity ? "" : kSeverity[code / 1000 - 1]) + std::string(cut) + " " + meaning;
}

// An empty or all-ASCII input gives false, since such a file reads the same as ISO-8859-1.
bool MifLooksLikeUtf8(std::span<const uint8_t> bytes) {
  // A UCS-2 byte-order mark in either byte order means the file is UCS-2, whatever its later bytes
  // look like.
  if (bytes.size() >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) ||
                            (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
    return false;
  }
  bool high = false;
  for (size_t i = 0; i < bytes.size();) {
    const uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    const size_t n = sequenceLength(b);
    // A byte that cannot lead, or a sequence cut short by the end of the input, refuses the whole
    // input.
    if (n == 0 || i + n > bytes.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      // Each byte after the lead must have the form 10xxxxxx.
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
    }
    // Overlong three- and four-byte forms, surrogates and values past
    // U+10FFFF are not UTF-8.
    const uint8_t second = bytes[i + 1];
    if ((b == 0xE0 && second < 0xA0) || (b == 0xED && second > 0x9F) ||
        (b == 0xF0 && second < 0x90) || (b == 0xF4 && second > 0x8F)) {
      return false;
    }
    high = true;
    i += n;
  }
  // `high` is set by any sequence that passed every check, so a single valid accented letter is
  // enough.
  return high;
}
