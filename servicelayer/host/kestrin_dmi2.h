// Kestrin's DMI 2.0 table: the service host's SlDmi2Hooks filled with the
// extension glue of servicelayer/runtime/dmi2 (the remote-interface modules,
// the security provider and the monitor). Set once by main before WinMain.
#ifndef SERVICELAYER_HOST_KESTRIN_DMI2_H_
#define SERVICELAYER_HOST_KESTRIN_DMI2_H_

void KestrinSetDmi2Hooks();

#endif  // SERVICELAYER_HOST_KESTRIN_DMI2_H_
