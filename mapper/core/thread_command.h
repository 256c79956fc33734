// The command words of the core's two threads and the LoggingLevel trace
// bits. Values are fixed: they appear in traces and configuration files.
#ifndef MAPPER_CORE_THREAD_COMMAND_H_
#define MAPPER_CORE_THREAD_COMMAND_H_

#include <cstdint>

// What the worker or the event thread is asked to do next.
enum ThreadCommand : uint32_t {
  kCmdNone = 0,
  kCmdDiscover = 1,              // worker: pause, discovery, then kCmdActivate
  kCmdGetValue = 2,              // worker: CSarnowMA::GetValue
  kCmdSetValue = 3,              // worker: CSarnowMA::SetProperty
  kCmdInitialize = 4,            // both: the thread's start-up
  kCmdActivate = 5,              // worker: activation, event subscriptions, then kCmdSettle
  kCmdNoop = 6,                  // worker: nothing
  kCmdHwInhibit = 7,             // event thread: CDmiMA::InhibitHotwire
  kCmdHwEnable = 8,              // event thread: CDmiMA::RemoveHotwireInhibit
  kCmdOwnGroupDeleted = 9,       // worker: delete the own component, then as 10
  kCmdReinstallOwnComponent = 10,
  kCmdMappedComponentDeleted = 11,
  kCmdMappedGroupDeleted = 12,
  kCmdProcessEvent = 13,         // event thread: one queued event
  kCmdBuildKeyValues = 14,
  kCmdAddGroupView = 15,
  kCmdEndViewDiscovery = 16,     // worker: a created view discovered, its association enumerators let go
  kCmdRemoveGroup = 17,
  kCmdRemoveComponent = 18,
  kCmdRegisterGroupEvents = 19,
  kCmdShutdown = 20,             // worker: pause, then HostCallback(kHostStop)
  kCmdDiscoverNewViews = 21,     // worker: CSarnowMA::DiscoverNewViews, for the event thread
  kCmdSettle = 22,               // event thread: after an activation (docs/mapper.md)
  kCmdEnded = 1000,              // written by a thread as it leaves its loop
};

// LoggingLevel: each bit switches one family of traces in "Tessaly.log".
inline constexpr uint32_t kTraceAddGroupView = 0x1;
inline constexpr uint32_t kTracePropertyWrite = 0x2;
inline constexpr uint32_t kTracePropertyWriteTiming = 0x4;
inline constexpr uint32_t kTracePropertyRead = 0x8;
inline constexpr uint32_t kTraceViewDiscovery = 0x10;
inline constexpr uint32_t kTraceDiscoveryTiming = 0x20;
inline constexpr uint32_t kTraceAssociations = 0x40;
inline constexpr uint32_t kTraceValueBanners = 0x80;
inline constexpr uint32_t kTraceCallData = 0x100;
inline constexpr uint32_t kTraceCallTiming = 0x200;
inline constexpr uint32_t kTraceInstall = 0x400;
inline constexpr uint32_t kTraceInitTiming = 0x800;
inline constexpr uint32_t kTraceWqlText = 0x1000;
inline constexpr uint32_t kTraceActivationTiming = 0x2000;
inline constexpr uint32_t kTraceStringTableDump = 0x4000;
inline constexpr uint32_t kTraceTranslation = 0x8000;
inline constexpr uint32_t kTraceComObjects = 0x10000;
inline constexpr uint32_t kTraceDefaultValues = 0x20000;
inline constexpr uint32_t kTraceViewParsing = 0x40000;
inline constexpr uint32_t kTraceLexicon = 0x80000;
inline constexpr uint32_t kTraceWorkerIdle = 0x100000;
inline constexpr uint32_t kTraceEventThread = 0x200000;
inline constexpr uint32_t kTraceObjectCache = 0x400000;
inline constexpr uint32_t kTraceRowIds = 0x800000;

#endif  // MAPPER_CORE_THREAD_COMMAND_H_
