// Tessaly: the mapper's program. Everything happens in CServiceHost.
#include "mapper/host/service_host.h"
#include "platform/service/termination_signal.h"

int main(int argc, char** argv) {
  // A service has no terminal: a hang-up is no reason to stop.
  (void)platform::IgnoreHangupSignal();
  return CServiceHost::Instance().Run(argc, argv);
}
