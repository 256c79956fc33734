/*
 * Builds the request blocks the dmi1 tool sends, and turns confirm buffers and indication blocks
 * back into printed text. A Dmi1Block starts as a zeroed fixed header holding the check word, the
 * code and the handle. Builders Put words at fixed offsets and Add variable data after the header,
 * storing each offset Add returns in a header word; Bytes then pads the block and stamps its
 * length and confirm length. The parsers turn command-line text into Dmi1Value and Dmi1Key, whose
 * bytes (counted strings, 4 or 8 byte numbers, 28-byte dates) are what Add copies and what
 * valueSize measures on the way back. The formatters take offsets from the buffer itself and check
 * them against its size before reading.
 */
#include "tools/dmi1/dmi1_request.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/bytes.h"
#include "dmi/indication_block.h"
#include "tools/dmi_printer/dmi_printer.h"

namespace {

// Size of the zeroed header every block starts with; Put ignores offsets past it unless Reserve or
// Add has grown the block.
constexpr uint32_t kFixed = 96;
constexpr uint32_t kLevelCheck = 0x444D4931;
// A date is 25 text characters, zero-padded to 28 bytes when sent and measured as 28 bytes in
// confirms.
constexpr uint32_t kDateSize = 28;
constexpr uint32_t kDateText = 25;
// A counted string is a 4-byte length followed by at most 508 bytes, so it never exceeds 512
// bytes.
constexpr uint32_t kMaxString = 508;

struct TypeName {
  const char *name;
  uint32_t type;
};
// Maps the TYPE word of a command-line value to its type number; the numbers are also the `type`
// cases used by valueSize and Dmi1ParseValue.
constexpr TypeName kTypes[] = {
    {"counter", 1},   {"counter64", 2},   {"gauge", 3},  {"integer", 5},
    {"integer64", 6}, {"octetstring", 7}, {"string", 8}, {"date", 11},
};

bool parseU64(const std::string &s, bool allowSign, uint64_t *out, bool *negative) {
  if (s.empty()) return false;
  const char *p = s.c_str();
  *negative = false;
  if (allowSign && *p == '-') {
    *negative = true;
    ++p;
  }
  // A digit is required before strtoull runs, so leading spaces, '+' and a second '-' are refused,
  // although strtoull would accept them. With base 0, "0x1F" parses as 31 and "010" as 8.
  if (*p < '0' || *p > '9') return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = std::strtoull(p, &end, 0);
  // Rejects overflow (ERANGE) and any trailing text, so "12ab" fails instead of parsing as 12.
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

// A counted string of `size` bytes at `off` inside the confirm, as text.
bool confirmString(const uint8_t *c, uint32_t size, uint32_t off, std::string *out) {
  // Needs room for the length word at `off`: with size 100 and off 96, only a length of 0 fits.
  if (off > size || size - off < 4) return false;
  uint32_t n = bytes::Get32(c + off);
  if (n > size - off - 4) return false;
  out->assign(reinterpret_cast<const char *>(c + off + 4), n);
  while (!out->empty() && out->back() == '\0') out->pop_back();
  return true;
}

// The size of a value of `type` at `off`: fixed, or the counted string; 0
// when it does not lie inside the confirm.
uint32_t valueSize(const uint8_t *c, uint32_t size, uint32_t off, uint32_t type) {
  if (off > size) return 0;
  uint32_t avail = size - off;
  uint32_t n;
  // Types 2 and 6 (counter64, integer64) take 8 bytes, 11 (date) 28, 7 and 8 (octet string,
  // string) a counted string, and every other type 4 bytes.
  switch (type) {
    case 2:
    case 6:
      n = 8;
      break;
    case 11:
      n = kDateSize;
      break;
    case 7:
    case 8:
      if (avail < 4) return 0;
      // A counted length larger than what remains gives 0. A real value is never 0 bytes long, so
      // 0 can only mean a value outside the buffer.
      if (bytes::Get32(c + off) > avail - 4) return 0;
      n = 4 + bytes::Get32(c + off);
      break;
    default:
      n = 4;
      break;
  }
  return n <= avail ? n : 0;
}

}  // namespace

bool Dmi1ParseId(const std::string &arg, uint32_t *out) {
  uint64_t v = 0;
  bool negative = false;
  // Accepts decimal, hex or octal without a sign, up to 0xFFFFFFFF; "4294967296" is refused.
  if (!parseU64(arg, false, &v, &negative) || v > 0xFFFFFFFFu) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool Dmi1ParseValue(const std::string &arg, Dmi1Value *out, std::string *error) {
  // Splits at the first colon, so "string:a:b" gives the text "a:b".
  size_t colon = arg.find(':');
  if (colon == std::string::npos) {
    *error = "a value is TYPE:TEXT: " + arg;
    return false;
  }
  std::string name = arg.substr(0, colon);
  std::string text = arg.substr(colon + 1);
  const TypeName *t = nullptr;
  for (const TypeName &k : kTypes)
    if (name == k.name) t = &k;
  if (t == nullptr) {
    *error = "unknown type: " + name;
    return false;
  }
  Dmi1Value v;
  v.type = t->type;
  uint64_t n = 0;
  bool negative = false;
  switch (t->type) {
    case 7:
    case 8:
      if (text.size() > kMaxString) {
        *error = "a string holds at most 508 bytes";
        return false;
      }
      // Stored as it will be sent: a 4-byte length, then the bytes with no terminator.
      v.bytes.resize(4 + text.size());
      bytes::Put32(v.bytes.data(), static_cast<uint32_t>(text.size()));
      std::memcpy(v.bytes.data() + 4, text.data(), text.size());
      break;
    case 11:
      if (text.size() != kDateText) {
        *error = "a date is yyyymmddHHMMSS.uuuuuu+ooo";
        return false;
      }
      v.bytes.assign(kDateSize, 0);
      std::memcpy(v.bytes.data(), text.data(), text.size());
      break;
    case 2:
    case 6:
      // Only integer64 may be negative; its value is stored as the two's complement, so -1 becomes
      // all ones.
      if (!parseU64(text, t->type == 6, &n, &negative)) {
        *error = "not a number: " + text;
        return false;
      }
      v.bytes.resize(8);
      bytes::Put64(v.bytes.data(), negative ? uint64_t(0) - n : n);
      break;
    default:
      // Covers counter, gauge and integer. A negative integer may reach -2147483648 (n =
      // 0x80000000); "integer:-5" is stored as 0xFFFFFFFB.
      if (!parseU64(text, t->type == 5, &n, &negative) ||
          (negative ? n > 0x80000000u : n > 0xFFFFFFFFu)) {
        *error = "not a 32-bit number: " + text;
        return false;
      }
      v.bytes.resize(4);
      bytes::Put32(v.bytes.data(), static_cast<uint32_t>(negative ? uint64_t(0) - n : n));
      break;
  }
  *out = std::move(v);
  return true;
}

bool Dmi1ParseKey(const std::string &arg, Dmi1Key *out, std::string *error) {
  size_t eq = arg.find('=');
  Dmi1Key k;
  // Splits at the first '=', so "3=string:a=b" is attribute 3 with the text "a=b".
  if (eq == std::string::npos || !Dmi1ParseId(arg.substr(0, eq), &k.attribute)) {
    *error = "a key is ATTRIBUTE=TYPE:TEXT: " + arg;
    return false;
  }
  if (!Dmi1ParseValue(arg.substr(eq + 1), &k.value, error)) return false;
  *out = std::move(k);
  return true;
}

bool Dmi1CheckSetType(uint32_t attributeType, const Dmi1Value &value, std::string *error) {
  // Requires the exact type number, so a counter value is refused for a gauge attribute even
  // though both are 4 bytes.
  if (attributeType == value.type) return true;
  *error = "the attribute is " + DmiPrintTypeName(attributeType) + ", the value " +
           DmiPrintTypeName(value.type);
  return false;
}

bool Dmi1AttributeType(const uint8_t *c, uint32_t size, uint32_t count, uint32_t attribute,
                       uint32_t *type) {
  constexpr uint32_t kEntry = 28;
  // Needs exactly one 28-byte entry for the attribute asked for. Its type word sits at +12, the
  // same field Dmi1FormatAttributes hands to DmiPrintAttribute.
  if (count != 1 || size < kEntry || bytes::Get32(c) != attribute) return false;
  *type = bytes::Get32(c + 12);
  return true;
}

Dmi1Block::Dmi1Block(uint32_t code, uint32_t handle) : b_(kFixed, 0) {
  Put(0, kLevelCheck);
  Put(4, code);
  Put(12, handle);
}

Dmi1Block &Dmi1Block::Put(uint32_t offset, uint32_t value) {
  // A word past the current size is dropped silently, so data offsets above the header need
  // Reserve or Add first.
  if (offset + 4 <= b_.size()) bytes::Put32(b_.data() + offset, value);
  return *this;
}

uint32_t Dmi1Block::Add(const std::vector<uint8_t> &data) {
  while (b_.size() % 4 != 0) b_.push_back(0);
  uint32_t at = static_cast<uint32_t>(b_.size());
  b_.insert(b_.end(), data.begin(), data.end());
  return at;
}

uint32_t Dmi1Block::AddKeys(const std::vector<Dmi1Key> &keys) {
  std::vector<uint32_t> at;
  // Each key's value bytes are appended first. The list of 12-byte entries {attribute, type, value
  // offset} follows them, and its offset is returned.
  for (const Dmi1Key &k : keys) at.push_back(Add(k.value.bytes));
  std::vector<uint8_t> list(12 * keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    bytes::Put32(list.data() + 12 * i, keys[i].attribute);
    bytes::Put32(list.data() + 12 * i + 4, keys[i].value.type);
    bytes::Put32(list.data() + 12 * i + 8, at[i]);
  }
  return Add(list);
}

Dmi1Block &Dmi1Block::Reserve(uint32_t size) {
  if (b_.size() < size) b_.resize(size, 0);
  return *this;
}

// Works on a copy, so one block can be sent more than once. Session::Send then writes the confirm
// token at 32 and reads the status back from 44 and the entry count from 40.
std::vector<uint8_t> Dmi1Block::Bytes(uint32_t confirmLength) const {
  std::vector<uint8_t> out = b_;
  while (out.size() % 4 != 0) out.push_back(0);
  bytes::Put32(out.data() + 8, static_cast<uint32_t>(out.size()));
  bytes::Put32(out.data() + 28, confirmLength);
  return out;
}

Dmi1Block Dmi1ListComponents(uint32_t h, uint32_t code, uint32_t after,
                             const std::string &classFilter, const std::vector<Dmi1Key> &keys) {
  Dmi1Block b(code, h);
  b.Put(64, after);
  // An empty filter leaves word 68 at 0, and no keys leave 72 and 76 at 0.
  if (!classFilter.empty()) {
    std::vector<uint8_t> f(4 + classFilter.size());
    bytes::Put32(f.data(), static_cast<uint32_t>(classFilter.size()));
    std::memcpy(f.data() + 4, classFilter.data(), classFilter.size());
    b.Put(68, b.Add(f));
  }
  if (!keys.empty()) b.Put(72, static_cast<uint32_t>(keys.size())).Put(76, b.AddKeys(keys));
  return b;
}

Dmi1Block Dmi1ListGroups(uint32_t h, uint32_t code, uint32_t component, uint32_t after) {
  Dmi1Block b(code, h);
  b.Put(64, component).Put(68, after);
  return b;
}

Dmi1Block Dmi1ListAttributes(uint32_t h, uint32_t code, uint32_t component, uint32_t group,
                             uint32_t after) {
  Dmi1Block b(code, h);
  b.Put(64, component).Put(68, group).Put(72, after);
  return b;
}

Dmi1Block Dmi1Get(uint32_t h, uint32_t component, uint32_t group, uint32_t attribute,
                  const std::vector<Dmi1Key> &keys) {
  Dmi1Block b(0x300, h);
  // Key count and key list go at 72 and 76 here, as in Dmi1Set and Dmi1Row; Dmi1RowChange uses 76
  // and 80 instead.
  b.Put(64, component).Put(36, 1).Put(68, group).Put(80, attribute);
  if (!keys.empty()) b.Put(72, static_cast<uint32_t>(keys.size())).Put(76, b.AddKeys(keys));
  return b;
}

Dmi1Block Dmi1Set(uint32_t h, uint32_t component, uint32_t group, uint32_t attribute,
                  const Dmi1Value &value, const std::vector<Dmi1Key> &keys) {
  Dmi1Block b(0x301, h);
  b.Put(64, component).Put(36, 1).Put(68, group).Put(80, attribute);
  if (!keys.empty()) b.Put(72, static_cast<uint32_t>(keys.size())).Put(76, b.AddKeys(keys));
  // The value is appended after the keys, and its offset goes in word 84.
  b.Put(84, b.Add(value.bytes));
  return b;
}

Dmi1Block Dmi1Row(uint32_t h, uint32_t code, uint32_t component, uint32_t group,
                  const std::vector<Dmi1Key> &keys) {
  Dmi1Block b(code, h);
  b.Put(64, component).Put(68, group);
  // The first row is asked for with no keys; each later request carries the keys Dmi1FormatRow
  // returned for the row before.
  if (!keys.empty()) b.Put(72, static_cast<uint32_t>(keys.size())).Put(76, b.AddKeys(keys));
  return b;
}

Dmi1Block Dmi1RowChange(uint32_t h, uint32_t code, uint32_t component, uint32_t group,
                        const std::vector<Dmi1Key> &keys, const std::vector<Dmi1Key> &values) {
  Dmi1Block b(code, h);
  b.Put(64, component).Put(68, group).Put(36, 1);
  // Row changes shift the key words to 76/80 and put the value count and list at 84/88.
  if (!keys.empty()) b.Put(76, static_cast<uint32_t>(keys.size())).Put(80, b.AddKeys(keys));
  if (!values.empty()) b.Put(84, static_cast<uint32_t>(values.size())).Put(88, b.AddKeys(values));
  return b;
}

namespace {

// A component list's entries, the first at `first`; every offset inside is
// from `c`.
Dmi1Listing formatComponentsAt(const uint8_t *c, uint32_t size, uint64_t first, uint32_t count) {
  constexpr uint32_t kEntry = 28;
  Dmi1Listing out;
  for (uint32_t i = 0; i < count; ++i) {
    // Positions are computed in 64 bits, so a huge `first` or count cannot wrap past the size
    // check.
    uint64_t at = first + uint64_t{kEntry} * i;
    std::string name;
    // Entry layout: id at 0, a flag at +4, name offset at +8, group count at +12, group list
    // offset at +16. All offsets are from `c`, even when `first` is not 0.
    if (at + kEntry > size || !confirmString(c, size, bytes::Get32(c + at + 8), &name)) {
      out.text += "<bad confirm>\n";
      break;
    }
    const uint8_t *e = c + at;
    out.lastId = bytes::Get32(e);
    // Only entries read in full are counted and give lastId, which walkList uses to ask for the
    // next page.
    ++out.entries;
    out.text += DmiPrintComponent(out.lastId, name, bytes::Get32(e + 4) != 0);
    uint32_t groups = bytes::Get32(e + 12);
    uint32_t items = bytes::Get32(e + 16);
    for (uint32_t g = 0; g < groups; ++g) {
      // Each group item is 8 bytes: {group id, name offset}. A bad one ends that component's
      // groups, not the listing.
      uint64_t item = uint64_t{items} + 8ull * g;
      std::string group;
      if (item + 8 > size || !confirmString(c, size, bytes::Get32(c + item + 4), &group)) {
        out.text += "  <bad confirm>\n";
        break;
      }
      out.text += "  group " + std::to_string(bytes::Get32(c + item)) + " " + DmiPrintText(group) + "\n";
    }
  }
  return out;
}

// A group list's entries, the first at `first`.
Dmi1Listing formatGroupsAt(const uint8_t *c, uint32_t size, uint64_t first, uint32_t count) {
  constexpr uint32_t kEntry = 20;
  Dmi1Listing out;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t at = first + uint64_t{kEntry} * i;
    std::string name;
    std::string klass;
    if (at + kEntry > size || !confirmString(c, size, bytes::Get32(c + at + 4), &name)) {
      out.text += "<bad confirm>\n";
      break;
    }
    const uint8_t *e = c + at;
    // A class offset of 0 means none; a class outside the buffer is shown as the marker, while the
    // group itself is still listed.
    if (bytes::Get32(e + 8) != 0 && !confirmString(c, size, bytes::Get32(e + 8), &klass))
      klass = "<bad confirm>";
    out.lastId = bytes::Get32(e);
    ++out.entries;
    std::vector<std::pair<uint32_t, uint32_t>> keyList;
    uint32_t keys = bytes::Get32(e + 12);
    uint64_t list = bytes::Get32(e + 16);
    bool bad = false;
    // Key items are 12 bytes, of which the first two words are kept. A list running past the
    // buffer keeps the keys read so far.
    for (uint32_t k = 0; k < keys; ++k) {
      uint64_t item = list + 12ull * k;
      if (item + 12 > size) {
        bad = true;
        break;
      }
      keyList.emplace_back(bytes::Get32(c + item), bytes::Get32(c + item + 4));
    }
    std::string line = DmiPrintGroup(out.lastId, name, klass, keyList);
    // The marker goes in before the line's last character, so the line ending stays last.
    if (bad) line.insert(line.size() - 1, keyList.empty() ? " keys <bad confirm>" : " <bad confirm>");
    out.text += line;
  }
  return out;
}

}  // namespace

Dmi1Listing Dmi1FormatComponents(const uint8_t *c, uint32_t size, uint32_t count) {
  return formatComponentsAt(c, size, 0, count);
}

Dmi1Listing Dmi1FormatGroups(const uint8_t *c, uint32_t size, uint32_t count) {
  return formatGroupsAt(c, size, 0, count);
}

Dmi1Listing Dmi1FormatAttributes(const uint8_t *c, uint32_t size, uint32_t count) {
  constexpr uint32_t kEntry = 28;
  Dmi1Listing out;
  for (uint32_t i = 0; i < count; ++i) {
    // Entry layout: id, name offset +4, access +8, two words +12 and +16 for DmiPrintAttribute,
    // enum count +20, enum list offset +24.
    uint64_t at = uint64_t{kEntry} * i;
    std::string name;
    if (at + kEntry > size || !confirmString(c, size, bytes::Get32(c + at + 4), &name)) {
      out.text += "<bad confirm>\n";
      break;
    }
    const uint8_t *e = c + at;
    uint32_t access = bytes::Get32(e + 8);
    out.lastId = bytes::Get32(e);
    ++out.entries;
    out.text += DmiPrintAttribute(out.lastId, name, access, bytes::Get32(e + 12),
                                  bytes::Get32(e + 16));
    uint32_t items = bytes::Get32(e + 20);
    uint64_t list = bytes::Get32(e + 24);
    for (uint32_t k = 0; k < items; ++k) {
      uint64_t item = list + 8ull * k;
      std::string text;
      if (item + 8 > size || !confirmString(c, size, bytes::Get32(c + item + 4), &text)) {
        out.text += "  <bad confirm>\n";
        break;
      }
      // Enum items are 8 bytes: a signed value, then the offset of its text.
      out.text += DmiPrintEnumItem(static_cast<int32_t>(bytes::Get32(c + item)), text);
    }
  }
  return out;
}

std::string Dmi1FormatGet(const uint8_t *c, uint32_t size, uint32_t count) {
  constexpr uint32_t kEntry = 16;
  std::string out;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t at = uint64_t{kEntry} * i;
    // A short entry ends the output. A bad value only replaces that one value with the marker, and
    // the loop goes on.
    if (at + kEntry > size) return out + "<bad confirm>\n";
    const uint8_t *e = c + at;
    uint32_t type = bytes::Get32(e + 8);
    uint32_t off = bytes::Get32(e + 12);
    uint32_t n = valueSize(c, size, off, type);
    out += DmiPrintGet(bytes::Get32(e), bytes::Get32(e + 4),
                       n == 0 ? std::string("<bad confirm>") : DmiPrintValue(type, c + off, n));
  }
  return out;
}

