// Mapping plug-ins for the manager's tests, built three times:
// TEST_PLUGIN_ALPHA and TEST_PLUGIN_BETA both answer "Test|Shared|001"
// (with different definitions) and one class of their own each;
// TEST_PLUGIN_NO_ENTRY has the records but not the export.
#include "mapper/mapping_plugin.h"
#include "mapper/plugin/mapping_operations.h"
#include "platform/os/module.h"

namespace {

#if defined(TEST_PLUGIN_BETA)
#define OWN_CLASS u"Test|OnlyB|001"
#define SHARED_DEFINITION u"beta shared"
#else
#define OWN_CLASS u"Test|OnlyA|001"
#define SHARED_DEFINITION u"alpha shared"
#endif

constexpr uint32_t Bytes(const char16_t* text) {
  uint32_t n = 0;
  while (text[n] != 0) ++n;
  return n * 2;
}

uint32_t gKeys[] = {1, 3};
char16_t gText1[] = u"Name = \"Size\"\nAccess = Read-Only \nValue = 10\n";
MifAttributeEntry gAttributes[] = {
    {1, 5, 1, Bytes(gText1), gText1},
    {2, 8, 2, 0, nullptr},
};

MifGroupRecord gRecords[] = {
    {u"en|US|iso8859-1", Bytes(SHARED_DEFINITION), SHARED_DEFINITION, Bytes(u"Test|Shared|001"),
     u"Test|Shared|001", 2, gKeys, 2, gAttributes},
    {u"fr|FR|iso8859-1", Bytes(OWN_CLASS), OWN_CLASS, Bytes(OWN_CLASS), OWN_CLASS, 0, nullptr, 0,
     nullptr},
};

const char16_t* const kStrings[] = {u"zero", u"one"};
const mapping_plugin::PluginTables kTables = {2, gRecords, 2, kStrings};

}  // namespace

#if !defined(TEST_PLUGIN_NO_ENTRY)
DMI_EXPORT int32_t SarnowProDllMgr_Execute(uint32_t op, void* target, void* in, void* out) {
  return mapping_plugin::ExecuteMappingOperation(kTables, op, target, in, out);
}
#else
DMI_EXPORT int32_t SomethingElse(uint32_t op, void* target, void* in, void* out) {
  return mapping_plugin::ExecuteMappingOperation(kTables, op, target, in, out);
}
#endif
