// The core the program runs: the process's DMI side (core_links.h), the
// WMI stand-in's locator and the process's repository.
#include "mapper/core/event_logger.h"
#include "mapper/core/sarnow_pro.h"
#include "mapper/dmi/brenthal.h"
#include "platform/wmi/locator.h"
#include "platform/wmi/mof_loader.h"

CoreSetup ProcessCoreSetup() {
  CoreSetup setup;
  setup.factories = ProcessCoreFactories();
  setup.factories.brenthal = MakeProcessBrenthal;
  setup.prepareWmi = [] {
    platform::wmi::RegisterWbemLocator();
    (void)platform::wmi::ProcessRepository();
    if (CEventLogger* logger = CEventLogger::GetInstance()) {
      logger->LogEvent("WMI data from " + platform::wmi::MofFolderFromEnvironment() + "\n");
    }
  };
  return setup;
}

std::unique_ptr<CMapperCore> CreateMapperCore() {
  return std::make_unique<CSarnowPro>(ProcessCoreSetup());
}
