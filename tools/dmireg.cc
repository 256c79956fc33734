// dmireg: reads and changes the machine registry (platform/os/registry.h)
// from the command line, in the manner of the classic registry console tool.
//
//   dmireg query KEY [/v NAME | /ve] [/s]
//   dmireg add KEY [/v NAME | /ve] [/t TYPE] [/s SEP] [/d DATA] [/f]
//   dmireg delete KEY [/v NAME | /ve | /va] /f
//
// KEY is "HKLM\path" or "HKEY_LOCAL_MACHINE\path" (the only root kept), or
// a path below it. Switches start with "/" or "-". TYPE is REG_SZ (the
// default), REG_EXPAND_SZ, REG_MULTI_SZ (DATA's strings separated by SEP,
// default "\0"), REG_DWORD (decimal or 0x hex) or REG_BINARY (hex digits).
// Text is given and shown as UTF-8; the registry writes it in its file's
// own form. add without /f does not replace an existing value; delete asks
// for /f, there being no prompt.
//
// Every change goes through the registry API, so it takes its writers'
// lock, is replaced atomically and durably, and a file the registry does not
// trust (or cannot parse whole) is refused and left alone.
//
// Exit status 0 on success, 1 when the call failed (with a message naming
// the key or value on stderr), 2 for a usage error.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "platform/os/program_usage.h"
#include "platform/os/registry.h"
#include "platform/os/win32_error.h"

