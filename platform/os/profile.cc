/*
 * Reads and rewrites INI profile files as lists of lines. Each call loads the whole file into a
 * Document, finds the section's range with FindSection and the key's line with FindKey, and then
 * either returns what it found or edits the lines and writes the text back. Reads go through Load,
 * which takes no writers' lock and turns any read failure into an empty document. Writes check
 * names and values first, where Refuse sets kErrorInvalidParameter, then run their edit inside
 * Update, so the search and the change both see the file as it stands under the exclusive lock.
 */
#include "platform/os/profile.h"

#include <algorithm>
#include <cstddef>

#include "platform/os/locked_file.h"
#include "platform/os/text.h"
#include "platform/os/win32_error.h"

namespace platform {

namespace {

// An index no line can have: the result of a failed search.
constexpr size_t kNone = static_cast<size_t>(-1);

// Only spaces and tabs count as blanks; any other whitespace stays in names and values.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The file as lines without their ends, and the line end it uses.
struct Document {
  std::vector<std::string> lines;
  std::string eol = "\n";

  explicit Document(std::string_view text) {
    size_t first = text.find('\n');
    // Only the first line end decides: a first line ending in "\r\n" makes every line be rewritten
    // with "\r\n", and a file with no line end at all gets "\n".
    if (first != std::string_view::npos && first > 0 && text[first - 1] == '\r') eol = "\r\n";
    for (std::string_view line : SplitLines(text)) lines.emplace_back(line);
  }