bool Dmi1FormatRow(const uint8_t *c, uint32_t size, std::string *text, std::vector<Dmi1Key> *keys) {
  text->clear();
  keys->clear();
  // Row header: a word at 0 (not read), key count at 4, key list offset at 8, value count at 12;
  // the 16-byte value entries follow from offset 16.
  if (size < 16) return false;
  uint32_t nKeys = bytes::Get32(c + 4);
  uint64_t keyAt = bytes::Get32(c + 8);
  uint32_t nValues = bytes::Get32(c + 12);
  std::vector<std::pair<uint32_t, std::string>> keyTexts, valueTexts;
  for (uint32_t k = 0; k < nKeys; ++k) {
    uint64_t item = keyAt + 12ull * k;
    if (item + 12 > size) return false;
    uint32_t type = bytes::Get32(c + item + 4);
    uint32_t off = bytes::Get32(c + item + 8);
    uint32_t n = valueSize(c, size, off, type);
    if (n == 0) return false;
    Dmi1Key key;
    key.attribute = bytes::Get32(c + item);
    key.value.type = type;
    // The key's value bytes are copied as they came, so the next request sends them back
    // unchanged.
    key.value.bytes.assign(c + off, c + off + n);
    keys->push_back(key);
    keyTexts.emplace_back(key.attribute, DmiPrintValue(type, c + off, n));
  }
  for (uint32_t v = 0; v < nValues; ++v) {
    // Value entry: attribute at +4, type at +8, value offset at +12, where offset 0 means no value
    // and prints "-".
    uint64_t item = 16 + 16ull * v;
    if (item + 16 > size) return false;
    uint32_t type = bytes::Get32(c + item + 8);
    uint32_t off = bytes::Get32(c + item + 12);
    std::string shown = "-";
    if (off != 0) {
      uint32_t n = valueSize(c, size, off, type);
      // Any value outside the buffer makes the whole row false. Keys already read stay in *keys.
      if (n == 0) return false;
      shown = DmiPrintValue(type, c + off, n);
    }
    valueTexts.emplace_back(bytes::Get32(c + item + 4), shown);
  }
  *text = DmiPrintRow(keyTexts, valueTexts);
  return true;
}

