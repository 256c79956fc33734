// A mapping-DLL manager for tests: one class, "TessalyStringResource", with
// a few texts by number, and counts of the handles it gave out and took
// back.
#ifndef TESTS_MAPPER_CORE_FAKE_DLL_MGR_H_
#define TESTS_MAPPER_CORE_FAKE_DLL_MGR_H_

#include <map>
#include <string>
#include <vector>

#include "mapper/core/dll_mgr_api.h"
#include "platform/com/utf16.h"

// Each Class in classes_ is handed out by its address as the opaque handle, so the getters cast
// the handle straight back and need a handle from KnownClass whose map entry still exists.
// liveHandles_ goes up on each successful KnownClass and down on each Release, so a test can check
// that every handle was given back.
class CFakeDllMgr : public CDllMgrInterface {
 public:
  // Every call is counted, even a refused one. A second build after a success fails just as
  // failBuild_ makes the first one fail, and the directory is never read.
  platform::HRESULT BuildGroupInfoTable(const std::string& directory) override {
    ++builds_;
    if (built_ || failBuild_) return platform::E_FAIL;
    built_ = true;
    return platform::S_OK;
  }
  bool GroupInfoTableBuilt() override { return built_; }
  platform::HRESULT KnownClass(const char16_t* className, const char16_t* language,
                               void** handle) override {
    ++knownClassCalls_;
    // The name is lower-cased to match the keys of classes_, so lookups ignore case; the language
    // is not used. A class is given out only after a successful build.
    auto it = classes_.find(platform::U16ToLower(className));
    if (!built_ || it == classes_.end()) return platform::E_FAIL;
    *handle = &it->second;
    ++liveHandles_;
    return platform::S_OK;
  }
  void Release(void* handle) override {
    ++releases_;
    // Any pointer counts as a release, because the handle is not checked.
    --liveHandles_;
  }
  platform::HRESULT GetAttributeDataType(void* handle, uint32_t id, uint32_t* type) override {
    auto* cls = static_cast<Class*>(handle);
    auto it = cls->types.find(id);
    if (it == cls->types.end()) return platform::E_FAIL;
    *type = it->second;
    return platform::S_OK;
  }
  platform::HRESULT GetStringDefinition(void* handle, uint32_t id, const char16_t** text) override {
    auto* cls = static_cast<Class*>(handle);
    auto it = cls->texts.find(id);
    if (it == cls->texts.end()) return platform::E_FAIL;
    *text = it->second.c_str();
    return platform::S_OK;
  }
  platform::HRESULT GetKeyIds(void* handle, DmiAttributeIds* ids) override {
    auto* cls = static_cast<Class*>(handle);
    if (cls->keys.empty()) return platform::E_FAIL;
    ids->size = static_cast<uint32_t>(cls->keys.size());
    // The list points into keys, so it stays valid only while that Class's vector is left
    // unchanged.
    ids->list = cls->keys.data();
    return platform::S_OK;
  }

  struct Class {
    std::map<uint32_t, std::u16string> texts;
    std::map<uint32_t, uint32_t> types;
    std::vector<uint32_t> keys;
  };
  // Keyed by the class name folded to lower case.
  std::map<std::u16string, Class> classes_;
  bool built_ = false;
  // Set by a test to make even the first build fail.
  bool failBuild_ = false;
  int builds_ = 0;
  int knownClassCalls_ = 0;
  int releases_ = 0;
  int liveHandles_ = 0;
};

#endif  // TESTS_MAPPER_CORE_FAKE_DLL_MGR_H_
