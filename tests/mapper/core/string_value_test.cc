/*
 * Tests a value that holds UTF-16 text, raw octets or a DMI date and converts it to and from
 * BSTRs, DMI records, numbers and string-table entries. Each test builds a CDmiStringValue,
 * switches its mode through a setter, then checks the IsOctet, IsDate and IsEmpty flags, the
 * lengths and the stored bytes. The helpers read the stored buffer either as raw bytes or as text.
 * BSTRs returned by the value are freed by the test with SysFreeString, and records made with
 * NewDmi... are freed through the value's MemDsc descriptor.
 */
#include "mapper/core/string_value.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "datatypes/dmi_records.h"
#include "tests/mapper/core/fake_dll_mgr.h"

namespace {

using platform::BSTR;

// Reads ByteLength bytes from Text, so embedded NULs and octet or date content survive the
// comparison.
std::string bytesOf(const CDmiStringValue& v) {
  return std::string(reinterpret_cast<const char*>(v.Text()), v.ByteLength());
}

// Copies the value's View, used where the value is in text mode.
std::u16string textOf(const CDmiStringValue& v) { return std::u16string(v.View()); }

TEST(StringValue, SetBstrWithEmbeddedNulKeepsEveryByte) {
  // The units u"a", NUL, u"b": the NUL ends the text before its length.
  BSTR s = platform::SysAllocStringByteLen("a\0\0\0b\0", 6);
  CDmiStringValue v;
  // The NUL-ended text is shorter than the BSTR's six bytes, so SetBstr switches to octet mode and
  // Length counts bytes, not units.
  ASSERT_TRUE(v.SetBstr(s));
  EXPECT_TRUE(v.IsOctet());
  EXPECT_EQ(v.Length(), 6u);
  EXPECT_EQ(bytesOf(v), std::string("a\0\0\0b\0", 6));
  platform::SysFreeString(s);

  // With no inner NUL the value stays text, and Length counts 5 UTF-16 units.
  s = platform::SysAllocString(u"plain");
  ASSERT_TRUE(v.SetBstr(s));
  EXPECT_FALSE(v.IsOctet());
  EXPECT_EQ(v.Length(), 5u);
  EXPECT_EQ(textOf(v), u"plain");
  // SetBytes with true forces octet mode over the same BSTR: 5 units times 2 bytes gives
  // ByteLength 10.
  EXPECT_TRUE(v.SetBytes(s, true));
  EXPECT_TRUE(v.IsOctet());
  EXPECT_EQ(v.ByteLength(), 10u);
  platform::SysFreeString(s);
  EXPECT_FALSE(v.SetBstr(nullptr));
}

TEST(StringValue, SetFromDataUnionOverEveryType) {
  // A DmiString size counts the terminator: "abc" is 4, and u"wé" is 2 units plus a NUL, times 2,
  // giving 6.
  DmiString ansi{4, const_cast<char*>("abc")};
  char16_t wideText[] = u"w\u00e9";
  DmiString wide{6, reinterpret_cast<char*>(wideText)};
  DmiOctetString octets{3, const_cast<char*>("\x01\x00\x02")};
  DmiTimestamp date;
  // A timestamp is 28 bytes: 25 characters of text followed by NUL padding.
  std::memcpy(&date, "19991231235959.000000+060\0\0\0", 28);

  struct Case {
    const char* name;
    DmiDataUnion data;
    bool wide;
    std::u16string text;  // text mode
    std::string bytes;    // octet and date mode
    bool octet, date, empty;
  };
  // Builds a zeroed union with only the type set; the "type 4" case expects SetFromDataUnion to
  // succeed yet leave the value empty.
  auto u = [](uint32_t type) {
    DmiDataUnion d{};
    d.type = type;
    return d;
  };
  DmiDataUnion counter = u(kDmiTypeCounter);
  // 4000000000 is above INT32_MAX, so the expected text shows the counter is printed unsigned.
  counter.value.counter = 4000000000u;
  DmiDataUnion counter64 = u(kDmiTypeCounter64);
  // 2^40 = 1099511627776 does not fit in 32 bits, so this case needs the 64-bit path.
  counter64.value.counter64 = uint64_t{1} << 40;
  DmiDataUnion gauge = u(kDmiTypeGauge);
  gauge.value.gauge = 7;
  DmiDataUnion integer = u(kDmiTypeInteger);
  integer.value.integer = -5;
  DmiDataUnion integer64 = u(kDmiTypeInteger64);
  integer64.value.integer64 = -(int64_t{1} << 40);
  DmiDataUnion oct = u(kDmiTypeOctetString);
  oct.value.octetstring = &octets;
  DmiDataUnion dispA = u(kDmiTypeDisplayString);
  dispA.value.str = &ansi;
  // dispW keeps dispA's type and changes only the body; the wide flag given to SetFromDataUnion
  // decides how the body is read.
  DmiDataUnion dispW = dispA;
  dispW.value.str = &wide;
  DmiDataUnion dat = u(kDmiTypeDate);
  dat.value.date = &date;
  const Case cases[] = {
      {"counter", counter, false, u"4000000000", "", false, false, false},
      {"counter64 2^40", counter64, false, u"1099511627776", "", false, false, false},
      {"gauge", gauge, false, u"7", "", false, false, false},
      {"integer", integer, false, u"-5", "", false, false, false},
      {"integer64", integer64, false, u"-1099511627776", "", false, false, false},
      {"octet string", oct, false, u"", std::string("\x01\x00\x02", 3), true, false, false},
      {"display string ansi", dispA, false, u"abc", "", false, false, false},
      {"display string wide", dispW, true, u"w\u00e9", "", false, false, false},
      {"date", dat, false, u"", std::string(reinterpret_cast<char*>(&date), 28), false, true, false},
      {"type 4", u(4), false, u"", "", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CDmiStringValue v;
    // Loading text first checks that every branch replaces both the old text and the old mode.
    v.SetAnsi("previous");
    ASSERT_TRUE(v.SetFromDataUnion(&c.data, c.wide));
    EXPECT_EQ(v.IsOctet(), c.octet);
    EXPECT_EQ(v.IsDate(), c.date);
    EXPECT_EQ(v.IsEmpty(), c.empty);
    // Octet and date values are compared byte by byte, with Length equal to the byte count, 28 for
    // the date.
    if (c.octet || c.date) {
      EXPECT_EQ(bytesOf(v), c.bytes);
      EXPECT_EQ(v.Length(), c.bytes.size());
    } else {
      EXPECT_EQ(textOf(v), c.text);
    }
  }
  CDmiStringValue v;
  EXPECT_FALSE(v.SetFromDataUnion(nullptr, false));
}

TEST(StringValue, DmiViewSizesForWideAnsiOctetAndDate) {
  CDmiStringValue text(u"abc");
  // The wide view's body is the value's own text buffer; size 8 is 3 units plus a NUL, times 2.
  const DmiString* w = text.MakeDmiString(true);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->size, 8u);
  EXPECT_EQ(reinterpret_cast<BSTR>(w->body), text.Text());
  // The ANSI view holds 3 bytes plus a NUL, giving 4.
  const DmiString* a = text.MakeDmiString(false);
  EXPECT_EQ(a->size, 4u);
  EXPECT_STREQ(a->body, "abc");

  CDmiStringValue octet;
  DmiOctetString five{5, const_cast<char*>("12\0045")};
  octet.SetOctetString(&five);
  // Octets report their raw size whether the view is wide or ANSI.
  EXPECT_EQ(octet.MakeDmiString(true)->size, 5u);
  EXPECT_EQ(octet.MakeDmiString(false)->size, 5u);
  EXPECT_EQ(std::memcmp(octet.MakeDmiString(false)->body, "12\0045", 5), 0);

  CDmiStringValue date;
  DmiTimestamp ts;
  std::memcpy(&ts, "20261215131000.000000+000\0\0\0", 28);
  date.SetTimestamp(&ts);
  // The ANSI date view is the 25 characters plus a NUL, giving 26, while the wide view reports the
  // full 28-byte timestamp.
  EXPECT_EQ(date.MakeDmiString(false)->size, 26u);
  EXPECT_STREQ(date.MakeDmiString(false)->body, "20261215131000.000000+000");
  EXPECT_EQ(date.MakeDmiString(true)->size, 28u);

  CDmiStringValue empty;
  // An empty value still yields a terminator (2 bytes wide, 1 ANSI) and a non-null body.
  EXPECT_EQ(empty.MakeDmiString(true)->size, 2u);
  EXPECT_EQ(empty.MakeDmiString(false)->size, 1u);
  EXPECT_NE(empty.MakeDmiString(false)->body, nullptr);

  // LengthText gives the same sizes as text.
  struct Case {
    CDmiStringValue* v;
    bool wide;
    const char16_t* size;
  };
  // LengthText returns the same sizes as the views, written as decimal text.
  const Case cases[] = {{&text, true, u"8"}, {&text, false, u"4"}, {&octet, true, u"5"},
                        {&octet, false, u"5"}, {&date, false, u"26"}, {&empty, true, u"2"}};
  for (const Case& c : cases) {
    BSTR s = c.v->LengthText(c.wide);
    EXPECT_EQ(std::u16string_view(s), c.size);
    platform::SysFreeString(s);
  }
}

TEST(StringValue, AppendNeedsTheSameMode) {
  CDmiStringValue text(u"ab");
  CDmiStringValue more(u"cd");
  CDmiStringValue octet;
  DmiOctetString two{2, const_cast<char*>("\x01\x02")};
  octet.SetOctetString(&two);
  // Appending across modes fails and leaves the target unchanged.
  EXPECT_FALSE(text.Append(&octet));
  EXPECT_EQ(textOf(text), u"ab");
  EXPECT_FALSE(octet.Append(&text));
  EXPECT_EQ(octet.Length(), 2u);
  ASSERT_TRUE(text.Append(&more));
  EXPECT_EQ(textOf(text), u"abcd");
  EXPECT_EQ(text.Length(), 4u);
  // Appending a value to itself doubles its bytes.
  ASSERT_TRUE(octet.Append(&octet));
  EXPECT_EQ(bytesOf(octet), "\x01\x02\x01\x02");
  CDmiStringValue empty;
  // An empty value takes the mode and text of what is appended.
  ASSERT_TRUE(empty.Append(&more));
  EXPECT_EQ(textOf(empty), u"cd");
  EXPECT_FALSE(empty.Append(nullptr));
}

TEST(StringValue, AnsiIsLatin1WithQuestionMarks) {
  CDmiStringValue v(u"\u00e9\u20acA");
  // MakeAnsi keeps code points up to U+00FF as one byte and turns others into '?': é gives 0xE9, €
  // gives '?'.
  EXPECT_EQ(std::string(v.MakeAnsi()), "\xe9?A");
  CDmiStringValue back;
  back.SetAnsi("\xe9t\xe9");
  EXPECT_EQ(textOf(back), u"\u00e9t\u00e9");
  // ToOctets stores those same ANSI bytes as octets.
  EXPECT_TRUE(v.ToOctets());
  EXPECT_EQ(bytesOf(v), "\xe9?A");
}

TEST(StringValue, Formats) {
  struct Case {
    const char* name;
    bool (*format)(CDmiStringValue*);
    const char16_t* text;
  };
  // Hex output is uppercase with a 0x prefix; signed hex shows the two's-complement bits at the
  // call's width, so -1 gives 8 or 16 F's.
  const Case cases[] = {
      {"u32", [](CDmiStringValue* v) { return v->FormatUnsigned(4294967295u, false); }, u"4294967295"},
      {"u32 hex", [](CDmiStringValue* v) { return v->FormatUnsigned(255, true); }, u"0xFF"},
      {"s32", [](CDmiStringValue* v) { return v->FormatSigned(-1, false); }, u"-1"},
      {"s32 hex -1", [](CDmiStringValue* v) { return v->FormatSigned(-1, true); }, u"0xFFFFFFFF"},
      {"u64", [](CDmiStringValue* v) { return v->FormatUnsigned64(UINT64_MAX, false); },
       u"18446744073709551615"},
      {"s64 hex -1", [](CDmiStringValue* v) { return v->FormatSigned64(-1, true); },
       u"0xFFFFFFFFFFFFFFFF"},
      {"s64", [](CDmiStringValue* v) { return v->FormatSigned64(INT64_MIN, false); },
       u"-9223372036854775808"},
  };
  for (const Case& c : cases) {
    CDmiStringValue v;
    ASSERT_TRUE(c.format(&v)) << c.name;
    EXPECT_EQ(textOf(v), c.text) << c.name;
  }
}

TEST(StringValue, ToInt64Table) {
  struct Case {
    const char16_t* text;
    int64_t value;
    bool ok;
  };
  const Case cases[] = {
      {u"  \t\n-0x1F", -31, true},
      {u"12ab", 12, true},
      {u"abc", 0, false},
      {u"0x", 0, true},
      {u"0X1f", 31, true},
      {u"-", 0, false},
      {u"", 0, false},
      {u"- 5", 0, false},
      {u"18446744073709551617", 1, true},  // wraps
      {u"0777", 777, true},                // no octal here
  };
  for (const Case& c : cases) {
    CDmiStringValue v(c.text);
    // ok starts opposite to the expected result, so the check proves the call wrote it.
    bool ok = !c.ok;
    EXPECT_EQ(v.ToInt64(&ok), c.value) << std::string(v.MakeAnsi());
    EXPECT_EQ(ok, c.ok) << std::string(v.MakeAnsi());
  }
}

TEST(StringValue, ToULongTable) {
  struct Case {
    const char16_t* text;
    uint32_t value;
    bool ok;
  };
  const Case cases[] = {
      {u"4294967295", 4294967295u, true},
      {u"4294967296", 0, false},
      {u"0xFFFFFFFF", 0xFFFFFFFFu, true},
      {u"0x100000000", 0, false},
      {u"0x1f", 31, true},
      {u"017", 15, true},
      {u"09", 0, true},  // octal stops at 9
      {u"0x", 0, true},
      {u"  42 rest", 42, true},
      {u"", 0, false},
      {u"abc", 0, false},
      {u"-1", 0, false},
  };
  for (const Case& c : cases) {
    CDmiStringValue v(c.text);
    bool ok = !c.ok;
    EXPECT_EQ(v.ToULong(&ok), c.value) << std::string(v.MakeAnsi());
    EXPECT_EQ(ok, c.ok) << std::string(v.MakeAnsi());
  }
}

TEST(StringValue, IsLanguageString) {
  struct Case {
    const char16_t* text;
    bool is;
  };
  const Case cases[] = {
      {u"en|US|iso8859-1", true}, {u"EN|us|ISO8859-1", true}, {u"fr|CA|Unicode", true},
      {u"eng|US|iso8859-1", false}, {u"en|US|utf-8", false},  {u"en|US|iso8859-1 ", false},
      {u"e1|US|unicode", false},    {u"en|US", false},        {u"", false},
  };
  for (const Case& c : cases) {
    CDmiStringValue v(c.text);
    EXPECT_EQ(v.IsLanguageString(), c.is) << std::string(v.MakeAnsi());
  }
}

TEST(StringValue, AssignKeepsTheMode) {
  DmiTimestamp ts;
  std::memcpy(&ts, "20261215131000.000000+000\0\0\0", 28);
  CDmiStringValue date;
  date.SetTimestamp(&ts);
  CDmiStringValue copy(u"old");
  // Assign copies the mode, so the copy is a 28-byte date, and ToBstr returns only its text before
  // the NULs.
  ASSERT_TRUE(copy.Assign(&date));
  EXPECT_TRUE(copy.IsDate());
  EXPECT_EQ(copy.Length(), 28u);
  BSTR b = copy.ToBstr();
  EXPECT_EQ(std::u16string_view(b), u"20261215131000.000000+000");
  platform::SysFreeString(b);

  CDmiStringValue octet;
  DmiOctetString two{2, const_cast<char*>("\0\1")};
  octet.SetOctetString(&two);
  ASSERT_TRUE(copy.Assign(&octet));
  EXPECT_TRUE(copy.IsOctet());
  EXPECT_FALSE(copy.IsDate());
  EXPECT_EQ(bytesOf(copy), std::string("\0\1", 2));

  CDmiStringValue empty;
  // Assigning an empty value empties the copy.
  ASSERT_TRUE(copy.Assign(&empty));
  EXPECT_TRUE(copy.IsEmpty());
  EXPECT_FALSE(copy.Assign(nullptr));
}

TEST(StringValue, NewRecordsThroughTheDescriptor) {
  CDmiStringValue v(u"h\u00e9");
  // "hé" becomes 2 ANSI bytes plus a NUL, giving 3; the wide record is 2 units plus a NUL, giving
  // 6.
  DmiString* a = v.NewDmiString(false);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->size, 3u);
  EXPECT_STREQ(a->body, "h\xe9");
  EXPECT_TRUE(v.MatchDmiString(a));
  DmiFreeString(a, v.MemDsc());
  DmiString* w = v.NewDmiString(true);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->size, 6u);
  DmiFreeString(w, v.MemDsc());
  // A text value gives no octet string record.
  EXPECT_EQ(v.NewDmiOctetString(), nullptr);

  // The timestamp starts with the ANSI bytes, followed by NULs.
  DmiTimestamp* ts = v.NewDmiTimestamp();
  ASSERT_NE(ts, nullptr);
  EXPECT_EQ(std::memcmp(ts, "h\xe9\0\0", 4), 0);
  DmiFreeTimestamp(ts, v.MemDsc());

  CDmiStringValue octet;
  DmiOctetString three{3, const_cast<char*>("\0\1\2")};
  octet.SetOctetString(&three);
  DmiOctetString* o = octet.NewDmiOctetString();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->size, 3u);
  EXPECT_EQ(std::memcmp(o->body, "\0\1\2", 3), 0);
  DmiFreeOctetString(o, octet.MemDsc());
  DmiString asString{3, const_cast<char*>("\0\1\2")};
  // MatchBytes needs both the size and the bytes to agree.
  EXPECT_TRUE(octet.MatchBytes(&asString));
  asString.size = 2;
  EXPECT_FALSE(octet.MatchBytes(&asString));
}

