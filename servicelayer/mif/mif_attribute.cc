/*
 * Parses the Attribute and Enumeration statements of a MIF source into MifAttr and MifEnum
 * records, then answers lookups on them. MifParseAttribute creates the attribute and appends it to
 * its group at once. It then loops over the clauses; each clause parser checks its own repeats,
 * and at End Attribute MifAttrFinish fills defaults and reports what is still missing.
 * Enumerations sit in one list in the shared parse state, with synced indexes by name for named
 * ones and by (group, attribute id) for those declared inside a Type clause. Attribute lookups try
 * the group's own attributes first and then its template's, and type lookups pass through a per-id
 * cache that appending an attribute clears.
 */
#include "servicelayer/mif/mif_attribute.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "common/dmi_date.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/mif/mif_group.h"
#include "servicelayer/mif/mif_integer.h"
#include "servicelayer/mif/mif_parse_internal.h"
#include "servicelayer/mif/mif_parser.h"
#include "servicelayer/mif/mif_token_match.h"

namespace {

using K = MifKeywordId;

// Diagnostic codes handed to MifErrReport, or, for the 45xx memory failures, to MifFatal through
// fatalAt, which never returns.
constexpr uint16_t kErrInvalid = 3503;
constexpr uint16_t kErrNoEquals = 3512;
constexpr uint16_t kErrNoSize = 3514;
constexpr uint16_t kErrAttrNoEnd = 3515;
constexpr uint16_t kErrNoPath = 3518;
constexpr uint16_t kErrNoValueForm = 3519;
constexpr uint16_t kErrTooLong = 3520;
constexpr uint16_t kErrNoType = 3523;
constexpr uint16_t kErrNoValue = 3524;
constexpr uint16_t kErrStringNoSize = 3525;
constexpr uint16_t kErrDiffers = 3528;
constexpr uint16_t kErrRepeated = 3529;
constexpr uint16_t kErrNoCloseParen = 3533;
constexpr uint16_t kErrWriteOnlyValue = 3537;
constexpr uint16_t kFatalValueMemory = 4531;
constexpr uint16_t kFatalAttrMemory = 4532;
constexpr uint16_t kErrEnumType = 3553;
constexpr uint16_t kErrEnumNoEquals = 3562;
constexpr uint16_t kErrEnumNoString = 3563;
constexpr uint16_t kErrEnumNoEntry = 3569;
constexpr uint16_t kErrEnumEmpty = 3571;
constexpr uint16_t kErrEnumTwice = 3578;
constexpr uint16_t kErrEnumNotInteger = 3580;
constexpr uint16_t kFatalEnumMemory = 4582;
// The result of MifParseInteger that the Attribute statement treats as an invalid id.
constexpr uint32_t kIdInvalid = 0xFFFFFFFFu;
// Size given to a path-valued attribute whose Type clause left the size at 0, unless the attribute
// is read-write.
constexpr uint32_t kPathValueSize = 508;
constexpr uint32_t kTimeAttributeId = 5;  // the install date of group 1
// Stored for an empty date string on any date attribute other than the install date; its 25
// characters pass MifCheckDate.
constexpr const char* kZeroDate = "00000000000000.000000+000";

// All parse-time state (indexes, enumeration list, type cache) lives in the shared context, so
// these functions serve one compilation at a time.
MifParseState& state() { return MifCtx().parse; }

void reportAt(const MifToken& t, uint16_t code) { MifErrReport(t.line, t.column, code); }
[[noreturn]] void fatalAt(const MifToken& t, uint16_t code) { MifFatal(t.line, t.column, code); }

struct NameCode {
  const char* name;
  uint32_t code;
};

// Words accepted after Type = in an attribute. Matching is exact and case-sensitive, and several
// spellings map to one code, such as Int and Integer.
constexpr NameCode kAttrTypes[] = {
    {"Counter", kMifTypeCounter},         {"Counter64", kMifTypeCounter64},
    {"Gauge", kMifTypeGauge},             {"Integer", kMifTypeInteger},
    {"Int", kMifTypeInteger},             {"Integer64", kMifTypeInteger64},
    {"Int64", kMifTypeInteger64},         {"Octetstring", kMifTypeOctetString},
    {"Displaystring", kMifTypeDisplayString}, {"String", kMifTypeDisplayString},
    {"Date", kMifTypeDate},
};

// Words known as an enumeration's type. Unlike kAttrTypes this table has Counter32 and lacks the
// 64-bit integer, Displaystring and Date words; MifParseEnum accepts only the two that map to
// kMifTypeInteger.
constexpr NameCode kEnumTypes[] = {
    {"Counter", kMifTypeCounter}, {"Counter32", kMifTypeCounter}, {"Counter64", kMifTypeCounter64},
    {"Gauge", kMifTypeGauge},     {"Int", kMifTypeInteger},       {"Integer", kMifTypeInteger},
    {"Octetstring", kMifTypeOctetString}, {"String", kMifTypeDisplayString},
};

template <size_t N>
uint32_t lookup(const NameCode (&table)[N], const char* name, uint32_t n) {
  for (const NameCode& e : table) {
    // Lengths are compared first, so a prefix such as Int never matches Integer. The first equal
    // entry wins, and 0 means no entry, which callers read as "no word".
    if (std::strlen(e.name) == n && std::memcmp(e.name, name, n) == 0) return e.code;
  }
  return 0;
}

bool isStringType(uint32_t type) {
  return type == kMifTypeOctetString || type == kMifTypeDisplayString;
}
bool isWide(uint32_t type) { return type == kMifTypeCounter64 || type == kMifTypeInteger64; }
bool isNumberType(uint32_t type) {
  return type == kMifTypeCounter || type == kMifTypeCounter64 || type == kMifTypeGauge ||
         type == kMifTypeInteger || type == kMifTypeInteger64;
}
// Byte size of a fixed-width type: 8 for the 64-bit types, kMifDateSize for Date, and 4 for
// Counter, Gauge and Integer; the Type clause calls it only for non-string types.
uint32_t fixedSize(uint32_t type) {
  if (isWide(type)) return 8;
  if (type == kMifTypeDate) return kMifDateSize;
  return 4;
}

// Copies the encoded value into zeroed arena memory and points the attribute at it; an allocation
// failure ends the compilation through fatalAt.
void storeValue(MifAttr* attr, const MifToken& at, const void* bytes, uint32_t size) {
  auto* v = static_cast<uint8_t*>(MifArenaZalloc(size));
  if (v == nullptr) fatalAt(at, kFatalValueMemory);
  std::memcpy(v, bytes, size);
  attr->value = v;
  attr->valueSize = size;
}

// Looks the identifier at the cursor up in the words, consuming it; *tok
// is the token examined. 0 (and 3503 at it) when it is no identifier or
// none of the words.
template <size_t N>
uint32_t matchWord(const NameCode (&words)[N], MifToken* out) {
  const TokMatchResult& m = TokMatchIdentifier(nullptr);
  MifToken tok = m.entries[0];
  *out = tok;
  uint32_t code = 0;
  if (m.matched) {
    const char* text = mifTokenChars(tok);
    code = lookup(words, text, static_cast<uint32_t>(std::strlen(text)));
  }
  if (code == 0) reportAt(tok, kErrInvalid);
  return code;
}

MifModelIndex& index() { return state().index; }

// The first of the group's own attributes with `id`, or null.
MifAttr* ownAttr(const MifGroup* group, uint32_t id) {
  // One index per group, keyed by attribute id and synced with the group's nextInGroup chain
  // before each lookup; only the group's own chain is searched, never its template's.
  MifListIndex<MifAttr, uint32_t>& ix = index().attrById[group];
  ix.Sync(group->firstAttr, &MifAttr::nextInGroup,
          [](const MifAttr* a) { return std::optional<uint32_t>(a->id); });
  return ix.Find(id);
}

// The smallest id above `id` of the group's own attributes, or 0.
uint32_t ownAttrNextId(const MifGroup* group, uint32_t id) {
  MifListIndex<MifAttr, uint32_t>& ix = index().attrById[group];
  ix.Sync(group->firstAttr, &MifAttr::nextInGroup,
          [](const MifAttr* a) { return std::optional<uint32_t>(a->id); });
  // value_or(0) makes 0 the "no next id" answer; a real result is always above id, so it is at
  // least 1 and cannot be confused with it.
  return ix.NextAbove(id).value_or(0);
}

MifListIndex<MifEnum, std::string>& enumsByName() {
  MifListIndex<MifEnum, std::string>& ix = index().enumByName;
  // Only named enumerations enter this index; attribute-local ones have a null name and are left
  // out.
  ix.Sync(state().firstEnum, &MifEnum::next, [](const MifEnum* e) {
    return e->name != nullptr ? std::optional<std::string>(MifCountedKey(e->name)) : std::nullopt;
  });
  return ix;
}

MifListIndex<MifEnum, std::pair<const MifGroup*, uint32_t>>& enumsByAttr() {
  using Key = std::pair<const MifGroup*, uint32_t>;
  MifListIndex<MifEnum, Key>& ix = index().enumByAttr;
  ix.Sync(state().firstEnum, &MifEnum::next, [](const MifEnum* e) {
    // The counterpart of enumsByName: only unnamed enumerations, which MifParseEnum creates for a
    // Type clause's inline block, keyed by their group and attribute id.
    return e->name == nullptr ? std::optional<Key>(Key{e->group, e->attrId}) : std::nullopt;
  });
  return ix;
}

// Linear scan used to reject a repeated value inside one enumeration; symbols are not compared
// here.
bool enumHasValue(const MifEnum* e, int32_t value) {
  for (const MifEnumEntry* x = e->first; x != nullptr; x = x->next) {
    if (x->value == value) return true;
  }
  return false;
}

const MifEnumEntry* enumFindSymbol(const MifEnum* e, const uint8_t* counted) {
  if (e == nullptr) return nullptr;
  for (const MifEnumEntry* x = e->first; x != nullptr; x = x->next) {
    if (MifCountedEqual(TokGetString(x->symbol), counted)) return x;
  }
  return nullptr;
}

const MifEnumEntry* enumNth(const MifEnum* e, uint32_t n) {
  // Entries are numbered from 1, and n of 0 or past the end gives null. For n = 3 the loop steps
  // twice, from the first entry to the third.
  const MifEnumEntry* x = e == nullptr || n == 0 ? nullptr : e->first;
  for (uint32_t i = 1; x != nullptr && i < n; ++i) x = x->next;
  return x;
}

// The date text of a string token, narrowed; false for a character above
// 255.
bool dateText(const MifToken& tok, bool currentTime, std::string* out) {
  if (!mifTokenAnsi(tok, out)) return false;
  // An empty string stands for a date that was not given. The install-date attribute takes the
  // current time from DmiDateFromTime, cut to kMifDateChars characters; any other date takes
  // kZeroDate.
  if (out->empty()) {
    if (currentTime) {
      char now[kDmiDateSize];
      DmiDateFromTime(now, static_cast<int64_t>(std::time(nullptr)));
      out->assign(now, kMifDateChars);
    } else {
      out->assign(kZeroDate);
    }
  }
  return true;
}

}  // namespace