  // Every line gets the end, the last one included, so a file that had no final line end gains one
  // when it is rewritten.
  [[nodiscard]] std::string Text() const {
    std::string out;
    for (const std::string& line : lines) {
      out += line;
      out += eol;
    }
    return out;
  }
};

// The section name of a header line.
std::optional<std::string_view> SectionOf(std::string_view line) {
  line = TrimBlanks(line);
  // A line is a header when its first non-blank character is "["; without a "]" the rest of the
  // line is the name, so "[ab" names "ab".
  if (!line.starts_with("[")) return std::nullopt;
  line.remove_prefix(1);
  return TrimBlanks(line.substr(0, line.find(']')));
}

struct KeyLine {
  std::string_view key;
  std::string_view value;
};

std::optional<KeyLine> KeyOf(std::string_view line) {
  std::string_view t = TrimBlanks(line);
  // Comment lines and headers are never keys, and a line without "=" is kept in the file but
  // ignored.
  if (t.empty() || t.front() == ';' || t.front() == '[') return std::nullopt;
  // The split is at the first "=", so "a=b=c" has the key "a" and the value "b=c".
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = TrimBlanks(t.substr(0, eq));
  if (key.empty()) return std::nullopt;
  return KeyLine{key, TrimBlanks(t.substr(eq + 1))};
}

// Where a section's lines are: its header and the first line after it that
// belongs to the next section (or the end).
struct Range {
  size_t header = kNone;
  size_t end = kNone;
};

// The search stops at the first header after the first match, so a later header of the same name
// never joins the range. Example: lines "[a]", "k=1", "[b]" searched for "b" give header 2 and end
// 3; searched for "a", header 0 and end 2.
Range FindSection(const Document& doc, std::string_view section) {
  Range r;
  for (size_t i = 0; i < doc.lines.size(); ++i) {
    std::optional<std::string_view> name = SectionOf(doc.lines[i]);
    if (!name) continue;
    if (r.header != kNone) {
      r.end = i;
      return r;
    }
    if (EqualsNoCase(*name, TrimBlanks(section))) r.header = i;
  }
  if (r.header != kNone) r.end = doc.lines.size();
  return r;
}

// Scans from the line after the header to the range's end and returns the first match; `r` must
// have a header.
size_t FindKey(const Document& doc, const Range& r, std::string_view key) {
  for (size_t i = r.header + 1; i < r.end; ++i) {
    std::optional<KeyLine> k = KeyOf(doc.lines[i]);
    if (k && EqualsNoCase(k->key, TrimBlanks(key))) return i;
  }
  return kNone;
}

// One past the section's last non-blank line.
size_t ContentEnd(const Document& doc, const Range& r) {
  size_t end = r.end;
  while (end > r.header + 1 && TrimBlanks(doc.lines[end - 1]).empty()) --end;
  return end;
}

bool HasLineEnd(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A "]" would end the header early when it is read back, and a line end would split it into two
// lines.
bool IsValidSection(std::string_view s) {
  return !HasLineEnd(s) && s.find(']') == std::string_view::npos;
}

// These are the checks a key line must pass in KeyOf, so a key written here is found again.
bool IsValidKey(std::string_view k) {
  k = TrimBlanks(k);
  return !k.empty() && !HasLineEnd(k) && k.find('=') == std::string_view::npos &&
         k.front() != '[' && k.front() != ';';
}

// The key is trimmed but the value is written as given; blanks at its ends are lost when it is
// read back, because LookUp trims.
std::string KeyText(std::string_view key, std::string_view value) {
  return std::string(TrimBlanks(key)) + "=" + std::string(value);
}

std::string HeaderText(std::string_view section) {
  return "[" + std::string(TrimBlanks(section)) + "]";
}

Document Load(const std::string& path) {
  std::string text;
  // A missing or unreadable file becomes an empty document, so reads return their defaults rather
  // than errors.
  if (ReadLockedFile(path, &text) != kErrorSuccess) text.clear();
  return Document(text);
}

// Applies `change` to the document under the file's exclusive lock.
template <typename Change>
bool Update(const std::string& path, Change change) {
  // The change sees the text read under the lock; when it returns false, `text` is left as read.
  uint32_t rc = UpdateLockedFile(path, [&](std::string& text) {
    Document doc(text);
    if (change(doc)) text = doc.Text();
    return kErrorSuccess;
  });
  // Only failures of the file operations reach the last error; a change that found nothing to do
  // still counts as success.
  if (rc != kErrorSuccess) SetLastError(rc);
  return rc == kErrorSuccess;
}

// The trimmed value of `key` in `section`.
std::optional<std::string> LookUp(const std::string& path, std::string_view section,
                                  std::string_view key) {
  Document doc = Load(path);
  Range r = FindSection(doc, section);
  // FindKey needs a header, so a missing section goes straight to not found.
  size_t line = r.header == kNone ? kNone : FindKey(doc, r, key);
  if (line == kNone) return std::nullopt;
  // KeyOf just matched this line inside FindKey, so it parses again here.
  return std::string(KeyOf(doc.lines[line])->value);
}

bool Refuse() {
  SetLastError(kErrorInvalidParameter);
  return false;
}

}  // namespace

std::string ProfileGetString(const std::string& path, std::string_view section,
                             std::string_view key, std::string_view defaultValue) {
  return LookUp(path, section, key).value_or(std::string(defaultValue));
}

uint32_t ProfileGetInt(const std::string& path, std::string_view section, std::string_view key,
                       uint32_t defaultValue) {
  std::optional<std::string> text = LookUp(path, section, key);
  if (!text) return defaultValue;
  std::string_view v = *text;
  bool negative = v.starts_with("-");
  if (negative) v.remove_prefix(1);
  uint32_t n = 0;
  // Digits add up with unsigned wrap-around, so "4294967297" reads as 1. A blank after "-" stops
  // the reading, so "- 5" gives 0.
  for (char c : v) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  return negative ? 0u - n : n;
}

bool ProfileSetString(const std::string& path, std::string_view section,
                      std::optional<std::string_view> key, std::optional<std::string_view> value) {
  // All checks come before the file is opened, so a refused call never touches it.
  if (!IsValidSection(section) || (key && !IsValidKey(*key)) || (value && HasLineEnd(*value))) {
    return Refuse();
  }
  return Update(path, [&](Document& doc) {
    Range r = FindSection(doc, section);
    // A deletion whose section or key is missing changes nothing, and the call still returns true.
    if (!key || !value) {
      if (r.header == kNone) return false;
      auto first = doc.lines.begin();
      if (!key) {
        // Deleting a section removes its header and every line up to the next header, blank lines
        // and comments included.
        doc.lines.erase(first + static_cast<ptrdiff_t>(r.header), first + static_cast<ptrdiff_t>(r.end));
        return true;
      }
      size_t line = FindKey(doc, r, *key);
      if (line == kNone) return false;
      doc.lines.erase(first + static_cast<ptrdiff_t>(line));
      return true;
    }
    // A new section goes at the end of the file, with no blank line before it.
    if (r.header == kNone) {
      doc.lines.push_back(HeaderText(section));
      doc.lines.push_back(KeyText(*key, *value));
      return true;
    }
    size_t line = FindKey(doc, r, *key);
    if (line != kNone) {
      // The key keeps its spelling from the file and only the value is replaced.
      doc.lines[line] = KeyText(KeyOf(doc.lines[line])->key, *value);
    } else {
      // A new key goes after the section's last non-blank line, ahead of the blank lines before
      // the next header.
      doc.lines.insert(doc.lines.begin() + static_cast<ptrdiff_t>(ContentEnd(doc, r)),
                       KeyText(*key, *value));
    }
    return true;
  });
}

ProfileEntries ProfileGetSection(const std::string& path, std::string_view section) {
  ProfileEntries entries;
  Document doc = Load(path);
  Range r = FindSection(doc, section);
  if (r.header == kNone) return entries;
  for (size_t i = r.header + 1; i < r.end; ++i) {
    // Comments and other lines that are not keys are skipped; a key that appears twice is listed
    // twice, in file order.
    if (std::optional<KeyLine> k = KeyOf(doc.lines[i])) {
      entries.emplace_back(std::string(k->key), std::string(k->value));
    }
  }
  return entries;
}

bool ProfileReplaceSection(const std::string& path, std::string_view section,
                           const ProfileEntries& entries) {
  // Every entry is checked before the lock, so one bad entry leaves the whole section unchanged.
  if (!IsValidSection(section)) return Refuse();
  for (const auto& [key, value] : entries) {
    if (!IsValidKey(key) || HasLineEnd(value)) return Refuse();
  }
  return Update(path, [&](Document& doc) {
    std::vector<std::string> lines;
    for (const auto& [key, value] : entries) lines.push_back(KeyText(key, value));
    Range r = FindSection(doc, section);
    if (r.header == kNone) {
      doc.lines.push_back(HeaderText(section));
      // A missing section is created even when there are no entries, as a bare header.
      doc.lines.insert(doc.lines.end(), lines.begin(), lines.end());
      return true;
    }
    auto first = doc.lines.begin();
    size_t end = ContentEnd(doc, r);
    // Only the lines between the header and the section's last non-blank line are replaced, so the
    // header keeps its spelling and the blank lines before the next header stay.
    doc.lines.erase(first + static_cast<ptrdiff_t>(r.header + 1), first + static_cast<ptrdiff_t>(end));
    doc.lines.insert(doc.lines.begin() + static_cast<ptrdiff_t>(r.header + 1), lines.begin(),
                     lines.end());
    return true;
  });
}

std::vector<std::string> ProfileSectionNames(const std::string& path) {
  std::vector<std::string> names;
  Document doc = Load(path);
  for (const std::string& line : doc.lines) {
    std::optional<std::string_view> name = SectionOf(line);
    if (!name) continue;
    // Repeats match without regard to case, so "[A]" after "[a]" is dropped and the first spelling
    // is kept.
    bool seen = std::any_of(names.begin(), names.end(),
                            [&](const std::string& n) { return EqualsNoCase(n, *name); });
    if (!seen) names.emplace_back(*name);
  }
  return names;
}

}  // namespace platform