namespace {

constexpr uint32_t kInstallFiles = 72;
constexpr uint32_t kInstallFileEntry = 8;
// The install file table starts at 72 and holds 8-byte entries {file type, offset of the counted
// bytes}.
constexpr uint32_t kUninstallTarget = 68;  // the group (0x505) or language offset (0x503)

std::vector<uint8_t> counted(const std::string &text) {
  std::vector<uint8_t> v(4 + text.size());
  bytes::Put32(v.data(), static_cast<uint32_t>(text.size()));
  std::memcpy(v.data() + 4, text.data(), text.size());
  return v;
}

// A u32 at `off`, when it lies inside `size`.
bool field(const uint8_t *p, uint32_t size, uint64_t off, uint32_t *out) {
  // Both the check and the arithmetic are done in 64 bits, so an offset near 2^32 cannot wrap past
  // `size`.
  if (off > size || size - off < 4) return false;
  *out = bytes::Get32(p + off);
  return true;
}

// The texts at `description` and `pragma` (0: none) as their line, or
// false when one does not lie inside.
bool textsLine(const uint8_t *p, uint32_t size, uint32_t description, uint32_t pragma,
               std::string *out) {
  std::string d, g;
  if ((description != 0 && !confirmString(p, size, description, &d)) ||
      (pragma != 0 && !confirmString(p, size, pragma, &g)))
    return false;
  *out += DmiPrintTexts(description != 0 ? &d : nullptr, pragma != 0 ? &g : nullptr);
  return true;
}

const char *indicationName(uint32_t type) {
  switch (type) {
    case kIndEvent: return "event";
    case kIndComponentAdded: return "component-added";
    case kIndComponentDeleted: return "component-deleted";
    case kIndLanguageAdded: return "language-added";
    case kIndLanguageDeleted: return "language-deleted";
    case kIndGroupAdded: return "group-added";
    case kIndGroupDeleted: return "group-deleted";
    default: return nullptr;
  }
}

// The body of an indication of `type` (the header checked), or false.
bool indicationBody(const uint8_t *p, uint32_t size, uint32_t type, std::string *out) {
  // These are fixed header offsets, used instead of the body offset for the types named beside
  // them.
  constexpr uint32_t kOffDescription = 56;  // type 2
  constexpr uint32_t kOffPragma = 60;       // type 2
  constexpr uint32_t kOffComponent = 56;    // types 4 and 16
  constexpr uint32_t kOffLanguage = 84;     // types 4 and 16
  constexpr uint32_t kOffGroupComponent = 60;  // type 18
  constexpr uint32_t kOffGroup = 72;           // type 18
  constexpr uint32_t kRowEntry = 16;
  uint32_t body = 0, a = 0, b = 0, c = 0, d = 0;
  // Every known type reads the body offset first; a header too short for it rejects the
  // indication.
  if (!field(p, size, kIndOffBody, &body)) return false;
  switch (type) {
    case kIndComponentAdded:
    case kIndComponentDeleted: {
      // The body holds one component entry laid out as in a component listing, with its offsets
      // counted from the start of the block.
      Dmi1Listing l = formatComponentsAt(p, size, body, 1);
      if (l.entries != 1 || l.text.find("<bad confirm>") != std::string::npos) return false;
      *out += l.text;
      if (type == kIndComponentDeleted) return true;
      return field(p, size, kOffDescription, &a) && field(p, size, kOffPragma, &b) &&
             textsLine(p, size, a, b, out);
    }
    case kIndLanguageAdded:
    case kIndLanguageDeleted: {
      std::string language;
      if (!field(p, size, kOffComponent, &a) || !field(p, size, kOffLanguage, &b) ||
          !confirmString(p, size, b, &language))
        return false;
      *out += "component " + std::to_string(a) + " language " + DmiPrintText(language) + "\n";
      return true;
    }
    case kIndGroupAdded: {
      // At the body: {list answer, component, description, pragma}.
      if (!field(p, size, body, &a) || !field(p, size, uint64_t{body} + 4, &b) ||
          !field(p, size, uint64_t{body} + 8, &c) || !field(p, size, uint64_t{body} + 12, &d))
        return false;
      Dmi1Listing l = formatGroupsAt(p, size, a, 1);
      if (l.entries != 1 || l.text.find("<bad confirm>") != std::string::npos) return false;
      std::string texts;
      if (!textsLine(p, size, c, d, &texts)) return false;
      *out += "component " + std::to_string(b) + " " + l.text + texts;
      return true;
    }
    case kIndGroupDeleted:
      if (!field(p, size, kOffGroupComponent, &a) || !field(p, size, kOffGroup, &b)) return false;
      *out += "component " + std::to_string(a) + " group " + std::to_string(b) + "\n";
      return true;
    // Only kIndEvent reaches this case, because the caller passes no type that indicationName does
    // not name.
    default: {
      // An event: the row list {count, then per row {component, class, 1,
      // group entry}}.
      uint32_t rows = 0;
      // The body offset passed field, so size - body is at least 4. Bounding `rows` by the room
      // left stops a huge count before the loop.
      if (!field(p, size, body, &rows) || rows > (size - body) / kRowEntry) return false;
      for (uint32_t i = 0; i < rows; ++i) {
        uint64_t at = uint64_t{body} + 4 + uint64_t{kRowEntry} * i;
        std::string klass;
        if (!field(p, size, at, &a) || !field(p, size, at + 4, &b)) return false;
        // A class offset of 0 prints an empty class; any other offset must hold a counted string
        // inside the block.
        if (b != 0 && !confirmString(p, size, b, &klass)) return false;
        *out += "row component " + std::to_string(a) + " class " + DmiPrintText(klass) + "\n";
      }
      return true;
    }
  }
}

}  // namespace

