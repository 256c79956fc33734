/*
 * Keeps in memory the names of components, groups and attributes, and the class strings of groups,
 * so callers get a name without reading the database each time. A single static NcState holds an
 * on flag, a completeness flag and the components in the order they were added. Each component has
 * an ordered map of groups, and each group an ordered map of attributes. The getters fall back to
 * a database read when a name is not known, and store what they read when the entry exists. The
 * next-id answers are given only while the cache is on and complete. Any allocation failure or
 * unreadable chain marks the cache incomplete. NameCacheInstallDbHooks hands four of these
 * functions to the database.
 */
#include "servicelayer/runtime/namecache/name_cache.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "common/language_string.h"
#include "servicelayer/db/db_bounds.h"
#include "servicelayer/db/db_hooks.h"
#include "servicelayer/db/db_records.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/platform/language.h"

namespace {

struct NcName {
  // known tells a name not yet read from one set or read as empty text.
  bool known = false;
  std::string text;
};

struct NcAttr {
  NcName name;
};

struct NcGroup {
  NcName name;
  // hasClass is set only by NameCacheSetGroupClass.
  bool hasClass = false;
  std::vector<uint8_t> classString;  // counted
  // Keyed by attribute id; the ordered map lets upper_bound give the next id.
  std::map<uint32_t, NcAttr> attrs;
};

struct NcComponent {
  uint32_t id = 0;
  NcName name;
  // Keyed by group id, ordered for NameCacheNextGroupId.
  std::map<uint32_t, NcGroup> groups;
};

struct NcState {
  bool on = false;
  // Starts true and is cleared by any failed add; only NameCacheClear, and so NameCacheBuild, sets
  // it back.
  bool complete = true;
  // Components in the order they were added.
  std::vector<std::unique_ptr<NcComponent>> components;
  // The last component found, so walks over one component do not search
  // again. Cleared whenever an entry goes.
  NcComponent* lastFound = nullptr;
  // Counts every database name read made by ncReadName, including failed ones.
  uint64_t databaseReads = 0;
};

NcState& nc() {
  static NcState state;
  return state;
}

NcComponent* ncFind(uint32_t id) {
  NcState& s = nc();
  // The cached pointer is checked first, so repeated calls for one component skip the linear
  // search.
  if (s.lastFound != nullptr && s.lastFound->id == id) return s.lastFound;
  for (auto& c : s.components) {
    if (c->id == id) {
      s.lastFound = c.get();
      return s.lastFound;
    }
  }
  return nullptr;
}

NcGroup* ncFindGroup(uint32_t component, uint32_t group) {
  NcComponent* c = ncFind(component);
  if (c == nullptr) return nullptr;
  auto it = c->groups.find(group);
  return it == c->groups.end() ? nullptr : &it->second;
}

void ncSetName(NcName* n, const char* name) {
  if (name == nullptr) return;
  n->text = name;
  n->known = true;
}

char* ncCopy(const std::string& text) {
  // Allocated with malloc so the caller releases it with free; null when allocation fails.
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// Runs `add`, turning an allocation failure into an incomplete cache.
template <typename F>
int ncGuard(F add) {
  // While the cache is off, adds do nothing and return 0 without marking the cache incomplete.
  if (!nc().on) return 0;
  try {
    add();
    return 1;
  } catch (const std::bad_alloc&) {
    nc().complete = false;
    return 0;
  }
}

NcComponent& ncComponentEntry(uint32_t id) {
  NcComponent* c = ncFind(id);
  if (c != nullptr) return *c;
  auto entry = std::make_unique<NcComponent>();
  entry->id = id;
  // Entries are held by unique_ptr, so lastFound and other entry pointers stay valid when the
  // vector grows.
  nc().components.push_back(std::move(entry));
  nc().lastFound = nc().components.back().get();
  return *nc().lastFound;
}

NcGroup& ncGroupEntry(uint32_t component, uint32_t group) {
  // operator[] creates the group entry when it is absent.
  return ncComponentEntry(component).groups[group];
}

// The group's attributes from the database; false when the chain cannot
// be read.
bool ncAddAttrs(NcGroup& g, uint32_t component, uint32_t group) {
  return DbWalkChain(DbFirstAttributeRef(component, group), kDbAttrSize, kDbAttrNext,
                     [&](DbRef ref) {
                       uint32_t id = 0;
                       // try_emplace keeps an existing attribute and its cached name; a record
                       // whose id cannot be read is skipped without failing the walk.
                       if (DbGetField32(ref, kDbRecId, &id)) g.attrs.try_emplace(id);
                       return true;
                     });
}

bool ncAddTree(uint32_t component) {
  NcComponent& c = ncComponentEntry(component);
  std::vector<uint32_t> ids;
  // Group ids are collected first, and then each group's attributes are read.
  bool ok = DbWalkChain(DbFirstGroupRef(component), kDbGroupSize, kDbGroupNext, [&](DbRef ref) {
    uint32_t id = 0;
    if (DbGetField32(ref, kDbRecId, &id)) ids.push_back(id);
    return true;
  });
  // ncAddAttrs is called before the &&, so it runs for every group even after a failure; any
  // failure makes the result false.
  for (uint32_t id : ids) ok = ncAddAttrs(c.groups[id], component, id) && ok;
  return ok;
}

// True when the selected variant of `component` is "unicode" text.
bool ncVariantIsUnicode(uint32_t component) {
  const uint8_t* lang = DbGetComponentLanguage(component);
  if (lang == nullptr) return false;
  uint32_t encoding = 0;
  uint32_t length = 0;
  // A non-zero result from LangNormalize is treated as not unicode.
  return LangNormalize(reinterpret_cast<const char*>(lang + kDbStringHeader),
                       bytes::Get32(lang), nullptr, &length, &encoding) == 0 &&
         encoding == kLangEncodingUnicode;
}

// The text of a counted name string read from the database.
bool ncNameText(const uint8_t* counted, bool unicode, std::string* out) {
  if (counted == nullptr) return false;
  if (unicode) {
    char* ansi = nullptr;
    if (!DmiStringToAnsi(counted, &ansi)) return false;
    out->assign(ansi);
    std::free(ansi);
    return true;
  }
  uint32_t size = bytes::Get32(counted);
  const char* text = reinterpret_cast<const char*>(counted + kDbStringHeader);
  while (size != 0 && text[size - 1] == '\0') --size;
  out->assign(text, size);
  return true;
}

// Reads a name (level 1 component, 2 group, 3 attribute) with the current
// language.
bool ncReadName(int level, uint32_t component, uint32_t group, uint32_t attribute,
                std::string* out) {
  ++nc().databaseReads;
  // Whether text is unicode is decided per component, from its selected language.
  bool unicode = ncVariantIsUnicode(component);
  const uint8_t* record = level == kDbLevelComponent ? DbFindComponent(component)
                          : level == kDbLevelGroup   ? DbFindGroup(component, group)
                                                     : DbFindAttribute(component, group, attribute);
  return record != nullptr && ncNameText(DbGetName(record), unicode, out);
}

// The cached name of `n`, else the database's (cached when the cache has
// the entry).
char* ncGetName(NcName* n, int level, uint32_t component, uint32_t group, uint32_t attribute) {
  // n is null when the cache is off or has no entry; the name is then read but not stored.
  if (n != nullptr && n->known) return ncCopy(n->text);
  std::string text;
  try {
    if (!ncReadName(level, component, group, attribute, &text)) return nullptr;
    if (n != nullptr) {
      n->text = text;
      n->known = true;
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return ncCopy(text);
}

}  // namespace

int NameCacheBuild() {
  NameCacheClear();
  NcState& s = nc();
  // The cache is turned on before the walk because ncGuard does nothing while it is off.
  s.on = true;
  uint32_t id = 0;
  // Starting from 0, each call writes the next component id into id; the loop ends when it returns
  // null.
  while (DbNextComponent(id, &id) != nullptr) {
    uint32_t component = id;
    if (!ncGuard([&] {
          if (!ncAddTree(component)) s.complete = false;
        }))
      s.complete = false;
  }
  return s.complete ? 1 : 0;
}

void NameCacheClear() {
  NcState& s = nc();
  s.lastFound = nullptr;
  // After a clear, getters go to the database and the next-id functions return 0.
  s.components.clear();
  s.on = false;
  s.complete = true;
}

bool NameCacheIsOn() { return nc().on; }
bool NameCacheIsComplete() { return nc().on && nc().complete; }

int NameCacheAddComponentTree(uint32_t component) {
  return ncGuard([&] {
    if (!ncAddTree(component)) nc().complete = false;
  });
}

int NameCacheAddComponent(uint32_t component, const char* name) {
  return ncGuard([&] { ncSetName(&ncComponentEntry(component).name, name); });
}

int NameCacheAddGroup(uint32_t component, uint32_t group, const char* name) {
  return ncGuard([&] { ncSetName(&ncGroupEntry(component, group).name, name); });
}

int NameCacheAddAttr(uint32_t component, uint32_t group, uint32_t attribute, const char* name) {
  return ncGuard([&] { ncSetName(&ncGroupEntry(component, group).attrs[attribute].name, name); });
}

int NameCacheAddGroupAttrs(uint32_t component, uint32_t group) {
  return ncGuard([&] {
    if (!ncAddAttrs(ncGroupEntry(component, group), component, group)) nc().complete = false;
  });
}

int NameCacheInsertGroup(uint32_t component, uint32_t group) {
  return NameCacheAddGroupAttrs(component, group);
}

void NameCacheSetGroupClass(uint32_t component, uint32_t group, const uint8_t* classString) {
  // Only groups the cache knows: a component being installed is added once
  // its install is committed.
  NcGroup* known = nc().on ? ncFindGroup(component, group) : nullptr;
  if (classString == nullptr || known == nullptr) return;
  ncGuard([&] {
    NcGroup& g = *known;
    // The copy spans the count and its header: a count of 10 copies 10 + kDbStringHeader bytes.
    uint32_t size = bytes::Get32(classString) + kDbStringHeader;
    g.classString.assign(classString, classString + size);
    g.hasClass = true;
  });
}

void NameCacheRemoveComponent(uint32_t component, bool namesOnly) {
  NcState& s = nc();
  // lastFound is cleared before any erase so it never points at a freed component.
  s.lastFound = nullptr;
  for (auto it = s.components.begin(); it != s.components.end(); ++it) {
    NcComponent& c = **it;
    if (c.id != component) continue;
    // With namesOnly the ids stay, so next-id answers still work, but the names are forgotten and
    // read again on the next request.
    if (!namesOnly) {
      s.components.erase(it);
      return;
    }
    c.name = NcName{};
    for (auto& [gid, g] : c.groups) {
      g.name = NcName{};
      for (auto& [aid, a] : g.attrs) a.name = NcName{};
    }
    return;
  }
}

void NameCacheRemoveGroup(uint32_t component, uint32_t group, bool namesOnly) {
  // lastFound is cleared, then ncFind sets it again to this component, whose entry is not erased
  // here.
  nc().lastFound = nullptr;
  NcComponent* c = ncFind(component);
  if (c == nullptr) return;
  auto it = c->groups.find(group);
  if (it == c->groups.end()) return;
  if (!namesOnly) {
    c->groups.erase(it);
    return;
  }
  it->second.name = NcName{};
  for (auto& [aid, a] : it->second.attrs) a.name = NcName{};
}

char* NameCacheGetComponentName(uint32_t component) {
  NcComponent* c = nc().on ? ncFind(component) : nullptr;
  return ncGetName(c ? &c->name : nullptr, kDbLevelComponent, component, 0, 0);
}

char* NameCacheGetGroupName(uint32_t component, uint32_t group) {
  NcGroup* g = nc().on ? ncFindGroup(component, group) : nullptr;
  return ncGetName(g ? &g->name : nullptr, kDbLevelGroup, component, group, 0);
}

char* NameCacheGetAttrName(uint32_t component, uint32_t group, uint32_t attribute) {
  NcGroup* g = nc().on ? ncFindGroup(component, group) : nullptr;
  NcAttr* a = nullptr;
  if (g != nullptr) {
    auto it = g->attrs.find(attribute);
    if (it != g->attrs.end()) a = &it->second;
  }
  return ncGetName(a ? &a->name : nullptr, kDbLevelAttribute, component, group, attribute);
}

const uint8_t* NameCacheGetGroupClass(uint32_t component, uint32_t group) {
  NcGroup* g = nc().on ? ncFindGroup(component, group) : nullptr;
  // The pointer is into the cached vector and stays valid until the group's class is set again or
  // the group or its component is removed.
  return g != nullptr && g->hasClass ? g->classString.data() : nullptr;
}

int NameCacheNextGroupId(uint32_t component, uint32_t group, uint32_t* next) {
  // 0 means the cache gives no answer; 1 with *next 0 means no later group. For groups {1, 3, 7},
  // group 3 gives 7, and group 7 gives 0.
  if (!NameCacheIsComplete()) return 0;
  NcComponent* c = ncFind(component);
  if (c == nullptr) return 0;
  auto it = c->groups.upper_bound(group);
  *next = it == c->groups.end() ? 0 : it->first;
  return 1;
}

int NameCacheNextAttrId(uint32_t component, uint32_t group, uint32_t attribute, uint32_t* next) {
  if (!NameCacheIsComplete()) return 0;
  NcGroup* g = ncFindGroup(component, group);
  if (g == nullptr) return 0;
  // Works like NameCacheNextGroupId over the group's attribute ids.
  auto it = g->attrs.upper_bound(attribute);
  *next = it == g->attrs.end() ? 0 : it->first;
  return 1;
}

uint64_t NameCacheDatabaseReads() { return nc().databaseReads; }

void NameCacheInstallDbHooks() {
  // The table is static so the pointer given to the database stays valid.
  static const DbNameCacheHooks hooks{
      NameCacheNextGroupId,
      NameCacheNextAttrId,
      NameCacheGetGroupClass,
      NameCacheSetGroupClass,
  };
  DbSetNameCacheHooks(&hooks);
}
