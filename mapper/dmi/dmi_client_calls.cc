// Binding the client front end by ordinal.
#include "mapper/dmi/dmi_client_calls.h"

namespace {

// Looks up one ordinal; on a miss the entry is null and *why names the ordinal and the module
// path.
template <typename Fn>
bool BindOrdinal(const platform::Module& module, uint32_t ordinal, Fn* entry, std::string* why) {
  *entry = module.OrdinalAs<Fn>(ordinal);
  if (*entry != nullptr) return true;
  *why = "ordinal " + std::to_string(ordinal) + " missing in " + module.path();
  return false;
}

}  // namespace

bool CColdraBinding::Bind(std::string* why) {
  // Reset first, so every failing return leaves an all-null table.
  calls_ = DmiClientCalls{};
  uint32_t error = 0;
  module_ = platform::Module::LoadSystemLibrary(kColdraLibrary, &error);
  if (!module_.loaded()) {
    *why = std::string(kColdraLibrary) + " cannot be loaded: " + platform::Module::LastLoadError();
    return false;
  }
  // A loaded library that reports a nonzero attach status is closed again, with the status in
  // *why.
  if (const uint32_t attach = module_.AttachStatus(); attach != 0) {
    *why = module_.path() + " did not attach: status " + std::to_string(attach);
    module_.Close();
    return false;
  }
  // Binding goes into a local copy, and && stops at the first missing ordinal, so *why names that
  // one.
  DmiClientCalls c;
  const bool ok = BindOrdinal(module_, 200, &c.Register, why) &&
                  BindOrdinal(module_, 201, &c.Unregister, why) &&
                  BindOrdinal(module_, 205, &c.ListComponents, why) &&
                  BindOrdinal(module_, 206, &c.ListComponentsByClass, why) &&
                  BindOrdinal(module_, 208, &c.ListClassNames, why) &&
                  BindOrdinal(module_, 209, &c.ListGroups, why) &&
                  BindOrdinal(module_, 210, &c.ListAttributes, why) &&
                  BindOrdinal(module_, 211, &c.AddComponent, why) &&
                  BindOrdinal(module_, 213, &c.AddGroup, why) &&
                  BindOrdinal(module_, 214, &c.DeleteComponent, why) &&
                  BindOrdinal(module_, 217, &c.AddRow, why) &&
                  BindOrdinal(module_, 218, &c.DeleteRow, why) &&
                  BindOrdinal(module_, 219, &c.GetAttribute, why) &&
                  BindOrdinal(module_, 220, &c.GetMultiple, why) &&
                  BindOrdinal(module_, 251, &c.SetDefaultNode, why) &&
                  BindOrdinal(module_, 252, &c.SetIndicationCallbacks, why) &&
                  BindOrdinal(module_, 253, &c.IndicationListen, why) &&
                  BindOrdinal(module_, 254, &c.StopIndicationListening, why) &&
                  BindOrdinal(module_, 260, &c.RegisterCi, why) &&
                  BindOrdinal(module_, 261, &c.UnregisterCi, why) &&
                  BindOrdinal(module_, 262, &c.OriginateEvent, why);
  // Any missing entry unloads the library, and calls_ stays all null.
  if (!ok) {
    module_.Close();
    return false;
  }
  // Copied only once every entry is bound, so calls_ is never partly filled.
  calls_ = c;
  return true;
}
