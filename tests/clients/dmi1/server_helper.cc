// A service layer in a process of its own for the fail-over cases: the
// server with a dispatcher that answers every command with 0 and never
// confirms, or, with the word "stall" after the DMI path, never answers at
// all. Prints "ready" once it accepts messages; killed by the test.
#include <unistd.h>

#include <ctime>
#include <string>
#include <thread>

#include "servicelayer/runtime/server/shm_server.h"

namespace {
uint32_t acceptOnly(ShmMessage, const ShmClientRef&, void*) { return 0; }
uint32_t neverAnswer(ShmMessage, const ShmClientRef&, void*) {
  for (;;) ::pause();
}
}  // namespace

int main(int argc, char** argv) {
  ShmConfig cfg;
  cfg.instance = {static_cast<uint32_t>(std::time(nullptr)), 0, static_cast<uint32_t>(getpid())};
  cfg.dmiPath = argc > 1 ? argv[1] : ".";
  const bool stall = argc > 2 && std::string(argv[2]) == "stall";
  cfg.hooks.pfnDispMessage = stall ? neverAnswer : acceptOnly;
  if (!ShmInit(cfg)) return 1;
  ShmSetReady();
  std::thread listener(ShmListenerThread);
  const char line[] = "ready\n";
  if (::write(1, line, sizeof(line) - 1) < 0) return 1;
  listener.join();
  return 0;
}
