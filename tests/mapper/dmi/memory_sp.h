// A service provider in memory for the tests of the mapper's DMI side: the
// DMI 2.0 client functions the mapper calls (DmiClientCalls), over
// components whose MIF texts it compiles with the project's compiler.
// It keeps components, their groups and classes, the rows of the own
// component's tables 4 and 5, instrumentation registrations and the
// indication table; it records every call and fails the k-th on demand.
// One instance at a time (the functions are plain functions). A class
// given to DmiListComponentsByClass matches every class that contains it.
#ifndef TESTS_MAPPER_DMI_MEMORY_SP_H_
#define TESTS_MAPPER_DMI_MEMORY_SP_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mapper/dmi/dmi_client_calls.h"

namespace memsp {

inline constexpr uint32_t kInjectedFailure = 0x20C;
inline constexpr uint32_t kComponentNotFound = 0x102;
inline constexpr uint32_t kRowNotFound = 0x10A;
inline constexpr uint32_t kAddFailed = 0x300;
// What every call answers while the provider is away (stopped).
inline constexpr uint32_t kSpAway = 529;

struct Attribute {
  uint32_t id = 0;
  uint32_t type = 0;
  uint32_t access = 0;
  std::string value;  // an octet string's bytes, when it has one
  uint32_t maxSize = 0;  // a string's declared size in bytes
};
struct Group {
  uint32_t id = 0;
  std::string className;
  std::string name;
  std::vector<uint32_t> keys;
  std::vector<Attribute> attributes;
  std::map<uint32_t, std::string> rows;  // tables 4 and 5: key -> name
};
struct Component {
  uint32_t id = 0;
  std::string name;
  std::string pragma;
  bool hasPragma = false;
  bool wide = false;  // name and pragma are UCS-2 bytes (from a unicode MIF)
  std::vector<Group> groups;
  Group* FindGroup(uint32_t id);
};
struct Registration {
  DmiRegisterInfo info{};
  std::vector<DmiAccessData> access;
};

class CMemorySp {
 public:
  // `scratch`: a folder for the compiler's files.
  explicit CMemorySp(std::string scratch);
  ~CMemorySp();
  CMemorySp(const CMemorySp&) = delete;
  CMemorySp& operator=(const CMemorySp&) = delete;

  [[nodiscard]] static const DmiClientCalls& Calls();

  // Adds a component as the tests describe it; its id.
  uint32_t Add(Component c);
  Component* Find(uint32_t id);

  std::mutex mu;
  std::map<uint32_t, Component> components;
  uint32_t nextComponent = 2;  // 1 is the service provider's own
  std::vector<std::string> calls;
  // The k-th call from now fails (1: the next); 0: none.
  uint32_t failAt = 0;
  uint32_t callCount = 0;
  bool away = false;  // every call answers kSpAway
  std::set<std::string> failingRpc;  // registration over these fails
  std::string defaultRpc;
  bool registered = false;
  bool listening = false;
  DmiIndicationCallbacks indications{};
  std::map<DmiHandle, Registration> registrations;
  DmiHandle nextCiHandle = 100;
  bool failUnregisterCi = false;
  bool failRegisterCi = false;
  // The texts handed to AddComponent and AddGroup, in order.
  std::vector<std::string> installed;
  std::string scratch;

  // Counts of the calls named `name`.
  int Count(const std::string& name);
};

// The one instance, or null.
CMemorySp* Sp();
// A text's body without its terminator; the registration the transport
// modules also reach.
std::string Body(const DmiString* s);
uint32_t Register(DmiHandle* handle);

}  // namespace memsp

#endif  // TESTS_MAPPER_DMI_MEMORY_SP_H_
