/*
 * CDmiStringValue holds one value in a BSTR in one of three modes: text (UTF-16, length_ counts
 * units), octet (raw bytes, length_ counts bytes) or date (the 28 bytes of a DmiTimestamp, of
 * which 25 are characters). Every setter builds a new BSTR and hands it to adopt, which frees the
 * old text and drops the derived copies. The derived copies are the ANSI buffer from MakeAnsi and
 * the DmiString view from MakeDmiString, so pointers they return stay valid only until the next
 * setter or Make call. The readers turn the stored form into wide text, ANSI text, new DMI
 * structures or numbers, each by the rules of the current mode.
 */
#include "mapper/core/string_value.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "mapper/core/dll_mgr_api.h"
#include "platform/com/utf16.h"
#include "platform/os/text.h"

using platform::BSTR;
using platform::SysAllocStringByteLen;
using platform::SysAllocStringLen;
using platform::SysFreeString;
using platform::SysStringByteLen;
using platform::SysStringLen;

namespace {

// A DMI date: 25 characters, held in 28 bytes.
constexpr uint32_t kDateBytes = sizeof(DmiTimestamp);
// Readers of a date use only its first 25 bytes; the other 3 bytes of the 28 are carried along but
// never shown.
constexpr uint32_t kDateChars = 25;

// What the DMI view's body points at when the value is empty.
const char16_t kEmptyWide[1] = {0};
// Not const because a narrow DmiString's body is a char pointer.
char kEmptyAnsi[1] = {0};

// Copies exactly `bytes` raw bytes, so odd counts and embedded zeros survive, which a copy by
// UTF-16 units would not allow.
BSTR bytesToBstr(const void* data, uint32_t bytes) {
  return SysAllocStringByteLen(static_cast<const char*>(data), bytes);
}

}  // namespace

// dsc_ is the memory descriptor passed to every DmiNew and DmiFree call below; the status of the
// lookup is not checked.
CDmiStringValue::CDmiStringValue() {
  uint32_t status = 0;
  dsc_ = DmiGetDefaultMemDsc(&status);
}

// A null text leaves the value as the default constructor made it.
CDmiStringValue::CDmiStringValue(const char16_t* text) : CDmiStringValue() {
  if (text != nullptr) SetText(text, static_cast<uint32_t>(platform::U16Length(text)));
}

// The result of LoadText is dropped; on failure the value is left cleared.
CDmiStringValue::CDmiStringValue(CDllMgrInterface* mgr, void* handle, uint32_t id)
    : CDmiStringValue() {
  LoadText(mgr, handle, id);
}

CDmiStringValue::~CDmiStringValue() { Clear(); }

// Any pointer handed out earlier by MakeAnsi or MakeDmiString dangles after this.
void CDmiStringValue::dropCopies() {
  ansi_.reset();
  ansiBytes_ = 0;
  view_.reset();
}

// With a null text, the length and both mode flags fall to zero, so a cleared value is never in
// octet or date mode.
void CDmiStringValue::adopt(BSTR text, uint32_t length, bool octet, bool date) {
  SysFreeString(text_);
  dropCopies();
  text_ = text;
  length_ = text == nullptr ? 0 : length;
  octet_ = text != nullptr && octet;
  date_ = text != nullptr && date;
}

void CDmiStringValue::Clear() { adopt(nullptr, 0, false, false); }

// Octet and date bytes are not UTF-16 text, so they give an empty view; ValueText widens them
// instead.
std::u16string_view CDmiStringValue::View() const {
  if (text_ == nullptr || octet_ || date_) return {};
  return {text_, length_};
}

// Octet and date bytes are widened one byte per unit; for example, octets 0x41 0x00 give u"A"
// followed by a zero unit, with length 2.
std::u16string CDmiStringValue::ValueText() const {
  if (text_ == nullptr) return {};
  if (!octet_ && !date_) return std::u16string(View());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_);
  const uint32_t n = date_ ? kDateChars : length_;
  std::u16string out(n, u'\0');
  for (uint32_t i = 0; i < n; ++i) out[i] = bytes[i];
  return out;
}

