// Kestrin: the service layer's program.
#include "platform/service/termination_signal.h"
#include "servicelayer/host/kestrin_core.h"
#include "servicelayer/host/kestrin_dmi2.h"
#include "servicelayer/host/sl_host.h"
#include "servicelayer/host/sl_options.h"

int main(int argc, char** argv) {
  if (int rc = SlCheckCommandLine(argc, argv); rc >= 0) return rc;
  (void)platform::IgnoreHangupSignal();
  KestrinSetCoreHooks();
  KestrinSetDmi2Hooks();
  return WinMain(argc, argv);
}