Dmi1Block Dmi1Install(uint32_t code, uint32_t component, const std::vector<Dmi1File> &files) {
  // Install blocks carry handle 0, not the session's handle; `component` is 0 for a whole install.
  Dmi1Block b(code, 0);
  const uint32_t n = static_cast<uint32_t>(files.size());
  // Makes room for the file table first: with 4 files the table ends at 104, past the 96-byte
  // header, and Put would otherwise drop those words. Add then appends the file bytes after the
  // table.
  b.Reserve(kInstallFiles + kInstallFileEntry * n);
  b.Put(64, component).Put(68, n);
  for (uint32_t i = 0; i < n; ++i) {
    b.Put(kInstallFiles + kInstallFileEntry * i, files[i].type);
    b.Put(kInstallFiles + kInstallFileEntry * i + 4, b.Add(counted(files[i].bytes)));
  }
  return b;
}

Dmi1Block Dmi1Uninstall(uint32_t code, uint32_t component, uint32_t group,
                        const std::string &language) {
  Dmi1Block b(code, 0);
  b.Put(64, component);
  if (code == 0x505) b.Put(kUninstallTarget, group);
  // For 0x503, word 68 holds the offset of the counted language text; 0x50B sets only the
  // component.
  if (code == 0x503) b.Put(kUninstallTarget, b.Add(counted(language)));
  return b;
}