// ---- Attribute statement ----------------------------------------------------

void MifParseAttribute(MifGroup* group) {
  MifSetSection(MifSection::kAttribute);
  const TokClauseResult& r = TokMatchClauses("IL", {K::kId, K::kName});
  if (!r.matched) return;
  // Id and Name may come in either order: r.index[0] says which keyword came first, and the two
  // values are picked to match. Errors about either value are placed at the later one.
  MifToken idTok = r.index[0] == 0 ? r.value[0] : r.value[1];
  MifToken nameTok = r.index[0] == 1 ? r.value[0] : r.value[1];
  MifToken lastValue = r.value[r.count - 1];
  uint32_t id = MifParseInteger(mifTokenChars(idTok));
  uint16_t error = 0;
  if (id == kIdInvalid) {
    error = kErrInvalid;
  } else {
    // Ids must be unique only among the group's own attributes. An id the template also uses is
    // allowed, and the new attribute then shadows the template's in MifAttrFind.
    if (ownAttr(group, id) != nullptr) error = kErrDiffers;
  }
  if (error != 0) {
    reportAt(lastValue, error);
    // Skipping to End Attribute drops the rest of the statement, so parsing resumes after it.
    TokSkipTo("KK", {K::kEnd, K::kAttribute});
    return;
  }
  auto* attr = MifArenaNew<MifAttr>();
  uint8_t* name = mifTokenCounted(nameTok);
  if (attr == nullptr || name == nullptr) fatalAt(lastValue, kFatalAttrMemory);
  attr->name = name;
  // kMifStorageUnset, not 0, marks "no Storage clause", because a storage code itself may be 0
  // (see the plus-one table in MifParseStorageClause).
  attr->storage = kMifStorageUnset;
  attr->id = id;
  // The attribute joins the group before its clauses are read. The type cache is cleared because a
  // cached (group, id) slot may hold the template attribute that this one now shadows.
  MifGroupAppendAttr(group, attr);
  MifAttrTypeCacheClear();

  // Counts Value clauses, both to reject a second one and to tell MifAttrFinish that a Value
  // clause was present even when it stored nothing, as with Unknown.
  uint32_t valueClauses = 0;
  for (;;) {
    if (TokMatchKeyword(K::kAccess).matched) {
      MifParseAccessClause(attr);
    } else if (TokMatchKeyword(K::kStorage).matched) {
      MifParseStorageClause(attr);
    } else if (TokMatchKeyword(K::kType).matched) {
      MifParseTypeClause(group, attr);
    } else if (TokMatchKeyword(K::kValue).matched) {
      // A second Value clause abandons the rest of the statement, and MifAttrFinish is then not
      // run for this attribute.
      if (valueClauses > 0) {
        reportAt(lastValue, kErrRepeated);
        TokSkipTo("KK", {K::kEnd, K::kAttribute});
        return;
      }
      ++valueClauses;
      MifParseValueClause(group, attr);
    } else if (!MifParseDescriptionClause(&attr->description) &&
               !MifParsePragmaClause(&attr->pragma)) {
      // Clauses may come in any order. The loop ends at the first token that starts none of them,
      // which should be End Attribute.
      break;
    }
  }
  const TokMatchResult& end = TokMatch("KK", {K::kEnd, K::kAttribute});
  if (end.matched) {
    // Errors from MifAttrFinish are placed at the closing Attribute keyword.
    MifToken at = end.entries[1];
    MifAttrFinish(group, at, attr, valueClauses);
  } else {
    reportAt(TokCurrent(), kErrAttrNoEnd);
    TokSkipTo("KK", {K::kEnd, K::kAttribute});
  }
}

