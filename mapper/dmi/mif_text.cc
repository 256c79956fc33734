// The component and group MIF texts of a mapped component, in the order
// the service provider's compiler reads them.
#include "mapper/dmi/mif_text.h"

namespace {

// Texts of the string table.
enum : uint32_t {
  // Fixed pieces of the generated texts. MifOut writes each one in place by number through the
  // text source.
  kTextLanguage = 12,
  kTextStartComponent = 13,
  kTextDescription = 14,
  kTextPragma = 15,
  kTextStartGroup = 16,
  kTextComponentIdGroup = 17,
  kTextStartAttribute = 18,
  kTextId = 19,
  kTextTypeString = 20,
  kTextTypeOctetString = 21,
  kTextReadOnlyAccess = 22,
  kTextValue = 23,
  kTextEndAttribute = 24,
  kTextTypeDate = 25,
  kTextTypeStartEnum = 26,
  kTextEndEnum = 27,
  // The verify texts run consecutively from 28 to 35, so the loop in BuildComponentMif writes all
  // eight in order.
  kTextVerifyFirst = 28,  // to 35, one per verify level
  kTextVerifyLast = 35,
  kTextEndGroup = 36,
  kTextEndComponent = 37,
  kTextIdentifierGroup = 38,
  kTextIdentifierClass = 39,
  kTextManufacturerName = 113,
  kTextVersion = 115,
  kTextQuoteLine = 117,
  kTextCloseLength = 118,
  kTextOne = 120,
  kTextQuote = 121,
  kTextProduct = 122,
  kTextTwo = 123,
  kTextThree = 124,
  kTextSerialNumber = 125,
  kTextFour = 126,
  kTextInstallation = 127,
  kTextFive = 128,
  kTextLineFeed = 129,
  kTextVerify = 130,
  kTextSix = 131,
  kTextIdentifierString = 132,
  kTextStartPath = 195,
  kTextEndPath = 196,
  kTextPathName = 197,
  kTextPathWin32 = 198,
  kTextGroupClass = 309,
  kTextGroupId = 310,
  kTextGeneratedGroupId = 311,
  kTextKey = 312,
  kTextKeySeparator = 313,
  kTextAccess = 314,
  kTextReadOnly = 315,
  kTextReadWrite = 316,
  kTextWriteOnly = 317,
  kTextType = 318,
  kTextCounter = 319,
  kTextCounter64 = 320,
  kTextGauge = 321,
  kTextInteger = 322,
  kTextInteger64 = 323,
  kTextOctetString = 324,
  kTextDisplayString = 325,
  kTextDate = 326,
  kTextStartEnum = 327,
  kTextMappedValue = 328,
  kTextEnumEquals = 330,
  kTextEnumClose = 331,
};

// The verify attribute's value: "exists, and is functioning correctly".
constexpr char16_t kVerifyValue[] = u"5\n";

// Digits are prepended, so 507 grows as "7", then "07", then "507". The do-while makes 0 give "0".
std::u16string Decimal(uint32_t value) {
  std::u16string out;
  do {
    out.insert(out.begin(), static_cast<char16_t>(u'0' + value % 10));
    value /= 10;
  } while (value != 0);
  return out;
}

std::u16string_view ViewOf(const CDmiStringValue& v) { return v.View(); }

// Writes the pieces of a MIF text in order.
class MifOut {
 public:
  // A UCS-2 text starts with the mark. texts_ is a reference, so the source must outlive the
  // writer.
  MifOut(const MifTextSource& texts, bool unicode) : texts_(texts), unicode_(unicode) {
    if (unicode_) out_.push_back(kMifByteOrderMark);
  }
  MifOut& T(uint32_t id) {
    out_ += texts_(id);
    return *this;
  }
  MifOut& Raw(std::u16string_view text) {
    out_ += text;
    return *this;
  }
  // Escapes and splits the text for this writer's encoding.
  MifOut& Lit(std::u16string_view text) {
    AppendMifLiteral(&out_, text, unicode_);
    return *this;
  }
  MifOut& Number(uint32_t value) { return Raw(Decimal(value)); }
  // text, then the literal, then `"` and a line feed.
  MifOut& QuotedLine(uint32_t id, std::u16string_view text) { return T(id).Lit(text).T(kTextQuoteLine); }
  // The language line, the component's Start and name.
  MifOut& Head(const CompDefinition& d, std::u16string_view name) {
    QuotedLine(kTextLanguage, ViewOf(d.language));
    return QuotedLine(kTextStartComponent, name);
  }
  MifOut& PathBlock() { return T(kTextStartPath).T(kTextPathName).T(kTextPathWin32).T(kTextEndPath); }
  // A read-only String attribute of the ComponentID group.
  MifOut& StringAttribute(uint32_t nameText, std::u16string_view nameSuffix, uint32_t idText,
                          std::u16string_view value) {
    T(kTextStartAttribute).T(nameText).Raw(nameSuffix).T(kTextId).T(idText);
    T(kTextTypeString).Number(MifStringLength(static_cast<uint32_t>(value.size()), unicode_));
    T(kTextCloseLength).T(kTextReadOnlyAccess).T(kTextValue).T(kTextQuote);
    return Lit(value).T(kTextQuoteLine).T(kTextEndAttribute);
  }
  std::u16string Take() { return std::move(out_); }
  [[nodiscard]] bool Unicode() const { return unicode_; }