// Two plain texts compare by units. If either side is octet, or both are dates, the widened forms
// are compared, so octets 'A' 'B' equal the text u"AB".
bool CDmiStringValue::SameValue(const CDmiStringValue& other) const {
  if (date_ != other.date_) return false;
  if (!octet_ && !date_ && !other.octet_) return View() == other.View();
  return ValueText() == other.ValueText();
}

// Clearing first means every failure, including id 0 or a null manager, leaves the value empty.
bool CDmiStringValue::LoadText(CDllMgrInterface* mgr, void* handle, uint32_t id) {
  Clear();
  if (mgr == nullptr || handle == nullptr || id == 0) return false;
  const char16_t* text = nullptr;
  if (platform::FAILED(mgr->GetStringDefinition(handle, id, &text)) || text == nullptr) return false;
  return SetText(text, static_cast<uint32_t>(platform::U16Length(text)));
}

// A failed copy leaves this value untouched; assigning a value to itself does nothing and reports
// success.
bool CDmiStringValue::Assign(const CDmiStringValue* other) {
  if (other == nullptr) return false;
  if (other == this) return true;
  if (other->text_ == nullptr) {
    Clear();
    return true;
  }
  // The whole byte length is copied, so an odd-length octet buffer keeps its last byte.
  BSTR copy = bytesToBstr(other->text_, SysStringByteLen(other->text_));
  if (copy == nullptr) return false;
  adopt(copy, other->length_, other->octet_, other->date_);
  return true;
}

bool CDmiStringValue::SetChar(char16_t ch) { return SetText(&ch, 1); }

// Copies `count` units and keeps any zero units among them; on allocation failure the old value
// stays.
bool CDmiStringValue::SetText(const char16_t* text, uint32_t count) {
  BSTR copy = SysAllocStringLen(text, count);
  if (copy == nullptr) return false;
  adopt(copy, count, false, false);
  return true;
}

// A BSTR with an embedded zero is kept as octets. For example, 3 units with a zero at unit 1 give
// U16Length 1, which is less than 3, so its 6 bytes are stored raw.
bool CDmiStringValue::SetBstr(BSTR bstr) {
  if (bstr == nullptr) return false;
  uint32_t units = SysStringLen(bstr);
  if (platform::U16Length(bstr) < units) return SetBytes(bstr, true);
  return SetText(bstr, units);
}

// When asBytes is false, the full unit count is taken as text, embedded zeros included.
bool CDmiStringValue::SetBytes(BSTR bstr, bool asBytes) {
  if (bstr == nullptr) return false;
  if (!asBytes) return SetText(bstr, SysStringLen(bstr));
  uint32_t bytes = SysStringByteLen(bstr);
  BSTR copy = bytesToBstr(bstr, bytes);
  if (copy == nullptr) return false;
  adopt(copy, bytes, true, false);
  return true;
}

bool CDmiStringValue::SetAnsi(const char* text) {
  if (text == nullptr) return false;
  std::u16string wide = platform::U16FromAnsi(text);
  return SetText(wide.data(), static_cast<uint32_t>(wide.size()));
}

// Hexadecimal forms show the value's bits: a negative number prints as its
// two's complement of 32 or 64 bits.
bool CDmiStringValue::FormatUnsigned(uint32_t value, bool hex) {
  char buf[24];
  std::snprintf(buf, sizeof buf, hex ? "0x%" PRIX32 : "%" PRIu32, value);
  return SetAnsi(buf);
}

bool CDmiStringValue::FormatSigned(int32_t value, bool hex) {
  // -1 reaches FormatUnsigned as 4294967295 and prints as 0xFFFFFFFF.
  if (hex) return FormatUnsigned(static_cast<uint32_t>(value), true);
  char buf[24];
  std::snprintf(buf, sizeof buf, "%" PRId32, value);
  return SetAnsi(buf);
}

bool CDmiStringValue::FormatUnsigned64(uint64_t value, bool hex) {
  char buf[32];
  std::snprintf(buf, sizeof buf, hex ? "0x%" PRIX64 : "%" PRIu64, value);
  return SetAnsi(buf);
}

