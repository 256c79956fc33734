// Kestrin's core table: the service host's SlCoreHooks filled with the
// core's start-up and stop, the command trace, the name cache, the current
// MIF name and the database close. Set once by main before WinMain.
#ifndef SERVICELAYER_HOST_KESTRIN_CORE_H_
#define SERVICELAYER_HOST_KESTRIN_CORE_H_

void KestrinSetCoreHooks();

#endif  // SERVICELAYER_HOST_KESTRIN_CORE_H_
