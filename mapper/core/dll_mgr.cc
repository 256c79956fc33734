/*
 * Finds, loads and calls mapping plug-ins: libraries in one directory, named "*" plus
 * kMappingPluginSuffix, that export kMappingPluginEntry, one function taking an operation code and
 * three untyped pointers. BuildGroupInfoTable lists the directory once and loads each plug-in just
 * long enough to record which group classes it serves, and in which languages. KnownClass looks a
 * class up in that table, keeps its plug-in in loaded_ and counts a reference for each group
 * record handle it returns. The typed requests find a handle's plug-in by asking each loaded one
 * whether it owns the handle, and Release unloads a plug-in when its last handle goes. One
 * process-wide instance and its table are guarded by m_hMutex, which several methods take again on
 * a thread that already holds it.
 */
#include "mapper/core/dll_mgr.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <string_view>

#include "mapper/core/event_logger.h"
#include "platform/os/file.h"
#include "platform/os/path_trust.h"
#include "platform/os/text.h"

// GetGroupDefinition and GetKeyIds hand a DmiString and a DmiAttributeIds through the plug-in's
// untyped out pointer, so the plug-in's own types must match them in size and field offset.
static_assert(sizeof(MifCountedText) == sizeof(DmiString) &&
              offsetof(MifCountedText, text) == offsetof(DmiString, body));
static_assert(sizeof(MifIdList) == sizeof(DmiAttributeIds) &&
              offsetof(MifIdList, ids) == offsetof(DmiAttributeIds, list));

namespace {

// The source name the manager's log lines carry.
constexpr const char kSourceName[] = "cdllmgr";

// Logs an allocation failure with the line number of the site that caught it.
void LogNewFailed(int line) {
  CEventLogger::GetInstance()->LogEvent(std::string(kSourceName) + ": line: " +
                                        std::to_string(line) + ": new() failed.");
}

// Folds only ASCII A to Z; every other character must match exactly.
constexpr char16_t FoldAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c; }

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char16_t x, char16_t y) { return FoldAscii(x) == FoldAscii(y); });
}

}  // namespace

// Made by the first GetInstance and freed by DestroyInstance.
CDllMgr* CDllMgr::m_pInstance = nullptr;
constinit platform::CriticalSection CDllMgr::m_hMutex;

// CWendle

void CWendle::Reset() {
  // Leaves the wrapper unloaded, with no module, no entry function, no references and no file
  // name; loadError_ is left as it was.
  module_.Close();
  execute_ = nullptr;
  refCount_ = 0;
  fileName_.clear();
}

int32_t CWendle::Load(const std::string& directory, const std::string& file) {
  fileName_ = file;
  const std::string path = platform::JoinPath(directory, file);
  std::string why;
  if (platform::GetPathKind(path) != platform::PathKind::kFile) {
    why = "is no regular file";
  } else {
    module_ = platform::Module::Load(path);
    if (module_.loaded()) {
      execute_ = module_.SymbolAs<MifExecuteFn>(kMappingPluginEntry);
      if (execute_ == nullptr) why = std::string("has no entry ") + kMappingPluginEntry;
    } else {
      why = platform::Module::LastLoadError();
    }
  }
  // On a fresh wrapper execute_ is still null after each failure above (not a regular file, the
  // library does not load, no entry), so this one check covers all three. The reason set here
  // outlasts the Reset.
  if (execute_ == nullptr) {
    Reset();
    loadError_ = why;
    return E_FAIL;
  }
  return S_OK;
}

// force drops every reference at once; otherwise one is dropped. The method returns the references
// left and unloads at zero or below. With 2 references a plain release returns 1 and keeps the
// module. With 1 it unloads and returns 0, as does a plain release with none counted, where the
// count becomes -1.
int32_t CWendle::Release(bool force) {
  refCount_ = force ? 0 : refCount_ - 1;
  if (refCount_ > 0) return refCount_;
  Reset();
  return 0;
}

// S_OK when the plug-in claims `handle` as one of its group records; Owner routes requests by this
// answer.
int32_t CWendle::OwnsGroup(void* handle) { return Execute(MifOpOwnsGroup, handle, nullptr, nullptr); }

// An unloaded wrapper answers E_FAIL without calling anything.
int32_t CWendle::Execute(uint32_t op, void* target, void* in, void* out) {
  return execute_ != nullptr ? execute_(op, target, in, out) : E_FAIL;
}

// CDllMgr: instance

CDllMgr* CDllMgr::GetInstance() {
  platform::CriticalSectionGuard lock(m_hMutex);
  // Made once under the lock; null when it cannot be allocated, and a later call then tries again.
  if (m_pInstance == nullptr) m_pInstance = new (std::nothrow) CDllMgr();
  return m_pInstance;
}

