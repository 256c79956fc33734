#include "servicelayer/mif/mif_parser.h"

#include <cstring>
#include <optional>
#include <string>

#include "servicelayer/mif/mif_attribute.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/mif/mif_group.h"
#include "servicelayer/mif/mif_parse_internal.h"
#include "servicelayer/mif/mif_table.h"
#include "servicelayer/mif/mif_token_match.h"

namespace {

using K = MifKeywordId;

constexpr uint16_t kErrNoStartComponent = 3608;
constexpr uint16_t kErrTokensAfterEnd = 3417;
constexpr uint16_t kErrComponentNoEnd = 3615;
constexpr uint16_t kErrComponentBadStart = 3616;
constexpr uint16_t kErrNoGroupWithId = 3626;
constexpr uint16_t kInfoTemplateLeft = 1643;
constexpr uint16_t kWarnNoGroupOne = 2641;
constexpr uint16_t kWarnNoLanguage = 2647;
constexpr uint16_t kFatalLanguageMemory = 4032;
constexpr uint16_t kFatalNameMemory = 4632;
constexpr uint16_t kFatalLanguageMalformed = 4648;
constexpr uint16_t kFatalLanguageCharset = 4649;
constexpr uint16_t kFatalLanguageWide = 4958;
constexpr uint16_t kErrPathEmptyFile = 3803;
constexpr uint16_t kErrPathNoEquals = 3812;
constexpr uint16_t kErrPathUnknownEnv = 3813;
constexpr uint16_t kErrPathNoEnd = 3815;
constexpr uint16_t kErrPathEndWithoutPath = 3817;
constexpr uint16_t kErrPathNoValue = 3819;
constexpr uint16_t kErrPathNoEnv = 3821;
constexpr uint16_t kErrPathEnvTwice = 3828;
constexpr uint16_t kErrPathNotEnv = 3840;
constexpr uint16_t kFatalPathMemory = 4832;
constexpr uint16_t kClauseNoEquals = 12;
constexpr uint16_t kClauseNoString = 13;
constexpr uint16_t kClauseTwice = 29;

MifParseState& state() { return MifCtx().parse; }

void reportAt(const MifToken& t, uint16_t code) { MifErrReport(t.line, t.column, code); }
[[noreturn]] void fatalAt(const MifToken& t, uint16_t code) { MifFatal(t.line, t.column, code); }

// Error code for a clause problem, offset by the current section, so the same "no =", "no string"
// or "twice" fault gets a different code in each section that uses textClause.
uint16_t sectionCode(uint16_t n) {
  return static_cast<uint16_t>(3000 + MifSectionBase(MifGetSection()) + n);
}

// Parses "keyword = string" into `slot`. It returns false without consuming anything when the
// keyword is absent, and false after reporting when "=" or the string is missing. A repeated
// clause is reported but still returns true, and the first value stays in `slot`.
bool textClause(MifKeywordId keyword, DbRef* slot) {
  if (!TokMatchKeyword(keyword).matched) return false;
  const TokMatchResult& eq = TokMatchEquals();
  if (!eq.matched) {
    reportAt(eq.entries[0], sectionCode(kClauseNoEquals));
    return false;
  }
  const TokMatchResult& s = TokMatchString(nullptr);
  if (!s.matched) {
    reportAt(s.entries[0], sectionCode(kClauseNoString));
    return false;
  }
  if (DbRefIsSet(*slot)) {
    reportAt(s.entries[0], sectionCode(kClauseTwice));
  } else {
    *slot = s.entries[0].text;
  }
  return true;
}

// Compares `n` bytes of `a`, folding only ASCII capitals in `a`, against `word`. `word` must
// therefore be given in lower case, and the lengths must be equal, so "Unicode" matches "unicode"
// but "unicodex" does not.
bool equalsNoCase(const char* a, uint32_t n, const char* word) {
  if (std::strlen(word) != n) return false;
  for (uint32_t i = 0; i < n; ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// Every lookup goes through this, so the name index is synced with the list starting at firstPath,
// keyed by each path's counted name. Code that removes a path must call Invalidate so the index
// does not keep the removed entry.
MifListIndex<MifPath, std::string>& paths() {
  MifListIndex<MifPath, std::string>& ix = state().index.pathByName;
  ix.Sync(state().firstPath, &MifPath::next,
          [](const MifPath* p) { return std::optional<std::string>(MifCountedKey(p->name)); });
  return ix;
}

MifPath* pathFind(const uint8_t* name) { return paths().Find(MifCountedKey(name)); }

MifPath* pathNth(uint32_t n) { return paths().Nth(n); }

// The m-th slot (from 1) of path n whose env is non-zero, in slot-array order. It returns null for
// m == 0, for an unknown path, or when fewer than m slots are filled.
const MifPathSlot* slotNth(uint32_t n, uint32_t m) {
  MifPath* p = pathNth(n);
  if (p == nullptr || m == 0) return nullptr;
  uint32_t seen = 0;
  for (const MifPathSlot& s : p->slots) {
    if (s.env != 0 && ++seen == m) return &s;
  }
  return nullptr;
}

// Picks the error for a Path statement that ended without "End Path". An identifier followed by
// "=" is an environment name not known as a keyword, and an identifier alone lacks its "=". "End"
// followed by something other than Path is reported at that second token. Any other token means
// the End is missing.
void pathClosingError() {
  MifToken cur = TokCurrent();
  if (cur.type == TokenType::kIdentifier) {
    const TokMatchResult& m = TokMatch("IC", {nullptr, '='});
    reportAt(m.entries[1], m.matched ? kErrPathUnknownEnv : kErrPathNoEquals);
  } else if (cur.type == TokenType::kKeyword && cur.keyword == K::kEnd) {
    reportAt(mifPeekSecond(), kErrPathEndWithoutPath);
  } else {
    reportAt(cur, kErrPathNoEnd);
  }
  TokSkipTo("KK", {K::kEnd, K::kPath});
}

}  // namespace

void MifParseReset() {
  MifSetSection(MifSection::kNone);
  TokMatchReset();
  MifCtx().tok.clauses = TokClauseResult{};
}

// Stage entry. A MifFatalError thrown by any step below is caught here and turns into
// kMifFatalResult. Otherwise the result is the highest severity reported during the run.
int16_t MifParseComponent() {
  try {
    TokNext();
    (void)TokMatch("kc", {K::kLanguage, '='});
    MifParseLanguageClause();
    const TokMatchResult& start = TokMatch("KK", {K::kStart, K::kComponent});
    if (start.matched) {
      MifParseComponentBody();
    } else {
      reportAt(start.entries[0], kErrNoStartComponent);
      // Without "Start Component" the whole component is skipped up to "End Component". The
      // end-of-file check below still runs.
      TokSkipTo("KK", {K::kEnd, K::kComponent});
    }
    MifToken cur = TokCurrent();
    if (cur.type != TokenType::kEndOfFile) reportAt(cur, kErrTokensAfterEnd);
  } catch (const MifFatalError&) {
    return kMifFatalResult;
  }
  return MifErrGetMaxSeverity();
}

// Sets the component's language as a counted string in the form "lang|territory|charset". The
// character set always comes from the token table's character width, not from the text written in
// the clause.
void MifParseLanguageClause() {
  MifSetSection(MifSection::kComponent);
  bool wide = TokTableCharWidth() == 2;
  std::string language;
  const TokMatchResult& m = TokMatchString(nullptr);
  if (!m.matched) {
    // No language string: a warning is reported, and the default uses the character set that
    // matches the source width.
    language = wide ? "en|US|unicode" : "en|US|iso8859-1";
    MifErrReport(0, 0, kWarnNoLanguage);
  } else {
    std::string text;
    if (!mifTokenAnsi(m.entries[0], &text)) MifFatal(0, 0, kFatalLanguageWide);
    char normal[kMifLanguageSize];
    uint16_t rc = MifNormalizeLanguage(normal, text.data(), static_cast<uint32_t>(text.size()));
    if (rc == kMifLangMalformed) MifFatal(0, 0, kFatalLanguageMalformed);
    if (rc == kMifLangBadCharset) MifFatal(0, 0, kFatalLanguageCharset);
    // The normalised text always starts with two letters, a bar, two letters and a bar (6 bytes).
    // Only that part is kept. For example, "fr||unicode" read from an 8-bit source becomes
    // "fr|US|iso8859-1".
    language.assign(normal, 6);
    language += wide ? "unicode" : "iso8859-1";
  }
  state().language = MifCountedNew(language.data(), static_cast<uint32_t>(language.size()));
  if (state().language == nullptr) MifFatal(0, 0, kFatalLanguageMemory);
}

// Checks "xx|yy|charset", in which each of the first two parts is either empty or exactly 2
// characters long and the charset is empty, "unicode" or "iso8859-1" in any case. The whole text
// is at most 15 characters. Empty parts get their defaults, so "||" gives "en|US|iso8859-1". Three
// characters, or a missing bar, give kMifLangMalformed.
uint16_t MifNormalizeLanguage(char* out, const char* text, uint32_t length) {
  constexpr uint32_t kMaxLanguageText = 15;
  // The 15-character limit keeps the longest accepted input, "xx|yy|iso8859-1", plus its NUL
  // within the kMifLanguageSize bytes written to `out`.
  if (length == 0 || length > kMaxLanguageText) return kMifLangMalformed;
  const char* end = text + length;
  const char* bar1 = static_cast<const char*>(std::memchr(text, '|', length));
  if (bar1 == nullptr) return kMifLangMalformed;
  uint32_t n1 = static_cast<uint32_t>(bar1 - text);
  if (n1 != 0 && n1 != 2) return kMifLangMalformed;
  const char* bar2 =
      static_cast<const char*>(std::memchr(bar1 + 1, '|', static_cast<size_t>(end - bar1 - 1)));
  if (bar2 == nullptr) return kMifLangMalformed;
  uint32_t n2 = static_cast<uint32_t>(bar2 - bar1 - 1);
  if (n2 != 0 && n2 != 2) return kMifLangMalformed;
  const char* charset = bar2 + 1;
  uint32_t n3 = static_cast<uint32_t>(end - charset);
  if (n3 != 0 && !equalsNoCase(charset, n3, "unicode") && !equalsNoCase(charset, n3, "iso8859-1")) {
    return kMifLangBadCharset;
  }
  // A non-empty charset is copied in its original case. The caller keeps only the first 6 bytes
  // anyway.
  std::string joined = n1 == 0 ? std::string("en") : std::string(text, 2);
  joined += '|';
  joined += n2 == 0 ? std::string("US") : std::string(bar1 + 1, 2);
  joined += '|';
  joined += n3 == 0 ? std::string("iso8859-1") : std::string(charset, n3);
  std::memcpy(out, joined.c_str(), joined.size() + 1);
  return 0;
}

// Needs a Name clause, and returns without consuming anything more if it is missing. The loop then
// takes statements and clauses in any order until a token starts none of them. Enumerations at
// this level are parsed with no owning group.
void MifParseComponentBody() {
  MifParseState& s = state();
  MifSetSection(MifSection::kComponent);
  const TokClauseResult& r = TokMatchClauses("L", {K::kName});
  if (!r.matched) return;
  MifToken nameTok = r.value[0];
  s.name = mifTokenCounted(nameTok);
  if (s.name == nullptr) fatalAt(nameTok, kFatalNameMemory);
  for (;;) {
    MifSetSection(MifSection::kComponent);
    // The section is set again on each pass because the nested statement parsers switch it to
    // their own section.
    const TokMatchResult* m = &TokMatch("KK", {K::kStart, K::kEnumeration});
    if (m->matched) {
      MifToken keyword = m->entries[1];
      MifParseEnum(keyword, nullptr, 0);
      continue;
    }
    if (TokMatch("KK", {K::kStart, K::kPath}).matched) {
      MifParsePath();
    } else if (TokMatch("KK", {K::kStart, K::kGroup}).matched) {
      MifParseGroup();
    } else if (TokMatch("KK", {K::kStart, K::kTable}).matched) {
      MifParseTable();
    } else if (!MifParseDescriptionClause(&s.description) && !MifParsePragmaClause(&s.pragma)) {
      break;
    }
  }
  const TokMatchResult& end = TokMatch("KK", {K::kEnd, K::kComponent});
  if (end.matched) {
    MifToken at = end.entries[1];
    // Only the first matching case is reported: with no groups at all, the template and group-1
    // checks are not made.
    if (MifGroupCount() == 0) {
      reportAt(at, kErrNoGroupWithId);
    } else if (MifTemplateCount() > 0) {
      reportAt(at, kInfoTemplateLeft);
    } else if (!MifGroupExists(1)) {
      reportAt(at, kWarnNoGroupOne);
    }
    return;
  }
  MifToken cur = TokCurrent();
  // "Start" followed by a statement keyword that is not known here is reported at that second
  // token. Anything else is a missing "End Component".
  if (cur.type == TokenType::kKeyword && cur.keyword == K::kStart) {
    reportAt(mifPeekSecond(), kErrComponentBadStart);
  } else {
    reportAt(cur, kErrComponentNoEnd);
  }
  TokSkipTo("KK", {K::kEnd, K::kComponent});
}

bool MifParseDescriptionClause(DbRef* slot) { return textClause(K::kDescription, slot); }

bool MifParsePragmaClause(DbRef* slot) { return textClause(K::kPragma, slot); }

// A name already used adds its environments to the existing path instead of creating a new one.
// Each "env = "file"" or "env = Direct-interface" fills the slot at index env - 1. The first error
// rolls back everything this statement added and skips to "End Path".
void MifParsePath() {
  MifParseState& s = state();
  MifSetSection(MifSection::kPath);
  const TokClauseResult& r = TokMatchClauses("L", {K::kName});
  if (!r.matched) return;
  MifToken nameTok = r.value[0];
  uint8_t* name = mifTokenCounted(nameTok);
  if (name == nullptr) fatalAt(nameTok, kFatalPathMemory);
  MifPath* path = pathFind(name);
  bool created = path == nullptr;
  if (created) {
    path = MifArenaNew<MifPath>();
    if (path == nullptr) fatalAt(nameTok, kFatalPathMemory);
    path->name = name;
    MifListAppend(&s.firstPath, &s.lastPath, path);
  }
  uint32_t filled = 0;  // bits of the slots this statement filled
  for (;;) {
    // Matches any keyword followed by "="; whether that keyword names an environment is checked
    // below.
    const TokMatchResult& m = TokMatch("KC", {K::kNone, '='});
    if (!m.matched) {
      const TokMatchResult& end = TokMatch("KK", {K::kEnd, K::kPath});
      if (end.matched) {
        // "End Path" with no environment filled is reported, but a newly created, empty path stays
        // in the list.
        if (filled == 0) reportAt(end.entries[1], kErrPathNoEnv);
      } else {
        pathClosingError();
      }
      return;
    }
    MifToken keyword = m.entries[0];
    uint16_t id = static_cast<uint16_t>(keyword.keyword);
    uint16_t error = 0;
    MifToken at = keyword;
    MifPathSlot slot{};
    if (id < kMifEnvKeywordBase) {
      error = kErrPathNotEnv;
    } else if (path->slots[id - kMifEnvKeywordBase - 1].env != 0) {
      error = kErrPathEnvTwice;
    } else if (const TokMatchResult& str = TokMatchString(nullptr); str.matched) {
      at = str.entries[0];
      std::string file;
      // An empty string, or one that cannot be converted to 8-bit text, is not accepted as a file
      // name.
      if (TokStringTextBytes(at) == 0 || !mifTokenAnsi(at, &file)) {
        error = kErrPathEmptyFile;
      } else {
        slot.kind = kMifPathFile;
        slot.file = MifCountedNew(file.data(), static_cast<uint32_t>(file.size()));
        if (slot.file == nullptr) fatalAt(at, kFatalPathMemory);
      }
    } else if (TokMatchIdentifier("Direct-interface").matched) {
      slot.kind = kMifPathDirect;
    } else {
      at = TokCurrent();
      error = kErrPathNoValue;
    }
    // Rollback: a new path is unlinked, and the index is invalidated so pathFind cannot return it.
    // For an existing path, only the slots set by this statement (the bits in `filled`) are
    // cleared. Those slots were empty before, because filling a slot twice is an error.
    if (error != 0) {
      reportAt(at, error);
      TokSkipTo("KK", {K::kEnd, K::kPath});
      if (created) {
        MifListDropLast(&s.firstPath, &s.lastPath);
        s.index.pathByName.Invalidate();
      } else {
        for (uint32_t i = 0; i < kMifEnvCount; ++i) {
          if (filled & (1u << i)) path->slots[i] = MifPathSlot{};
        }
      }
      return;
    }
    // For example, id = kMifEnvKeywordBase + 3 gives env 3, which is stored at slots[2] and marks
    // bit 1u << 2 (4) in `filled`.
    uint32_t env = id - kMifEnvKeywordBase;
    slot.env = env;
    path->slots[env - 1] = slot;
    filled |= 1u << (env - 1);
  }
}

const uint8_t* MifComponentGetName() { return state().name; }
const uint8_t* MifComponentGetLanguage() { return state().language; }
const uint8_t* MifComponentGetDescription() { return TokGetString(state().description); }
const uint8_t* MifComponentGetPragma() { return TokGetString(state().pragma); }

uint32_t MifPathCount() {
  return paths().Size();
}

const uint8_t* MifPathGetName(uint32_t n) {
  MifPath* p = pathNth(n);
  return p == nullptr ? nullptr : p->name;
}

// Counts the filled slots of path n; 0 for an unknown n.
uint32_t MifPathOsCount(uint32_t n) {
  MifPath* p = pathNth(n);
  uint32_t count = 0;
  if (p != nullptr) {
    for (const MifPathSlot& s : p->slots) count += s.env != 0 ? 1 : 0;
  }
  return count;
}

uint32_t MifPathGetOs(uint32_t n, uint32_t m) {
  const MifPathSlot* s = slotNth(n, m);
  return s == nullptr ? 0 : s->env;
}

const uint8_t* MifPathGetFile(uint32_t n, uint32_t m) {
  const MifPathSlot* s = slotNth(n, m);
  return s == nullptr ? nullptr : s->file;
}

int MifPathExists(const uint8_t* counted) { return pathFind(counted) != nullptr ? 1 : 0; }

// Only the list heads are cleared; the paths themselves stay in the arena until it is reset.
void MifPathListFree() {
  state().firstPath = nullptr;
  state().lastPath = nullptr;
}
