// Kestrin: the service layer's program.
#include <signal.h>

#include "servicelayer/host/kestrin_core.h"
#include "servicelayer/host/kestrin_dmi2.h"
#include "servicelayer/host/sl_host.h"
#include "servicelayer/host/sl_options.h"

namespace {

// A hang-up must not end the service at any moment of its start, before
// main and the libraries' initialisers included: the program's pre-init
// functions run first of all its code, once the loader has mapped it.
void ignoreHangupFirst(int, char**, char**) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)::sigaction(SIGHUP, &ignore, nullptr);
}

[[gnu::section(".preinit_array"), gnu::used]] void (*gIgnoreHangupFirst)(int, char**, char**) =
    ignoreHangupFirst;

}  // namespace

int main(int argc, char** argv) {
  if (int rc = SlCheckCommandLine(argc, argv); rc >= 0) return rc;
  KestrinSetCoreHooks();
  KestrinSetDmi2Hooks();
  return WinMain(argc, argv);
}
