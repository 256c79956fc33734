// A scripted stand-in of the local DMI 2.0 API library (dmi/local_api.h)
// for tests: "ScriptedLocalApi.dll" (build/lib/libScriptedLocalApi.so),
// with the contract's ordinals (200 to 222, 290, 500 to 503), MipGetInfo
// for the "local" transport, DmiGetMgmtHandle and DmiGetStoredAttribute,
// over an in-memory model
// of components, groups, attributes and table rows that the test fills
// through the functions below.
//
// What the model answers: register and unregister; get and set of the
// configuration language; DmiListComponents, DmiListClassNames,
// DmiListGroups and DmiListAttributes in modes 0 (exactly the id), 1
// (first) and 2 (next after the id), up to maxCount entries (0: all);
// DmiGetAttribute; DmiGetMultiple in the same three modes, 266 past the
// last row. Every other management function answers 514
// (DMIERR_ILLEGAL_COMMAND) unless a fault is scripted for it. Not found:
// 258 component, 260 group, 256 attribute, 266 row.
//
// Results are allocated through the calling thread's slot-0 descriptor,
// else the process default, as the contract says. A test links this
// library to script it; a caller under test binds it by ordinal, and both
// reach the one copy of the process.
//
// Thread-safe: one lock guards the model; it is never held while a
// latched call waits, nor while a result is allocated through a caller's
// descriptor.
#ifndef TESTS_SUPPORT_LOCAL_API_SCRIPTED_LOCAL_API_H_
#define TESTS_SUPPORT_LOCAL_API_SCRIPTED_LOCAL_API_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dmi/local_api.h"

#define SLAPI_EXPORT __attribute__((visibility("default")))

namespace slapi {

inline constexpr const char kLibrary[] = "ScriptedLocalApi.dll";
// How long a latched call waits for its release, and a test for a call to
// reach the latch.
inline constexpr uint32_t kLatchTimeoutMs = 10000;

// A value: `number` for the integer types, `text` for display strings,
// octet strings and dates.
struct Value {
  uint32_t type = kDmiTypeInteger;  // DmiDataType
  int64_t number = 0;
  std::string text;
};

struct Attribute {
  DmiId id = 0;
  std::string name;
  uint32_t access = kDmiAccessReadOnly;
  Value value;  // of a scalar group; the type is that of every row's cell
};

// A table when `keys` is not empty: its values are in `rows`, each by
// attribute id, in row order.
struct Group {
  DmiId id = 0;
  std::string name;
  std::string className;
  std::vector<DmiId> keys;
  std::vector<Attribute> attributes;
  std::vector<std::map<DmiId, Value>> rows;
};

struct Component {
  DmiId id = 0;
  std::string name;
  std::string description;
  std::vector<Group> groups;
};

// Empties the model, the faults, the latch, the registrations and the
// call counts; the language goes back to "en|US|iso8859-1".
SLAPI_EXPORT void Reset();
// Adds `component` (kept in id order).
SLAPI_EXPORT void AddComponent(const Component& component);
// DmiGetAttribute answers `value` for the attribute from now on, as an
// instrumentation serving it would; "DmiGetStoredAttribute" (by name, the
// database's answer, counted and latched as 219) keeps the model's value.
SLAPI_EXPORT void ServeAttribute(DmiId compId, DmiId groupId, DmiId attribId, const Value& value);
SLAPI_EXPORT std::string Language();

// The next `count` calls of `ordinal` answer `status` and do nothing else.
SLAPI_EXPORT void FailNext(uint32_t ordinal, uint32_t status, uint32_t count = 1);
// The call of `ordinal` after the next `skip` ones answers `status`.
SLAPI_EXPORT void FailAfter(uint32_t ordinal, uint32_t skip, uint32_t status);
// Calls of `ordinal` wait at the latch until ReleaseLatch (or the time-out);
// WaitLatched waits until one has arrived. False on time-out.
SLAPI_EXPORT void LatchOn(uint32_t ordinal);
SLAPI_EXPORT bool WaitLatched();
SLAPI_EXPORT void ReleaseLatch();

// Calls of `ordinal` so far.
SLAPI_EXPORT uint32_t CallCount(uint32_t ordinal);
// The senders registered through 502 for `rpcName`, or null.
SLAPI_EXPORT DmiIndicationCallbacks* Senders(const std::string& rpcName);
// Whether 500 started the forwarder (and 501 did not stop it since).
SLAPI_EXPORT bool ForwarderStarted();

}  // namespace slapi

#endif  // TESTS_SUPPORT_LOCAL_API_SCRIPTED_LOCAL_API_H_
