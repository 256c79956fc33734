// Fills the command side's runtime seams (runtime_hooks.h) with this
// folder's services: the counters, the version strings of registration
// confirms, the DmiGetVersionCmd answer, and the end of an application's
// cursors when its registration goes. Other members are left as they are.
//
// Thread-safety: once at start, before the task thread and the listener.
#ifndef SERVICELAYER_RUNTIME_STATISTICS_STATISTICS_HOOKS_H_
#define SERVICELAYER_RUNTIME_STATISTICS_STATISTICS_HOOKS_H_

void StatInstallRuntimeHooks();

#endif  // SERVICELAYER_RUNTIME_STATISTICS_STATISTICS_HOOKS_H_
