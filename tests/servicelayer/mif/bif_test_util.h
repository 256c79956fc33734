// Helpers of the BIF tests: a component described in plain C++ and laid
// out as BIF bytes with the writer's order (lists reserved first, their
// strings and children behind), with the offset of every record kept so
// that a test can damage one field or cut the file at one record.
#ifndef TESTS_SERVICELAYER_MIF_BIF_TEST_UTIL_H_
#define TESTS_SERVICELAYER_MIF_BIF_TEST_UTIL_H_

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "servicelayer/mif/bif_format.h"

namespace biftest {

// Value data.
inline std::string U32(uint32_t v) {
  // Both U32 and U64 lay out their values with the bytes helpers, the same routines Image::Put32
  // and the loaders use, so the value data of attributes and cells has the file's byte order.
  std::string s(4, '\0');
  bytes::Put32(reinterpret_cast<uint8_t*>(s.data()), v);
  return s;
}
inline std::string U64(uint64_t v) {
  std::string s(8, '\0');
  bytes::Put64(reinterpret_cast<uint8_t*>(s.data()), v);
  return s;
}
// A four-byte length and then the text, so Counted("Ab") is 6 bytes: length 2, then 'A' and 'b'.
// Text() in the writer test reads this shape back.
inline std::string Counted(const std::string& text) {
  return U32(static_cast<uint32_t>(text.size())) + text;
}
// Pads the text with three zero bytes. A 25-character text therefore gives 28 bytes, and nothing
// checks the length.
inline std::string Date(const std::string& text25) { return text25 + std::string(3, '\0'); }

// The defaults fit attributes that SmallComponent leaves unset. For example, attribute N gives
// only id, name, value and enumeration, yet it still has to match the model's four-byte integer in
// the golden test.
struct Attr {
  uint32_t id = 0;
  std::string name{};
  uint32_t access = 1;
  uint32_t storage = 0;
  uint32_t type = 5;
  uint32_t maxSize = 4;
  // When absent, nothing is appended, and the record's value offset stays 0 from Reserve's zero
  // fill.
  std::optional<std::string> value{};  // the value data's bytes
  // Chooses kBifValuePath rather than kBifValueLiteral for the record's value kind.
  bool pathValue = false;
  // Entries are written once, at the first attribute that uses the enumeration. Later users get
  // the same offset, and the index is not bounds-checked.
  int enumeration = -1;  // index into Component::enums
  std::optional<std::string> description{};
  std::optional<std::string> pragma{};
};

// The kind is written as given, and the data is appended raw with no length field.
struct Cell {
  uint32_t attrId = 0;
  uint32_t kind = 0;
  std::string data{};
};

struct Group {
  uint32_t id = 0;
  std::string name{};
  std::string klass{};
  std::optional<std::string> description{};
  std::optional<std::string> pragma{};
  std::vector<uint32_t> keys{};
  std::vector<Attr> attrs{};
  std::vector<Cell> cells{};
};

struct Enum {
  std::vector<std::pair<int32_t, std::string>> entries{};
};

// A nullopt file leaves that entry's file offset at 0.
struct Path {
  std::string name{};
  std::vector<std::pair<uint32_t, std::optional<std::string>>> entries{};  // env, file
};

struct Component {
  std::string language = "en|US|iso8859-1";
  std::string name{};
  std::optional<std::string> description{};
  std::optional<std::string> pragma{};
  std::vector<Path> paths{};
  std::vector<Group> groups{};
  std::vector<Enum> enums{};
};

// Where each record went.
struct Layout {
  // Each field holds offsets from the start of the image in write order, summed over all groups.
  // For example, attrs[1] is the second attribute of the first group if that group has at least
  // two. values mixes attribute values and cell data in the order they were appended.
  std::vector<uint32_t> paths;
  std::vector<uint32_t> pathEntries;
  std::vector<uint32_t> groups;
  std::vector<uint32_t> keys;
  std::vector<uint32_t> attrs;
  std::vector<uint32_t> cells;
  std::vector<uint32_t> enumEntries;
  std::vector<uint32_t> strings;
  std::vector<uint32_t> values;
};

// The buffer starts as a zeroed header and only ever grows at its end. Every offset a record
// receives is therefore at least kBifHeaderSize, which lets 0 mean "absent" throughout Build.
class Image {
 public:
  Image() : bytes_(kBifHeaderSize, '\0') {
    std::memcpy(bytes_.data(), kBifIdent, 4);
    // Every header byte from kBifHdrOffsetWidth through kBifHdrLengthWidth, both ends included,
    // becomes 4, matching the four-byte fields Put32 writes.
    for (uint32_t i = kBifHdrOffsetWidth; i <= kBifHdrLengthWidth; ++i) bytes_[i] = 4;
  }
  // The append can reallocate, so callers keep offsets and not pointers from Data(). A pointer
  // taken before a Reserve may be stale after it.
  uint32_t Reserve(uint32_t n) {
    auto at = static_cast<uint32_t>(bytes_.size());
    bytes_.append(n, '\0');
    return at;
  }
  // Empty data grows nothing and returns the current end.
  uint32_t Append(const std::string& data) {
    uint32_t at = Reserve(static_cast<uint32_t>(data.size()));
    std::memcpy(bytes_.data() + at, data.data(), data.size());
    return at;
  }
  // Has no bounds check: at + 4 must already lie inside the buffer.
  void Put32(uint32_t at, uint32_t v) { bytes::Put32(Data() + at, v); }
  [[nodiscard]] uint32_t Get32(uint32_t at) const {
    return bytes::Get32(reinterpret_cast<const uint8_t*>(bytes_.data()) + at);
  }
  uint8_t* Data() { return reinterpret_cast<uint8_t*>(bytes_.data()); }
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
};

// Lays records out in the writer's order. First come the header strings. Next, each path list is
// reserved before its names and entry files. The whole group list is then reserved before any
// group content. Inside a group come its strings, its key list, and its attribute list reserved
// whole. After each attribute come its strings, its first-use enumeration entries with their
// symbols, and its value. Last, the cell list is reserved, followed by each cell's data. The
// layout is only appended to, so pass an empty one for indices to start at 0.
inline Image Build(const Component& c, Layout* layout) {
  Image im;
  Layout& l = *layout;
  // Absent strings give offset 0. Plain std::string fields such as a group name always convert to
  // a present optional, so even an empty name appends a four-byte zero length.
  auto str = [&](const std::optional<std::string>& s) -> uint32_t {
    if (!s) return 0;
    uint32_t at = im.Append(Counted(*s));
    l.strings.push_back(at);
    return at;
  };
  im.Put32(kBifHdrLanguage, str(c.language));
  im.Put32(kBifHdrName, str(c.name));
  im.Put32(kBifHdrDescription, str(c.description));
  im.Put32(kBifHdrPragma, str(c.pragma));
  im.Put32(kBifHdrPathCount, static_cast<uint32_t>(c.paths.size()));
  // Without paths the path list offset stays 0. The count is still written above.
  if (!c.paths.empty()) {
    uint32_t reserve = im.Reserve(static_cast<uint32_t>(c.paths.size()) * kBifPathSize);
    im.Put32(kBifHdrPaths, reserve);
    for (size_t n = 0; n < c.paths.size(); ++n) {
      uint32_t rec = reserve + static_cast<uint32_t>(n) * kBifPathSize;
      l.paths.push_back(rec);
      im.Put32(rec + kBifPathName, str(c.paths[n].name));
      auto count = static_cast<uint32_t>(c.paths[n].entries.size());
      // With zero entries nothing is appended, but the entries field still receives the current
      // end, not 0.
      uint32_t entries = im.Reserve(count * kBifPathEntrySize);
      im.Put32(rec + kBifPathEntryCount, count);
      im.Put32(rec + kBifPathEntries, entries);
      for (uint32_t m = 0; m < count; ++m) {
        uint32_t e = entries + m * kBifPathEntrySize;
        l.pathEntries.push_back(e);
        im.Put32(e + kBifEntryEnv, c.paths[n].entries[m].first);
        im.Put32(e + kBifEntryFile, str(c.paths[n].entries[m].second));
      }
    }
  }
  // Holds the offset of each enumeration's entry list once it is written, and 0 before that. This
  // is why two attributes sharing an enumeration point at the same entries.
  std::vector<uint32_t> enumAt(c.enums.size(), 0);
  auto count = static_cast<uint32_t>(c.groups.size());
  im.Put32(kBifHdrGroupCount, count);
  uint32_t groups = im.Reserve(count * kBifGroupSize);
  // Reserve(0) appends nothing, and an empty group list is recorded as offset 0 rather than the
  // current end.
  im.Put32(kBifHdrGroups, count == 0 ? 0 : groups);
  for (uint32_t n = 0; n < count; ++n) {
    const Group& g = c.groups[n];
    uint32_t rec = groups + n * kBifGroupSize;
    l.groups.push_back(rec);
    im.Put32(rec + kBifGroupId, g.id);
    im.Put32(rec + kBifGroupName, str(g.name));
    im.Put32(rec + kBifGroupClass, str(g.klass));
    im.Put32(rec + kBifGroupDescription, str(g.description));
    im.Put32(rec + kBifGroupPragma, str(g.pragma));
    im.Put32(rec + kBifGroupKeyCount, static_cast<uint32_t>(g.keys.size()));
    if (!g.keys.empty()) {
      uint32_t keys = im.Reserve(static_cast<uint32_t>(g.keys.size()) * kBifKeySize);
      im.Put32(rec + kBifGroupKeys, keys);
      for (size_t k = 0; k < g.keys.size(); ++k) {
        l.keys.push_back(keys + static_cast<uint32_t>(k) * kBifKeySize);
        im.Put32(l.keys.back(), g.keys[k]);
      }
    }
    auto attrCount = static_cast<uint32_t>(g.attrs.size());
    // The attribute records are reserved together before any attribute's strings or values. The
    // records are therefore contiguous at attrs + e * kBifAttrSize, and their strings follow
    // behind them.
    uint32_t attrs = im.Reserve(attrCount * kBifAttrSize);
    im.Put32(rec + kBifGroupAttrCount, attrCount);
    im.Put32(rec + kBifGroupAttrs, attrCount == 0 ? 0 : attrs);
    for (uint32_t e = 0; e < attrCount; ++e) {
      const Attr& a = g.attrs[e];
      uint32_t ar = attrs + e * kBifAttrSize;
      l.attrs.push_back(ar);
      im.Put32(ar + kBifAttrName, str(a.name));
      im.Put32(ar + kBifAttrDescription, str(a.description));
      im.Put32(ar + kBifAttrPragma, str(a.pragma));
      im.Put32(ar + kBifAttrAccess, a.access);
      im.Put32(ar + kBifAttrStorage, a.storage);
      im.Put32(ar + kBifAttrType, a.type);
      if (a.enumeration >= 0) {
        const Enum& en = c.enums[static_cast<size_t>(a.enumeration)];
        auto entries = static_cast<uint32_t>(en.entries.size());
        uint32_t& at = enumAt[static_cast<size_t>(a.enumeration)];
        // A zero-entry enumeration still gets a nonzero Reserve(0) offset here, so it also counts
        // as written from then on.
        if (at == 0) {
          at = im.Reserve(entries * kBifEnumEntrySize);
          // The entry list is reserved whole first, so its entries are contiguous and their symbol
          // strings follow behind the list.
          for (uint32_t i = 0; i < entries; ++i) {
            uint32_t x = at + i * kBifEnumEntrySize;
            l.enumEntries.push_back(x);
            im.Put32(x + kBifEnumValue, static_cast<uint32_t>(en.entries[i].first));
            im.Put32(x + kBifEnumSymbol, str(en.entries[i].second));
          }
        }
        // Without an enumeration both fields keep their zero fill.
        im.Put32(ar + kBifAttrEnumCount, entries);
        im.Put32(ar + kBifAttrEnumEntries, at);
      }
      im.Put32(ar + kBifAttrMaxSize, a.maxSize);
      im.Put32(ar + kBifAttrId, a.id);
      im.Put32(ar + kBifAttrValueKind, a.pathValue ? kBifValuePath : kBifValueLiteral);
      // Only the value's offset is stored. The record's size field comes from maxSize, not from
      // the value's length.
      if (a.value) {
        l.values.push_back(im.Append(*a.value));
        im.Put32(ar + kBifAttrValue, l.values.back());
      }
    }
    auto cellCount = static_cast<uint32_t>(g.cells.size());
    im.Put32(rec + kBifGroupCellCount, cellCount);
    // With no cells, both the cell offset and the reservation are skipped. All cell records lie
    // together, followed by each cell's data in order.
    if (cellCount != 0) {
      uint32_t cells = im.Reserve(cellCount * kBifValueSize);
      im.Put32(rec + kBifGroupCells, cells);
      for (uint32_t i = 0; i < cellCount; ++i) {
        uint32_t cr = cells + i * kBifValueSize;
        l.cells.push_back(cr);
        im.Put32(cr + kBifValueAttrId, g.cells[i].attrId);
        im.Put32(cr + kBifValueKind, g.cells[i].kind);
        l.values.push_back(im.Append(g.cells[i].data));
        im.Put32(cr + kBifValueData, l.values.back());
      }
    }
  }
  return im;
}

}  // namespace biftest

#endif  // TESTS_SERVICELAYER_MIF_BIF_TEST_UTIL_H_
