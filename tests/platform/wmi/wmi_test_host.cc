// A process that holds a WMI stand-in the way the mapper does, for the
// tests that change it from outside with wmictl.
//
//   wmi_test_host ENDPOINT MOF_FILE QUERY...
//
// Loads MOF_FILE into root\cimv2, subscribes one sink per QUERY, serves the
// control channel at ENDPOINT and prints "ready". Each event becomes one
// line on stdout: the event's class, then for an instance event the target's
// relative path and its set properties, for an extrinsic event its set
// properties ("Name=value", MOF spelling, TIME_CREATED left out). It runs
// until SIGTERM (or is killed).
#include <signal.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/com_ptr.h"
#include "platform/com/utf16.h"
#include "platform/os/text.h"
#include "platform/wmi/class_object.h"
#include "platform/wmi/event_classes.h"
#include "platform/wmi/event_service.h"
#include "platform/wmi/locator.h"
#include "platform/wmi/mof_loader.h"
#include "platform/wmi/mof_text.h"
#include "platform/wmi/repository_control.h"

namespace {

using namespace platform;
using namespace platform::wmi;

std::mutex outMu;

std::string describe(const Object& o, bool skipTime) {
  std::string line;
  for (size_t i = 0; i < o.values.size() && i < o.cls->properties.size(); ++i) {
    const Property& p = o.cls->properties[i];
    if (o.values[i].null || (skipTime && U16EqualsNoCase(p.name, kTimeCreated))) continue;
    line += " " + Utf8FromU16(p.name) + "=" + FormatCimValue(o.values[i], p.type);
  }
  return line;
}

class PrintingSink final : public ComObject<IWbemObjectSink> {
 public:
  HRESULT Indicate(int32_t count, IWbemClassObject** objects) override {
    for (int32_t i = 0; i < count; ++i) {
      ObjectRef event = SnapshotOf(objects[i]);
      if (event == nullptr) continue;
      std::string line = Utf8FromU16(event->cls->name);
      const CimValue* target = event->Find(kTargetInstance);
      if (target != nullptr && !target->null && !target->items.empty()) {
        const ObjectRef& t = std::get<ObjectRef>(target->items[0]);
        line += " " + Utf8FromU16(t->RelPath()) + describe(*t, false);
      } else {
        line += describe(*event, true);
      }
      std::lock_guard<std::mutex> lock(outMu);
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
    return 0;
  }
  HRESULT SetStatus(int32_t, HRESULT, BSTR, IWbemClassObject*) override { return 0; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: wmi_test_host ENDPOINT MOF_FILE QUERY...\n");
    return 2;
  }
  auto repo = std::make_shared<Repository>();
  std::unique_ptr<EventService> service;
  if (FAILED(EventService::Install(repo, &service))) return 1;
  MofError error;
  if (FAILED(LoadMofFile(*repo, argv[2], u"root\\cimv2", &error))) {
    std::fprintf(stderr, "wmi_test_host: %s\n", error.ToString().c_str());
    return 1;
  }
  ComPtr<IWbemServices> services;
  if (FAILED(NewServices(repo, u"root\\cimv2", services.Put()))) return 1;
  std::vector<ComPtr<PrintingSink>> sinks;
  for (int i = 3; i < argc; ++i) {
    ComPtr<PrintingSink> sink(new PrintingSink());
    std::u16string query = U16FromUtf8(argv[i]);
    if (FAILED(services->ExecNotificationQueryAsync(const_cast<BSTR>(u"WQL"), query.data(), 0, nullptr,
                                                    sink.Get()))) {
      std::fprintf(stderr, "wmi_test_host: query refused: %s\n", argv[i]);
      return 1;
    }
    sinks.push_back(sink);
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the channel's thread starts
  if (service->StartControlChannel(argv[1]) != 0) {
    std::fprintf(stderr, "wmi_test_host: cannot open the control channel\n");
    return 1;
  }
  {
    std::lock_guard<std::mutex> lock(outMu);
    std::printf("ready\n");
    std::fflush(stdout);
  }
  int signal = 0;
  sigwait(&stop, &signal);
  for (auto& sink : sinks) (void)services->CancelAsyncCall(sink.Get());
  return 0;
}