TEST(StringValue, SearchesAndConversions) {
  CDmiStringValue v(u"Win32_Processor");
  // With false, Contains ignores case; an empty needle never matches.
  EXPECT_TRUE(v.Contains(u"processor", false));
  EXPECT_FALSE(v.Contains(u"processor", true));
  EXPECT_FALSE(v.Contains(u"", false));
  // OccursIn looks for the value inside the argument and is case-sensitive; an empty value occurs
  // in anything.
  EXPECT_TRUE(v.OccursIn(u"root\\cimv2:Win32_Processor.DeviceID"));
  EXPECT_FALSE(v.OccursIn(u"win32_processor"));
  CDmiStringValue empty;
  EXPECT_TRUE(empty.OccursIn(u"anything"));
  EXPECT_FALSE(empty.Contains(u"x", true));
  EXPECT_EQ(empty.ToBstr(), nullptr);

  CDmiStringValue d(u"19991231235959.000000+060");
  // ToDateBytes turns the 25-character text into a 28-byte date padded with NULs.
  EXPECT_TRUE(d.ToDateBytes());
  EXPECT_TRUE(d.IsDate());
  EXPECT_EQ(d.Length(), 28u);
  EXPECT_EQ(bytesOf(d), std::string("19991231235959.000000+060\0\0\0", 28));
  d.SetChar(u'x');
  EXPECT_EQ(textOf(d), u"x");
}

