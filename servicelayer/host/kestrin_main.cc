// Kestrin: the service layer's program.
#include "servicelayer/host/sl_host.h"

int main(int argc, char** argv) { return WinMain(argc, argv); }
