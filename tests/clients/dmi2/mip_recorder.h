// What the test transport modules record and how they are told to behave:
// a library that the test program and the modules both link, so the one
// copy is shared by them however often the front end loads and unloads a
// module.
//
// Behaviour is set per transport name (the name MipGetInfo is given, or the
// rpc of the node slot 5 or 32 is given); calls that carry a transport
// handle find their transport through the handle that slot 5 or 32 issued.
// Thread-safe.
#ifndef TESTS_CLIENTS_DMI2_MIP_RECORDER_H_
#define TESTS_CLIENTS_DMI2_MIP_RECORDER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "dmi/mip_entry_table.h"

#define MIPTEST_API __attribute__((visibility("default")))

namespace miptest {

// How long a test waits for something another thread does (a held call to
// arrive, a call to finish beside it), and how long a held call waits for
// its release: longer, so a wait that fails is never rescued by a hold
// that gave up first.
inline constexpr uint32_t kWaitTimeoutMs = 10000;
inline constexpr uint32_t kHoldTimeoutMs = 3 * kWaitTimeoutMs;

inline constexpr uint64_t kAllSlots = (uint64_t{1} << kMipEntryCount) - 1;

struct Script {
  uint16_t major = 2;  // the version MipGetInfo writes
  uint16_t minor = 2;
  // MipGetInfo's status on its first, second, ... call; the last repeats;
  // empty: 0.
  std::vector<uint32_t> infoStatuses;
  uint64_t slots = kAllSlots;      // bit k: slot k is filled
  uint32_t registerStatus = 0;     // slots 5 and 32
  uint32_t unregisterStatus = 0;   // slot 6
  uint32_t callStatus = 0;         // every other slot
  uint32_t holdSlot = UINT32_MAX;  // a call of this slot waits for ReleaseHeld
};

struct Call {
  uint32_t slot = 0;
  std::string transport;             // whose call it was
  DmiHandle transportHandle = 0;     // the handle it carried (6 to 27, 33)
  std::vector<std::string> strings;  // 3: the addresses; 5, 32: address, rpc, transport
  std::string name;                  // 0, 1, 3, 4, 31: the name passed first
  uint32_t argCount = 0;             // 3: 2 or 3 arguments
  bool addressesNull = false;        // 3
  bool securityInfoNull = false;     // 32
};

struct InfoCall {
  std::string name;
  uint16_t askedMajor;
  uint16_t askedMinor;
};

MIPTEST_API void Reset();
MIPTEST_API void SetScript(const std::string& transport, const Script& script);
MIPTEST_API Script GetScript(const std::string& transport);

MIPTEST_API void RecordCall(const Call& call);
MIPTEST_API std::vector<Call> Calls();
MIPTEST_API void RecordInfo(const InfoCall& call);
MIPTEST_API std::vector<InfoCall> InfoCalls();

// A new transport handle for `transport`, and the transport of a handle
// ("" when never issued).
MIPTEST_API DmiHandle IssueHandle(const std::string& transport);
MIPTEST_API std::string TransportOfHandle(DmiHandle handle);

// The forwarder table of the last successful listen.
MIPTEST_API void SetForwarders(DmiIndicationCallbacks* forwarders);
MIPTEST_API DmiIndicationCallbacks* Forwarders();

// Module instances: a module's load adds one under its name, its unload
// takes it away again; Loads counts every load.
MIPTEST_API void CountModule(const std::string& module, int delta);
MIPTEST_API int LoadedModules(const std::string& module);
MIPTEST_API int Loads(const std::string& module);

// A call of the held slot enters Hold and waits there for ReleaseHeld;
// WaitHeld waits until one has entered. False on time-out.
MIPTEST_API void Hold();
MIPTEST_API bool WaitHeld();
MIPTEST_API void ReleaseHeld();

}  // namespace miptest

#endif  // TESTS_CLIENTS_DMI2_MIP_RECORDER_H_