void CDllMgr::DestroyInstance() {
  platform::CriticalSectionGuard lock(m_hMutex);
  // The destructor runs ReleaseAll, which takes m_hMutex again on this thread while it is held
  // here.
  delete m_pInstance;
  m_pInstance = nullptr;
}

CDllMgr::~CDllMgr() { ReleaseAll(); }

// The table

int32_t CDllMgr::BuildGroupInfoTable(const std::string& directory) {
  platform::CriticalSectionGuard lock(m_hMutex);
  // The table is built once: a second call fails until ReleaseAll clears built_. An empty listing
  // returns before built_ is set, so that call can be retried.
  if (built_) return E_FAIL;
  try {
    directory_ = directory;
    problems_.clear();
    // One listing: a file that appears later is not in the table.
    std::vector<std::string> files;
    const std::string pattern = platform::JoinPath(directory, std::string("*") + kMappingPluginSuffix);
    if (!platform::ListFiles(pattern, &files)) files.clear();
    // Sorted so that the table follows the file names. FindGroup takes the first match, so when
    // two plug-ins serve the same class and language, the one whose file name sorts first wins.
    std::sort(files.begin(), files.end());
    if (files.empty()) {
      CEventLogger::GetInstance()->LogEvent(std::string(kSourceName) + ": line: " +
                                            std::to_string(__LINE__) + ": No DLL found in " +
                                            directory + ".");
      NoteProblem("no mapping plug-in (*" + std::string(kMappingPluginSuffix) + ") in " + directory);
      return E_FAIL;
    }
    table_.reserve(files.size());
    // A directory that other accounts can change loads nothing, but the table still counts as
    // built: the call returns S_OK with an empty table and the reason in problems_.
    if (platform::IsSafeFromOtherAccounts(directory)) {
      for (const std::string& file : files) AddGroupInfoFromDLL(file);
    } else {
      CEventLogger::GetInstance()->LogEvent(std::string(kSourceName) + ": line: " +
                                            std::to_string(__LINE__) + ": " + directory +
                                            " can be changed by other accounts: no DLL loaded.\n");
      NoteProblem(directory + " can be changed by other accounts: no mapping plug-in loaded");
    }
  } catch (const std::bad_alloc&) {
    LogNewFailed(__LINE__);
    // Drops whatever was added, so a later call starts over; problems_ is kept.
    ReleaseAll();
    return E_FAIL;
  }
  built_ = true;
  return S_OK;
}

// Joins reasons with "; ": noting "a" then "b" gives "a; b". Callers hold m_hMutex.
void CDllMgr::NoteProblem(const std::string& words) {
  if (!problems_.empty()) problems_ += "; ";
  problems_ += words;
}

std::string CDllMgr::LoadProblems() {
  platform::CriticalSectionGuard lock(m_hMutex);
  return problems_;
}

// Checks the file's own rights as well as the directory's, loads the plug-in only to read its
// group list, then forces it unloaded. A plug-in whose count call fails or reports no groups still
// gets an entry, with no pairs.
void CDllMgr::AddGroupInfoFromDLL(const std::string& fileName) {
  const std::string path = platform::JoinPath(directory_, fileName);
  if (!platform::IsSafeFromOtherAccounts(path)) {
    NoteProblem(path + " can be changed by other accounts: not loaded");
    return;
  }
  CWendle dll;
  if (dll.Load(directory_, fileName) != S_OK) {
    NoteProblem(path + " does not load as a mapping plug-in: " + dll.LoadError());
    return;
  }
  DLLInfo& info = table_.emplace_back();
  info.fileName = fileName;
  int32_t count = 0;
  if (dll.Execute(MifOpGetGroupCount, nullptr, nullptr, &count) == S_OK && count > 0) {
    info.groupCount = count;
    info.pairs.resize(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      MifGroupRecord* record = nullptr;
      if (dll.Execute(MifOpGetGroupByIndex, &i, nullptr, &record) != S_OK || record == nullptr ||
          record->name == nullptr) {
        // A record that cannot be read leaves its pair as resize made it, so the pair indices
        // still match the plug-in's indices.
        continue;
      }
      DLLGroupPair& pair = info.pairs[static_cast<size_t>(i)];
      // nameLength counts bytes. The name is cut at that many UTF-16 units or at its first null,
      // whichever comes first: nameLength 10 allows 5 units, so a null-terminated name of 4 units
      // keeps all 4.
      const size_t units = record->nameLength / sizeof(char16_t);
      pair.className.assign(record->name, std::u16string_view(record->name).substr(0, units).size());
      // The pair keeps the stored pointer. When it is null because storing failed, FindGroup
      // treats the pair as matching no requested language.
      pair.language = GetLangIndex(record->language);
    }
  }
  dll.Release(true);
}