void MifParseAccessClause(MifAttr* attr) {
  static constexpr NameCode kAccess[] = {{"Read-only", kMifAccessReadOnly},
                                         {"Read-write", kMifAccessReadWrite},
                                         {"Write-only", kMifAccessWriteOnly}};
  const TokMatchResult& eq = TokMatchEquals();
  if (!eq.matched) {
    reportAt(eq.entries[0], kErrNoEquals);
    return;
  }
  MifToken tok;
  uint32_t access = matchWord(kAccess, &tok);
  if (access == 0) return;
  // After a Value clause the access already holds the read-only default, so a later Access clause
  // is checked against it: Read-only counts as repeated, anything else as differing.
  if (attr->access != 0) {
    reportAt(tok, attr->access == access ? kErrRepeated : kErrDiffers);
    return;
  }
  attr->access = access;
  // A write-only access given after a value was stored is still recorded, with an error placed at
  // the access word.
  if (access == kMifAccessWriteOnly && attr->value != nullptr) reportAt(tok, kErrWriteOnlyValue);
}

void MifParseStorageClause(MifAttr* attr) {
  // The codes are stored plus one so that 0 can mean "no word".
  static constexpr NameCode kStorage[] = {{"Common", kMifStorageCommon + 1},
                                          {"Specific", kMifStorageSpecific + 1}};
  const TokMatchResult& eq = TokMatchEquals();
  if (!eq.matched) {
    reportAt(eq.entries[0], kErrNoEquals);
    return;
  }
  MifToken tok;
  uint32_t word = matchWord(kStorage, &tok);
  if (word == 0) return;
  // Example: Specific matches kMifStorageSpecific + 1, and subtracting 1 restores
  // kMifStorageSpecific.
  int32_t storage = static_cast<int32_t>(word) - 1;
  if (attr->storage != kMifStorageUnset) {
    reportAt(tok, attr->storage == storage ? kErrRepeated : kErrDiffers);
    return;
  }
  attr->storage = storage;
}