bool CDmiStringValue::FormatSigned64(int64_t value, bool hex) {
  if (hex) return FormatUnsigned64(static_cast<uint64_t>(value), true);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRId64, value);
  return SetAnsi(buf);
}

// A null body or a size of 0 clears the value and reports success. In wide mode, bytes are read in
// pairs until a zero unit is found or fewer than 2 bytes remain, so size 7 reads the units at 0, 2
// and 4 and drops the odd last byte. In narrow mode, strnlen stops at size, so an unterminated
// body is read no further than that.
bool CDmiStringValue::SetDmiString(const DmiString* str, bool wide) {
  if (str == nullptr) return false;
  if (str->body == nullptr || str->size == 0) {
    Clear();
    return true;
  }
  if (wide) {
    // The body need not be aligned for char16_t: copied unit by unit.
    std::u16string text;
    for (uint32_t i = 0; i + 1 < str->size; i += 2) {
      char16_t unit;
      std::memcpy(&unit, str->body + i, sizeof unit);
      if (unit == 0) break;
      text.push_back(unit);
    }
    return SetText(text.data(), static_cast<uint32_t>(text.size()));
  }
  uint32_t n = static_cast<uint32_t>(strnlen(str->body, str->size));
  std::u16string text = platform::U16FromAnsi(std::string_view(str->body, n));
  return SetText(text.data(), static_cast<uint32_t>(text.size()));
}

bool CDmiStringValue::SetOctetString(const DmiOctetString* octets) {
  if (octets == nullptr) return false;
  // A size of 0 with a null body is accepted and gives an empty value that stays in octet mode,
  // unlike SetDmiString, which clears.
  if (octets->size > 0 && octets->body == nullptr) return false;
  BSTR copy = bytesToBstr(octets->body, octets->size);
  if (copy == nullptr) return false;
  adopt(copy, octets->size, true, false);
  return true;
}

// The whole 28-byte structure is copied raw; date mode then shows only its first 25 bytes.
bool CDmiStringValue::SetTimestamp(const DmiTimestamp* date) {
  if (date == nullptr) return false;
  BSTR copy = bytesToBstr(date, kDateBytes);
  if (copy == nullptr) return false;
  adopt(copy, kDateBytes, false, true);
  return true;
}

// Numbers become decimal text, while octet, display-string and date data go to their own setters.
// A null payload pointer or an unknown type clears the value and still returns true.
bool CDmiStringValue::SetFromDataUnion(const DmiDataUnion* data, bool wide) {
  if (data == nullptr) return false;
  switch (data->type) {
    case kDmiTypeCounter:
      return FormatUnsigned(data->value.counter, false);
    case kDmiTypeGauge:
      return FormatUnsigned(data->value.gauge, false);
    case kDmiTypeCounter64:
      return FormatUnsigned64(data->value.counter64, false);
    case kDmiTypeInteger:
      return FormatSigned(data->value.integer, false);
    case kDmiTypeInteger64:
      return FormatSigned64(data->value.integer64, false);
    case kDmiTypeOctetString:
      if (data->value.octetstring == nullptr) break;
      return SetOctetString(data->value.octetstring);
    case kDmiTypeDisplayString:
      if (data->value.str == nullptr) break;
      return SetDmiString(data->value.str, wide);
    case kDmiTypeDate:
      if (data->value.date == nullptr) break;
      return SetTimestamp(data->value.date);
    default:
      break;
  }
  Clear();
  return true;
}

// Only values of the same octet mode are joined, and the result is never in date mode. The byte
// lengths add up; text length is bytes/2, so u"ab" (4 bytes) plus u"c" (2 bytes) gives 6 bytes and
// length 3. An empty other leaves this value unchanged.
bool CDmiStringValue::Append(const CDmiStringValue* other) {
  if (other == nullptr || other->octet_ != octet_) return false;
  if (other->text_ == nullptr) return true;
  uint32_t mine = SysStringByteLen(text_);
  uint32_t theirs = SysStringByteLen(other->text_);
  if (theirs > UINT32_MAX - mine) return false;
  BSTR joined = SysAllocStringByteLen(nullptr, mine + theirs);
  if (joined == nullptr) return false;
  auto* out = reinterpret_cast<char*>(joined);
  if (mine > 0) std::memcpy(out, text_, mine);
  std::memcpy(out + mine, other->text_, theirs);
  uint32_t length = octet_ ? mine + theirs : (mine + theirs) / 2;
  adopt(joined, length, octet_, false);
  return true;
}

