// The messages of the WMI control channel: what `wmictl` (or any program of
// the service account) asks of the WMI stand-in inside the mapper's process,
// and the answer it gets. One request and one reply per connection.
//
// Frame (both directions), little-endian:
//
//   offset size meaning
//   0      4    magic: "WMIQ" for a request, "WMIR" for a reply
//   4      2    layout version, kControlVersion
//   6      2    request: the ControlOp; reply: 0
//   8      4    payload size in bytes (at most kMaxRequestPayload or
//               kMaxReplyPayload)
//   12     ...  payload
//
// Request payload: six texts, each a u32 byte count and that many bytes of
// UTF-8 without NUL, in this order: namespace, class, path, text, source; then
// a u32 pair count and that many (name, value) text pairs. Reply payload: a
// u32 HRESULT, then two texts: message and output.
//
// Decoding checks every length against what is left before reading, the
// limits below, the text rules and which fields each operation takes, so a
// decoded request is one the handler can act on without further checks of
// shape (whether the class or path exists is the handler's business).
//
// Thread-safety: no state; every function is safe on any thread.
#ifndef PLATFORM_WMI_CONTROL_PROTOCOL_H_
#define PLATFORM_WMI_CONTROL_PROTOCOL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::wmi {

inline constexpr uint16_t kControlVersion = 1;
inline constexpr size_t kControlHeaderSize = 12;
inline constexpr uint32_t kMaxRequestPayload = 1u << 20;   // a MOF file of 1 MiB
inline constexpr uint32_t kMaxReplyPayload = 16u << 20;    // a listing of 16 MiB
inline constexpr size_t kMaxNamespaceLength = 256;
inline constexpr size_t kMaxClassLength = 256;
inline constexpr size_t kMaxPathLength = 4096;
inline constexpr size_t kMaxSourceLength = 255;
inline constexpr size_t kMaxPropertyNameLength = 256;
inline constexpr size_t kMaxValueLength = 64u << 10;
inline constexpr uint32_t kMaxPairs = 1024;

enum class ControlOp : uint16_t {
  kCreateInstance = 1,  // a new instance: `text` (MOF "instance of") or `className` + pairs
  kModifyInstance = 2,  // an existing instance: as create; pairs change only what they name
  kDeleteInstance = 3,  // `path`, or `className` + the key pairs
  kRaiseEvent = 4,      // an extrinsic event: `className` + pairs
  kLoadMof = 5,         // `text` is a MOF file, `source` its name for messages
  kList = 6,            // the classes and instances of `nameSpace` (of `className` only, if set)
};

struct ControlRequest {
  ControlOp op = ControlOp::kList;
  std::string nameSpace;  // never empty
  std::string className;
  std::string path;
  std::string text;
  std::string source;
  // Property names and their values as MOF literals would spell them
  // ("abc" or abc for a string, 42, TRUE, {1, 2}); the handler converts each
  // to the property's CIM type.
  std::vector<std::pair<std::string, std::string>> pairs;
};

struct ControlReply {
  int32_t hresult = 0;
  std::string message;  // what went wrong, or a short confirmation
  std::string output;   // the listing of kList
};

// The request as a frame. The caller builds requests that DecodeRequest
// accepts; EncodeRequest does not check them.
[[nodiscard]] std::vector<uint8_t> EncodeRequest(const ControlRequest& request);
[[nodiscard]] std::vector<uint8_t> EncodeReply(const ControlReply& reply);

// Reads the header of a frame (kControlHeaderSize bytes): true with the
// operation word and payload size when magic, version and size bound fit.
// `request` selects the magic and bound.
[[nodiscard]] bool DecodeHeader(const uint8_t* header, bool request, uint16_t* op,
                                uint32_t* payloadSize);

// A whole request frame. On failure *error says what is wrong and *out is
// unspecified.
[[nodiscard]] bool DecodeRequest(const uint8_t* frame, size_t size, ControlRequest* out,
                                 std::string* error);
[[nodiscard]] bool DecodeReply(const uint8_t* frame, size_t size, ControlReply* out,
                               std::string* error);

// The name of an operation for messages ("create", "modify", ...); "?" for
// a word that names none.
[[nodiscard]] std::string_view ControlOpName(ControlOp op);

}  // namespace platform::wmi

#endif  // PLATFORM_WMI_CONTROL_PROTOCOL_H_
