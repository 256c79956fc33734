// The contract suite of the local DMI 2.0 API (dmi/local_api.h): cases
// that hold for every library that provides it, each program that runs
// them saying which library and what its model holds.
//
// The model every run provides: a component `component` with a scalar
// group 1 "ComponentID" (attribute 1 the display string "Maker", 2 the
// integer 7) and a table group 2 of class "DMTF|Logging|001" keyed by
// attribute 1 (integers), rows keyed 10, 20 and 30 whose attribute 2 is
// twice the key; a component `other` right after it in id order; no
// component `missing`.
#ifndef TESTS_SUPPORT_LOCAL_API_LOCAL_API_CONTRACT_H_
#define TESTS_SUPPORT_LOCAL_API_LOCAL_API_CONTRACT_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "dmi/local_api.h"
#include "platform/os/module.h"

namespace local_api_contract {

struct Model {
  const char* library = nullptr;  // loaded by name, bound by ordinal
  DmiId component = 0, other = 0, missing = 0;
  std::vector<DmiId> components;  // every component, in id order
  // What DmiSetConfig with a null language does to the handle's language:
  // leaves it (the stand-in) or clears it (the library over the service
  // layer, whose callers set it to "no language" that way).
  bool nullLanguageClears = false;
};

// Given by each program that runs the suite: its model, made ready for
// one more case (called at the start of each).
const Model& PrepareModel();

class LocalApiContract : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A request for one row of the model's table.
  DmiRowRequest RowRequest(uint32_t mode, DmiAttributeValues* keys) const {
    return DmiRowRequest{model_->component, 2, mode, keys, nullptr};
  }

  const Model* model_ = nullptr;
  platform::Module module_;
  DmiRegisterFn reg_ = nullptr;
  DmiUnregisterFn unreg_ = nullptr;
  SlExchangeThreadMemDscFn exchange_ = nullptr;
  DmiListComponentsFn listComponents_ = nullptr;
  DmiListGroupsFn listGroups_ = nullptr;
  DmiGetAttributeFn getAttribute_ = nullptr;
  DmiGetMultipleFn getMultiple_ = nullptr;
  DmiSetConfigFn setConfig_ = nullptr;
  DmiGetConfigFn getConfig_ = nullptr;
  DmiGetMgmtHandleFn mgmtHandle_ = nullptr;
  DmiHandle handle_ = 0;
};

}  // namespace local_api_contract

#endif  // TESTS_SUPPORT_LOCAL_API_LOCAL_API_CONTRACT_H_
