// The core the host runs until the mapper's core object exists: it starts
// nothing and stops at once.
#include "mapper/core/core_entry.h"
#include "mapper/mapping_plugin.h"

namespace {

class CEmptyCore final : public CMapperCore {
 public:
  int32_t Init(HostConfig*) override { return S_OK; }
  int32_t Term() override { return S_OK; }
};

}  // namespace

std::unique_ptr<CMapperCore> CreateMapperCore() { return std::make_unique<CEmptyCore>(); }
