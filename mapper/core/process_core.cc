// The core the program runs: the process's DMI side (core_links.h), the
// WMI stand-in's locator and the process's repository.
#include "mapper/core/event_logger.h"
#include "mapper/core/sarnow_pro.h"
#include "mapper/core/toolbox_translation.h"
#include "mapper/dmi/brenthal.h"
#include "platform/wmi/locator.h"
#include "platform/wmi/mof_loader.h"

CoreSetup ProcessCoreSetup() {
  CoreSetup setup;
  setup.factories = ProcessCoreFactories();
  setup.factories.brenthal = MakeProcessBrenthal;
  // The translation is made before the WMI access object: its unit
  // translations reach associated instances through the core object.
  setup.factories.translation = [](const CoreObjects& objects) -> std::unique_ptr<CToolBoxTranslation> {
    ToolBoxLinks links;
    links.dlls = objects.dlls;
    links.loggingLevel = objects.core->LoggingLevel();
    CSarnowPro* pro = objects.pro;
    links.firstAssociate = [pro](platform::IWbemClassObject* instance, const char16_t* resultClass,
                                 const CDmiStringValue& ns) {
      return pro->FirstAssociate(instance, resultClass, ns);
    };
    return std::make_unique<CToolBoxTranslator>(std::move(links));
  };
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
