#include "tests/servicelayer/runtime/dmi2/glue_stubs.h"

#include "dmi/monitor.h"

namespace gluestub {

Script& Scripted() {
  static Script s;
  return s;
}

std::vector<std::string>& Calls() {
  static std::vector<std::string> c;
  return c;
}

}  // namespace gluestub

#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

// Writes Scripted().policyGroup through the out pointer, which must not be null, and returns
// providerInit. The defaults give 5 and 1.
STUB_EXPORT uint32_t InitilaizeZell(uint32_t* policyGroupId) {
  gluestub::Calls().push_back("InitilaizeZell");
  *policyGroupId = gluestub::Scripted().policyGroup;
  return gluestub::Scripted().providerInit;
}
// These two, and AudOrInd and UpdateCache below, answer fixed values and record nothing.
STUB_EXPORT uint32_t UpdatePolicyCacheAfterCommand(PolicyRowValue*, uint32_t) { return 0; }
STUB_EXPORT uint32_t UpdateClassTableAfterCommand(uint32_t, uint32_t) { return 0; }

STUB_EXPORT uint32_t Init(uint32_t a, uint32_t b, AuditDeliverIndicationFn deliver,
                          AuditClientIdentityFn identity, NameCacheLookupFn names,
                          uint32_t* loggingGroupId) {
  // Records, for example, "Init 1 0 callbacks" when all three callbacks are non-null, and "Init 1
  // 0 none" when any one is null.
  gluestub::Calls().push_back("Init " + std::to_string(a) + " " + std::to_string(b) +
                              (deliver && identity && names ? " callbacks" : " none"));
  *loggingGroupId = gluestub::Scripted().loggingGroup;
  return gluestub::Scripted().monitorInit;
}
STUB_EXPORT uint32_t AudOrInd(AuditRecord*) { return 1; }
STUB_EXPORT uint32_t UpdateCache(PolicyRowValue*, uint32_t) { return 1; }
STUB_EXPORT void Terminate() {
  gluestub::Calls().push_back("Terminate");
  // The hook runs after the call is recorded, so it already sees "Terminate" at the back of
  // Calls().
  if (gluestub::Scripted().atTerminate != nullptr) gluestub::Scripted().atTerminate();
}