// The ANSI form is counted as one byte per character: 25 for a date, otherwise length_ (units or
// bytes).
uint32_t CDmiStringValue::ansiLength() const {
  if (text_ == nullptr) return 0;
  return date_ ? kDateChars : length_;
}

// Rebuilds the ANSI buffer and drops the old view. The buffer is zero-filled and one byte longer
// than needed, so it is always terminated; a date gets 29 bytes with 25 copied. On allocation
// failure both copies are dropped and null is returned.
const char* CDmiStringValue::MakeAnsi() {
  view_.reset();
  uint32_t n = ansiLength();
  // Date mode keeps its 28-byte buffer; one more byte terminates every form.
  uint32_t cap = (date_ ? kDateBytes : n) + 1;
  auto buf = std::unique_ptr<char[]>(new (std::nothrow) char[cap]());
  if (buf == nullptr) {
    ansi_.reset();
    ansiBytes_ = 0;
    return nullptr;
  }
  if (octet_ || date_) {
    std::memcpy(buf.get(), text_, n);
  } else if (n > 0) {
    std::string ansi = platform::AnsiFromU16(View());
    std::memcpy(buf.get(), ansi.data(), n);
  }
  ansi_ = std::move(buf);
  ansiBytes_ = n;
  return ansi_.get();
}

// The size field of a DmiString view counts the terminator. For u"abc", wide gives 2*3+2 = 8 and
// narrow gives 3+1 = 4. Octets give their byte length either way; a date gives 28 wide or 26
// narrow.
uint32_t CDmiStringValue::viewSize(bool wide) const {
  if (octet_ || date_) return wide || octet_ ? ByteLength() : ansiLength() + 1;
  return wide ? 2 * length_ + 2 : length_ + 1;
}

// A wide view points straight into text_, so it lives only as long as the current text. A narrow
// view points at the rebuilt ANSI buffer. Either view is owned by this object.
const DmiString* CDmiStringValue::MakeDmiString(bool wide) {
  char* body;
  if (wide) {
    view_.reset();
    body = text_ != nullptr ? reinterpret_cast<char*>(text_)
                            : reinterpret_cast<char*>(const_cast<char16_t*>(kEmptyWide));
  } else {
    if (MakeAnsi() == nullptr) return nullptr;
    body = ansi_ != nullptr ? ansi_.get() : kEmptyAnsi;
  }
  auto view = std::unique_ptr<DmiString>(new (std::nothrow) DmiString{viewSize(wide), body});
  if (view == nullptr) return nullptr;
  view_ = std::move(view);
  return view_.get();
}

// Octets count length_ bytes, while text and dates count the BSTR's bytes: 2 per unit for text and
// 28 for a date.
uint32_t CDmiStringValue::ByteLength() const {
  if (text_ == nullptr) return 0;
  return octet_ ? length_ : SysStringByteLen(text_);
}

// Returns the view size of viewSize as decimal text in a newly allocated BSTR.
BSTR CDmiStringValue::LengthText(bool wide) const {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%" PRIu32, viewSize(wide));
  std::u16string text = platform::U16FromAnsi(buf);
  return SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
}

// The narrow view's size includes the terminator, so `str->size` must be the length plus 1. The
// call rebuilds ansi_ and view_, which invalidates pointers handed out earlier.
bool CDmiStringValue::MatchDmiString(const DmiString* str) {
  if (str == nullptr) return false;
  const DmiString* mine = MakeDmiString(false);
  if (mine == nullptr || mine->size != str->size) return false;
  return str->size == 0 || (str->body != nullptr && std::memcmp(mine->body, str->body, str->size) == 0);
}

