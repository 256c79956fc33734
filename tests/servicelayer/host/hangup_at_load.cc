// Preloaded into a program by a test: one of its libraries' initialisers
// sends the program SIGHUP, as a hang-up arriving before main would. The
// preload is taken out of the environment, so that what the program starts
// runs without it.
#include <signal.h>
#include <stdlib.h>

namespace {

[[gnu::constructor]] void hangUpAtLoad() {
  (void)::unsetenv("LD_PRELOAD");
  (void)::raise(SIGHUP);
}

}  // namespace
