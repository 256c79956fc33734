// CDllMgrInterface: what the mapper's core asks of the mapping-DLL manager
// (ProcessDllMgr forwards to the process's CDllMgr; tests give a fake). Class handles are opaque:
// the manager hands them out with KnownClass and takes them back with
// Release.
//
// Texts and id arrays that GetStringDefinition and GetKeyIds hand back
// belong to the mapping DLL and stay valid while the handle is held;
// callers copy what they keep. Thread-safety: as the manager's.
#ifndef MAPPER_CORE_DLL_MGR_API_H_
#define MAPPER_CORE_DLL_MGR_API_H_

#include <cstdint>
#include <string>

#include "datatypes/dmi_types.h"
#include "platform/com/hresult.h"

class CDllMgrInterface {
 public:
  virtual ~CDllMgrInterface() = default;

  // 0 when the table of the directory's mapping DLLs was built; E_FAIL when
  // it was built already or no DLL was found.
  virtual platform::HRESULT BuildGroupInfoTable(const std::string& directory) = 0;
  [[nodiscard]] virtual bool GroupInfoTableBuilt() = 0;
  // A handle on `className` (any language when `language` is null); the
  // DLL's status, E_FAIL when no DLL has the class.
  virtual platform::HRESULT KnownClass(const char16_t* className, const char16_t* language,
                                       void** handle) = 0;
  virtual void Release(void* handle) = 0;
  virtual platform::HRESULT GetAttributeDataType(void* handle, uint32_t id, uint32_t* type) = 0;
  virtual platform::HRESULT GetStringDefinition(void* handle, uint32_t id,
                                                const char16_t** text) = 0;
  virtual platform::HRESULT GetKeyIds(void* handle, DmiAttributeIds* ids) = 0;
};

// The process's CDllMgr seen through the interface (mapper/core/dll_mgr.h).
// Lives as long as the process; thread-safe as the manager is.
CDllMgrInterface* ProcessDllMgr();

#endif  // MAPPER_CORE_DLL_MGR_API_H_
