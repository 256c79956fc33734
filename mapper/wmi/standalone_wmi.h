// The mapper's WMI side without the core object, for the programs that use
// it on their own (mapper-views, benchmarks, fuzz targets): a core state
// that never stops and traces nothing, and the stand-in's locator over a
// repository of the program's own.
//
// Thread-safety: UseRepositoryLocator only while no other thread asks for
// a locator.
#ifndef MAPPER_WMI_STANDALONE_WMI_H_
#define MAPPER_WMI_STANDALONE_WMI_H_

#include <cstdint>
#include <memory>

#include "mapper/core/core_links.h"
#include "mapper/core/dll_mgr_api.h"
#include "platform/wmi/repository.h"

class CStandaloneCore final : public CCoreState {
 public:
  bool WaitStop(uint32_t) override { return false; }
  [[nodiscard]] bool StopRequested() const override { return false; }
  [[nodiscard]] bool Terminating() const override { return false; }
  void WakeEventThread() override {}
  [[nodiscard]] uint32_t LoggingLevel() const override { return 0; }
  CDllMgrInterface* Dlls() override { return ProcessDllMgr(); }
};

// CoCreateInstance(CLSID_WbemLocator, ...) gives a locator over `repo`
// from now on; null ends that.
void UseRepositoryLocator(std::shared_ptr<platform::wmi::Repository> repo);

#endif  // MAPPER_WMI_STANDALONE_WMI_H_