std::string Dmi1FormatInstall(uint32_t code, bool succeeded, const uint8_t *c, uint32_t size,
                              uint32_t count) {
  std::string out;
  if (count == 0) return out;
  // For 0x50A and 0x504, word 0 goes to DmiPrintInstalled on success and the message list starts
  // at 4; for 0x502 the list starts at 0.
  uint32_t at = code == 0x502 ? 0 : 4;
  if (succeeded && (code == 0x50A || code == 0x504) && size >= 4)
    out += DmiPrintInstalled(code == 0x50A, bytes::Get32(c));
  uint32_t messages = 0;
  if (!field(c, size, at, &messages)) return out + "<bad confirm>\n";
  // The list is a count followed by that many string offsets. With size 16384 and at 4, at most
  // 4094 offsets fit.
  if (messages > (size - at - 4) / 4) return out + "<bad confirm>\n";
  for (uint32_t i = 0; i < messages; ++i) {
    std::string text;
    if (!confirmString(c, size, bytes::Get32(c + at + 4 + 4 * i), &text))
      return out + "<bad confirm>\n";
    out += DmiPrintMifMessage(text);
  }
  return out;
}

std::string Dmi1FormatIndication(const uint8_t *p, uint32_t size) {
  if (p == nullptr || size < kIndicationHeaderSize || bytes::Get32(p + kIndOffMagic) != kIndicationMagic)
    return "<bad indication>\n";
  // The block's own total length must lie between the header size and the size the caller passed,
  // and later reads are bounded by that total.
  const uint32_t total = bytes::Get32(p + kIndOffTotal);
  if (total < kIndicationHeaderSize || total > size) return "<bad indication>\n";
  const uint32_t type = bytes::Get32(p + kIndOffType);
  const char *name = indicationName(type);
  std::string out = "indication ";
  out += name != nullptr ? name : "type " + std::to_string(type);
  std::string date(reinterpret_cast<const char *>(p + kIndOffDate), kDateText);
  // A date whose first byte is NUL is left out of the header line.
  if (date[0] != '\0') out += " at " + date;
  out += "\n";
  // A type with no name gets only the header line.
  if (name == nullptr) return out;
  std::string body;
  if (!indicationBody(p, total, type, &body)) return out + "<bad indication>\n";
  return out + body;
}