// Compares the stored bytes themselves; text u"ab" is 4 bytes here, not 2.
bool CDmiStringValue::MatchBytes(const DmiString* str) const {
  if (str == nullptr) return false;
  uint32_t n = ByteLength();
  if (n != str->size) return false;
  return n == 0 || (str->body != nullptr && std::memcmp(text_, str->body, n) == 0);
}

// Text becomes its ANSI bytes in octet mode; a date or an empty value is refused, and a value
// already in octet mode is left as is.
bool CDmiStringValue::ToOctets() {
  if (octet_) return true;
  if (date_ || text_ == nullptr) return false;
  std::string ansi = platform::AnsiFromU16(View());
  BSTR copy = bytesToBstr(ansi.data(), static_cast<uint32_t>(ansi.size()));
  if (copy == nullptr) return false;
  adopt(copy, static_cast<uint32_t>(ansi.size()), true, false);
  return true;
}

// The ANSI text is padded with zeros or cut to 28 bytes; "abc" keeps 3 bytes followed by 25 zeros.
bool CDmiStringValue::ToDateBytes() {
  if (date_) return true;
  if (octet_ || text_ == nullptr) return false;
  std::string ansi = platform::AnsiFromU16(View());
  ansi.resize(kDateBytes, '\0');
  BSTR copy = bytesToBstr(ansi.data(), kDateBytes);
  if (copy == nullptr) return false;
  adopt(copy, kDateBytes, false, true);
  return true;
}

// The string is allocated through dsc_. If allocation reports an error, whatever was built is
// freed and null is returned. The narrow path also rebuilds the ANSI buffer.
DmiString* CDmiStringValue::NewDmiString(bool wide) {
  uint32_t status = DMIERR_NO_ERROR;
  DmiString* str;
  if (wide) {
    str = DmiNewUnicodeString(text_ != nullptr ? text_ : kEmptyWide, dsc_, &status);
  } else {
    const char* ansi = MakeAnsi();
    if (ansi == nullptr) return nullptr;
    str = DmiNewString(ansi, dsc_, &status);
  }
  if (status != DMIERR_NO_ERROR) {
    DmiFreeString(str, dsc_);
    return nullptr;
  }
  return str;
}

// Only an octet value yields a DMI octet string; any other mode returns null.
DmiOctetString* CDmiStringValue::NewDmiOctetString() {
  if (!octet_) return nullptr;
  uint32_t status = DMIERR_NO_ERROR;
  DmiOctetString* octets = DmiNewOctetString(length_, text_, dsc_, &status);
  if (status != DMIERR_NO_ERROR) {
    DmiFreeOctetString(octets, dsc_);
    return nullptr;
  }
  return octets;
}

// Works from any mode: the structure is zeroed, then at most 25 bytes of the ANSI form are copied
// in. If MakeAnsi fails, the timestamp stays all zero.
DmiTimestamp* CDmiStringValue::NewDmiTimestamp() {
  uint32_t status = DMIERR_NO_ERROR;
  DmiTimestamp* date = DmiNewTimestamp(dsc_, &status);
  if (status != DMIERR_NO_ERROR || date == nullptr) {
    DmiFreeTimestamp(date, dsc_);
    return nullptr;
  }
  std::memset(date, 0, sizeof *date);
  const char* ansi = MakeAnsi();
  if (ansi != nullptr) {
    uint32_t n = ansiBytes_ < kDateChars ? ansiBytes_ : kDateChars;
    std::memcpy(date, ansi, n);
  }
  return date;
}

// Always a newly allocated BSTR. Octets are copied byte for byte, a date is widened to 25 units
// and text is copied by units.
BSTR CDmiStringValue::ToBstr() const {
  if (text_ == nullptr) return nullptr;
  if (octet_) return bytesToBstr(text_, length_);
  if (date_) {
    // The date's characters widened one by one.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text_);
    char16_t wide[kDateChars];
    for (uint32_t i = 0; i < kDateChars; ++i) wide[i] = bytes[i];
    return SysAllocStringLen(wide, kDateChars);
  }
  return SysAllocStringLen(text_, length_);
}

