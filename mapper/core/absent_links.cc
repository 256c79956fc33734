// The DMI side the program links until each class exists: a client that
// never reaches a service provider, a registrar whose only working part is
// the callback lock and no extrinsic events. The value translation is the
// toolbox's (toolbox_translation.h).
#include "mapper/core/core_links.h"
#include "mapper/core/toolbox_translation.h"
#include "platform/os/sync.h"

namespace {

class CAbsentDmiMA final : public CDmiMA {
 public:
  const char* GetTypeName() const override { return "CDmiMA"; }
  uint32_t GetAttributeTypeByClass(const CDmiStringValue&, uint32_t) override { return 0; }
  DmiAttributeIds* GetKeyIdsByClass(const CDmiStringValue&) override { return nullptr; }
  bool Register() override { return false; }
  bool IsRegistered() override { return false; }
  uint32_t GetOwnComponentId() override { return 0; }
  void DeleteOwnComponent() override {}
  uint32_t InhibitHotwire(uint32_t) override { return kSpInactive; }
  uint32_t RemoveHotwireInhibit(uint32_t) override { return kSpInactive; }
  bool AddToHotwireList(uint32_t) override { return false; }
  bool RemoveFromHotwireList(uint32_t) override { return false; }
  void ClearHotwireList() override {}
  uint32_t ActivateMappedComponents(uint32_t) override { return 0; }
  bool IsKeyAttributeOfClass(const CDmiStringValue&, uint32_t) override { return false; }
  uint32_t GetAttributeAccessByClass(const CDmiStringValue&, uint32_t) override { return 0; }

 private:
  static constexpr uint32_t kSpInactive = 0x211;
};

class CAbsentDmiCI final : public CDmiCI {
 public:
  const char* GetTypeName() const override { return "CDmiCI"; }
  void RegisterOwnComponent() override {}
  bool UnregisterByHandle(uint32_t) override { return false; }
  bool TakeCallbackLock(uint32_t ms) override { return lock_.Wait(ms) == platform::kWaitObject0; }
  void ReleaseCallbackLock() override { lock_.Set(); }

 private:
  platform::Event lock_{false, true};
};

class CAbsentExtrinsic final : public CExtrinsic {
 public:
  const char* GetTypeName() const override { return "CExtrinsic"; }
  void ProcessEvent(platform::IWbemClassObject*) override {}
};

}  // namespace

const CoreFactories& ProcessCoreFactories() {
  static const CoreFactories factories{
      MakeToolBoxTranslation,
      [](const CoreObjects&) { return std::make_unique<CAbsentDmiMA>(); },
      [](const CoreObjects&) { return std::make_unique<CAbsentDmiCI>(); },
      {},  // the mapping database: ProcessCoreSetup() (mapper/dmi)
      [](const CoreObjects&) { return std::make_unique<CAbsentExtrinsic>(); },
  };
  return factories;
}
