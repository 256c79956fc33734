// CDmiStringValue: the mapper's string. One value held as a BSTR: UTF-16
// text (length in characters), or raw bytes in octet mode (length in
// bytes), or the 28 bytes of a DmiTimestamp in date mode (length 28). An
// ANSI (ISO-8859-1) copy and a DmiString view are made on demand; the view's
// body points into the text or the ANSI copy and lives until the next
// change of the value.
//
// Ownership: the value owns its text, ANSI copy and view. The New* and To*
// results belong to the caller: BSTRs are freed with SysFreeString, DMI
// records through the value's memory descriptor with the matching DmiFree*.
// Thread-safety: none; a value belongs to one thread at a time.
#ifndef MAPPER_CORE_STRING_VALUE_H_
#define MAPPER_CORE_STRING_VALUE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "datatypes/dmi_types.h"
#include "platform/com/bstr.h"

class CDllMgrInterface;

class CDmiStringValue {
 public:
  // Empty, with the process default memory descriptor.
  CDmiStringValue();
  // A copy of `text` (null: empty).
  explicit CDmiStringValue(const char16_t* text);
  // Empty, then LoadText.
  CDmiStringValue(CDllMgrInterface* mgr, void* handle, uint32_t id);
  ~CDmiStringValue();
  CDmiStringValue(const CDmiStringValue&) = delete;
  CDmiStringValue& operator=(const CDmiStringValue&) = delete;

  // Clears, then, when all three are nonzero, keeps a copy of text `id` of
  // the string table behind `handle`. True when a text came back.
  bool LoadText(CDllMgrInterface* mgr, void* handle, uint32_t id);
  // Empty: no text, no copies, length 0, neither mode.
  void Clear();
  // A copy of `other` (text, or bytes with octet mode, or date bytes with
  // date mode); false only for null.
  bool Assign(const CDmiStringValue* other);
  bool SetChar(char16_t ch);
  // A copy of `count` units of `text`.
  bool SetText(const char16_t* text, uint32_t count);
  // A text copy; a BSTR with a NUL inside becomes octet mode with every
  // byte. False for null.
  bool SetBstr(platform::BSTR bstr);
  // Octet mode with the BSTR's bytes when asBytes, else a text copy.
  bool SetBytes(platform::BSTR bstr, bool asBytes);
  // From ISO-8859-1. False for null.
  bool SetAnsi(const char* text);
  // "%lu" / "%ld" of 32-bit values, "0x%lX" in hexadecimal (-1 gives
  // "0xFFFFFFFF"); the 64-bit forms alike.
  bool FormatUnsigned(uint32_t value, bool hex);
  bool FormatSigned(int32_t value, bool hex);
  bool FormatUnsigned64(uint64_t value, bool hex);
  bool FormatSigned64(int64_t value, bool hex);
  // The record's body as text: UTF-16 when wide, else ISO-8859-1; up to its
  // size or its first NUL. False for null.
  bool SetDmiString(const DmiString* str, bool wide);
  bool SetOctetString(const DmiOctetString* octets);
  bool SetTimestamp(const DmiTimestamp* date);
  // By the union's type (see the .cc); another type leaves the value
  // empty. False only for null.
  bool SetFromDataUnion(const DmiDataUnion* data, bool wide);
  // Appends the other's text or bytes; false (nothing changes) when the two
  // differ in octet mode or `other` is null.
  bool Append(const CDmiStringValue* other);