void MifParseTypeClause(MifGroup* group, MifAttr* attr) {
  const TokMatchResult& eq = TokMatchEquals();
  if (!eq.matched) {
    reportAt(eq.entries[0], kErrNoEquals);
    return;
  }
  // Three forms may follow the equals sign: a type word, a string naming an enumeration declared
  // on its own, or an inline Start Enumeration block. Anything else is reported at the cursor.
  const TokMatchResult& ident = TokMatchIdentifier(nullptr);
  if (ident.matched) {
    MifToken tok = ident.entries[0];
    const char* text = mifTokenChars(tok);
    uint32_t type = lookup(kAttrTypes, text, static_cast<uint32_t>(std::strlen(text)));
    if (type == 0) {
      reportAt(tok, kErrInvalid);
      return;
    }
    if (attr->type != 0) {
      reportAt(tok, attr->type == type ? kErrRepeated : kErrDiffers);
      return;
    }
    // The type is recorded before any size is read. An error in the parenthesised size therefore
    // leaves a string type with size 0, which MifAttrFinish reports unless a string Value clause
    // sizes it.
    attr->type = type;
    if (!isStringType(type)) {
      attr->size = fixedSize(type);
      return;
    }
    if (!TokMatchOpenParen().matched) return;
    const TokMatchResult& num = TokMatchNumber(nullptr);
    if (!num.matched) {
      reportAt(num.entries[0], kErrNoSize);
      return;
    }
    MifToken numTok = num.entries[0];
    const TokMatchResult& close = TokMatchCloseParen();
    if (!close.matched) {
      reportAt(close.entries[0], kErrNoCloseParen);
      return;
    }
    uint32_t n;
    uint64_t size = 0;
    // The declared length counts text only, so the stored size adds the counted header. A failed
    // parse leaves size 0, below the header, and the 64-bit sum catches a length near 2^32 whose
    // sum would wrap in 32 bits.
    if (MifParseIntegerChecked(mifTokenChars(numTok), &n)) size = uint64_t{n} + kMifCountedHeader;
    if (size < kMifCountedHeader || size > 0xFFFFFFFFu) {
      reportAt(numTok, kErrInvalid);
      return;
    }
    attr->size = static_cast<uint32_t>(size);
    return;
  }
  const TokMatchResult& str = TokMatchString(nullptr);
  if (str.matched) {
    MifToken tok = str.entries[0];
    uint8_t* name = mifTokenCounted(tok);
    if (name == nullptr) fatalAt(tok, kFatalAttrMemory);
    if (attr->type != 0) {
      // When a type is already set, the new one is compared by enumeration name: naming the same
      // enumeration again is a repeat, while any other earlier type differs.
      bool same = attr->enumeration != nullptr && MifCountedEqual(attr->enumeration->name, name);
      reportAt(tok, same ? kErrRepeated : kErrDiffers);
      return;
    }
    MifEnum* e = MifEnumFindByName(name);
    if (e == nullptr) {
      reportAt(tok, kErrInvalid);
      return;
    }
    // Enumerated attributes are stored as 4-byte Integers whose values come from the enumeration.
    attr->enumeration = e;
    attr->type = kMifTypeInteger;
    attr->size = 4;
    return;
  }
  const TokMatchResult& start = TokMatch("KK", {K::kStart, K::kEnumeration});
  if (start.matched) {
    MifToken keyword = start.entries[1];
    // The block is parsed as an unnamed enumeration tied to this group and attribute id, and is
    // parsed even when a type is already set, so its tokens are consumed before any repeat is
    // reported.
    MifParseEnum(keyword, group, attr->id);
    // MifParseEnum switched the section to Enumeration, so it is set back for the attribute's
    // remaining clauses.
    MifSetSection(MifSection::kAttribute);
    MifEnum* e = MifEnumFindForAttr(group, attr->id);
    if (attr->type == 0) {
      attr->enumeration = e;
      attr->type = kMifTypeInteger;
      attr->size = 4;
    } else {
      reportAt(keyword, e != nullptr && e == attr->enumeration ? kErrRepeated : kErrDiffers);
    }
    return;
  }
  reportAt(TokCurrent(), kErrInvalid);
}