int32_t CDllMgr::GroupInfoTableBuilt() {
  platform::CriticalSectionGuard lock(m_hMutex);
  return built_ ? 1 : 0;
}

void CDllMgr::UnloadDlls() {
  // Unloads regardless of references. Handles already given out then have no owner, and every
  // request on them fails.
  for (auto& dll : loaded_) dll->Release(true);
  loaded_.clear();
}

// Returns the manager to its unbuilt state, so BuildGroupInfoTable can run again; problems_ stays.
// This also runs from the destructor and from BuildGroupInfoTable's failure path while m_hMutex is
// held.
void CDllMgr::ReleaseAll() {
  platform::CriticalSectionGuard lock(m_hMutex);
  directory_.clear();
  UnloadDlls();
  table_.clear();
  languages_.clear();
  built_ = false;
}

// Stores each language once: a null language is stored as the empty text, and equal texts,
// compared exactly, share one stored string. Returns null only when storing a new one fails.
const std::u16string* CDllMgr::GetLangIndex(const char16_t* language) {
  platform::CriticalSectionGuard lock(m_hMutex);
  const std::u16string_view wanted = language != nullptr ? language : u"";
  for (const std::u16string& l : languages_) {
    if (l == wanted) return &l;
  }
  try {
    return &languages_.emplace_back(wanted);
  } catch (const std::bad_alloc&) {
    LogNewFailed(__LINE__);
    return nullptr;
  }
}

// Class handles

int32_t CDllMgr::FindGroup(const char16_t* cls, const char16_t* language, DLLInfo** info) {
  // The class must match exactly, case included. A null or empty language matches any pair, even
  // one with no language, while a given language matches with ASCII case ignored. The first pair
  // in table order wins. Callers hold m_hMutex.
  const std::u16string_view wanted = cls != nullptr ? cls : u"";
  const bool anyLanguage = language == nullptr || language[0] == 0;
  for (DLLInfo& entry : table_) {
    for (const DLLGroupPair& pair : entry.pairs) {
      if (pair.className != wanted) continue;
      if (!anyLanguage && (pair.language == nullptr || !EqualsNoCase(*pair.language, language))) {
        continue;
      }
      *info = &entry;
      return S_OK;
    }
  }
  return E_FAIL;
}

// Matches the file name alone; every plug-in is loaded from directory_.
CWendle* CDllMgr::AlreadyLoaded(const std::string& fileName) {
  for (auto& dll : loaded_) {
    if (dll->FileName() == fileName) return dll.get();
  }
  return nullptr;
}

int32_t CDllMgr::LoadDLL(DLLInfo* info, CWendle** dll) {
  if (CWendle* loaded = AlreadyLoaded(info->fileName)) {
    *dll = loaded;
    return S_OK;
  }
  try {
    auto fresh = std::make_unique<CWendle>();
    // The file's rights are checked again at load time, since the file may have changed after the
    // table was built. On either failure `fresh` is discarded and nothing joins loaded_.
    if (!platform::IsSafeFromOtherAccounts(platform::JoinPath(directory_, info->fileName)) ||
        fresh->Load(directory_, info->fileName) != S_OK) {
      return E_FAIL;
    }
    *dll = fresh.get();
    // Joins loaded_ with no references; KnownClass then adds one, or removes the wrapper again.
    loaded_.push_back(std::move(fresh));
    return S_OK;
  } catch (const std::bad_alloc&) {
    LogNewFailed(__LINE__);
    return E_FAIL;
  }
}

int32_t CDllMgr::KnownClass(const char16_t* cls, const char16_t* language,
                            MifGroupRecord** handle) {
  if (cls == nullptr || handle == nullptr) return E_FAIL;
  platform::CriticalSectionGuard lock(m_hMutex);
  DLLInfo* info = nullptr;
  CWendle* dll = nullptr;
  if (FindGroup(cls, language, &info) != S_OK || LoadDLL(info, &dll) != S_OK) return E_FAIL;
  MifGroupRecord* record = nullptr;
  // The plug-in's status is passed back unchanged. Only S_OK counts a reference, which keeps the
  // plug-in loaded until Release gets this handle.
  const int32_t rc = dll->Execute(MifOpKnownClass, const_cast<char16_t*>(cls),
                                  const_cast<char16_t*>(language), &record);
  if (rc == S_OK) {
    dll->AddReference();
    *handle = record;
  } else if (dll->References() == 0) {
    // Loaded for this call only: nothing holds it.
    loaded_.remove_if([dll](const auto& d) { return d.get() == dll; });
  }
  return rc;
}