 private:
  const MifTextSource& texts_;
  bool unicode_;
  std::u16string out_;
};

// Returns true for any decimal digit, not only 0 to 7.
bool IsOctalDigitNext(std::u16string_view text, size_t i) {
  return i < text.size() && text[i] >= u'0' && text[i] <= u'9';
}

// The lexer's named escape letter of a control, or 0.
char16_t NamedEscape(char16_t ch) {
  switch (ch) {
    case 7: return u'a';
    case 8: return u'b';
    case 9: return u't';
    case 10: return u'n';
    case 11: return u'v';
    case 12: return u'f';
    case 13: return u'r';
    default: return 0;
  }
}

}  // namespace

bool IsUnicodeLanguage(const CDmiStringValue& language) {
  return language.Contains(u"unicode", false);
}

uint32_t MifStringLength(uint32_t chars, bool unicode) { return unicode ? 2 * chars + 2 : chars + 1; }

// `held` counts source characters, so an escape counts as one. Once a literal is full, `""` closes
// it and opens the next one before the next character. For example, 501 ISO-8859-1 characters give
// 500, then `""`, then 1.
void AppendMifLiteral(std::u16string* out, std::u16string_view text, bool unicode) {
  const uint32_t limit = unicode ? kMifLiteralUcs2Chars : kMifLiteralBytes;
  uint32_t held = 0;  // units the current literal holds once compiled
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t ch = text[i];
    if (held == limit) {
      out->append(u"\"\"");
      held = 0;
    }
    ++held;
    if (ch == u'\\' || ch == u'"') {
      out->push_back(u'\\');
      out->push_back(ch);
    } else if (const char16_t name = NamedEscape(ch); name != 0) {
      out->push_back(u'\\');
      out->push_back(name);
    } else if (ch < 0x20 || ch == 0x7F) {
      out->push_back(u'\\');
      // Three octal digits of the low 9 bits: 0x1B gives \033 and 0x7F gives \177.
      out->push_back(static_cast<char16_t>(u'0' + ((ch >> 6) & 7)));
      out->push_back(static_cast<char16_t>(u'0' + ((ch >> 3) & 7)));
      out->push_back(static_cast<char16_t>(u'0' + (ch & 7)));
      // The lexer reads more digits into the escape than three.
      if (IsOctalDigitNext(text, i + 1) && held != limit) out->append(u"\"\"");
    } else {
      out->push_back(ch);
    }
  }
}

std::u16string BuildComponentMif(const MifTextSource& texts, const CompDefinition& d,
                                 std::u16string_view identifier) {
  MifOut m(texts, IsUnicodeLanguage(d.language));
  bool identifierUsed = false;
  std::u16string_view name = ViewOf(d.name);
  if (d.name.IsEmpty() || d.name.Length() == 0) {
    name = identifier;
    identifierUsed = true;
  }
  m.Head(d, name);
  if (d.description.Length() != 0) m.QuotedLine(kTextDescription, ViewOf(d.description));
  if (d.componentPragma.Length() != 0) {
    m.QuotedLine(kTextPragma, ViewOf(d.componentPragma));
  } else if (!identifierUsed) {
    m.QuotedLine(kTextPragma, identifier);
    identifierUsed = true;
  }
  m.PathBlock();
  m.T(kTextStartGroup).T(kTextComponentIdGroup).Lit(ViewOf(d.componentIdClassString)).T(kTextQuoteLine);
  // This text is fetched once and appended raw after the Manufacturer and Version name texts.
  const std::u16string quoteLine = texts(kTextQuoteLine);
  m.StringAttribute(kTextManufacturerName, quoteLine, kTextOne, ViewOf(d.manufacturerName));
  m.StringAttribute(kTextProduct, {}, kTextTwo, ViewOf(d.productName));
  m.StringAttribute(kTextVersion, quoteLine, kTextThree, ViewOf(d.version));
  m.StringAttribute(kTextSerialNumber, {}, kTextFour, ViewOf(d.serialNumber));
  // The Installation attribute is a Date with an empty quoted value and no length.
  m.T(kTextStartAttribute).T(kTextInstallation).T(kTextId).T(kTextFive).T(kTextTypeDate);
  m.T(kTextReadOnlyAccess).T(kTextValue).T(kTextQuote).T(kTextQuote).T(kTextLineFeed).T(kTextEndAttribute);
  m.T(kTextStartAttribute).T(kTextVerify).T(kTextId).T(kTextSix).T(kTextReadOnlyAccess).T(kTextTypeStartEnum);
  for (uint32_t id = kTextVerifyFirst; id <= kTextVerifyLast; ++id) m.T(id);
  m.T(kTextEndEnum).T(kTextValue).Raw(kVerifyValue).T(kTextEndAttribute);
  m.T(kTextEndGroup);
  if (!identifierUsed) {
    m.T(kTextStartGroup).T(kTextIdentifierGroup).T(kTextIdentifierClass);
    m.T(kTextStartAttribute).T(kTextIdentifierString).T(kTextId).T(kTextOne);
    // The length uses the writer's encoding, which was set from the same language test as the
    // mark.
    m.T(kTextTypeOctetString).Number(MifStringLength(static_cast<uint32_t>(identifier.size()), m.Unicode()));
    m.T(kTextCloseLength).T(kTextReadOnlyAccess).T(kTextValue).T(kTextQuote).Lit(identifier);
    m.T(kTextQuoteLine).T(kTextEndAttribute).T(kTextEndGroup);
  }
  m.T(kTextEndComponent);
  return m.Take();
}