void MifParseValueClause(MifGroup* group, MifAttr* attr) {
  // Fixing the access here makes an unset access read-only for the write-only checks below and for
  // any later Access clause.
  if (attr->access == 0) attr->access = kMifAccessReadOnly;
  // A value can be encoded only once the type is known, so Type must come before Value.
  if (attr->type == 0) {
    reportAt(mifPeekSecond(), kErrNoType);
    return;
  }
  const TokMatchResult& eq = TokMatchEquals();
  if (!eq.matched) {
    reportAt(eq.entries[0], kErrNoEquals);
    return;
  }
  bool writeOnly = attr->access == kMifAccessWriteOnly;
  // The value forms are tried in order: string, optionally negated number, '*' followed by a path
  // name, Unsupported, then Unknown.
  if (const TokMatchResult& str = TokMatchString(nullptr); str.matched) {
    MifToken tok = str.entries[0];
    if (writeOnly) {
      reportAt(tok, kErrWriteOnlyValue);
      return;
    }
    if (attr->type == kMifTypeDate) {
      std::string text;
      bool now = group->id == 1 && attr->id == kTimeAttributeId;
      if (!dateText(tok, now, &text) || !MifCheckDate(text.c_str())) {
        reportAt(tok, kErrInvalid);
        return;
      }
      // The date text fills the first kMifDateChars bytes, and the rest of the kMifDateSize buffer
      // stays zero.
      uint8_t date[kMifDateSize] = {};
      std::memcpy(date, text.data(), kMifDateChars);
      storeValue(attr, tok, date, kMifDateSize);
    } else if (attr->enumeration != nullptr) {
      // On an enumerated attribute a string is a symbol, stored as its 4-byte integer value; an
      // unknown symbol is an error.
      uint8_t* symbol = mifTokenCounted(tok);
      if (symbol == nullptr) fatalAt(tok, kFatalValueMemory);
      int32_t value = 0;
      if (!MifEnumLookupSymbol(attr->enumeration, symbol, &value)) {
        reportAt(tok, kErrInvalid);
        return;
      }
      uint8_t v[4];
      bytes::Put32(v, static_cast<uint32_t>(value));
      storeValue(attr, tok, v, 4);
    } else if (isStringType(attr->type)) {
      // The token's text is clipped to kMifTokenTextSize before the size check. Example:
      // String(10) gives size 10 plus the header, so 11 bytes of text fail the cb + header test
      // and 10 fit. With no declared size, the text sets the size.
      uint32_t cb = std::min(TokStringTextBytes(tok), kMifTokenTextSize);
      if (attr->size != 0 && attr->size < cb + kMifCountedHeader) {
        reportAt(tok, kErrTooLong);
        return;
      }
      if (attr->size == 0) attr->size = cb + kMifCountedHeader;
      // The stored copy is clipped again to kMifMaxStringText so it fits the stack buffer, and its
      // header records that clipped length.
      cb = std::min(cb, kMifMaxStringText);
      uint8_t v[kMifCountedHeader + kMifMaxStringText];
      bytes::Put32(v, cb);
      std::memcpy(v + kMifCountedHeader, TokGetBytes(tok), cb);
      storeValue(attr, tok, v, cb + kMifCountedHeader);
    } else {
      reportAt(tok, kErrInvalid);
    }
    return;
  }
  if (const TokMatchResult& num = TokMatch("cN", {'-', nullptr}); num.matched) {
    // The pattern's '-' is optional, so count is 2 only when a minus sign came before the number.
    bool negative = num.count == 2;
    MifToken first = num.entries[0];
    MifToken tok = num.entries[num.count - 1];
    if (writeOnly) {
      reportAt(tok, kErrWriteOnlyValue);
      return;
    }
    // Minus is allowed only on Integer and Integer64. This test runs before the number-type test,
    // so a negative number on a string type is reported at the digits rather than at the sign.
    if (negative && attr->type != kMifTypeInteger && attr->type != kMifTypeInteger64) {
      reportAt(tok, kErrInvalid);
      return;
    }
    if (!isNumberType(attr->type)) {
      reportAt(first, kErrInvalid);
      return;
    }
    uint8_t v[8];
    if (isWide(attr->type)) {
      uint64_t value;
      if (!MifParseInteger64Checked(mifTokenChars(tok), &value)) {
        reportAt(tok, kErrInvalid);
        return;
      }
      // Negation is two's complement on the unsigned value: 5 becomes ~5 + 1, whose bits read as
      // -5.
      bytes::Put64(v, negative ? ~value + 1 : value);
      storeValue(attr, tok, v, 8);
    } else {
      uint32_t value;
      if (!MifParseIntegerChecked(mifTokenChars(tok), &value)) {
        reportAt(tok, kErrInvalid);
        return;
      }
      bytes::Put32(v, negative ? ~value + 1 : value);
      storeValue(attr, tok, v, 4);
    }
    return;
  }
  // A path value is '*' followed by a path name. The stored value is the counted name itself,
  // marked by pathValue, rather than encoded data.
  if (const TokMatchResult& path = TokMatch("CL", {'*', nullptr}); path.matched) {
    MifToken tok = path.entries[1];
    // With no declared size, a read-write path attribute is an error, and any other access gets
    // kPathValueSize.
    if (attr->size == 0) {
      if (attr->access == kMifAccessReadWrite) {
        reportAt(tok, kErrStringNoSize);
        return;
      }
      attr->size = kPathValueSize;
    }
    uint8_t* name = mifTokenCounted(tok);
    if (name == nullptr) fatalAt(tok, kFatalValueMemory);
    if (!MifPathExists(name)) {
      reportAt(tok, kErrNoPath);
      return;
    }
    attr->value = name;
    attr->valueSize = MifCountedLength(name) + kMifCountedHeader;
    attr->pathValue = 1;
    return;
  }
  // Unsupported marks the attribute so MifAttrFinish does not ask for a value. Unknown stores
  // nothing, and the counted Value clause alone keeps MifAttrFinish quiet.
  if (TokMatchIdentifier("Unsupported").matched) {
    attr->access = kMifAccessUnsupported;
    return;
  }
  if (TokMatchIdentifier("Unknown").matched) return;
  reportAt(TokCurrent(), kErrNoValueForm);
}

