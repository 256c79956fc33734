// The DMI side the program links until each class exists: no extrinsic
// events. The value translation is the toolbox's (toolbox_translation.h);
// the management-application client, the registrar and the mapping
// database live above the core's libraries (mapper/dmi) and are filled in
// by ProcessCoreSetup().
#include "mapper/core/core_links.h"
#include "mapper/core/toolbox_translation.h"

namespace {

class CAbsentExtrinsic final : public CExtrinsic {
 public:
  const char* GetTypeName() const override { return "CExtrinsic"; }
  void ProcessEvent(platform::IWbemClassObject*) override {}
};

}  // namespace

const CoreFactories& ProcessCoreFactories() {
  static const CoreFactories factories{
      MakeToolBoxTranslation,
      {},  // the management-application client: ProcessCoreSetup() (mapper/dmi)
      {},  // the instrumentation registrar: ProcessCoreSetup() (mapper/dmi)
      {},  // the mapping database: ProcessCoreSetup() (mapper/dmi)
      [](const CoreObjects&) { return std::make_unique<CAbsentExtrinsic>(); },
  };
  return factories;
}
