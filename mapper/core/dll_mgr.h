// CDllMgr: the mapper's mapping-DLL manager. It finds the mapping plug-ins
// of a folder (include/mapper/mapping_plugin.h), keeps a table of the group
// classes each answers for, loads a plug-in when one of its classes is
// first asked for, and forwards typed requests to the plug-in that owns a
// class handle.
//
// Contract:
// - The mapper builds the table from its program directory
//   (platform::ProgramDirectory(), from /proc/self/exe), never from the
//   current directory or the command line: BuildGroupInfoTable(dir) looks
//   at the files of `dir` whose names end in kMappingPluginSuffix, in byte
//   order of their names, so "the first in the table wins" is the same on
//   every machine. A file is taken only when it and `dir` are safe from
//   other accounts (platform/os/path_trust.h) and it loads and exports
//   kMappingPluginEntry; each is loaded once during the build to read its
//   records and unloaded again.
// - A class handle is the address of the plug-in's MifGroupRecord that
//   KnownClass returned; the manager never looks inside it. Every
//   successful KnownClass counts one reference on the plug-in; Release
//   gives it back and the plug-in is unloaded when its count reaches 0.
//   A handle stays valid until its Release or ReleaseAll.
// - Texts, definitions and id arrays that the typed requests return are
//   the plug-in's own: valid while the caller holds the handle, never to
//   be freed or changed.
// - Every call returns S_OK or E_FAIL; *out arguments are written only on
//   success. A handle that no loaded plug-in owns gives E_FAIL.
// - Messages go to the log (CEventLogger): "cdllmgr: line: N: new() failed."
//   and "cdllmgr: line: N: No DLL found in <dir>.".
//
// Thread-safety: every member may be called from any thread. One recursive
// lock, m_hMutex, serialises the table, the loaded list and every request
// (requests run under it while other threads load and release plug-ins).
// The plug-ins' operations never call back into the manager.
#ifndef MAPPER_CORE_DLL_MGR_H_
#define MAPPER_CORE_DLL_MGR_H_

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "datatypes/dmi_types.h"
#include "mapper/mapping_plugin.h"
#include "platform/os/module.h"
#include "platform/os/sync.h"

// One class a plug-in answers for.
struct DLLGroupPair {
  const std::u16string* language = nullptr;  // shared, in the manager's language list
  std::u16string className;
};

// The table entry of one plug-in.
struct DLLInfo {
  std::string fileName;  // without the folder
  int32_t groupCount = 0;
  std::vector<DLLGroupPair> pairs;  // groupCount entries; a failed index stays empty
};

// One loaded plug-in. Not thread-safe: the manager's lock guards it.
class CWendle {
 public:
  CWendle() = default;
  CWendle(const CWendle&) = delete;
  CWendle& operator=(const CWendle&) = delete;

  // Loads "<directory>/<file>" and binds its entry. S_OK, or E_FAIL with
  // the object reset.
  int32_t Load(const std::string& directory, const std::string& file);
  // With `force` the count becomes 0, else it drops by one. While it stays
  // above 0 returns it; otherwise unloads, resets and returns 0.
  int32_t Release(bool force);
  int32_t OwnsGroup(void* handle);
  int32_t Execute(uint32_t op, void* target, void* in, void* out);
  void Reset();

  const std::string& FileName() const { return fileName_; }
  // Why the last Load failed, in words; kept until the next Load.
  const std::string& LoadError() const { return loadError_; }
  void AddReference() { ++refCount_; }
  int32_t References() const { return refCount_; }

 private:
  platform::Module module_;
  MifExecuteFn execute_ = nullptr;
  int32_t refCount_ = 0;
  std::string fileName_;
  std::string loadError_;
};

class CDllMgr {
 public:
  static CDllMgr* GetInstance();
  // ReleaseAll and delete the instance. Nothing when there is none.
  static void DestroyInstance();

  // Builds the table from the plug-ins of `directory` (see the contract).
  // E_FAIL when built already (nothing changes), when no file has the
  // plug-in suffix (logs "No DLL found") or when memory runs out.
  int32_t BuildGroupInfoTable(const std::string& directory);
  int32_t GroupInfoTableBuilt();
  // In words, what kept plug-ins of the last BuildGroupInfoTable out of the
  // table ("; " between them, each naming its file or folder): no plug-in
  // found, a folder or file other accounts may change, a file that does not
  // load. Empty when every file found was taken.
  std::string LoadProblems();
  // Unloads every plug-in and empties the table; it may be built again.
  void ReleaseAll();
  // The language list's own copy of `language` (compared with case),
  // appended when new.
  const std::u16string* GetLangIndex(const char16_t* language);