int32_t CDllMgr::KnownClass(const char* cls, const char* language, MifGroupRecord** handle) {
  // Null texts become empty ones. A null language here still matches any pair in FindGroup, but it
  // reaches the plug-in as an empty text rather than as null.
  const std::u16string wideClass = platform::U16FromAnsi(cls != nullptr ? cls : "");
  const std::u16string wideLanguage = platform::U16FromAnsi(language != nullptr ? language : "");
  return KnownClass(wideClass.c_str(), wideLanguage.c_str(), handle);
}

// The first loaded plug-in, in load order, that claims the handle; null when none does. Callers
// hold m_hMutex.
CWendle* CDllMgr::Owner(void* handle) {
  for (auto& dll : loaded_) {
    if (dll->OwnsGroup(handle) == S_OK) return dll.get();
  }
  return nullptr;
}

void CDllMgr::Release(MifGroupRecord* handle) {
  platform::CriticalSectionGuard lock(m_hMutex);
  // A handle that no loaded plug-in claims is ignored; otherwise one reference goes, and the
  // plug-in is unloaded with its last one.
  CWendle* dll = Owner(handle);
  if (dll == nullptr) return;
  if (dll->Release(false) <= 0) {
    loaded_.remove_if([dll](const auto& d) { return d.get() == dll; });
  }
}

// Typed requests

int32_t CDllMgr::Execute(MifOperationType op, void* target, void* in, void* out) {
  // The lock is held across the plug-in call, so calls made through the manager never overlap; a
  // target that no loaded plug-in claims gets E_FAIL.
  platform::CriticalSectionGuard lock(m_hMutex);
  CWendle* dll = Owner(target);
  return dll != nullptr ? dll->Execute(op, target, in, out) : E_FAIL;
}

int32_t CDllMgr::GetAttributeCount(MifGroupRecord* handle, int32_t* count) {
  return Execute(MifOpGetAttributeCount, handle, nullptr, count);
}

int32_t CDllMgr::GetAttributeDataType(MifGroupRecord* handle, uint32_t id, DmiDataType* type) {
  return Execute(MifOpGetAttributeDataType, handle, &id, type);
}

int32_t CDllMgr::GetAttributeAccess(MifGroupRecord* handle, uint32_t id, DmiAccessMode* access) {
  return Execute(MifOpGetAttributeAccess, handle, &id, access);
}

int32_t CDllMgr::PromoteAccess(MifGroupRecord* handle, uint32_t id) {
  return Execute(MifOpPromoteAccess, handle, &id, nullptr);
}

int32_t CDllMgr::ChangeValue(MifGroupRecord* handle, uint32_t id, const char16_t* name,
                             const char16_t* value) {
  // The plug-in gets one text, "name = value", as `in`: name u"Size" and value u"10" give u"Size =
  // 10", and a null part becomes empty. `line` lives until the call returns.
  std::u16string line(name != nullptr ? name : u"");
  line += u" = ";
  line += value != nullptr ? value : u"";
  return Execute(MifOpChangeValue, handle, &id, line.data());
}

int32_t CDllMgr::GetGroupDefinition(MifGroupRecord* handle, DmiString* definition) {
  return Execute(MifOpGetGroupDefinition, handle, nullptr, definition);
}

int32_t CDllMgr::GetStringDefinition(MifGroupRecord* handle, int32_t id, const char16_t** text) {
  return Execute(MifOpGetStringDefinition, handle, &id, text);
}

int32_t CDllMgr::GetKeyIds(MifGroupRecord* handle, DmiAttributeIds* ids) {
  return Execute(MifOpGetKeyIds, handle, nullptr, ids);
}

int32_t CDllMgr::IsKey(MifGroupRecord* handle, uint32_t id) {
  return Execute(MifOpIsKey, handle, &id, nullptr);
}

// The forms keyed by class-name text fail at once without asking any plug-in.
int32_t CDllMgr::GetAttributeCount(const char16_t*, int32_t*) { return E_FAIL; }
int32_t CDllMgr::GetAttributeDataType(const char16_t*, uint32_t, DmiDataType*) { return E_FAIL; }
int32_t CDllMgr::GetAttributeAccess(const char16_t*, uint32_t, DmiAccessMode*) { return E_FAIL; }
int32_t CDllMgr::PromoteAccess(const char16_t*, uint32_t) { return E_FAIL; }
int32_t CDllMgr::GetGroupDefinition(const char16_t*, DmiString*) { return E_FAIL; }
int32_t CDllMgr::IsKey(const char16_t*, uint32_t) { return E_FAIL; }
