// ProcessDllMgr: CDllMgrInterface over the process's CDllMgr.
#include "mapper/core/dll_mgr.h"
#include "mapper/core/dll_mgr_api.h"

namespace {

// Holds no state of its own: every call goes through CDllMgr::GetInstance() at the moment of the
// call, and the void* handles it passes are the MifGroupRecord addresses the manager hands out.
class CProcessDllMgr final : public CDllMgrInterface {
 public:
  platform::HRESULT BuildGroupInfoTable(const std::string& directory) override {
    return CDllMgr::GetInstance()->BuildGroupInfoTable(directory);
  }
  // The manager answers with a nonzero int32_t when the table is built, which becomes true here.
  bool GroupInfoTableBuilt() override { return CDllMgr::GetInstance()->GroupInfoTableBuilt() != 0; }
  platform::HRESULT KnownClass(const char16_t* className, const char16_t* language,
                               void** handle) override {
    // The record goes into *handle only on success, so a failed lookup leaves the caller's handle
    // as it was.
    MifGroupRecord* record = nullptr;
    platform::HRESULT hr = CDllMgr::GetInstance()->KnownClass(className, language, &record);
    if (platform::SUCCEEDED(hr)) *handle = record;
    return hr;
  }
  void Release(void* handle) override {
    CDllMgr::GetInstance()->Release(static_cast<MifGroupRecord*>(handle));
  }
  platform::HRESULT GetAttributeDataType(void* handle, uint32_t id, uint32_t* type) override {
    // Read into a zero-initialised local and copied out only on success, converting DmiDataType to
    // the interface's uint32_t.
    DmiDataType t{};
    platform::HRESULT hr =
        CDllMgr::GetInstance()->GetAttributeDataType(static_cast<MifGroupRecord*>(handle), id, &t);
    if (platform::SUCCEEDED(hr)) *type = t;
    return hr;
  }
  platform::HRESULT GetStringDefinition(void* handle, uint32_t id, const char16_t** text) override {
    // The interface's unsigned id is cast to the manager's int32_t parameter.
    return CDllMgr::GetInstance()->GetStringDefinition(static_cast<MifGroupRecord*>(handle),
                                                       static_cast<int32_t>(id), text);
  }
  platform::HRESULT GetKeyIds(void* handle, DmiAttributeIds* ids) override {
    return CDllMgr::GetInstance()->GetKeyIds(static_cast<MifGroupRecord*>(handle), ids);
  }
};

}  // namespace

CDllMgrInterface* ProcessDllMgr() {
  // A function-local static, built once on the first call; it lives until the process ends.
  static CProcessDllMgr link;
  return &link;
}