TEST(StringValue, LoadTextFromTheStringTable) {
  CFakeDllMgr mgr;
  (void)mgr.BuildGroupInfoTable(".");
  // ID 129 holds only a newline, which must load unchanged.
  mgr.classes_[u"tessalystringresource"].texts[129] = u"\n";
  // ID 0 has an entry, but LoadText still refuses it.
  mgr.classes_[u"tessalystringresource"].texts[0] = u"never asked";
  void* handle = nullptr;
  // The class is found under a differently cased name, and the call returns the handle used below.
  ASSERT_EQ(mgr.KnownClass(u"TessalyStringResource", nullptr, &handle), platform::S_OK);
  CDmiStringValue v(&mgr, handle, 129);
  EXPECT_EQ(textOf(v), u"\n");
  EXPECT_FALSE(v.LoadText(&mgr, handle, 0));
  // A failed load leaves the value empty.
  EXPECT_TRUE(v.IsEmpty());
  // An ID with no entry, a null manager or a null handle each make LoadText fail.
  EXPECT_FALSE(v.LoadText(&mgr, handle, 400));
  EXPECT_FALSE(v.LoadText(nullptr, handle, 129));
  EXPECT_FALSE(v.LoadText(&mgr, nullptr, 129));
  mgr.Release(handle);
}

}  // namespace
