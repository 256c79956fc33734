// The generated component the MIF benchmarks compile and install: 100
// groups x 50 attributes (integers, strings, a shared enumeration and inline
// enumerations), the last two groups templates of two 20-row tables. The
// text and the expected data come from the same helpers, so a baseline that
// stores "the same data" elsewhere stores exactly what the MIF declares.
#ifndef DMI_BENCH_GENERATED_MIF_H_
#define DMI_BENCH_GENERATED_MIF_H_

#include <string>

namespace benchmif {

inline constexpr int kGroups = 100;
inline constexpr int kAttributes = 50;
inline constexpr int kStates = 16;
inline constexpr int kTables = 2;
inline constexpr int kTableRows = 20;

// What kind of attribute `a` is; the kinds cycle through the ids.
enum class AttrKind { kInteger, kString, kSharedEnum, kInlineEnum };
inline AttrKind KindOf(int a) {
  switch (a % 4) {
    case 0: return AttrKind::kInteger;
    case 1: return AttrKind::kString;
    case 2: return AttrKind::kSharedEnum;
    default: return AttrKind::kInlineEnum;
  }
}

// The last groups are templates: they carry a key and feed the tables.
inline bool IsTemplate(int g) { return g > kGroups - kTables; }
inline std::string GroupName(int g) { return "Group " + std::to_string(g); }
inline std::string GroupClass(int g) {
  return g == 1 ? "DMTF|ComponentID|001" : "Bench|Group" + std::to_string(g) + "|001";
}
inline std::string AttrName(int a) { return "Attribute " + std::to_string(a); }
inline constexpr char kDescription[] = "generated";
inline std::string StateName(int i) { return "state " + std::to_string(i); }

// An attribute's value as MIF text (a quoted string or a number).
inline std::string AttrValue(int a) {
  switch (KindOf(a)) {
    case AttrKind::kInteger: return "42";
    case AttrKind::kString: return "\"text value\"";
    case AttrKind::kSharedEnum: return "\"" + StateName(3) + "\"";
    default: return "\"on\"";
  }
}
// A table cell of column `a` (the first column is the row's key).
inline std::string CellValue(int row, int a) {
  if (a == 1) return "\"key " + std::to_string(row) + "\"";
  switch (KindOf(a)) {
    case AttrKind::kInteger: return "7";
    case AttrKind::kString: return "\"cell\"";
    case AttrKind::kSharedEnum: return "\"" + StateName(1) + "\"";
    default: return "\"off\"";
  }
}

inline std::string GenerateMif() {
  std::string s = "Language = \"en|US|iso8859-1\"\nStart Component\n  Name = \"Bench\"\n";
  s += "  Start Enumeration\n    Name = \"State\"\n";
  for (int i = 0; i < kStates; ++i) s += "    " + std::to_string(i) + " = \"" + StateName(i) + "\"\n";
  s += "  End Enumeration\n";
  for (int g = 1; g <= kGroups; ++g) {
    s += "  Start Group\n    Name = \"" + GroupName(g) + "\"\n";
    s += "    Class = \"" + GroupClass(g) + "\"\n";
    s += IsTemplate(g) ? "    Key = 1\n" : "    Id = " + std::to_string(g) + "\n";
    for (int a = 1; a <= kAttributes; ++a) {
      s += "    Start Attribute\n      Name = \"" + AttrName(a) + "\"\n";
      s += "      Id = " + std::to_string(a) + "\n      Description = \"" + kDescription + "\"\n";
      switch (KindOf(a)) {
        case AttrKind::kInteger: s += "      Type = Integer\n"; break;
        case AttrKind::kString: s += "      Type = String(32)\n"; break;
        case AttrKind::kSharedEnum: s += "      Type = \"State\"\n"; break;
        default: s += "      Type = Start Enumeration\n        0 = \"off\"\n        1 = \"on\"\n      End Enumeration\n";
      }
      if (!IsTemplate(g)) s += "      Value = " + AttrValue(a) + "\n";
      s += "    End Attribute\n";
    }
    s += "  End Group\n";
  }
  for (int t = 0; t < kTables; ++t) {
    int g = kGroups - kTables + 1 + t;
    s += "  Start Table\n    Name = \"Table " + std::to_string(t) + "\"\n";
    s += "    Class = \"" + GroupClass(g) + "\"\n    Id = " + std::to_string(g) + "\n";
    for (int row = 0; row < kTableRows; ++row) {
      s += "    {";
      for (int a = 1; a <= kAttributes; ++a) s += (a == 1 ? "" : ", ") + CellValue(row, a);
      s += "}\n";
    }
    s += "  End Table\n";
  }
  return s + "End Component\n";
}

}  // namespace benchmif

#endif  // DMI_BENCH_GENERATED_MIF_H_