// An empty value counts as occurring in any text, even a null one.
bool CDmiStringValue::OccursIn(const char16_t* text) const {
  if (text_ == nullptr) return true;
  if (text == nullptr) return false;
  return platform::U16Find(text, View()) != std::u16string_view::npos;
}

// An empty value or an empty or null needle never matches; case folding is left to the platform's
// U16FindNoCase.
bool CDmiStringValue::Contains(const char16_t* text, bool caseSensitive) const {
  if (text_ == nullptr || length_ == 0 || text == nullptr || text[0] == 0) return false;
  size_t at = caseSensitive ? platform::U16Find(View(), text) : platform::U16FindNoCase(View(), text);
  return at != std::u16string_view::npos;
}

namespace {

bool isLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

}  // namespace

// Accepts "xx|yy|" followed by iso8859-1 or unicode in any case, where x and y are ASCII letters;
// "en|US|unicode" passes, while "en|US|" fails.
bool CDmiStringValue::IsLanguageString() const {
  std::u16string_view v = View();
  if (v.size() < 6) return false;
  if (!isLetter(v[0]) || !isLetter(v[1]) || v[2] != u'|') return false;
  if (!isLetter(v[3]) || !isLetter(v[4]) || v[5] != u'|') return false;
  std::u16string_view encoding = v.substr(6);
  return platform::U16EqualsNoCase(encoding, u"iso8859-1") ||
         platform::U16EqualsNoCase(encoding, u"unicode");
}

namespace {

// 99 stands above every base used here, so a non-digit ends any digit loop.
int digitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return 99;
}

bool isBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f'; }

}  // namespace

// A leading 0 selects octal, and 0x followed by a hex digit selects hexadecimal; no sign is
// accepted, and parsing stops at the first non-digit. So "0x1F" gives 31 and "017" gives 15, while
// "0x" alone reads the 0 in octal and stops. A value past UINT32_MAX, or no digit at all, sets *ok
// false and returns 0.
uint32_t CDmiStringValue::ToULong(bool* ok) const {
  std::u16string_view v = View();
  size_t i = 0;
  while (i < v.size() && isBlank(v[i])) ++i;
  int base = 10;
  if (i < v.size() && v[i] == u'0') {
    base = 8;
    if (i + 2 < v.size() && (v[i + 1] == u'x' || v[i + 1] == u'X') && digitValue(v[i + 2]) < 16) {
      base = 16;
      i += 2;
    }
  }
  uint64_t value = 0;
  bool any = false;
  for (; i < v.size() && digitValue(v[i]) < base; ++i) {
    value = value * base + digitValue(v[i]);
    any = true;
    if (value > UINT32_MAX) {
      *ok = false;
      return 0;
    }
  }
  *ok = any;
  return any ? static_cast<uint32_t>(value) : 0;
}

// Only spaces, tabs and newlines are skipped, and a decimal digit must follow the optional minus.
// A leading 0 stays decimal, unlike ToULong, and only 0x switches to hexadecimal. The minus is
// applied by unsigned negation, so "-5" becomes 0-5, which casts back to -5.
int64_t CDmiStringValue::ToInt64(bool* ok) const {
  std::u16string_view v = View();
  size_t i = 0;
  while (i < v.size() && (v[i] == u' ' || v[i] == u'\t' || v[i] == u'\n')) ++i;
  bool negative = false;
  if (i < v.size() && v[i] == u'-') {
    negative = true;
    ++i;
  }
  if (i >= v.size() || v[i] < u'0' || v[i] > u'9') {
    *ok = false;
    return 0;
  }
  *ok = true;
  int base = 10;
  if (v[i] == u'0' && i + 2 < v.size() && (v[i + 1] == u'x' || v[i + 1] == u'X')) {
    base = 16;
    i += 2;
  }
  uint64_t value = 0;
  for (; i < v.size() && digitValue(v[i]) < base; ++i) {
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digitValue(v[i]));
  }
  return static_cast<int64_t>(negative ? 0 - value : value);
}