void MifAttrFinish(MifGroup* group, const MifToken& token, MifAttr* attr, uint32_t valueClauses) {
  if (attr->access == 0) attr->access = kMifAccessReadOnly;
  if (attr->storage == kMifStorageUnset) attr->storage = kMifStorageSpecific;
  // Only the first problem is reported: no type, then a size of 0 (for example a string with no
  // declared size and no string value), then a missing value. Attributes of group 0, write-only or
  // unsupported ones, and any with a Value clause need no value.
  if (attr->type == 0) {
    reportAt(token, kErrNoType);
  } else if (attr->size == 0) {
    reportAt(token, kErrStringNoSize);
  } else if (attr->value == nullptr && group->id != 0 && valueClauses == 0 &&
             attr->access != kMifAccessWriteOnly && attr->access != kMifAccessUnsupported) {
    reportAt(token, kErrNoValue);
  }
}

int MifCheckDate(const char* text) {
  // Field widths in order, where the seventh field is '.' and the ninth is '+' or '-'; they add up
  // to 25 characters.
  static constexpr int kFields[] = {4, 2, 2, 2, 2, 2, 1, 6, 1, 3};
  if (text == nullptr || std::strlen(text) != kMifDateChars) return 0;
  const char* p = text;
  for (int f = 0; f < 10; ++f) {
    int n = kFields[f];
    if (f == 6) {
      if (*p != '.') return 0;
    } else if (f == 8) {
      if (*p != '+' && *p != '-') return 0;
    } else {
      // Each digit field is either all digits or all '*', chosen by its first character, so "19**"
      // fails while "****" passes. Only characters are checked, not value ranges.
      bool stars = p[0] == '*';
      for (int i = 0; i < n; ++i) {
        if (stars ? p[i] != '*' : (p[i] < '0' || p[i] > '9')) return 0;
      }
    }
    p += n;
  }
  return 1;
}

uint32_t MifTypeCode(const uint8_t* counted) {
  // Reads a counted string and uses the enumeration word table, so it knows Counter32 but not Date
  // or the 64-bit integer words.
  return lookup(kEnumTypes, reinterpret_cast<const char*>(MifCountedBytes(counted)),
                MifCountedLength(counted));
}

// ---- Enumeration statement ---------------------------------------------------