  // (Re)builds the ANSI copy: the converted text ('?' for what ISO-8859-1
  // cannot hold), the bytes in octet mode, 25 characters in a zeroed
  // 28-byte buffer in date mode. Returns the copy (NUL-terminated).
  const char* MakeAnsi();
  // (Re)builds the DMI view. Wide: size 2 x length + 2, body the text; in
  // octet and date mode the byte count. ANSI: the byte count in octet mode,
  // else ANSI length + 1, body the ANSI copy.
  const DmiString* MakeDmiString(bool wide);
  // Bytes in octet mode, else the BSTR's byte length; 0 when empty.
  [[nodiscard]] uint32_t ByteLength() const;
  // New BSTR: the decimal size MakeDmiString(wide) would give.
  [[nodiscard]] platform::BSTR LengthText(bool wide) const;
  // MakeDmiString(ANSI) equals the record in size and every byte.
  bool MatchDmiString(const DmiString* str);
  // The value's byte length and raw bytes equal the record's.
  [[nodiscard]] bool MatchBytes(const DmiString* str) const;
  // A text value becomes octet mode / date mode holding its ISO-8859-1
  // form (date mode: exactly 28 bytes, cut or padded with zeros). True when
  // the value is in that mode afterwards.
  bool ToOctets();
  bool ToDateBytes();

  // New DMI records through the value's descriptor; null on error.
  [[nodiscard]] DmiString* NewDmiString(bool wide);
  [[nodiscard]] DmiOctetString* NewDmiOctetString();  // octet mode only
  [[nodiscard]] DmiTimestamp* NewDmiTimestamp();
  // New BSTR: the bytes (octet mode), the first 25 characters widened
  // (date mode), or the text; null when empty.
  [[nodiscard]] platform::BSTR ToBstr() const;

  // True when the value is empty or occurs in `text`.
  [[nodiscard]] bool OccursIn(const char16_t* text) const;
  // True when `text` occurs in the value (both folded unless
  // caseSensitive); false when either is empty.
  [[nodiscard]] bool Contains(const char16_t* text, bool caseSensitive) const;
  // Two letters, "|", two letters, "|", "iso8859-1" or "unicode" (any
  // case).
  [[nodiscard]] bool IsLanguageString() const;
  // An unsigned 32-bit number in decimal, hexadecimal after "0x" or octal
  // after a leading 0, after leading blanks; *ok false when no digit was
  // read or it does not fit in 32 bits (the result is then 0).
  [[nodiscard]] uint32_t ToULong(bool* ok) const;
  // A signed 64-bit number: blanks, tabs and line feeds skipped, an
  // optional "-", decimal digits or "0x" and hexadecimal digits; no
  // overflow check (wraps). *ok false when no digit begins it.
  [[nodiscard]] int64_t ToInt64(bool* ok) const;

  [[nodiscard]] platform::BSTR Text() const { return text_; }
  // The text; empty in octet and date mode (see ValueText).
  [[nodiscard]] std::u16string_view View() const;
  // The whole value as text in any mode: the text itself, each octet
  // widened as an ISO-8859-1 character, or the 25 characters of a date.
  [[nodiscard]] std::u16string ValueText() const;
  // Not both dates or both not, and equal ValueText: dates and octet
  // strings compare by their whole value, letter case included.
  [[nodiscard]] bool SameValue(const CDmiStringValue& other) const;
  [[nodiscard]] uint32_t Length() const { return length_; }
  [[nodiscard]] bool IsEmpty() const { return text_ == nullptr; }
  [[nodiscard]] bool IsOctet() const { return octet_; }
  [[nodiscard]] bool IsDate() const { return date_; }
  [[nodiscard]] DmiMemDsc* MemDsc() const { return dsc_; }

 private:
  // Replaces the value with a new BSTR (null: empty) in the given mode.
  void adopt(platform::BSTR text, uint32_t length, bool octet, bool date);
  void dropCopies();
  [[nodiscard]] uint32_t ansiLength() const;
  [[nodiscard]] uint32_t viewSize(bool wide) const;

  platform::BSTR text_ = nullptr;
  std::unique_ptr<char[]> ansi_;
  uint32_t ansiBytes_ = 0;
  std::unique_ptr<DmiString> view_;
  uint32_t length_ = 0;
  bool octet_ = false;
  bool date_ = false;
  DmiMemDsc* dsc_;
};

#endif  // MAPPER_CORE_STRING_VALUE_H_
