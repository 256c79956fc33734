// Kestrin's DMI 2.0 glue table: the service host's SlDmi2Hooks filled with
// the glue of servicelayer/runtime/dmi2. Set once by main before WinMain.
#ifndef SERVICELAYER_HOST_KESTRIN_DMI2_H_
#define SERVICELAYER_HOST_KESTRIN_DMI2_H_

void KestrinSetDmi2Hooks();

#endif  // SERVICELAYER_HOST_KESTRIN_DMI2_H_