void MifParseEnum(const MifToken& token, MifGroup* group, uint32_t attrId) {
  MifSetSection(MifSection::kEnumeration);
  // A null group means a free-standing enumeration, whose Name is required. Inside a Type clause
  // no name is stored, so the enumeration is found by group and attribute id instead.
  bool named = group == nullptr;
  const TokClauseResult& r = TokMatchClauses(named ? "L" : "l", {K::kName});
  if (!r.matched) return;
  uint8_t* name = nullptr;
  if (named) {
    MifToken nameTok = r.value[0];
    name = mifTokenCounted(nameTok);
    if (name == nullptr) fatalAt(nameTok, kFatalEnumMemory);
    // Named enumerations must have unique names; a repeated name skips the whole statement.
    if (MifEnumFindByName(name) != nullptr) {
      reportAt(nameTok, kErrEnumTwice);
      TokSkipTo("KK", {K::kEnd, K::kEnumeration});
      return;
    }
  }
  auto* e = MifArenaNew<MifEnum>();
  if (e == nullptr) fatalAt(token, kFatalEnumMemory);
  e->name = name;
  e->group = group;
  e->attrId = attrId;
  // The enumeration joins the global list before its body is read, so every later failure must
  // remove it again; fail removes the last list entry, which is this one.
  MifListAppend(&state().firstEnum, &state().lastEnum, e);

  auto fail = [](const MifToken& at, uint16_t code) {
    reportAt(at, code);
    TokSkipTo("KK", {K::kEnd, K::kEnumeration});
    // MifEnumDropLast also invalidates both indexes, which may already hold the enumeration.
    MifEnumDropLast();
  };
  // An optional Type clause must name an integer type; an unknown word and a known non-integer
  // word get different errors.
  if (TokMatchKeyword(K::kType).matched) {
    const TokMatchResult& eq = TokMatchEquals();
    if (!eq.matched) return fail(eq.entries[0], kErrEnumNoEquals);
    const TokMatchResult& ident = TokMatchIdentifier(nullptr);
    MifToken tok = ident.entries[0];
    uint32_t code = 0;
    if (ident.matched) {
      const char* text = mifTokenChars(tok);
      code = lookup(kEnumTypes, text, static_cast<uint32_t>(std::strlen(text)));
    }
    if (code == 0) return fail(tok, kErrEnumType);
    if (code != kMifTypeInteger) return fail(tok, kErrEnumNotInteger);
  }
  for (;;) {
    // Each entry is an optionally negative number, '=', and a symbol string. The loop stops at the
    // first token run that does not fit this pattern.
    const TokMatchResult& m = TokMatch("cNCL", {'-', nullptr, '=', nullptr});
    if (!m.matched) break;
    bool negative = m.count == 4;
    MifToken first = m.entries[0];
    MifToken num = m.entries[negative ? 1 : 0];
    MifToken symbol = m.entries[negative ? 3 : 2];
    uint32_t raw;
    if (!MifParseIntegerChecked(mifTokenChars(num), &raw)) return fail(num, kErrEnumType);
    // Example: "-1" parses as raw 1, and ~1 + 1 is 0xFFFFFFFF, stored as int32 -1.
    auto value = static_cast<int32_t>(negative ? ~raw + 1 : raw);
    // A repeated value fails the whole enumeration, with the error placed at the entry's first
    // token.
    if (enumHasValue(e, value)) return fail(first, kErrEnumTwice);
    auto* entry = MifArenaNew<MifEnumEntry>();
    if (entry == nullptr) fatalAt(first, kFatalEnumMemory);
    // Only the token's text reference is kept; MifEnumGetName and symbol lookups read it back
    // through TokGetString.
    entry->symbol = symbol.text;
    entry->value = value;
    MifListAppend(&e->first, &e->last, entry);
    ++e->count;
  }
  if (TokMatch("KK", {K::kEnd, K::kEnumeration}).matched) {
    // An enumeration with no entries is reported at the Enumeration keyword and dropped.
    if (e->count == 0) {
      reportAt(token, kErrEnumEmpty);
      MifEnumDropLast();
    }
    return;
  }
  // When no End follows, a number at the cursor means a malformed entry. The position is saved and
  // restored around a probe for '=', so the error names the missing equals sign or symbol string,
  // and the skip starts from the entry itself.
  DbRef at = TokSavePos();
  if (TokMatch("cN", {'-', nullptr}).matched) {
    const TokMatchResult& eq = TokMatchEquals();
    MifToken found = eq.entries[0];
    TokSetPos(at);
    return fail(found, eq.matched ? kErrEnumNoString : kErrEnumNoEquals);
  }
  fail(TokCurrent(), kErrEnumNoEntry);
}

// ---- Accessors ---------------------------------------------------------------

MifAttr* MifAttrFind(const MifGroup* group, uint32_t id) {
  if (group == nullptr) return nullptr;
  MifAttr* a = ownAttr(group, id);
  // One level of inheritance: the group's own attribute wins, then its template's own attributes;
  // the template's template is never consulted.
  if (a == nullptr && group->tmpl != nullptr) a = ownAttr(group->tmpl, id);
  return a;
}