  // Finds the plug-in of `cls` (whole name, with case; `language` null or
  // empty for any, else compared without case), loads it when needed and
  // asks it for the record: *handle receives it. One reference on success.
  int32_t KnownClass(const char16_t* cls, const char16_t* language, MifGroupRecord** handle);
  // The same with ISO-8859-1 texts; null stands for "".
  int32_t KnownClass(const char* cls, const char* language, MifGroupRecord** handle);
  // Gives one reference back. A handle no loaded plug-in owns is ignored.
  void Release(MifGroupRecord* handle);

  // Typed requests on a handle.
  int32_t GetAttributeCount(MifGroupRecord* handle, int32_t* count);
  int32_t GetAttributeDataType(MifGroupRecord* handle, uint32_t id, DmiDataType* type);
  int32_t GetAttributeAccess(MifGroupRecord* handle, uint32_t id, DmiAccessMode* access);
  int32_t PromoteAccess(MifGroupRecord* handle, uint32_t id);
  // Replaces the attribute's line "name = ..." with "name = value".
  int32_t ChangeValue(MifGroupRecord* handle, uint32_t id, const char16_t* name,
                      const char16_t* value);
  // definition->size is the plug-in's byte length (no terminator counted),
  // definition->body its UTF-16 text.
  int32_t GetGroupDefinition(MifGroupRecord* handle, DmiString* definition);
  int32_t GetStringDefinition(MifGroupRecord* handle, int32_t id, const char16_t** text);
  int32_t GetKeyIds(MifGroupRecord* handle, DmiAttributeIds* ids);
  int32_t IsKey(MifGroupRecord* handle, uint32_t id);

  // The forms that name a class instead of a handle answer nothing.
  int32_t GetAttributeCount(const char16_t* cls, int32_t* count);
  int32_t GetAttributeDataType(const char16_t* cls, uint32_t id, DmiDataType* type);
  int32_t GetAttributeAccess(const char16_t* cls, uint32_t id, DmiAccessMode* access);
  int32_t PromoteAccess(const char16_t* cls, uint32_t id);
  int32_t GetGroupDefinition(const char16_t* cls, DmiString* definition);
  int32_t IsKey(const char16_t* cls, uint32_t id);

  CDllMgr(const CDllMgr&) = delete;
  CDllMgr& operator=(const CDllMgr&) = delete;

 private:
  CDllMgr() = default;
  ~CDllMgr();

  int32_t Execute(MifOperationType op, void* target, void* in, void* out);
  int32_t FindGroup(const char16_t* cls, const char16_t* language, DLLInfo** info)
      EXCLUSIVE_LOCKS_REQUIRED(m_hMutex);
  int32_t LoadDLL(DLLInfo* info, CWendle** dll) EXCLUSIVE_LOCKS_REQUIRED(m_hMutex);
  CWendle* AlreadyLoaded(const std::string& fileName) EXCLUSIVE_LOCKS_REQUIRED(m_hMutex);
  void AddGroupInfoFromDLL(const std::string& fileName) EXCLUSIVE_LOCKS_REQUIRED(m_hMutex);
  void NoteProblem(const std::string& words) EXCLUSIVE_LOCKS_REQUIRED(m_hMutex);
  void UnloadDlls() EXCLUSIVE_LOCKS_REQUIRED(m_hMutex);
  CWendle* Owner(void* handle) EXCLUSIVE_LOCKS_REQUIRED(m_hMutex);

  std::list<std::u16string> languages_ GUARDED_BY(m_hMutex);  // stable addresses
  std::string directory_ GUARDED_BY(m_hMutex);
  std::list<std::unique_ptr<CWendle>> loaded_ GUARDED_BY(m_hMutex);
  std::vector<DLLInfo> table_ GUARDED_BY(m_hMutex);
  bool built_ GUARDED_BY(m_hMutex) = false;
  std::string problems_ GUARDED_BY(m_hMutex);  // see LoadProblems

  static CDllMgr* m_pInstance GUARDED_BY(m_hMutex);
  static platform::CriticalSection m_hMutex;
};

#endif  // MAPPER_CORE_DLL_MGR_H_