// The name falls back to the identifier only when Name has length 0. The group text is appended
// raw and is not escaped again.
std::u16string BuildGroupInstallMif(const MifTextSource& texts, const CompDefinition& d,
                                    std::u16string_view identifier, std::u16string_view groupText) {
  MifOut m(texts, IsUnicodeLanguage(d.language));
  m.Head(d, d.name.Length() != 0 ? ViewOf(d.name) : identifier);
  m.PathBlock().Raw(groupText).T(kTextLineFeed).T(kTextEndComponent);
  return m.Take();
}

// The writer gets false so that no mark is written. Literals are still escaped for `unicode`. The
// writing continues past a failed attribute, so a single false is returned at the end.
bool BuildGroupDefinition(const MifTextSource& texts, const GroupInfo& group,
                          const std::vector<const AttributeInfo*>& attributes, bool unicode,
                          std::u16string* out) {
  MifOut m(texts, false);  // a part of a text: no mark of its own
  auto literal = [&](std::u16string_view text) {
    std::u16string s;
    AppendMifLiteral(&s, text, unicode);
    return s;
  };
  m.T(kTextStartGroup).Raw(literal(ViewOf(group.groupViewClass))).T(kTextGroupClass);
  m.Raw(literal(ViewOf(group.groupClass))).T(kTextGroupId).T(kTextGeneratedGroupId);
  // Key ids are written in order with separators between them, so {1,3} gives 1, separator, 3.
  if (group.keyIds != nullptr && group.keyIds->size != 0) {
    m.T(kTextKey);
    for (uint32_t i = 0; i < group.keyIds->size; ++i) {
      if (i != 0) m.T(kTextKeySeparator);
      m.Number(group.keyIds->list[i]);
    }
  }
  m.T(kTextLineFeed);
  bool failed = false;
  for (const AttributeInfo* a : attributes) {
    if (a == nullptr) {
      failed = true;
      continue;
    }
    m.T(kTextStartAttribute).Raw(literal(ViewOf(a->sourceProperty))).T(kTextGroupId).Number(a->dmiAid);
    m.T(kTextAccess);
    // An access of 2 is read-write and 3 is write-only. Every other value is written as read-only.
    switch (a->access) {
      case 2: m.T(kTextReadWrite); break;
      case 3: m.T(kTextWriteOnly); break;
      default: m.T(kTextReadOnly); break;
    }
    m.T(kTextType);
    // A non-empty enumeration writes the enum form, and then dataType is not consulted.
    if (a->enumeration != nullptr && a->enumeration->Count() != 0) {
      m.T(kTextStartEnum);
      uint32_t key = 0;
      for (auto* e = static_cast<EnumEntry*>(a->enumeration->First(&key)); e != nullptr;
           e = static_cast<EnumEntry*>(a->enumeration->Next(&key))) {
        m.Number(e->value).T(kTextEnumEquals).Raw(literal(ViewOf(e->text))).T(kTextEnumClose);
      }
      m.T(kTextEndEnum).T(kTextMappedValue);
    } else {
      uint32_t typeText = 0;
      switch (a->dataType) {
        case 1: typeText = kTextCounter; break;
        case 2: typeText = kTextCounter64; break;
        case 3: typeText = kTextGauge; break;
        case 5: typeText = kTextInteger; break;
        case 6: typeText = kTextInteger64; break;
        case 7: typeText = kTextOctetString; break;
        case 8: typeText = kTextDisplayString; break;
        case 11: typeText = kTextDate; break;
        // Any dataType not listed, for example 4, marks the definition as failed and writes no
        // type text.
        default: failed = true; break;
      }
      if (typeText != 0) m.T(typeText).T(kTextMappedValue);
    }
    m.T(kTextEndAttribute);
  }
  m.T(kTextEndGroup);
  // *out is left untouched on failure.
  if (failed) return false;
  *out = m.Take();
  return true;
}
