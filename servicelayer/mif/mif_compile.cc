/*
 * Drives one compilation of a MIF source and renders the resulting model as text. MifCompile opens
 * the source and the token table, lets TokTableBuild read the source into tokens, and closes the
 * source. Only when that stage stays below fatal severity does it reset and run the parser, whose
 * severity it returns; *io says which file failed to open. MifModelDump walks the language,
 * component, paths, enumerations, groups with their attributes, and tables with their cells,
 * printing one line per record through the helpers above it.
 */
#include "servicelayer/mif/mif_compile.h"

#include <cinttypes>
#include <algorithm>
#include <cstdio>

#include "base/bytes.h"
#include "servicelayer/mif/mif_attribute.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_group.h"
#include "servicelayer/mif/mif_lexer.h"
#include "servicelayer/mif/mif_parser.h"
#include "servicelayer/mif/mif_source.h"
#include "servicelayer/mif/mif_table.h"
#include "servicelayer/mif/mif_token_table.h"
#include "servicelayer/platform/os_locks.h"

namespace {

// A text of the source's encoding, shown as 8-bit text in quotes.
std::string quoted(const uint8_t* bytes, uint32_t cb) {
  std::string out = "\"";
  bool wide = TokTableCharWidth() == 2;
  for (uint32_t i = 0; i + (wide ? 1 : 0) < cb; i += wide ? 2 : 1) {
    uint32_t c = wide ? bytes::Get16(bytes + i) : bytes[i];
    char buf[16];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "\\u{%04" PRIX32 "}", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string counted(const uint8_t* c) {
  if (c == nullptr) return "none";
  return quoted(MifCountedBytes(c), MifCountedLength(c));
}

// 8-bit counted strings (classes, file names) look the same in both.
std::string narrow(const uint8_t* c) {
  if (c == nullptr) return "none";
  return "\"" + std::string(reinterpret_cast<const char*>(MifCountedBytes(c)), MifCountedLength(c)) +
         "\"";
}

std::string text(DbRef ref) { return counted(TokGetString(ref)); }

// Formats a stored value by its form. Path values and string types print as quoted text, 4 and 8
// bytes as unsigned decimal (so an Integer -5 prints 4294967291), and any other size as date text.
std::string value(uint32_t type, bool path, const uint8_t* v, uint32_t size) {
  if (v == nullptr) return "none";
  if (path) return "path " + counted(v);
  if (type == kMifTypeOctetString || type == kMifTypeDisplayString) return counted(v);
  char buf[32];
  if (size == 4) {
    std::snprintf(buf, sizeof buf, "%" PRIu32, bytes::Get32(v));
    return buf;
  }
  if (size == 8) {
    std::snprintf(buf, sizeof buf, "%" PRIu64, bytes::Get64(v));
    return buf;
  }
  return "\"" + std::string(reinterpret_cast<const char*>(v), std::min(size, kMifDateChars)) + "\"";
}

void line(std::string* out, const std::string& s) {
  *out += s;
  *out += '\n';
}

std::string num(uint64_t n) { return std::to_string(n); }

}  // namespace

int16_t MifCompile(const char* source, const char* tokenTable, MifCompileIo* io) {
  // Compilation works on the shared parse context, so the caller must hold the global lock.
  OsAssertGlobalLockHeld();
  *io = MifCompileIo::kOk;
  uint16_t rc = MifSrcOpen(source);
  if (rc != 0) {
    *io = rc == 1 ? MifCompileIo::kSourceMissing : MifCompileIo::kSourceShort;
    return kMifFatalResult;
  }
  if (TokTableOpen(tokenTable) != 0) {
    MifSrcClose();
    *io = MifCompileIo::kTokenTable;
    return kMifFatalResult;
  }
  MifLexReset();
  int16_t severity = TokTableBuild();
  // The source is closed once tokens are built, and a fatal severity from that stage skips
  // parsing.
  MifSrcClose();
  if (severity >= kMifFatalResult) return severity;
  MifParseReset();
  return MifParseComponent();
}

std::string MifModelDump() {
  std::string out;
  line(&out, "language " + narrow(MifComponentGetLanguage()));
  line(&out, "component " + counted(MifComponentGetName()));
  line(&out, "description " + text(MifCtx().parse.description));
  line(&out, "pragma " + text(MifCtx().parse.pragma));
  for (uint32_t n = 1; n <= MifPathCount(); ++n) {
    std::string s = "path " + counted(MifPathGetName(n));
    for (uint32_t m = 1; m <= MifPathOsCount(n); ++m) {
      const uint8_t* file = MifPathGetFile(n, m);
      // Each OS entry prints as its environment keyword name, found by offsetting the stored OS
      // number by kMifEnvKeywordBase; a null file prints as direct.
      s += " " + std::string(MifLexEnvName(static_cast<uint16_t>(MifPathGetOs(n, m) + kMifEnvKeywordBase))) +
           "=" + (file == nullptr ? std::string("direct") : narrow(file));
    }
    line(&out, s);
  }
  for (const MifEnum* e = MifEnumFirst(); e != nullptr; e = e->next) {
    std::string s = "enum " + counted(e->name);
    if (e->group != nullptr) s += " of group " + num(e->group->id) + " attr " + num(e->attrId);
    for (const MifEnumEntry* x = e->first; x != nullptr; x = x->next) {
      s += " " + std::to_string(x->value) + "=" + text(x->symbol);
    }
    line(&out, s);
  }
  for (const MifGroup* g = MifGroupFirst(); g != nullptr; g = g->next) {
    std::string s = "group " + num(g->id) + " class " + narrow(g->klass) + " name " + counted(g->name) +
                    " keys";
    for (uint32_t i = 0; i < g->keyCount; ++i) s += " " + num(g->keys[i]);
    if (g->tmpl != nullptr) s += " from " + counted(g->tmpl->name);
    line(&out, s);
    line(&out, "  description " + text(g->description) + " pragma " + text(g->pragma));
    for (const MifAttr* a = g->firstAttr; a != nullptr; a = a->nextInGroup) {
      line(&out, "  attr " + num(a->id) + " " + counted(a->name) + " access " + num(a->access) +
                     " storage " + std::to_string(a->storage) + " type " + num(a->type) + " size " +
                     num(a->size) + " enum " + (a->enumeration == nullptr ? "none" : "yes") +
                     " value " + value(a->type, a->pathValue != 0, a->value, a->valueSize));
      line(&out, "    description " + text(a->description) + " pragma " + text(a->pragma));
    }
  }
  for (const MifTable* t = MifTableFirst(); t != nullptr; t = t->next) {
    line(&out, "table " + num(t->groupId) + " cells " + num(t->cellCount));
    const MifGroup* g = MifGroupFind(t->groupId);
    for (const MifCell* c = t->first; c != nullptr; c = c->next) {
      // A cell's type comes from its table's group through MifAttrGetType. It is 0 when the group
      // is missing, which leaves value() to choose a format by size alone.
      uint32_t type = g == nullptr ? 0 : MifAttrGetType(g, c->attrId);
      line(&out, "  cell " + num(c->attrId) + " " +
                     value(type, c->kind == kMifCellPath, c->value, c->valueSize));
    }
  }
  return out;
}
