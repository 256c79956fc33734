/*
 * Serves one group's attribute values to the service layer until SIGINT or SIGTERM. Run copies the
 * given values into a process-wide map keyed by attribute id. It then registers the callbacks and
 * waits for a signal. Each callback first sleeps the configured delay and then answers from that
 * map under its mutex. After unregistering, Run frees every copy on its way out, including the
 * early returns. The callbacks match on the attribute id alone and ignore the component and group
 * ids they are passed.
 */
#include "tools/dmi2/dmi2_instrument.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "dmi/coldra.h"
#include "tools/dmi2/dmi2_values.h"
#include "tools/dmi_printer/dmi_printer.h"

namespace dmi2_instrument {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitNoService = 3;
// What the callbacks answer for what they do not serve.
constexpr uint32_t kAttributeNotFound = 0x100;
constexpr uint32_t kWrongType = 0x106;
constexpr uint32_t kAddRowRefused = 0x21B;
constexpr uint32_t kRowNotFound = 0x10A;

// The served values, each a copy through the process default descriptor.
struct Served {
  std::mutex mu;
  std::map<DmiId, DmiAttributeData*> values;  // guarded by mu
  // Run writes this before registering, and the callbacks only read it, so it is kept outside mu.
  uint32_t delayMs = 0;
};
// A function-local static, so the callbacks, which get no context pointer, reach the same state
// that Run filled.
Served& served() {
  static Served s;
  return s;
}

void pause() {
  const uint32_t ms = served().delayMs;
  if (ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void print(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

std::string ids(DmiId c, DmiId g, DmiId a) {
  return std::to_string(c) + " " + std::to_string(g) + " " + std::to_string(a);
}

// Hands the caller its own duplicate of the served value in *data. An unknown attribute id gets
// kAttributeNotFound, and a failing duplicate passes its status back without printing anything.
uint32_t get(DmiId compId, DmiId groupId, DmiId attribId, DmiString*, DmiAttributeValues*,
             DmiAttributeData** data) {
  pause();
  Served& s = served();
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.values.find(attribId);
  if (it == s.values.end()) return kAttributeNotFound;
  const uint32_t st = DmiDupAttributeData(data, it->second, nullptr);
  if (st != 0) return st;
  print("get " + ids(compId, groupId, attribId) + " -> " + dmi2_values::printed((*data)->data) +
        "\n");
  return 0;
}

// Accepts a value only of the served value's type. For example, a string sent for a served integer
// gets kWrongType and leaves the value unchanged. The new copy is made before the old one is
// freed, so a failed copy keeps the old value.
uint32_t set(DmiId compId, DmiId groupId, DmiId attribId, DmiString*, DmiAttributeValues*,
             DmiAttributeData* data) {
  pause();
  Served& s = served();
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.values.find(attribId);
  if (it == s.values.end()) return kAttributeNotFound;
  if (data == nullptr || data->data.type != it->second->data.type) return kWrongType;
  DmiAttributeData* copy = nullptr;
  const uint32_t st = DmiDupAttributeData(&copy, data, nullptr);
  if (st != 0) return st;
  (void)DmiFreeAttributeData(it->second, nullptr);
  it->second = copy;
  print("set " + ids(compId, groupId, attribId) + " = " + dmi2_values::printed(copy->data) + "\n");
  return 0;
}

// Accepts every request without changing anything. Run registers it in two slots.
uint32_t reserve(DmiId, DmiId, DmiId, DmiString*, DmiAttributeValues*) {
  pause();
  return 0;
}

// Rows are never added or deleted. Both callbacks answer with a fixed refusal after the delay.
uint32_t addRow(DmiRowData*) {
  pause();
  return kAddRowRefused;
}

uint32_t deleteRow(DmiRowData*) {
  pause();
  return kRowNotFound;
}

}  // namespace

int Run(uint32_t component, uint32_t group, const std::vector<Dmi1Key>& values, uint32_t delayMs) {
  // SIGINT and SIGTERM are blocked in every thread and taken here.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Threads started after this inherit the mask, so the sigwait below is where both signals are
  // taken.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  Served& s = served();
  s.delayMs = delayMs;
  // The served copies are freed on every way out. No callback runs after
  // the unregistration; one still running holds the lock until it returns.
  struct FreeServed {
    Served& s;
    ~FreeServed() {
      std::lock_guard<std::mutex> g(s.mu);
      for (auto& [id, data] : s.values) (void)DmiFreeAttributeData(data, nullptr);
      s.values.clear();
    }
  } freeServed{s};
  {
    dmi2_values::Values given(values);
    DmiAttributeValues* list = given.all();
    std::lock_guard<std::mutex> g(s.mu);
    for (uint32_t i = 0; i < list->size; ++i) {
      DmiAttributeData* copy = nullptr;
      if (DmiDupAttributeData(&copy, &list->list[i], nullptr) != 0) return kExitNoService;
      s.values[list->list[i].id] = copy;
    }
  }
  DmiAccessData item{group, 0};
  DmiAccessDataList access{1, &item};
  // The get and reserve callbacks each fill two slots of the registration.
  DmiRegisterInfo info{component, get, get, reserve, reserve, set, addRow, deleteRow, &access};
  DmiHandle handle = 0;
  DmiString* level = nullptr;
  const uint32_t st = DmiRegisterCi(&info, &handle, &level);
  if (st != 0) {
    std::fputs(DmiPrintStatus("dmi2", st).c_str(), stderr);
    return kExitNoService;
  }
  (void)DmiFreeString(level, nullptr);
  print("registered\n");
  int sig = 0;
  (void)sigwait(&signals, &sig);
  // FreeServed's destructor runs only after this return, so the copies are freed once the
  // callbacks are unregistered.
  const uint32_t un = DmiUnregisterCi(handle);
  if (un != 0) std::fputs(DmiPrintStatus("dmi2", un).c_str(), stderr);
  return kExitOk;
}

}  // namespace dmi2_instrument
