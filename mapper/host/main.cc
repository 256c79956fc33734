// Tessaly: the mapper's program. Everything happens in CServiceHost.
#include "mapper/host/service_host.h"

int main(int argc, char** argv) { return CServiceHost::Instance().Run(argc, argv); }
