// The endpoint mapper interface e1af8308-5d1f-11c9-91a4-08002b14a0fa v3.0:
// its NDR types, value builders and readers (for the client calls of
// epm_client.cc and for tests), and the server side over an EpmTable.
//
// Procedures: 0 ept_insert, 1 ept_delete, 2 ept_lookup, 3 ept_map,
// 4 ept_lookup_handle_free; 5 ept_inq_object and 6 ept_mgmt_delete are not
// served (an operation-range fault). Each returns its status in an [out]
// error_status_t: 0, or a DCE ept_s_* code (epm_table.h), or
// kRpcAccessDenied.
//
// Who may do what: insert and delete only a local caller over ncalrpc,
// known by the kernel's peer credentials (anything else: access denied);
// delete only the caller's own uid's entries (epm_table.h). Lookup and map
// anyone. A lookup or map that leaves entries behind returns a context
// handle to go on from; the handle serves only the connection that got it,
// goes when the lookup reaches its end, with ept_lookup_handle_free, or
// when the connection ends, and a connection holds at most
// kMaxHandlesPerConnection of them. One call gives at most
// kMaxLookupEntries entries or kMaxMapTowers towers whatever it asks for.
#ifndef PLATFORM_RPC_EPM_INTERFACE_H_
#define PLATFORM_RPC_EPM_INTERFACE_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/rpc/epm_table.h"
#include "platform/rpc/interface.h"
#include "platform/rpc/ndr.h"

namespace platform::rpc {

namespace epm {

inline constexpr uint16_t kOpInsert = 0;
inline constexpr uint16_t kOpDelete = 1;
inline constexpr uint16_t kOpLookup = 2;
inline constexpr uint16_t kOpMap = 3;
inline constexpr uint16_t kOpLookupHandleFree = 4;

inline constexpr size_t kMaxLookupEntries = 500;
inline constexpr size_t kMaxMapTowers = 64;
inline constexpr size_t kMaxHandlesPerConnection = 32;

// twr_t {u32 tower_length; [size_is(tower_length)] byte octets[]}
extern const NdrType kTowerType;
// twr_p_t: a full pointer to twr_t
extern const NdrType kTowerPtr;
// ept_entry_t {uuid_t object; twr_p_t tower; [string] char annotation[64]}
extern const NdrType kEntryType;
// ept_lookup_handle_t: {u32 attributes; uuid_t uuid}; all zero is null
extern const NdrType kHandleType;

// Values of those types, built from the arena (UUIDs and interface ids
// are mgmt::MakeUuid and the like, platform/rpc/mgmt.h).
[[nodiscard]] NdrValue MakeTowerPtr(NdrArena& arena, std::span<const uint8_t> tower);
// False for a null pointer.
[[nodiscard]] bool ReadTowerPtr(const NdrValue& ptr, std::vector<uint8_t>* tower);
[[nodiscard]] NdrValue MakeEntry(NdrArena& arena, const Uuid& object, std::span<const uint8_t> tower,
                                 const std::string& annotation);
// False for an entry without a tower. The annotation ends at its first NUL.
[[nodiscard]] bool ReadEntry(const NdrValue& entry, EpmTable::NewEntry* out);
[[nodiscard]] NdrValue MakeHandle(NdrArena& arena, const Uuid& handle);
[[nodiscard]] Uuid ReadHandle(const NdrValue& value);

}  // namespace epm

// The interface, with the server's manager routines; a client calls it
// with ClientCall. The server's managerData is an EpmServer.
[[nodiscard]] const RpcInterface& EpmInterface();

// What the server keeps besides the table: the open lookup handles.
// Thread-safe.
class EpmServer {
 public:
  explicit EpmServer(EpmTable* table) : table_(table) {}
  EpmServer(const EpmServer&) = delete;
  EpmServer& operator=(const EpmServer&) = delete;

  [[nodiscard]] EpmTable& table() { return *table_; }
  [[nodiscard]] size_t OpenHandles();

  // For the managers of epm_interface.cc.
  struct Handle {
    uint64_t connection = 0;
    bool isMap = false;
    EpmFilter filter;  // lookup
    Tower query;       // map
    Uuid object;       // map
    EpmCursor cursor = 0;
  };
  // A handle's state; false when it is unknown, of another connection or
  // of the other kind.
  bool Take(const Uuid& id, uint64_t connection, bool isMap, Handle* out);
  // Keeps `h` under `*id` (a new id when nil); false when the connection
  // holds its most handles already.
  bool Keep(Uuid* id, const Handle& h);
  void Forget(const Uuid& id);
  void ForgetConnection(uint64_t connection);

 private:
  EpmTable* table_;
  std::mutex mu_;
  std::map<std::array<uint8_t, kUuidWireSize>, Handle> handles_;
};

}  // namespace platform::rpc

#endif  // PLATFORM_RPC_EPM_INTERFACE_H_
