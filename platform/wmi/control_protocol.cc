/*
 * Turns control requests and replies into framed bytes and back, and decides which requests are
 * well-formed. Encoding writes each text as a u32 count and its bytes, and frame puts the 12-byte
 * header in front of the payload. Decoding checks the header, that the frame size matches the
 * payload size exactly and that the operation word is in range, then reads the fields through
 * Reader in the order the encoder writes them. Text rules, names and checkShape's per-operation
 * field rules come after, so *out is written only for a request that passes every check.
 */
#include "platform/wmi/control_protocol.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "platform/os/text.h"

namespace platform::wmi {

namespace {

constexpr char kRequestMagic[4] = {'W', 'M', 'I', 'Q'};
constexpr char kReplyMagic[4] = {'W', 'M', 'I', 'R'};

// Byte offsets of the header fields; the payload starts at kControlHeaderSize, 12.
constexpr size_t kOffMagic = 0;
constexpr size_t kOffVersion = 4;
constexpr size_t kOffOp = 6;
constexpr size_t kOffPayloadSize = 8;

// Appended, not written into a resized vector: gcc's -O3 cannot see that
// the resize grew it and rejects the write (stringop-overflow).
void putU32(std::vector<uint8_t>* out, uint32_t v) {
  uint8_t b[4];
  bytes::Put32(b, v);
  out->insert(out->end(), b, b + sizeof b);
}

void putText(std::vector<uint8_t>* out, std::string_view text) {
  // The count comes first, so an empty text encodes as four zero bytes, which the decoder reads
  // back as empty.
  putU32(out, static_cast<uint32_t>(text.size()));
  out->insert(out->end(), text.begin(), text.end());
}

std::vector<uint8_t> frame(const char* magic, uint16_t op, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out(kControlHeaderSize + payload.size());
  std::memcpy(out.data() + kOffMagic, magic, 4);
  bytes::Put16(out.data() + kOffVersion, kControlVersion);
  bytes::Put16(out.data() + kOffOp, op);
  bytes::Put32(out.data() + kOffPayloadSize, static_cast<uint32_t>(payload.size()));
  // Guarded because data() of an empty vector may be null, which memcpy does not allow.
  if (!payload.empty()) std::memcpy(out.data() + kControlHeaderSize, payload.data(), payload.size());
  return out;
}

// A checked reader over the payload: every read tests what is left first.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), left_(n) {}

  // A short read leaves the position unchanged and returns false.
  bool U32(uint32_t* v) {
    if (left_ < 4) return false;
    *v = bytes::Get32(p_);
    p_ += 4;
    left_ -= 4;
    return true;
  }
  bool Text(size_t max, std::string* out) {
    uint32_t n = 0;
    // n is tested against what is left before anything is copied: a count of 5 with 3 bytes left
    // fails instead of reading past the payload.
    if (!U32(&n) || n > max || n > left_) return false;
    out->assign(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    left_ -= n;
    return true;
  }
  [[nodiscard]] size_t left() const { return left_; }

 private:
  const uint8_t* p_;
  size_t left_;
};

// Well-formed UTF-8 without NUL or other control characters; tab, line
// feed and carriage return only when `lineBreaks` allows them.
bool validText(std::string_view s, bool lineBreaks) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes 0x80 and up pass this loop; whether they form valid UTF-8 is left to IsValidUtf8.
    if ((c < 0x20 || c == 0x7F) && !(lineBreaks && (c == '\t' || c == '\n' || c == '\r'))) {
      return false;
    }
  }
  return IsValidUtf8(s);
}