namespace {

// Shown by usage() with every usage error (exit 2) and by the help switch.
constexpr char kUsage[] =
    "usage: dmireg query KEY [/v NAME | /ve] [/s]\n"
    "       dmireg add KEY [/v NAME | /ve] [/t TYPE] [/s SEP] [/d DATA] [/f]\n"
    "       dmireg delete KEY [/v NAME | /ve | /va] /f\n"
    "KEY: HKLM\\path (HKEY_LOCAL_MACHINE\\path); TYPE: REG_SZ, REG_EXPAND_SZ,\n"
    "REG_MULTI_SZ, REG_DWORD, REG_BINARY. The file: $DMI_REGISTRY, else\n"
    "/etc/opt/dmi/registry.reg.\n";

// The only root accepted. fullName puts it before every path it prints, so messages use the long
// form even when the key was typed as HKLM.
constexpr char kRootName[] = "HKEY_LOCAL_MACHINE";

// Returns the usage-error exit status, so callers write `return usage(...)`. A null `why` gives no
// reason line.
int usage(const char* why = nullptr) { return platform::UsageError("dmireg", kUsage, why); }

struct TypeName {
  uint32_t type;
  const char* name;
};
// Used both to print a value's type and to parse /t. main skips REG_NONE when matching /t, so
// REG_NONE can only be printed, never chosen.
constexpr TypeName kTypes[] = {
    {platform::kRegNone, "REG_NONE"},           {platform::kRegSz, "REG_SZ"},
    {platform::kRegExpandSz, "REG_EXPAND_SZ"}, {platform::kRegBinary, "REG_BINARY"},
    {platform::kRegDword, "REG_DWORD"},         {platform::kRegMultiSz, "REG_MULTI_SZ"},
};

// Null for a code missing from kTypes; printValue then shows the code in hex.
const char* typeName(uint32_t type) {
  for (const TypeName& t : kTypes) {
    if (t.type == type) return t.name;
  }
  return nullptr;
}

// ASCII-only case folding (a–z minus 32). Lengths are compared first, so "v" never equals "ve".
bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// The path below HKEY_LOCAL_MACHINE; nullopt for another root.
std::optional<std::string> keyPath(std::string_view key) {
  // The root must end the key or be followed by a backslash, so "HKLMX\A" does not match "HKLM".
  for (std::string_view root : {std::string_view("HKLM"), std::string_view(kRootName)}) {
    if (key.size() >= root.size() && equalsNoCase(key.substr(0, root.size()), root) &&
        (key.size() == root.size() || key[root.size()] == '\\')) {
      // Drops the root and its backslash. min keeps the cut inside a bare root such as "hklm",
      // which yields "", the root itself.
      key.remove_prefix(std::min(key.size(), root.size() + 1));
      return std::string(key);
    }
  }
  // A key naming no root, such as "Software\A", ends up returned whole as a path below
  // HKEY_LOCAL_MACHINE. Only the prefixes tested below are refused.
  if (key.starts_with("HKEY_") || key.starts_with("HK")) {
    // Another root (HKCU, HKEY_USERS ...): not kept.
    size_t cut = key.find('\\');
    std::string_view first = key.substr(0, cut);
    if (first.starts_with("HKEY_") || first == "HKCU" || first == "HKCR" || first == "HKU" ||
        first == "HKCC") {
      return std::nullopt;
    }
  }
  return std::string(key);
}

std::string fullName(const std::string& path) {
  // "" gives "HKEY_LOCAL_MACHINE"; "Software\A" gives "HKEY_LOCAL_MACHINE\Software\A".
  return path.empty() ? std::string(kRootName) : std::string(kRootName) + "\\" + path;
}

const char* errorText(uint32_t rc) {
  switch (rc) {
    case platform::kErrorFileNotFound: return "the key or value does not exist";
    case platform::kErrorAccessDenied:
      return "access denied (the file cannot be written or is not trusted)";
    case platform::kErrorInvalidData: return "the registry file does not parse whole";
    case platform::kErrorInvalidParameter: return "invalid name or data";
    // Unmapped codes get a generic text; fail() still prints their number.
    default: return "the call failed";
  }
}

// Writes "dmireg: OP WHAT: TEXT (error N)" to stderr and returns exit status 1.
int fail(const char* op, const std::string& what, uint32_t rc) {
  std::fprintf(stderr, "dmireg: %s %s: %s (error %" PRIu32 ")\n", op, what.c_str(),
               errorText(rc), rc);
  return 1;
}

// ---- data in and out ---------------------------------------------------

bool parseDword(const std::string& text, std::vector<uint8_t>* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  // "0x" needs at least one digit after it. "0x" alone is parsed as decimal and fails at the 'x'.
  // Because the base is given, "010" is decimal 10, not octal.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  // strtoull would skip a leading space and accept a sign, and a minus would negate the value, so
  // these are refused before it runs.
  if (text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  unsigned long long v = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
  // The whole text must be consumed and must fit in 32 bits; "4294967296" fails here.
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
  const uint32_t d = static_cast<uint32_t>(v);
  *out = {uint8_t(d), uint8_t(d >> 8), uint8_t(d >> 16), uint8_t(d >> 24)};
  return true;
}

bool parseBinary(const std::string& text, std::vector<uint8_t>* out) {
  // Two hex digits per byte; an odd length is refused. "0a1B" gives 0A 1B, and "" gives no bytes.
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex::DigitValue(text[i]), lo = hex::DigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

// REG_MULTI_SZ: the strings of `text` split at `sep`, each with its NUL, and
// the closing NUL. An empty text is an empty list; an empty string inside
// the list would end it early, so it is refused.
bool parseMulti(const std::string& text, const std::string& sep, std::vector<uint8_t>* out) {
  out->clear();
  if (!text.empty()) {
    size_t start = 0;
    while (true) {
      // With the default separator (a backslash and a zero, as typed), "a\0bc" gives 61 00 62 63
      // 00, then the closing 00. A trailing separator, or two separators in a row, produce an
      // empty part and fail.
      size_t cut = text.find(sep, start);
      std::string part = text.substr(start, cut == std::string::npos ? cut : cut - start);
      if (part.empty()) return false;
      out->insert(out->end(), part.begin(), part.end());
      out->push_back(0);
      if (cut == std::string::npos) break;
      start = cut + sep.size();
    }
  }
  // The list's closing NUL; an empty text gives that single byte.
  out->push_back(0);
  return true;
}

// The data as the query shows it.
std::string showData(uint32_t type, const std::vector<uint8_t>& data) {
  std::string out;
  switch (type) {
    case platform::kRegSz:
    case platform::kRegExpandSz: {
      size_t n = 0;
      while (n < data.size() && data[n] != 0) ++n;
      return std::string(data.begin(), data.begin() + static_cast<long>(n));
    }
    case platform::kRegMultiSz: {
      size_t i = 0;
      // Each string runs up to its NUL. The strings are joined by a backslash and a zero, the same
      // as add's default separator, so the shown text can be given back with /d. A NUL at the
      // start ends the list at once and shows nothing.
      while (i < data.size() && data[i] != 0) {
        size_t n = i;
        while (n < data.size() && data[n] != 0) ++n;
        if (!out.empty()) out += "\\0";
        out.append(data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(n));
        i = n + 1;
      }
      return out;
    }
    case platform::kRegDword:
      // Only exactly 4 bytes are read as a number; any other size falls through to the hex dump.
      if (data.size() == 4) {
        char buf[16];
        uint32_t v = data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24;
        std::snprintf(buf, sizeof(buf), "0x%" PRIx32, v);
        return buf;
      }
      [[fallthrough]];
    default:
      // Other types print as uppercase hex pairs with no spaces, the form parseBinary reads back.
      for (uint8_t b : data) {
        char buf[3];
        std::snprintf(buf, sizeof(buf), "%02X", b);
        out += buf;
      }
      return out;
  }
}

// Prints one line: four spaces, then the name (or "(Default)" for the unnamed value), the type and
// the data, each set four spaces apart.
void printValue(const std::string& name, uint32_t type, const std::vector<uint8_t>& data) {
  const char* tn = typeName(type);
  char unknown[24];
  if (tn == nullptr) {
    // A type missing from kTypes is shown as its code in hex, e.g. 0x9.
    std::snprintf(unknown, sizeof(unknown), "0x%" PRIx32, type);
    tn = unknown;
  }
  std::printf("    %s    %s    %s\n", name.empty() ? "(Default)" : name.c_str(), tn,
              showData(type, data).c_str());
}

// ---- the operations ----------------------------------------------------

struct Request {
  // main fills this from argv, and one run function reads it.
  std::string op;
  std::string path;           // below HKEY_LOCAL_MACHINE
  std::optional<std::string> value;  // /v NAME, or "" for /ve
  bool allValues = false;     // /va
  bool recurse = false;       // /s in a query
  bool force = false;         // /f
  uint32_t type = platform::kRegSz;
  // Literally a backslash followed by a zero, not a NUL byte.
  std::string separator = std::string("\\0");
  // Unset when /d is absent: runAdd then uses "" as the text, or "0" for REG_DWORD.
  std::optional<std::string> data;
};

// One value of an open key; rc as RegQueryValue.
uint32_t readValue(platform::RegKey key, const std::string& name, uint32_t* type,
                   std::vector<uint8_t>* data) {
  uint32_t cb = 0;
  // The first call passes no buffer and only learns the size into cb. The second call fills a
  // buffer of that size, and the resize keeps the count it reports.
  uint32_t rc = platform::RegQueryValue(key, name, type, nullptr, &cb);
  if (rc != platform::kErrorSuccess) return rc;
  data->assign(cb, 0);
  rc = platform::RegQueryValue(key, name, type, data->data(), &cb);
  data->resize(cb);
  return rc;
}

// Every value of `key`, then (with `recurse`) each subkey's block.
uint32_t queryKey(platform::RegKey key, const std::string& path, bool recurse) {
  std::printf("%s\n", fullName(path).c_str());
  uint32_t rc = platform::kErrorSuccess;
  // Each index starts with 256-byte buffers. On kErrorMoreData they grow to the reported sizes
  // (one more for the name) and the same index is read again once.
  for (uint32_t i = 0;; ++i) {
    std::vector<char> name(256);
    std::vector<uint8_t> data(256);
    uint32_t cbName = static_cast<uint32_t>(name.size()), cbData = static_cast<uint32_t>(data.size());
    uint32_t type = 0;
    rc = platform::RegEnumValue(key, i, name.data(), &cbName, &type, data.data(), &cbData);
    if (rc == platform::kErrorMoreData) {
      name.assign(cbName + 1, 0);
      data.assign(cbData, 0);
      cbName = static_cast<uint32_t>(name.size());
      rc = platform::RegEnumValue(key, i, name.data(), &cbName, &type, data.data(), &cbData);
    }
    // kErrorNoMoreItems ends the values normally; any other error stops the whole listing and is
    // returned.
    if (rc == platform::kErrorNoMoreItems) break;
    if (rc != platform::kErrorSuccess) return rc;
    // Cut to the bytes returned, so showData sees the value's exact length.
    data.resize(cbData);
    printValue(std::string(name.data(), cbName), type, data);
  }
  // The blank line ends this key's values; its subkeys follow.
  std::printf("\n");
  // Every subkey name is gathered before any subkey is opened or printed.
  std::vector<std::string> subkeys;
  for (uint32_t i = 0;; ++i) {
    char name[256];
    uint32_t cbName = sizeof(name);
    rc = platform::RegEnumKey(key, i, name, &cbName);
    if (rc == platform::kErrorNoMoreItems) break;
    if (rc != platform::kErrorSuccess) return rc;
    subkeys.emplace_back(name, cbName);
  }
  for (const std::string& sub : subkeys) {
    const std::string subPath = path.empty() ? sub : path + "\\" + sub;
    // Without /s only each direct subkey's full name is listed, after the blank line.
    if (!recurse) {
      std::printf("%s\n", fullName(subPath).c_str());
      continue;
    }
    platform::RegKey child = 0;
    rc = platform::RegOpenKey(key, sub, platform::kRegRead, &child);
    // A key another process deleted meanwhile is skipped.
    if (rc == platform::kErrorFileNotFound) continue;
    if (rc != platform::kErrorSuccess) return rc;
    rc = queryKey(child, subPath, true);
    // The child is closed before its result is checked, so an error deep in the tree still
    // releases each handle on the way back.
    platform::RegCloseKey(child);
    if (rc != platform::kErrorSuccess) return rc;
  }
  return platform::kErrorSuccess;
}

// Opens the key for reading. /v or /ve prints that one value under the key's name and ignores /s;
// otherwise queryKey lists the key.
int runQuery(const Request& r) {
  platform::RegKey key = 0;
  uint32_t rc = platform::RegOpenKey(platform::kRegLocalMachine, r.path, platform::kRegRead, &key);
  if (rc != platform::kErrorSuccess) return fail("query", fullName(r.path), rc);
  if (r.value) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    rc = readValue(key, *r.value, &type, &data);
    // Closed before the result is checked, so both paths release the key.
    platform::RegCloseKey(key);
    if (rc != platform::kErrorSuccess) {
      return fail("query", fullName(r.path) + " value \"" + *r.value + "\"", rc);
    }
    std::printf("%s\n", fullName(r.path).c_str());
    printValue(*r.value, type, data);
    std::printf("\n");
    return 0;
  }
  rc = queryKey(key, r.path, r.recurse);
  platform::RegCloseKey(key);
  return rc == platform::kErrorSuccess ? 0 : fail("query", fullName(r.path), rc);
}

// The data is converted and checked before the key is created, so data that does not fit the type
// makes no key and exits 2.
int runAdd(const Request& r) {
  std::vector<uint8_t> data;
  const std::string text = r.data.value_or("");
  bool ok = true;
  switch (r.type) {
    case platform::kRegSz:
    case platform::kRegExpandSz:
      // The text plus its terminating NUL: "abc" gives 61 62 63 00.
      if (text.find('\0') != std::string::npos) ok = false;
      data.assign(text.begin(), text.end());
      data.push_back(0);
      break;
    case platform::kRegMultiSz: ok = parseMulti(text, r.separator, &data); break;
    // Without /d a REG_DWORD is 0, while the other types get an empty text.
    case platform::kRegDword: ok = parseDword(r.data.value_or("0"), &data); break;
    case platform::kRegBinary: ok = parseBinary(text, &data); break;
    default: ok = false;
  }
  if (!ok) return usage("the data does not fit the type");
  platform::RegKey key = 0;
  uint32_t rc = platform::RegCreateKey(platform::kRegLocalMachine, r.path, &key);
  if (rc != platform::kErrorSuccess) return fail("add", fullName(r.path), rc);
  // Without /v or /ve only the key is made; main refuses /d in that case, so no data is silently
  // dropped.
  if (!r.value) {
    platform::RegCloseKey(key);
    return 0;
  }
  const std::string what = fullName(r.path) + " value \"" + *r.value + "\"";
  if (!r.force) {
    uint32_t cb = 0;
    // Any success from this size-only query counts as existing, whatever the type. The result is
    // then exit 1, not a usage error.
    if (platform::RegQueryValue(key, *r.value, nullptr, nullptr, &cb) == platform::kErrorSuccess) {
      platform::RegCloseKey(key);
      std::fprintf(stderr, "dmireg: add %s: the value exists; /f replaces it\n", what.c_str());
      return 1;
    }
  }
  rc = platform::RegSetValue(key, *r.value, r.type, data.data(), static_cast<uint32_t>(data.size()));
  platform::RegCloseKey(key);
  return rc == platform::kErrorSuccess ? 0 : fail("add", what, rc);
}

// Deletes the whole key when no /v, /ve or /va is given, otherwise one value, or with /va every
// value while the key and its subkeys stay.
int runDelete(const Request& r) {
  // Checked before any key is opened, so no change happens without /f; this is exit 1, not 2.
  if (!r.force) {
    std::fprintf(stderr, "dmireg: delete %s: nothing deleted without /f\n", fullName(r.path).c_str());
    return 1;
  }
  if (!r.value && !r.allValues) {
    // An empty path is the root itself, whether typed as "HKLM" or "HKLM\".
    if (r.path.empty()) return usage("the root key cannot be deleted");
    uint32_t rc = platform::RegDeleteKey(platform::kRegLocalMachine, r.path);
    return rc == platform::kErrorSuccess ? 0 : fail("delete", fullName(r.path), rc);
  }
  platform::RegKey key = 0;
  // Opened with all access, since values are deleted through this handle.
  uint32_t rc = platform::RegOpenKey(platform::kRegLocalMachine, r.path, platform::kRegAllAccess, &key);
  if (rc != platform::kErrorSuccess) return fail("delete", fullName(r.path), rc);
  if (r.value) {
    rc = platform::RegDeleteValue(key, *r.value);
    platform::RegCloseKey(key);
    return rc == platform::kErrorSuccess
               ? 0
               : fail("delete", fullName(r.path) + " value \"" + *r.value + "\"", rc);
  }
  // /va: the names first, then each one (the enumeration shifts as they go).
  std::vector<std::string> names;
  for (uint32_t i = 0;; ++i) {
    std::vector<char> name(256);
    uint32_t cbName = static_cast<uint32_t>(name.size());
    uint32_t cbData = 0;
    rc = platform::RegEnumValue(key, i, name.data(), &cbName, nullptr, nullptr, &cbData);
    // Grows only when the name did not fit; value data is never fetched here.
    if (rc == platform::kErrorMoreData && cbName >= name.size()) {
      name.assign(cbName + 1, 0);
      cbName = static_cast<uint32_t>(name.size());
      rc = platform::RegEnumValue(key, i, name.data(), &cbName, nullptr, nullptr, &cbData);
    }
    if (rc == platform::kErrorNoMoreItems) {
      rc = platform::kErrorSuccess;
      break;
    }
    // An enumeration error stays in rc. The delete loop then stops before its first deletion, and
    // that error is reported.
    if (rc != platform::kErrorSuccess) break;
    names.emplace_back(name.data(), cbName);
  }
  for (const std::string& name : names) {
    if (rc != platform::kErrorSuccess) break;
    rc = platform::RegDeleteValue(key, name);
    // One another process deleted meanwhile is gone as asked.
    if (rc == platform::kErrorFileNotFound) rc = platform::kErrorSuccess;
  }
  platform::RegCloseKey(key);
  return rc == platform::kErrorSuccess ? 0 : fail("delete", fullName(r.path), rc);
}

// "/f" and "-F" both match; "/fx" does not, since the lengths must be equal.
bool isSwitch(const char* arg, const char* name) {
  return (arg[0] == '/' || arg[0] == '-') && equalsNoCase(arg + 1, name);
}

}  // namespace

int main(int argc, char** argv) {
  if (platform::AsksForHelp(argc, argv)) return platform::ShowHelp(kUsage);
  if (platform::AsksForVersion(argc, argv)) return platform::ShowVersion("dmireg");
  // The operation (argv[1]) and the key (argv[2]) are always required, even for delete of the
  // root.
  if (argc < 3) return usage(argc < 2 ? "no operation" : "no key");
  Request r;
  r.op = argv[1];
  if (r.op != "query" && r.op != "add" && r.op != "delete") return usage("unknown operation");
  std::optional<std::string> path = keyPath(argv[2]);
  if (!path) return usage("only HKEY_LOCAL_MACHINE is kept");
  r.path = *path;
  while (!r.path.empty() && r.path.back() == '\\') r.path.pop_back();
  bool sawSeparator = false;
  for (int i = 3; i < argc; ++i) {
    const char* a = argv[i];
    const bool hasNext = i + 1 < argc;
    // Each switch is taken only for the operations its guard allows. /v, /ve and /va may not
    // follow one another. A switch needing an argument is accepted only when one follows. Anything
    // else is a usage error.
    if (isSwitch(a, "v") && hasNext && !r.value && !r.allValues) {
      r.value = argv[++i];
    } else if (isSwitch(a, "ve") && !r.value && !r.allValues) {
      r.value = std::string();
    } else if (isSwitch(a, "va") && r.op == "delete" && !r.value) {
      r.allValues = true;
    } else if (isSwitch(a, "f") && r.op != "query") {
      r.force = true;
    } else if (isSwitch(a, "s") && r.op == "query") {
      r.recurse = true;
    } else if (isSwitch(a, "s") && r.op == "add" && hasNext) {
      r.separator = argv[++i];
      if (r.separator.empty()) return usage("an empty separator");
      sawSeparator = true;
    } else if (isSwitch(a, "t") && r.op == "add" && hasNext) {
      const char* t = argv[++i];
      bool found = false;
      for (const TypeName& tn : kTypes) {
        // REG_NONE is skipped, so it can never be chosen with /t.
        if (tn.type != platform::kRegNone && equalsNoCase(t, tn.name)) {
          r.type = tn.type;
          found = true;
        }
      }
      if (!found) return usage("unknown type");
    } else if (isSwitch(a, "d") && r.op == "add" && hasNext) {
      r.data = argv[++i];
    } else {
      return usage("unknown or misplaced switch");
    }
  }
  // Checked after the loop, so /t and /s may come in either order.
  if (sawSeparator && r.type != platform::kRegMultiSz) return usage("/s is for REG_MULTI_SZ");
  if (r.op == "add" && r.data && !r.value) return usage("/d needs /v or /ve");
  if (r.op == "query") return runQuery(r);
  if (r.op == "add") return runAdd(r);
  // Only delete remains, since main refused any other operation earlier.
  return runDelete(r);
}