uint32_t MifAttrGetAccess(const MifGroup* group, uint32_t id) {
  const MifAttr* a = MifAttrFind(group, id);
  return a == nullptr ? 0 : a->access;
}

uint32_t MifAttrGetStorage(const MifGroup* group, uint32_t id) {
  const MifAttr* a = MifAttrFind(group, id);
  return a == nullptr ? 0xFFFF : static_cast<uint32_t>(a->storage);
}

uint32_t MifAttrGetType(const MifGroup* group, uint32_t id) {
  // Ids below kMifAttrTypeCacheSize have a slot holding the last group looked up there, and a hit
  // needs the same group. Misses are not cached, and a found attribute overwrites the slot
  // whatever group held it before.
  MifAttrTypeCacheEntry* slot = id < kMifAttrTypeCacheSize ? &state().typeCache[id] : nullptr;
  if (slot != nullptr && slot->valid && slot->group == group) return slot->type;
  const MifAttr* a = MifAttrFind(group, id);
  uint32_t type = a == nullptr ? 0 : a->type;
  if (slot != nullptr && a != nullptr) *slot = MifAttrTypeCacheEntry{group, type, true};
  return type;
}

uint32_t MifAttrGetMaxSize(const MifGroup* group, uint32_t id) {
  const MifAttr* a = MifAttrFind(group, id);
  return a == nullptr ? 0 : a->size;
}

const uint8_t* MifAttrGetValue(const MifGroup* group, uint32_t id, uint32_t* size) {
  const MifAttr* a = MifAttrFind(group, id);
  if (size != nullptr) *size = a == nullptr ? 0 : a->valueSize;
  return a == nullptr ? nullptr : a->value;
}

uint32_t MifAttrGetValueFlag(const MifGroup* group, uint32_t id) {
  const MifAttr* a = MifAttrFind(group, id);
  return a == nullptr ? 0 : a->pathValue;
}

MifEnum* MifAttrGetEnum(const MifGroup* group, uint32_t id) {
  const MifAttr* a = MifAttrFind(group, id);
  return a == nullptr ? nullptr : a->enumeration;
}

int MifAttrExists(const MifGroup* group, uint32_t id) {
  return MifAttrFind(group, id) != nullptr ? 1 : 0;
}

uint32_t MifAttrNextId(const MifGroup* group, uint32_t id) {
  if (group == nullptr) return 0;
  uint32_t best = ownAttrNextId(group, id);
  if (group->tmpl != nullptr) {
    uint32_t t = ownAttrNextId(group->tmpl, id);
    // Example: an own next id of 7 and a template next id of 5 give 5. A 0 from either side means
    // "none" and is ignored.
    if (t != 0 && (best == 0 || t < best)) best = t;
  }
  return best;
}

int MifAttrIsReadableKey(uint32_t id, const MifGroup* group) {
  // Walks the group's own chain only, not its template's, and needs a non-null group. An id that
  // is present but write-only counts as not readable.
  for (const MifAttr* a = group->firstAttr; a != nullptr; a = a->nextInGroup) {
    if (a->id == id && a->access != kMifAccessWriteOnly) return 1;
  }
  return 0;
}

void MifAttrTypeCacheClear() {
  for (MifAttrTypeCacheEntry& e : state().typeCache) e = MifAttrTypeCacheEntry{};
}

void MifAttrListFree() { MifAttrTypeCacheClear(); }

uint32_t MifEnumCount(const MifEnum* e) { return e == nullptr ? 0 : e->count; }

const uint8_t* MifEnumGetName(const MifEnum* e, uint32_t n) {
  const MifEnumEntry* x = enumNth(e, n);
  return x == nullptr ? nullptr : TokGetString(x->symbol);
}

int MifEnumGetValue(const MifEnum* e, uint32_t n, int32_t* out) {
  const MifEnumEntry* x = enumNth(e, n);
  // Returns 0 and leaves *out untouched when n is out of range.
  if (x == nullptr) return 0;
  *out = x->value;
  return 1;
}

bool MifEnumLookupSymbol(const MifEnum* e, const uint8_t* counted, int32_t* value) {
  const MifEnumEntry* x = enumFindSymbol(e, counted);
  if (x == nullptr) return false;
  *value = x->value;
  return true;
}

MifEnum* MifEnumFindByName(const uint8_t* counted) {
  return counted == nullptr ? nullptr : enumsByName().Find(MifCountedKey(counted));
}

MifEnum* MifEnumFindForAttr(const MifGroup* group, uint32_t id) {
  return enumsByAttr().Find({group, id});
}

MifEnum* MifEnumFirst() { return state().firstEnum; }

void MifEnumDropLast() {
  MifListDropLast(&state().firstEnum, &state().lastEnum);
  // Both indexes are invalidated so neither is read while still holding the dropped enumeration.
  index().enumByName.Invalidate();
  index().enumByAttr.Invalidate();
}

void MifEnumListFree() {
  // Only the list ends are reset; the records themselves are not touched here.
  state().firstEnum = nullptr;
  state().lastEnum = nullptr;
}