bool isIdentifier(std::string_view s) {
  if (s.empty()) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  // ASCII letter or underscore first, then letters, digits and underscores: "_a1" passes, "1a" and
  // "a-b" fail.
  if (!alpha(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

// "root\cimv2": identifiers separated by "\" or "/".
bool isNamespace(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  // Running i up to size() closes the last segment too; "root\" or "\root" leaves an empty
  // segment, which isIdentifier rejects.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '\\' || s[i] == '/') {
      if (!isIdentifier(s.substr(start, i - start))) return false;
      start = i + 1;
    }
  }
  return true;
}

bool fail(std::string* error, const char* what) {
  *error = what;
  return false;
}

// Which fields an operation takes, once every field is known well-formed.
bool checkShape(const ControlRequest& r, std::string* error) {
  // An empty field counts as absent, so a field sent empty is the same as one not sent.
  const bool text = !r.text.empty(), cls = !r.className.empty(), path = !r.path.empty();
  const bool source = !r.source.empty(), pairs = !r.pairs.empty();
  switch (r.op) {
    case ControlOp::kRaiseEvent:
      if (!cls || text || path || source) return fail(error, "an event is given as its class and values");
      return true;
    case ControlOp::kCreateInstance:
    case ControlOp::kModifyInstance:
      if (path || source) return fail(error, "a path or source name does not belong to this request");
      // Equal flags mean both or neither were given; exactly one of a MOF text and a class is
      // required.
      if (text == cls) return fail(error, "give either a MOF text or a class with its values");
      if (pairs && !cls) return fail(error, "property values need a class");
      return true;
    case ControlOp::kDeleteInstance:
      if (text || source) return fail(error, "a MOF text or source name does not belong to this request");
      // As for create: exactly one of a path and a class.
      if (path == cls) return fail(error, "give either an object path or a class with its keys");
      if (cls && !pairs) return fail(error, "a class needs its key values");
      if (path && pairs) return fail(error, "key values need a class, not a path");
      return true;
    case ControlOp::kLoadMof:
      if (!text) return fail(error, "the MOF text is missing");
      if (cls || path || pairs) return fail(error, "only a MOF text and its name belong to this request");
      return true;
    case ControlOp::kList:
      if (text || path || source || pairs) return fail(error, "only a class belongs to a listing request");
      // For a listing the class is optional and narrows it.
      return true;
  }
  // Reached only for an operation word outside the enum; DecodeRequest has already rejected those.
  return fail(error, "unknown operation");
}

}  // namespace

std::string_view ControlOpName(ControlOp op) {
  switch (op) {
    case ControlOp::kCreateInstance: return "create";
    case ControlOp::kModifyInstance: return "modify";
    case ControlOp::kDeleteInstance: return "delete";
    case ControlOp::kRaiseEvent: return "raise";
    case ControlOp::kLoadMof: return "load";
    case ControlOp::kList: return "list";
  }
  return "?";
}

// The field order here must match the read order in DecodeRequest.
std::vector<uint8_t> EncodeRequest(const ControlRequest& request) {
  std::vector<uint8_t> payload;
  putText(&payload, request.nameSpace);
  putText(&payload, request.className);
  putText(&payload, request.path);
  putText(&payload, request.text);
  putText(&payload, request.source);
  putU32(&payload, static_cast<uint32_t>(request.pairs.size()));
  for (const auto& [name, value] : request.pairs) {
    putText(&payload, name);
    putText(&payload, value);
  }
  return frame(kRequestMagic, static_cast<uint16_t>(request.op), payload);
}

std::vector<uint8_t> EncodeReply(const ControlReply& reply) {
  std::vector<uint8_t> payload;
  // The HRESULT travels as its 32 bits; DecodeReply casts them back to int32_t.
  putU32(&payload, static_cast<uint32_t>(reply.hresult));
  putText(&payload, reply.message);
  putText(&payload, reply.output);
  return frame(kReplyMagic, 0, payload);
}

bool DecodeHeader(const uint8_t* header, bool request, uint16_t* op, uint32_t* payloadSize) {
  // The caller supplies all kControlHeaderSize bytes; this reads them without a size.
  if (std::memcmp(header + kOffMagic, request ? kRequestMagic : kReplyMagic, 4) != 0) return false;
  if (bytes::Get16(header + kOffVersion) != kControlVersion) return false;
  *op = bytes::Get16(header + kOffOp);
  *payloadSize = bytes::Get32(header + kOffPayloadSize);
  return *payloadSize <= (request ? kMaxRequestPayload : kMaxReplyPayload);
}

