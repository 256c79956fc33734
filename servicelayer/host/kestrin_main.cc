// Kestrin: the service layer's program.
#include "servicelayer/host/kestrin_core.h"
#include "servicelayer/host/sl_host.h"

int main(int argc, char** argv) {
  KestrinSetCoreHooks();
  return WinMain(argc, argv);
}
