/*
 * Reads and writes the `.reg` text form of the HKEY_LOCAL_MACHINE key tree and edits that tree in
 * memory. ParseRegText converts the input to UTF-8 and joins continued lines into LogicalLines. It
 * then uses the header to choose REGEDIT4 or 5.00 decoding and walks the lines: key headers create
 * or delete keys and set the current key, and value lines go through ParseQuoted and
 * ParseValueData into SetValue or DeleteValue. FormatRegText walks back down the tree through
 * AppendKey and AppendValue, always in the 5.00 form, choosing a quoted, dword or hex form for
 * each value. Subkeys are found through the NoCaseLess map; values are found by a case-insensitive
 * linear scan.
 */
#include "platform/os/registry_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "base/hex.h"
#include "platform/os/file.h"
#include "platform/os/locked_file.h"
#include "platform/os/text.h"
#include "platform/os/win32_error.h"

namespace platform::regfile {

namespace {

constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeader4 = "REGEDIT4";
constexpr std::string_view kRootName = "HKEY_LOCAL_MACHINE";
constexpr size_t kMaxKeyNameLength = 255;
// AppendHexData breaks a hex list after this many bytes with ",\" and an indented new line, which
// LogicalLines joins back on reading.
constexpr size_t kHexBytesPerLine = 25;

constexpr uint32_t kTypeSz = 1;
constexpr uint32_t kTypeExpandSz = 2;
constexpr uint32_t kTypeBinary = 3;
constexpr uint32_t kTypeDword = 4;
constexpr uint32_t kTypeMultiSz = 7;
// ParseValueData refuses hex(ffffffff), so a stored type can never be mistaken for this marker.
constexpr uint32_t kDeletion = ~0u;  // no registry type: marks a "name"=- line

bool IsTextType(uint32_t type) {
  return type == kTypeSz || type == kTypeExpandSz || type == kTypeMultiSz;
}

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Parses 1 to `maxDigits` hex digits making up all of `s`.
std::optional<uint32_t> ParseHexNumber(std::string_view s, size_t maxDigits) {
  // The digit limit keeps the result within 32 bits: 8 digits for a dword or type, 2 for a byte,
  // so "1ff" as a byte is refused.
  if (s.empty() || s.size() > maxDigits) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    int d = hex::DigitValue(c);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

// "01,02, ff" -> bytes; an empty list is no bytes.
std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view s) {
  std::vector<uint8_t> out;
  s = Trim(s);
  if (s.empty()) return out;
  while (true) {
    size_t comma = s.find(',');
    // With no comma left, substr takes the whole remainder. An empty piece, as in "01,,02" or a
    // trailing comma, fails the whole list.
    std::optional<uint32_t> b = ParseHexNumber(Trim(s.substr(0, comma)), 2);
    if (!b) return std::nullopt;
    out.push_back(static_cast<uint8_t>(*b));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

// A quoted, escaped string at the start of `s`; `*rest` gets what follows
// the closing quote.
std::optional<std::string> ParseQuoted(std::string_view s, std::string_view* rest) {
  if (s.empty() || s.front() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      *rest = s.substr(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) c = s[++i];
    out.push_back(c);
  }
  return std::nullopt;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    // Escapes exactly the two characters that ParseQuoted unescapes, so names and strings read
    // back unchanged.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

std::vector<uint8_t> BytesOf(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> TextWithNul(std::string_view s) {
  std::vector<uint8_t> v = BytesOf(s);
  v.push_back(0);
  return v;
}

// Text data in hex form: UTF-16LE in the 5.00 form, ISO-8859-1 in REGEDIT4.
std::optional<std::vector<uint8_t>> DecodeHexText(const std::vector<uint8_t>& raw, bool regedit4) {
  std::string_view bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
  if (regedit4) return BytesOf(Utf8FromAnsi(bytes));
  // UTF-16LE needs whole 2-byte units, so an odd byte count makes the line fail.
  if (raw.size() % 2 != 0) return std::nullopt;
  return BytesOf(Utf8FromU16(U16FromLittleEndianBytes(raw.data(), raw.size() / 2)));
}

std::vector<uint8_t> EncodeHexText(const std::vector<uint8_t>& data) {
  std::u16string u =
      U16FromUtf8(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  std::vector<uint8_t> out;
  out.reserve(u.size() * 2);
  // Each UTF-16 unit is written low byte first, and the stored NUL is encoded too: "A" with its
  // NUL becomes 41,00,00,00.
  for (char16_t c : u) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

// Whether a REG_SZ can be written as a quoted string: one terminating NUL
// and no control character but tabs.
bool IsPlainString(const std::vector<uint8_t>& data) {
  // An embedded NUL is below 0x20, so a REG_SZ holding one is written as hex(1) instead.
  if (data.empty() || data.back() != 0) return false;
  return std::none_of(data.begin(), data.end() - 1,
                      [](uint8_t c) { return c < 0x20 && c != '\t'; });
}

void AppendHexData(std::string& out, const std::vector<uint8_t>& data) {
  char buf[4];
  for (size_t i = 0; i < data.size(); ++i) {
    // For example, byte 25 starts a new line, and bytes 1 to 24 follow a plain comma.
    if (i > 0) out += (i % kHexBytesPerLine == 0) ? ",\\\n  " : ",";
    std::snprintf(buf, sizeof buf, "%02x", data[i]);
    out += buf;
  }
}

void AppendValue(std::string& out, const Value& v) {
  if (v.name.empty()) {
    out += '@';
  } else {
    AppendQuoted(out, v.name);
  }
  out += '=';
  // Only REG_SZ gets the quoted form; REG_EXPAND_SZ and REG_MULTI_SZ always go to hex(2) and
  // hex(7). The quoted form drops the final NUL, and TextWithNul adds it back on reading.
  if (v.type == kTypeSz && IsPlainString(v.data)) {
    AppendQuoted(out, std::string_view(reinterpret_cast<const char*>(v.data.data()),
                                       v.data.size() - 1));
  } else if (v.type == kTypeDword && v.data.size() == 4) {
    char buf[16];
    // Printing bytes 3 down to 0 turns the little-endian data into the number's hex digits: 01 00
    // 00 00 becomes dword:00000001. A REG_DWORD not of 4 bytes falls through to hex(4).
    std::snprintf(buf, sizeof buf, "dword:%02x%02x%02x%02x", v.data[3], v.data[2], v.data[1],
                  v.data[0]);
    out += buf;
  } else {
    char buf[24];
    if (v.type == kTypeBinary) {
      out += "hex:";
    } else {
      std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
      out += buf;
    }
    AppendHexData(out, IsTextType(v.type) ? EncodeHexText(v.data) : v.data);
  }
  out += '\n';
}

void AppendKey(std::string& out, const Key& key, const std::string& path, bool isRoot) {
  // Every header carries the full path, so the root's own "[HKEY_LOCAL_MACHINE]" section is
  // written only when it holds values.
  if (!isRoot || !key.values.empty()) {
    out += "\n[";
    out += path;
    out += "]\n";
    for (const Value& v : key.values) AppendValue(out, v);
  }
  // The map yields subkeys in NoCaseLess order, and the path uses each key's stored spelling.
  for (const auto& [name, sub] : key.subkeys) AppendKey(out, *sub, path + "\\" + sub->name, false);
}

// The data of a value line after its "=", or nullopt when it does not parse.
// A deletion ("-") gives a Value of type kDeletion.
std::optional<Value> ParseValueData(std::string_view s, bool regedit4) {
  Value v;
  s = Trim(s);
  if (s == "-") {
    v.type = kDeletion;
    return v;
  }
  if (!s.empty() && s.front() == '"') {
    std::string_view rest;
    std::optional<std::string> text = ParseQuoted(s, &rest);
    if (!text || !Trim(rest).empty()) return std::nullopt;
    v.type = kTypeSz;
    v.data = TextWithNul(*text);
    return v;
  }
  if (s.starts_with("dword:")) {
    // Up to 8 digits, stored little-endian: dword:0000ff01 gives bytes 01 ff 00 00.
    std::optional<uint32_t> n = ParseHexNumber(s.substr(6), 8);
    if (!n) return std::nullopt;
    v.type = kTypeDword;
    v.data = {static_cast<uint8_t>(*n), static_cast<uint8_t>(*n >> 8),
              static_cast<uint8_t>(*n >> 16), static_cast<uint8_t>(*n >> 24)};
    return v;
  }
  if (!s.starts_with("hex")) return std::nullopt;
  s.remove_prefix(3);
  // A bare "hex:" means REG_BINARY; "hex(7):" replaces this with type 7.
  v.type = kTypeBinary;
  if (s.starts_with("(")) {
    size_t close = s.find(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::optional<uint32_t> t = ParseHexNumber(s.substr(1, close - 1), 8);
    if (!t || *t == kDeletion) return std::nullopt;
    v.type = *t;
    s.remove_prefix(close + 1);
  }
  if (!s.starts_with(":")) return std::nullopt;
  std::optional<std::vector<uint8_t>> raw = ParseHexBytes(s.substr(1));
  if (!raw) return std::nullopt;
  // Text types are decoded to UTF-8 here so the tree always holds UTF-8 text; other types keep
  // their raw bytes.
  if (IsTextType(v.type)) {
    raw = DecodeHexText(*raw, regedit4);
    if (!raw) return std::nullopt;
  }
  v.data = std::move(*raw);
  return v;
}

// A line as read, continued lines ("\\" at the end, leading blanks on the
// next line) joined, with the number of its first physical line.
struct LogicalLine {
  size_t number;
  std::string text;
};

std::vector<LogicalLine> LogicalLines(std::string_view text) {
  std::vector<LogicalLine> lines;
  bool continued = false;
  size_t number = 0;
  for (std::string_view line : SplitLines(text)) {
    ++number;
    if (continued) {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      lines.back().text += line;
    } else {
      lines.push_back(LogicalLine{number, std::string(line)});
    }
    std::string& last = lines.back().text;
    // A comment line ending in a backslash does not swallow the next line.
    continued = !last.empty() && last.back() == '\\' && last.front() != ';';
    if (continued) last.pop_back();
  }
  return lines;
}

// A UTF-16LE file (with its byte-order mark) or a UTF-8 one, as UTF-8.
std::string NormaliseEncoding(std::string_view text) {
  if (text.size() >= 2 && static_cast<uint8_t>(text[0]) == 0xFF &&
      static_cast<uint8_t>(text[1]) == 0xFE) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data()) + 2;
    return Utf8FromU16(U16FromLittleEndianBytes(p, (text.size() - 2) / 2));
  }
  // A UTF-8 byte-order mark is dropped; input without any mark is taken as UTF-8 as it is.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return std::string(text);
}

// "HKEY_LOCAL_MACHINE\A\B" -> {A, B}; nullopt for another root or a bad path.
std::optional<std::vector<std::string>> MachinePath(std::string_view full) {
  size_t sep = full.find('\\');
  // Without a "\", substr takes the whole string, so "HKEY_LOCAL_MACHINE" alone gives an empty
  // path: the root itself.
  if (!EqualsNoCase(full.substr(0, sep), kRootName)) return std::nullopt;
  std::vector<std::string> names;
  if (sep != std::string_view::npos && !SplitKeyPath(full.substr(sep + 1), &names)) {
    return std::nullopt;
  }
  return names;
}


}  // namespace

bool NoCaseLess::operator()(std::string_view a, std::string_view b) const {
  return CompareNoCase(a, b) < 0;
}

bool SplitKeyPath(std::string_view path, std::vector<std::string>* names) {
  names->clear();
  if (path.empty()) return true;
  // "A\B\" gives {A, B}, but "A\\B" fails on the empty name between the separators.
  if (path.back() == '\\') path.remove_suffix(1);
  while (true) {
    size_t sep = path.find('\\');
    std::string_view name = path.substr(0, sep);
    if (name.empty() || name.size() > kMaxKeyNameLength || !IsValidValueName(name)) return false;
    names->emplace_back(name);
    if (sep == std::string_view::npos) return true;
    path.remove_prefix(sep + 1);
  }
}

bool IsValidValueName(std::string_view name) {
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

Key* FindKey(Key& root, std::span<const std::string> path) {
  Key* k = &root;
  for (const std::string& name : path) {
    auto it = k->subkeys.find(name);
    if (it == k->subkeys.end()) return nullptr;
    k = it->second.get();
  }
  return k;
}

Key* CreateKey(Key& root, std::span<const std::string> path) {
  Key* k = &root;
  for (const std::string& name : path) {
    auto it = k->subkeys.find(name);
    if (it == k->subkeys.end()) {
      auto sub = std::make_unique<Key>();
      sub->name = name;
      // The map key and the stored name both take the first spelling; a later lookup in another
      // case finds this same key.
      it = k->subkeys.emplace(name, std::move(sub)).first;
    }
    k = it->second.get();
  }
  return k;
}

bool DeleteKey(Key& root, std::span<const std::string> path) {
  // An empty path names the root, which is never removed.
  if (path.empty()) return false;
  Key* parent = FindKey(root, path.first(path.size() - 1));
  // The erase matches any case, and the unique_ptr frees the whole subtree.
  return parent != nullptr && parent->subkeys.erase(path.back()) > 0;
}

Value* FindValue(Key& key, std::string_view name) {
  for (Value& v : key.values) {
    if (EqualsNoCase(v.name, name)) return &v;
  }
  return nullptr;
}

void SetValue(Key& key, std::string_view name, uint32_t type, std::vector<uint8_t> data) {
  Value* v = FindValue(key, name);
  if (v == nullptr) {
    key.values.push_back(Value{std::string(name), type, std::move(data)});
    return;
  }
  // An existing value keeps its original spelling and its place in the order; only its type and
  // data change.
  v->type = type;
  v->data = std::move(data);
}

bool DeleteValue(Key& key, std::string_view name) {
  auto it = std::find_if(key.values.begin(), key.values.end(),
                         [&](const Value& v) { return EqualsNoCase(v.name, name); });
  if (it == key.values.end()) return false;
  key.values.erase(it);
  return true;
}

Key ParseRegText(std::string_view text, ParseError* error) {
  Key root;
  if (error != nullptr) *error = ParseError{};
  std::string utf8 = NormaliseEncoding(text);
  std::vector<LogicalLine> lines = LogicalLines(utf8);
  bool regedit4 = false;
  // The first line that is no blank and no comment may be the header.
  size_t first = 0;
  while (first < lines.size()) {
    std::string_view line = Trim(lines[first].text);
    if (!line.empty() && line.front() != ';') break;
    ++first;
  }
  if (first < lines.size()) {
    std::string_view header = Trim(lines[first].text);
    // With no recognised header, that line is parsed as ordinary content and the 5.00 decoding
    // applies.
    regedit4 = header == kHeader4;
    if (regedit4 || header == kHeader5) ++first;
  }
  Key* current = nullptr;  // null: no key of HKEY_LOCAL_MACHINE open
  bool foreignRoot = false;  // the values of another root's key are ignored
  const auto bad = [&](const LogicalLine& l) {
    // Only the first bad line is kept. Its number is the physical line where the logical line
    // starts.
    if (error != nullptr && error->line == 0) *error = ParseError{l.number, l.text};
  };
  for (size_t i = first; i < lines.size(); ++i) {
    // REGEDIT4 text is single-byte ISO-8859-1 throughout.
    std::string converted = regedit4 ? Utf8FromAnsi(lines[i].text) : std::string();
    std::string_view line = Trim(regedit4 ? std::string_view(converted) : lines[i].text);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      // Cleared before the header is checked, so values after a bad header are reported rather
      // than attached to the previous key.
      current = nullptr;
      foreignRoot = false;
      if (line.back() != ']') {
        bad(lines[i]);
        continue;
      }
      line = line.substr(1, line.size() - 2);
      bool remove = line.starts_with("-");
      if (remove) line.remove_prefix(1);
      // Another root's section is skipped silently, together with its values; it is not reported
      // as an error.
      if (!EqualsNoCase(line.substr(0, line.find('\\')), kRootName)) {
        foreignRoot = true;
        continue;
      }
      std::optional<std::vector<std::string>> path = MachinePath(line);
      if (!path) {
        bad(lines[i]);
        continue;
      }
      if (remove) {
        // Deleting a missing key does nothing. After any "[-...]" line no key is open, so
        // following value lines are reported.
        DeleteKey(root, *path);
      } else {
        current = CreateKey(root, *path);
      }
      continue;
    }
    if (foreignRoot) continue;
    std::string name;
    std::string_view rest;
    // A value line with no key open fails and is reported.
    bool parsed = current != nullptr;
    if (parsed && line.front() == '@') {
      rest = line.substr(1);
    } else if (parsed) {
      std::optional<std::string> quoted = ParseQuoted(line, &rest);
      // A quoted name containing control characters is rejected like any other bad line.
      parsed = quoted && IsValidValueName(*quoted);
      if (parsed) name = std::move(*quoted);
    }
    rest = Trim(rest);
    parsed = parsed && rest.starts_with("=");
    std::optional<Value> v;
    if (parsed) v = ParseValueData(rest.substr(1), regedit4);
    if (!v) {
      bad(lines[i]);
      continue;
    }
    if (v->type == kDeletion) {
      // For "@" the name stays empty, which is the default value; deleting a missing value does
      // nothing.
      DeleteValue(*current, name);
    } else {
      SetValue(*current, name, v->type, std::move(v->data));
    }
  }
  return root;
}

std::string FormatRegText(const Key& root) {
  std::string out(kHeader5);
  out += '\n';
  AppendKey(out, root, std::string(kRootName), true);
  return out;
}

const Key* FindKey(const Key& root, std::span<const std::string> path) {
  return FindKey(const_cast<Key&>(root), path);  // finds, never changes
}

const Value* FindValue(const Key& key, std::string_view name) {
  return FindValue(const_cast<Key&>(key), name);  // finds, never changes
}

}  // namespace platform::regfile