bool DecodeRequest(const uint8_t* frame, size_t size, ControlRequest* out, std::string* error) {
  uint16_t op = 0;
  uint32_t payloadSize = 0;
  // The size test comes first so DecodeHeader never reads past a frame shorter than a header.
  if (size < kControlHeaderSize || !DecodeHeader(frame, true, &op, &payloadSize)) {
    return fail(error, "not a control request of this version");
  }
  // The payload size must equal the bytes actually given, neither less nor more.
  if (payloadSize != size - kControlHeaderSize) return fail(error, "the frame size is wrong");
  // Only the words of the six operations, 1 to 6, are accepted, so the cast below names a real
  // ControlOp.
  if (op < static_cast<uint16_t>(ControlOp::kCreateInstance) ||
      op > static_cast<uint16_t>(ControlOp::kList)) {
    return fail(error, "unknown operation");
  }
  ControlRequest r;
  r.op = static_cast<ControlOp>(op);
  Reader in(frame + kControlHeaderSize, payloadSize);
  uint32_t nPairs = 0;
  if (!in.Text(kMaxNamespaceLength, &r.nameSpace) || !in.Text(kMaxClassLength, &r.className) ||
      !in.Text(kMaxPathLength, &r.path) || !in.Text(kMaxRequestPayload, &r.text) ||
      !in.Text(kMaxSourceLength, &r.source) || !in.U32(&nPairs)) {
    return fail(error, "a field is cut short or too long");
  }
  if (nPairs > kMaxPairs) return fail(error, "too many property values");
  // Each pair takes at least 8 bytes, its two counts, so the reservation never exceeds what the
  // payload could hold: 40 bytes left reserves 5 at most, whatever nPairs claims.
  r.pairs.reserve(std::min<size_t>(nPairs, in.left() / 8));
  for (uint32_t i = 0; i < nPairs; ++i) {
    std::string name, value;
    if (!in.Text(kMaxPropertyNameLength, &name) || !in.Text(kMaxValueLength, &value)) {
      return fail(error, "a property value is cut short or too long");
    }
    if (!isIdentifier(name)) return fail(error, "a property name is not a name");
    if (!validText(value, false)) return fail(error, "a property value is not clean UTF-8 text");
    for (const auto& [seen, ignored] : r.pairs) {
      // Names compare without case, so "Name" and "name" in one request are a duplicate.
      if (EqualsNoCase(seen, name)) return fail(error, "a property is named twice");
    }
    r.pairs.emplace_back(std::move(name), std::move(value));
  }
  // Every byte of the payload must be used by a field; trailing bytes reject the request.
  if (in.left() != 0) return fail(error, "bytes follow the request");
  // isNamespace rejects an empty name, so this also makes the namespace required.
  if (!isNamespace(r.nameSpace)) return fail(error, "the namespace is not a namespace name");
  if (!r.className.empty() && !isIdentifier(r.className)) return fail(error, "the class is not a name");
  // Only the MOF text may carry tabs and line breaks; the path and source name may not.
  if (!validText(r.path, false)) return fail(error, "the path is not clean UTF-8 text");
  if (!validText(r.text, true)) return fail(error, "the MOF text is not clean UTF-8 text");
  if (!validText(r.source, false)) return fail(error, "the source name is not clean UTF-8 text");
  if (!checkShape(r, error)) return false;
  *out = std::move(r);
  return true;
}

bool DecodeReply(const uint8_t* frame, size_t size, ControlReply* out, std::string* error) {
  uint16_t op = 0;
  uint32_t payloadSize = 0;
  // A reply always carries operation word 0.
  if (size < kControlHeaderSize || !DecodeHeader(frame, false, &op, &payloadSize) || op != 0) {
    return fail(error, "not a control reply of this version");
  }
  if (payloadSize != size - kControlHeaderSize) return fail(error, "the frame size is wrong");
  Reader in(frame + kControlHeaderSize, payloadSize);
  ControlReply r;
  uint32_t hr = 0;
  // Both texts are bounded only by the whole reply size, and nothing may follow them.
  if (!in.U32(&hr) || !in.Text(kMaxReplyPayload, &r.message) || !in.Text(kMaxReplyPayload, &r.output) ||
      in.left() != 0) {
    return fail(error, "the reply is malformed");
  }
  r.hresult = static_cast<int32_t>(hr);
  *out = std::move(r);
  return true;
}

}  // namespace platform::wmi
