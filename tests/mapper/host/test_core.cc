// A core for the host's tests, linked into a copy of Tessaly in place of
// the empty core. TEST_CORE_MODE in the environment picks its behaviour:
//   "stop": a thread of the core asks the host to stop (HostCallback(3));
//   "hang": Term reports that a thread of the core did not end, and that
//           thread goes on logging through the host's logger until the
//           process ends.
#include <cstdlib>
#include <cstring>
#include <string>

#include "mapper/core/core_entry.h"
#include "mapper/core/event_logger.h"
#include "mapper/mapping_plugin.h"
#include "platform/os/thread.h"

namespace {

class CTestCore final : public CMapperCore {
 public:
  int32_t Init(HostConfig* config) override {
    config_ = config;
    const char* mode = std::getenv("TEST_CORE_MODE");
    mode_ = mode != nullptr ? mode : "";
    config->logger->LogEvent(u"test core: Init\n");
    if (mode_ == "stop") {
      HostConfig* c = config;
      return thread_.Start([c] { c->hostCallback(kHostStop); }) ? S_OK : E_FAIL;
    }
    if (mode_ == "hang") {
      HostConfig* c = config;
      return thread_.Start([c] {
               for (;;) {
                 c->logger->LogEvent(u"");
                 platform::SleepMs(1);
               }
             })
                 ? S_OK
                 : E_FAIL;
    }
    return S_OK;
  }
  void RequestStop() override {}
  int32_t Term() override {
    if (mode_ == "hang") {
      config_->logger->LogEvent(u"1000: Time out while waiting for thread.\n");
      return E_FAIL;
    }
    if (thread_.joinable()) (void)thread_.Join();
    config_->logger->LogEvent(u"test core: Term\n");
    return S_OK;
  }

 private:
  HostConfig* config_ = nullptr;
  std::string mode_;
  platform::Thread thread_;
};

}  // namespace

std::unique_ptr<CMapperCore> CreateMapperCore() { return std::make_unique<CTestCore>(); }