Dmi1Block Dmi1ListFirstLanguage(uint32_t h, uint32_t component) {
  Dmi1Block b(0x509, h);
  b.Put(64, component).Put(68, 1);
  return b;
}

bool Dmi1FirstLanguageIsUnicode(const uint8_t *c, uint32_t size, uint32_t count) {
  uint32_t at = 0;
  std::string language;
  // Word 4 holds the offset of the first language's counted name. A short or malformed confirm
  // gives false, and the keys then go unwidened.
  if (count == 0 || !field(c, size, 4, &at) || !confirmString(c, size, at, &language)) return false;
  return Dmi1IsUnicodeLanguage(language);
}

bool Dmi1IsUnicodeLanguage(std::string language) {
  while (!language.empty() && language.back() == '\0') language.pop_back();
  // Only the text after the last '|' is compared, ignoring case: "en|US|Unicode" is true, while
  // "en|US|iso8859-1" and a name with no '|' are false.
  const size_t bar = language.rfind('|');
  if (bar == std::string::npos) return false;
  std::string encoding = language.substr(bar + 1);
  for (char &ch : encoding) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return encoding == "unicode";
}

bool Dmi1WidenTexts(std::vector<Dmi1Key> *values, std::string *error) {
  for (Dmi1Key &k : *values) {
    // Only string values (type 8) are rewritten; octet strings keep their bytes.
    if (k.value.type != 8) continue;
    const uint32_t n = bytes::Get32(k.value.bytes.data());
    const std::string text(reinterpret_cast<const char *>(k.value.bytes.data() + 4), n);
    std::string wide;
    for (size_t i = 0; i < text.size();) {
      const auto b = static_cast<uint8_t>(text[i]);
      // UTF-8 sequences of one to three bytes are accepted. Four-byte leads and stray continuation
      // bytes get length 0 and fail, which keeps every character within U+FFFF.
      const size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 0;
      uint32_t u = len == 1 ? b : len == 2 ? (b & 0x1Fu) : (b & 0x0Fu);
      bool ok = len != 0 && i + len <= text.size();
      for (size_t j = 1; ok && j < len; ++j) {
        const auto cb = static_cast<uint8_t>(text[i + j]);
        ok = (cb & 0xC0) == 0x80;
        u = u << 6 | (cb & 0x3Fu);
      }
      // Overlong forms and surrogate halves are not UTF-8.
      if (ok && ((len == 2 && u < 0x80) || (len == 3 && (u < 0x800 || (u >= 0xD800 && u < 0xE000)))))
        ok = false;
      if (!ok) {
        *error = "a text of a unicode component must be UTF-8 of characters up to U+FFFF: " + text;
        // Keys before this one have already been rewritten; the caller stops with a usage error.
        return false;
      }
      // Each character is written low byte first: "é" (C3 A9) decodes to 0xE9 and is stored as E9
      // 00, and "ab" becomes 61 00 62 00.
      wide += static_cast<char>(u & 0xFF);
      wide += static_cast<char>(u >> 8);
      i += len;
    }
    // The 508-byte limit now applies to the widened text, so a 300-character ASCII key that parsed
    // fine is refused here.
    if (wide.size() > kMaxString) {
      *error = "a string holds at most 508 bytes (254 UCS-2 characters)";
      return false;
    }
    k.value.bytes.resize(4 + wide.size());
    bytes::Put32(k.value.bytes.data(), static_cast<uint32_t>(wide.size()));
    std::memcpy(k.value.bytes.data() + 4, wide.data(), wide.size());
  }
  return true;
}
