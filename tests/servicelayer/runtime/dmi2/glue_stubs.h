// A stand-in of both the security provider and the monitor for the tests
// of the DMI 2.0 glue: "GlueStubs.dll", with the exports of either. A test
// links them to script their answers and read what they were called with;
// the glue loads them by name, and both reach the one copy of the process.
#ifndef TESTS_SERVICELAYER_RUNTIME_DMI2_GLUE_STUBS_H_
#define TESTS_SERVICELAYER_RUNTIME_DMI2_GLUE_STUBS_H_

#include <cstdint>
#include <string>
#include <vector>

#define GLUESTUB_EXPORT __attribute__((visibility("default")))

namespace gluestub {

struct Script {
  uint32_t providerInit = 1;     // InitilaizeZell's answer
  uint32_t policyGroup = 5;      // the id it reports
  uint32_t monitorInit = 1;      // Init's answer
  uint32_t loggingGroup = 6;     // the id it reports
  void (*atTerminate)() = nullptr;  // called inside Terminate
};

GLUESTUB_EXPORT Script& Scripted();
// The calls so far, by name ("InitilaizeZell", "Init 1 0", "Terminate", ...).
GLUESTUB_EXPORT std::vector<std::string>& Calls();

}  // namespace gluestub

#endif  // TESTS_SERVICELAYER_RUNTIME_DMI2_GLUE_STUBS_H_
